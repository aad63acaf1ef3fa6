#pragma once

#include <functional>

// The poll phase's time: 16 s, lowered by 0.1 s per tick in double precision.
// 0.1 has no exact binary form, so after 160 ticks a sliver is left and a
// phase in which a link stays Connecting runs 161 ticks.
class PollBudget {
public:
    static constexpr double kStart = 16.0;
    static constexpr double kTick = 0.1;

    void tick() { left_ -= kTick; }
    double left() const { return left_; }
    // The phase goes on while some time is left...
    bool hasTime() const { return left_ > 0.0; }
    // ...and counts as timed out when less than this is left at its end, even
    // if the last links connected on that very tick.
    bool ranOut() const { return left_ < 0.01; }

private:
    double left_ = kStart;
};

// How a poll phase ended.
struct PollEnd {
    PollBudget budget;
    // Links still connecting when the last tick began: those that ran out of
    // time, also when they left Connecting on that very tick.
    int late = 0;
};

// The poll phase's ticks over `links` links: each tick's pause and count of
// the links still connecting come from `connectingAfterPause`, its progress
// goes to `report`. The first tick always runs; the phase goes on while some
// link is connecting and time is left.
// `goesOn` and `percent`, when given, stand for the budget's own rule and
// pollPercent (a batch that polls its links in turns, each with its own time).
PollEnd runPollTicks(int links, const std::function<int()>& connectingAfterPause,
                     const std::function<void(int percent)>& report,
                     const std::function<bool(const PollBudget&)>& goesOn = {},
                     const std::function<int(int connecting, const PollBudget&)>& percent = {});

// Poll progress for `connecting` of `links` links with `budget` seconds left:
// the whole part of 100 - min(100, 100 (c + 1) / n) * budget / 16.
int pollPercent(int connecting, int links, double budget);
