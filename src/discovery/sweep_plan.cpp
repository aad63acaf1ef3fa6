#include "discovery/sweep_plan.h"

#include <algorithm>
#include <cmath>

namespace discovery {
namespace {

using Seconds = std::chrono::duration<double>;

// Rounding of the bucket's sums: a time nextAt() gave must be allowed.
constexpr double kSlack = 1e-9;

} // namespace

RateCap::RateCap(double perSecond, std::chrono::milliseconds burst, SweepClock::time_point start)
    : rate_(perSecond > 0 ? perSecond : 1)
    , capacity_(std::max(1.0, rate_ * Seconds(burst).count()))
    , tokens_(capacity_)
    , last_(start) {}

void RateCap::refill(SweepClock::time_point now) {
    if (now <= last_)
        return;
    tokens_ = std::min(capacity_, tokens_ + rate_ * Seconds(now - last_).count());
    last_ = now;
}

bool RateCap::allows(SweepClock::time_point now) {
    refill(now);
    return tokens_ >= 1 - kSlack;
}

void RateCap::take(SweepClock::time_point now) {
    refill(now);
    tokens_ -= 1;
}

SweepClock::time_point RateCap::nextAt(SweepClock::time_point now) {
    if (allows(now))
        return now;
    const double wait = (1 - tokens_) / rate_;
    return now + std::chrono::ceil<SweepClock::duration>(Seconds(wait));
}

SweepPlan::SweepPlan(std::size_t addresses, const SweepTiming& timing, SweepClock::time_point start)
    : timing_(timing)
    , start_(start)
    , cap_(timing.probesPerSecond, timing.burst, start)
    , state_(addresses, kNotProbed)
    , lastProbeMs_(addresses, 0)
    , silent_(addresses)
    , wake_(start) {
    if (addresses == 0 || timing_.rounds < 1) {
        probing_ = false;
        return;
    }
    round_ = 1;
    pendingThisRound_ = addresses;
}

std::chrono::milliseconds SweepPlan::sinceStart(SweepClock::time_point now) const {
    return std::chrono::ceil<std::chrono::milliseconds>(now - start_);
}

std::optional<std::size_t> SweepPlan::due(SweepClock::time_point now) {
    while (probing_) {
        while (cursor_ < state_.size() && !isSilent(cursor_))
            ++cursor_;
        if (cursor_ < state_.size())
            break;
        if (round_ >= timing_.rounds || silent_ == 0) {
            probing_ = false;
            break;
        }
        ++round_;
        cursor_ = 0;
        pendingThisRound_ = silent_;
    }
    if (!probing_) {
        wake_ = lastProbe_ ? *lastProbe_ + timing_.listen : now;
        return std::nullopt;
    }
    SweepClock::time_point at = cap_.nextAt(now);
    if (round_ > 1) {
        const SweepClock::time_point gapEnds =
            start_ + std::chrono::milliseconds(lastProbeMs_[cursor_]) + timing_.retryGap;
        at = std::max(at, gapEnds);
    }
    if (at > now) {
        wake_ = at;
        return std::nullopt;
    }
    return cursor_;
}

void SweepPlan::sent(SweepClock::time_point now) {
    if (!probing_ || cursor_ >= state_.size())
        return;
    if (state_[cursor_] == kNotProbed)
        state_[cursor_] = kProbed;
    lastProbeMs_[cursor_] = static_cast<std::uint32_t>(sinceStart(now).count());
    cap_.take(now);
    roundsProbed_ = round_;
    lastProbe_ = now;
    ++cursor_;
    --pendingThisRound_;
}

bool SweepPlan::done(SweepClock::time_point now) const {
    return !probing_ && (!lastProbe_ || now >= *lastProbe_ + timing_.listen);
}

void SweepPlan::settle(std::size_t index, State state) {
    if (index >= state_.size() || !isSilent(index))
        return;
    state_[index] = state;
    --silent_;
    if (probing_ && index >= cursor_)
        --pendingThisRound_;
}

void SweepPlan::answered(std::size_t index) {
    settle(index, kAnswered);
}

void SweepPlan::refused(std::size_t index) {
    settle(index, kRefused);
}

int SweepPlan::percent(SweepClock::time_point now) {
    if (done(now)) {
        percent_ = 100;
        return percent_;
    }
    const double rate = timing_.probesPerSecond > 0 ? timing_.probesPerSecond : 1;
    double remaining = 0;
    if (probing_) {
        const int roundsLeft = timing_.rounds - round_;
        const double probes = double(pendingThisRound_) + double(silent_) * std::max(0, roundsLeft);
        remaining = std::max(probes / rate, roundsLeft * Seconds(timing_.retryGap).count()) +
                    Seconds(timing_.listen).count();
    } else if (lastProbe_) {
        remaining = std::max(0.0, Seconds(*lastProbe_ + timing_.listen - now).count());
    }
    const double elapsed = std::max(0.0, Seconds(now - start_).count());
    const double whole = elapsed + remaining;
    const int estimate = whole > 0 ? static_cast<int>(std::floor(100 * elapsed / whole)) : 0;
    percent_ = std::max(percent_, std::min(99, estimate));
    return percent_;
}

std::chrono::milliseconds SweepPlan::estimate(std::size_t addresses, const SweepTiming& timing) {
    if (addresses == 0 || timing.rounds < 1)
        return std::chrono::milliseconds(0);
    const double rate = timing.probesPerSecond > 0 ? timing.probesPerSecond : 1;
    const double pass = double(addresses) / rate;
    const double seconds = pass +
                           (timing.rounds - 1) * std::max(pass, Seconds(timing.retryGap).count()) +
                           Seconds(timing.listen).count();
    return std::chrono::ceil<std::chrono::milliseconds>(Seconds(seconds));
}

} // namespace discovery
