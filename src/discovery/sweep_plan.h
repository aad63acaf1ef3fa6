#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// When the sweep probes which address, as pure functions of the time passed
// in: the sweep's loop asks, sends and tells; tests drive the same objects
// on a simulated clock.
namespace discovery {

using SweepClock = std::chrono::steady_clock;

// How a sweep spends its time.
struct SweepTiming {
    // All probes of a sweep share this cap, rounds and sockets alike.
    double probesPerSecond = 4000;
    // Passes over the addresses that have not answered yet: where one probe
    // and one answer in twenty are lost, a probe goes unanswered about once
    // in ten (1 - 0.95^2), and three miss a camera under once in a
    // thousand.
    int rounds = 3;
    // After the last probe of a sweep, how long its answers are waited
    // for. Every round's probes get at least this long: answers count up
    // to the end of the sweep, also while later rounds probe.
    std::chrono::milliseconds listen{1000};
    // The least time between two probes of one address. A round starts as
    // soon as the one before it has sent its last probe, so over a large
    // range every address gets seconds between its probes, and over a
    // small one this much: far longer than an answer takes across routed
    // networks, and short enough that three rounds over a /24 end within
    // about two seconds rather than three.
    std::chrono::milliseconds retryGap{500};
    // How far probes may bunch up under the cap after a pause: a few
    // milliseconds' worth, so that a router's queue never sees a burst.
    std::chrono::milliseconds burst{10};
};

// A token bucket: `rate` probes a second on average, at most `rate * burst`
// at once. Starts full.
class RateCap {
public:
    RateCap(double perSecond, std::chrono::milliseconds burst, SweepClock::time_point start);

    // Whether one probe may go at `now`.
    bool allows(SweepClock::time_point now);
    // One probe went at `now` (after allows(now) said yes).
    void take(SweepClock::time_point now);
    // The earliest time at which allows() says yes; `now` when it does now.
    SweepClock::time_point nextAt(SweepClock::time_point now);

private:
    void refill(SweepClock::time_point now);

    double rate_;
    double capacity_;
    double tokens_;
    SweepClock::time_point last_;
};

// The sweep's rounds over `addresses` addresses (indices 0..n-1, in the
// order they are probed). Round 1 probes every address; each later round,
// once the one before has sent its last probe, probes the addresses that
// have not answered yet, none sooner than retryGap after its last probe;
// no round follows when every address has answered. The sweep ends `listen`
// after its last probe. All under the one rate cap.
//
// One thread; the per-address record is two small numbers (a /16 costs
// 320 KiB).
class SweepPlan {
public:
    SweepPlan(std::size_t addresses, const SweepTiming& timing, SweepClock::time_point start);

    // The address that may be probed at `now`, if any. It stays due until
    // sent() is called (a send that has to wait for room keeps it due).
    std::optional<std::size_t> due(SweepClock::time_point now);
    // The due address went out at `now` (or its send failed for good: it
    // counts as probed, and the next round tries it again).
    void sent(SweepClock::time_point now);
    // When due() may next give an address, or the sweep end; only meaningful
    // after due() gave none.
    SweepClock::time_point wakeAt() const { return wake_; }
    bool done(SweepClock::time_point now) const;

    // An answer that counts came from the address: it is not probed again.
    void answered(std::size_t index);
    // The address sent something that is no answer: passed over, it is not
    // probed again either.
    void refused(std::size_t index);

    bool probed(std::size_t index) const { return state_[index] != kNotProbed; }
    bool isSilent(std::size_t index) const { return state_[index] <= kProbed; }

    // Rounds that have sent a probe.
    int round() const { return roundsProbed_; }

    // Progress from 0 to 100, by the time spent against the time the
    // remaining probes and the listening take; never goes back, and 100
    // only once done.
    int percent(SweepClock::time_point now);

    // How long a sweep of `addresses` takes when none answers: what a bar
    // that covers it and something else weighs it by.
    static std::chrono::milliseconds estimate(std::size_t addresses, const SweepTiming& timing);

private:
    enum State : std::uint8_t { kNotProbed, kProbed, kAnswered, kRefused };
    void settle(std::size_t index, State state);
    std::chrono::milliseconds sinceStart(SweepClock::time_point now) const;

    SweepTiming timing_;
    SweepClock::time_point start_;
    RateCap cap_;
    std::vector<std::uint8_t> state_;
    // When each address was last probed, in milliseconds from the start.
    std::vector<std::uint32_t> lastProbeMs_;
    std::size_t cursor_ = 0;
    int round_ = 0;
    int roundsProbed_ = 0;
    std::size_t silent_;
    std::size_t pendingThisRound_ = 0; // silent addresses at or past the cursor
    bool probing_ = true;
    std::optional<SweepClock::time_point> lastProbe_;
    SweepClock::time_point wake_;
    int percent_ = 0;
};

} // namespace discovery
