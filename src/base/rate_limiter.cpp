#include "base/rate_limiter.h"

#include <algorithm>

RateQueue::RateQueue(std::int64_t bytesPerSecond)
    : rate_(std::max<std::int64_t>(1, bytesPerSecond)) {}

RateQueue::Clock::duration RateQueue::timeOf(std::size_t bytes) const {
    // In whole nanoseconds, so that a simulated clock sees exact times; a
    // piece is far below the 9 GB where this would overflow.
    const auto nanos = static_cast<std::int64_t>(bytes) * 1000000000LL / rate_;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

RateQueue::Ticket RateQueue::join(std::size_t bytes, Clock::time_point now) {
    queue_.push_back(Taker{nextTicket_, bytes, now});
    return nextTicket_++;
}

bool RateQueue::serve(Ticket ticket, Clock::time_point now, Clock::time_point& wake) {
    if (queue_.empty() || queue_.front().ticket != ticket) {
        wake = Clock::time_point::max();
        return false;
    }
    const Taker& first = queue_.front();
    // The bytes go out at the end of their time, so that the first ones do
    // not run ahead of the cap; the time is counted from where the last one
    // ended, not from when it was served, so a late wake-up costs nothing.
    const Clock::time_point due = std::max(free_, first.asked) + timeOf(first.bytes);
    if (now < due) {
        wake = due;
        return false;
    }
    free_ = due;
    queue_.pop_front();
    return true;
}

void RateQueue::leave(Ticket ticket) {
    const auto it = std::find_if(queue_.begin(), queue_.end(),
                                 [ticket](const Taker& t) { return t.ticket == ticket; });
    if (it != queue_.end())
        queue_.erase(it);
}

RateLimiter::RateLimiter(std::int64_t bytesPerSecond)
    : queue_(bytesPerSecond) {}

bool RateLimiter::take(std::size_t bytes, const std::atomic<bool>& stop) {
    using Clock = RateQueue::Clock;
    constexpr auto kStopCheck = std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> lock(mutex_);
    const RateQueue::Ticket ticket = queue_.join(bytes, Clock::now());
    for (;;) {
        if (stop.load()) {
            queue_.leave(ticket);
            moved_.notify_all();
            return false;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point wake;
        if (queue_.serve(ticket, now, wake)) {
            moved_.notify_all();
            return true;
        }
        moved_.wait_until(lock, std::min(wake, now + kStopCheck));
    }
}

std::size_t RateLimiter::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.waiting();
}
