/*
 * Keeps a flag under a mutex, so a raise before the wait isn't lost and several merge into one.
 */
#include "camera/link_events.h"

void LinkEvents::raise() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
    }
    raised_.notify_all();
}

void LinkEvents::waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    raised_.wait_until(lock, until, [this] { return pending_; });
    pending_ = false;
}
