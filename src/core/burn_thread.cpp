#include "core/burn_thread.h"

#include <chrono>
#include <thread>

#include "base/timing.h"
#include "core/app_state.h"
#include "core/batch_worker.h"

void burnLoop(const std::function<void(const std::string& path)>& batch) {
    while (running.load()) {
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
    burnLoop([](const std::string& path) { runBatch(path); });
}
