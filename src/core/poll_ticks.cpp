#include "core/poll_ticks.h"

#include <algorithm>
#include <cmath>

PollClocks::PollClocks(std::size_t links)
    : clocks_(links)
    , wasConnecting_(links, true) {}

std::vector<std::size_t> PollClocks::tick(const std::vector<PollLink>& links) {
    std::vector<std::size_t> expired;
    const std::size_t n = std::min(links.size(), clocks_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const PollLink& link = links[i];
        std::optional<PollBudget>& clock = clocks_[i];
        if (!clock && !link.waiting)
            clock.emplace();
        // A link that waits again (its log-in with another pair kept a
        // second from the last) keeps the time it has.
        if (clock && !link.waiting)
            clock->tick();
        if (wasConnecting_[i] && clock) {
            if (link.connecting && !clock->hasTime()) {
                expired.push_back(i);
                ++late_;
            } else if (!link.connecting && clock->ranOut()) {
                ++late_;
            }
        }
        // A link timed out here is done with.
        wasConnecting_[i] = link.connecting && (!clock || clock->hasTime());
    }
    return expired;
}

int PollClocks::percent(int connecting) const {
    double left = 0.0;
    bool any = false;
    for (const std::optional<PollBudget>& clock : clocks_) {
        const double own = clock ? clock->left() : PollBudget::kStart;
        left = any ? std::max(left, own) : own;
        any = true;
    }
    return pollPercent(connecting, static_cast<int>(clocks_.size()), left);
}

int pollPercent(int connecting, int links, double budget) {
    if (links <= 0)
        return 100;
    const double share = std::min(100.0, 100.0 * (connecting + 1) / links);
    const double r = share * budget / PollBudget::kStart;
    return std::clamp(static_cast<int>(std::floor(100.0 - r)), 0, 100);
}
