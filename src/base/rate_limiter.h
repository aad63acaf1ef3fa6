#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// A cap on the bytes a second that several senders hand over together, for
// the uploads of a batch behind a link that must stay usable (a VPN). Each
// sender reserves the time its bytes take at the cap before it hands them
// over; reservations follow one another, so the sum over any stretch of time
// stays at the cap, and whoever asks next is served next. The kernel's own
// pacing of each socket smooths what lies between.
//
// Any thread.
class RateLimiter {
public:
    explicit RateLimiter(std::int64_t bytesPerSecond);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Waits until `bytes` may go out; false when `stop` was set meanwhile
    // (looked at every tenth of a second).
    bool take(std::size_t bytes, const std::atomic<bool>& stop);

    std::int64_t bytesPerSecond() const { return rate_; }

private:
    using Clock = std::chrono::steady_clock;

    const std::int64_t rate_;
    std::mutex mutex_;
    Clock::time_point next_{}; // when the reserved time ends
};
