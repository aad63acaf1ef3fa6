#include "shutdown.h"

#include <algorithm>

#include "bridge_globals.h"

#include "app_state.h"
#include "form.h"
#include "reboot_watch.h"
#include "upload_threads.h"

bool finishRun(std::thread& worker, Form& window) {
    running.store(false);
    if (worker.joinable())
        worker.join();
    window.waitForDiscovery();
    rebootWatch().stop();
    const auto until = std::chrono::steady_clock::now() + kThreadsAtExit;
    const bool uploadsEnded = waitForUploadThreads(kThreadsAtExit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const bool clientsEnded = waitForBridgeThreads(std::max(left, std::chrono::milliseconds(0)));
    return uploadsEnded && clientsEnded;
}
