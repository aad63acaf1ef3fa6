#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// The order in which the takers of a rate cap are served, on a clock passed
// in. Takers queue in the order they ask and only the first one's time runs:
// its bytes' time at the cap begins when the last served taker's time ended,
// or when it asked, whichever is later, and it is served at the end of that
// time. Time nobody asked for is not saved up, so the cap holds for bursts
// after a pause too; and a taker that leaves, at the head or behind it,
// simply drops out: the time it would have had goes to the next one, and
// nobody waits behind time that nobody uses.
//
// Not thread-safe; RateLimiter guards it.
class RateQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;

    explicit RateQueue(std::int64_t bytesPerSecond);

    // Puts a taker of `bytes` at the end of the queue.
    Ticket join(std::size_t bytes, Clock::time_point now);
    // True when the taker's bytes may go out as of `now`; it has then left the
    // queue. Otherwise `wake` is when that may happen (its time's end when it
    // is first, else Clock::time_point::max(): not before the queue moves).
    bool serve(Ticket ticket, Clock::time_point now, Clock::time_point& wake);
    // The taker gives up and leaves the queue, wherever it stands.
    void leave(Ticket ticket);

    std::size_t waiting() const { return queue_.size(); }
    std::int64_t bytesPerSecond() const { return rate_; }

private:
    struct Taker {
        Ticket ticket;
        std::size_t bytes;
        Clock::time_point asked;
    };

    Clock::duration timeOf(std::size_t bytes) const;

    const std::int64_t rate_;
    std::deque<Taker> queue_;
    Ticket nextTicket_ = 0;
    Clock::time_point free_{}; // where the last served taker's time ended
};

// A cap on the bytes a second that several senders hand over together, for
// the uploads of a batch behind a link that must stay usable (a VPN). Each
// sender waits its turn and the time its bytes take at the cap before it
// hands them over, so the sum over any stretch of time stays at the cap, and
// whoever asks next is served next (RateQueue). A sender that stops leaves
// the queue and gives its time to the others. The kernel's own pacing of each
// socket smooths what lies between.
//
// Any thread.
class RateLimiter {
public:
    explicit RateLimiter(std::int64_t bytesPerSecond);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Waits until `bytes` may go out; false when `stop` was set meanwhile
    // (looked at every tenth of a second at the least).
    bool take(std::size_t bytes, const std::atomic<bool>& stop);

    std::int64_t bytesPerSecond() const { return queue_.bytesPerSecond(); }
    // Senders waiting in take().
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable moved_; // a taker was served or left
    RateQueue queue_;
};
