#include "core/burn_thread.h"

#include <chrono>
#include <thread>

#include "base/timing.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/restore_run.h"

void burnLoop(const std::function<void(const std::string& path)>& batch,
              const std::function<void()>& restore) {
    while (running.load()) {
        if (needRestore.exchange(false, std::memory_order_acq_rel)) {
            if (restore)
                restore();
            continue;
        }
        // Taking the flag first pairs with the requester's release store, so
        // the path read next is the one written for this request.
        if (!needBurn.exchange(false, std::memory_order_acq_rel)) {
            std::this_thread::sleep_for(timing().tick);
            continue;
        }
        batch(fileToBurn.load());
    }
}

void burnThread() {
    burnLoop([](const std::string& path) { runBatch(path); }, runSettingsRestore);
}
