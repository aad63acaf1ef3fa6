#include "base/rate_limiter.h"

#include <algorithm>
#include <thread>

RateLimiter::RateLimiter(std::int64_t bytesPerSecond)
    : rate_(std::max<std::int64_t>(1, bytesPerSecond)) {}

bool RateLimiter::take(std::size_t bytes, const std::atomic<bool>& stop) {
    const auto takes = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Time not used since the last reservation is not saved up: the cap
        // holds for bursts after a pause too. The bytes go out at the end of
        // their time, so that the first ones do not run ahead of the cap.
        due = std::max(Clock::now(), next_) + takes;
        next_ = due;
    }
    constexpr auto kStopCheck = std::chrono::milliseconds(100);
    while (!stop.load()) {
        const Clock::time_point now = Clock::now();
        if (now >= due)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kStopCheck));
    }
    return false;
}
