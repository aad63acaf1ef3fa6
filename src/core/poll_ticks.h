#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// The poll time of one link: 16 s, lowered by 0.1 s per tick in double
// precision. 0.1 has no exact binary form, so after 160 ticks a sliver is
// left and a link that stays Connecting runs 161 ticks.
class PollBudget {
public:
    static constexpr double kStart = 16.0;
    static constexpr double kTick = 0.1;

    void tick() { left_ -= kTick; }
    double left() const { return left_; }
    // The link may go on connecting while some time is left...
    bool hasTime() const { return left_ > 0.0; }
    // ...and counts as late when less than this is left as it stops, even
    // if it connected on that very tick.
    bool ranOut() const { return left_ < 0.01; }

private:
    double left_ = kStart;
};

// What the poll phase sees of one link at a tick.
struct PollLink {
    bool connecting = false;
    // It has not asked its camera anything yet: its turn has not come (a
    // batch larger than the open-file budget), or its log-in waits behind
    // other links' in the bridge loops. Its time has not begun. Also while
    // a log-in with the next pair of the credential list waits its turn:
    // its time stands still meanwhile.
    bool waiting = false;
};

// Every link's own poll time, counted in ticks from the tick its log-in went
// out, so that no camera loses its time waiting behind others (a long list
// of dead addresses ahead of it). A link still connecting when its time is
// up is the caller's to time out; one that connects on its last sliver of
// time is late too. A pure function of the ticks: the batch drives it.
class PollClocks {
public:
    explicit PollClocks(std::size_t links);

    // One tick, with every link as it is after the tick's pause. Returns the
    // links whose time is up and that still connect: the caller gives them
    // the status "Timeout" and closes them.
    std::vector<std::size_t> tick(const std::vector<PollLink>& links);

    // Links that did not connect within their own time.
    int late() const { return late_; }
    bool ranOut() const { return late_ > 0; }
    // Poll progress for `connecting` links: the formula of pollPercent with
    // the time left of the link whose time began last (a link still
    // waiting has all of it), so the bar never runs ahead of a link that has
    // barely begun.
    int percent(int connecting) const;

private:
    std::vector<std::optional<PollBudget>> clocks_; // empty until the link's time begins
    std::vector<bool> wasConnecting_;
    int late_ = 0;
};

// How a poll phase ended.
struct PollEnd {
    // Links that ran out of their own time: the batch has timed out.
    int late = 0;
    bool ranOut() const { return late > 0; }
};

// Poll progress for `connecting` of `links` links with `budget` seconds left:
// the whole part of 100 - min(100, 100 (c + 1) / n) * budget / 16, within 0
// and 100.
int pollPercent(int connecting, int links, double budget);
