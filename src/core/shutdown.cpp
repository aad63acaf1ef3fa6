/*
 * Ends a run in a fixed order: `running` is cleared before the join, because the worker's loops
 * watch it.
 */
#include "core/shutdown.h"

#include "base/background_threads.h"
#include "base/timing.h"
#include "core/app_state.h"
#include "core/reboot_watch.h"

bool finishRun(std::thread& worker) {
    running.store(false);
    if (worker.joinable())
        worker.join();
    rebootWatch().stop();
    return waitForBackgroundThreads(timing().threadsAtExit);
}
