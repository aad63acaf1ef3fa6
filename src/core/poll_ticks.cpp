/*
 * Repeats a poll tick until no link is connecting or the time rule says stop, lowering the budget
 * before each report so that the percentage already counts the tick just spent.
 */
#include "core/poll_ticks.h"

#include <algorithm>
#include <cmath>

PollEnd runPollTicks(int links, const std::function<int()>& connectingAfterPause,
                     const std::function<void(int percent)>& report,
                     const std::function<bool(const PollBudget&)>& goesOn,
                     const std::function<int(int connecting, const PollBudget&)>& percent) {
    PollEnd end;
    int connecting = links;
    do {
        // Taken before the pause, so links that finish during the last tick still count as late.
        end.late = connecting;
        connecting = connectingAfterPause();
        end.budget.tick();
        report(percent ? percent(connecting, end.budget)
                       : pollPercent(connecting, links, end.budget.left()));
    } while (connecting > 0 && (goesOn ? goesOn(end.budget) : end.budget.hasTime()));
    return end;
}

// With 4 of 10 links connecting and 8 s left, share is 50, r is 25 and the result 75. The cap
// matters when all 10 connect: 110 becomes 100.
int pollPercent(int connecting, int links, double budget) {
    const double share = std::min(100.0, 100.0 * (connecting + 1) / links);
    const double r = share * budget / PollBudget::kStart;
    return static_cast<int>(std::floor(100.0 - r));
}
