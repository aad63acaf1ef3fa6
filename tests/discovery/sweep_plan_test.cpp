// The sweep's timing on a simulated clock: the rate cap, the rounds that go
// to the silent addresses only, the gap between two probes of an address,
// the listening after the last probe, and the progress it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "discovery/sweep_plan.h"

namespace {

using namespace std::chrono_literals;
using discovery::RateCap;
using discovery::SweepClock;
using discovery::SweepPlan;
using discovery::SweepTiming;
using Time = SweepClock::time_point;

const Time kStart{std::chrono::hours(1)};

// The most probes that any window of `window` holds.
std::size_t busiestWindow(const std::vector<Time>& times, SweepClock::duration window) {
    std::size_t most = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        while (times[i] - times[first] > window)
            ++first;
        most = std::max(most, i - first + 1);
    }
    return most;
}

struct CapCase {
    const char* name;
    double rate;
    std::chrono::milliseconds burst;
    SweepClock::duration step; // how often the sender looks
    SweepClock::duration span;
    std::size_t least; // probes sent over the span, greedy
    std::size_t most;
};

void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class RateCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(RateCapTest, AverageAndBurstHold) {
    const CapCase& c = GetParam();
    RateCap cap(c.rate, c.burst, kStart);
    std::vector<Time> sent;
    for (Time now = kStart; now <= kStart + c.span; now += c.step) {
        while (cap.allows(now)) {
            cap.take(now);
            sent.push_back(now);
        }
        // nextAt says when the next one may go, and it may go then.
        const Time next = cap.nextAt(now);
        ASSERT_GT(next, now);
        RateCap copy = cap;
        EXPECT_TRUE(copy.allows(next));
    }
    EXPECT_GE(sent.size(), c.least);
    EXPECT_LE(sent.size(), c.most);
    const double capacity = std::max(1.0, c.rate * c.burst.count() / 1000.0);
    for (auto window :
         {SweepClock::duration(1ms), SweepClock::duration(100ms), SweepClock::duration(1s)}) {
        const double allowed = capacity + c.rate * std::chrono::duration<double>(window).count();
        EXPECT_LE(busiestWindow(sent, window), static_cast<std::size_t>(allowed) + 1)
            << "window " << std::chrono::duration<double>(window).count() << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RateCapTest,
                         ::testing::Values(
                             // 40 at once, then 4 a millisecond.
                             CapCase{"default", 4000, 10ms, 1ms, 1s, 4039, 4041},
                             CapCase{"lookedAtRarely", 4000, 10ms, 50ms, 1s, 40 * 21, 40 * 21},
                             CapCase{"slow", 100, 10ms, 1ms, 2s, 200, 201},
                             CapCase{"onePerSecond", 1, 10ms, 10ms, 3s, 3, 4},
                             CapCase{"fast", 250000, 10ms, 100us, 200ms, 52499, 52501}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateCap, APauseSavesNoMoreThanTheBurst) {
    RateCap cap(4000, 10ms, kStart);
    const Time later = kStart + 5s;
    int sent = 0;
    while (cap.allows(later)) {
        cap.take(later);
        ++sent;
    }
    EXPECT_EQ(sent, 40);
}

// One camera of the simulation: it lets `ignored` probes go unanswered (as
// if lost) and answers the next ones after `delay`.
struct Camera {
    int ignored = 0;
    SweepClock::duration delay = 2ms;
};

struct Probe {
    std::size_t index;
    Time at;
    int round;
};

struct Sweep {
    std::vector<Probe> probes;
    Time end;
    std::vector<int> percents;
    std::map<std::size_t, Time> answeredAt;
};

Sweep simulate(std::size_t addresses, const SweepTiming& timing,
               const std::map<std::size_t, Camera>& cameras) {
    SweepPlan plan(addresses, timing, kStart);
    Sweep run;
    std::map<std::size_t, int> seen;
    using Answer = std::pair<Time, std::size_t>;
    std::priority_queue<Answer, std::vector<Answer>, std::greater<Answer>> answers;
    Time now = kStart;
    for (int turns = 0; turns < 10000000; ++turns) {
        while (!answers.empty() && answers.top().first <= now) {
            plan.answered(answers.top().second);
            run.answeredAt.emplace(answers.top().second, answers.top().first);
            answers.pop();
        }
        while (const auto index = plan.due(now)) {
            plan.sent(now);
            run.probes.push_back({*index, now, plan.round()});
            const auto camera = cameras.find(*index);
            if (camera != cameras.end() && seen[*index]++ >= camera->second.ignored)
                answers.push({now + camera->second.delay, *index});
        }
        run.percents.push_back(plan.percent(now));
        if (plan.done(now)) {
            run.end = now;
            return run;
        }
        Time next = plan.wakeAt();
        if (!answers.empty())
            next = std::min(next, answers.top().first);
        EXPECT_GT(next, now);
        now = std::max(next, now + 1ns);
    }
    ADD_FAILURE() << "the plan never ended";
    return run;
}

struct PlanCase {
    const char* name;
    std::size_t addresses;
    std::map<std::size_t, Camera> cameras;
    int rounds;          // rounds begun
    std::size_t probes;  // sent in all
    double leastSeconds; // the sweep's time
    double mostSeconds;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class SweepPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SweepPlanTest, RoundsGoToTheSilentAddressesOnly) {
    const PlanCase& c = GetParam();
    const SweepTiming timing;
    const Sweep run = simulate(c.addresses, timing, c.cameras);

    EXPECT_EQ(run.probes.size(), c.probes);
    EXPECT_EQ(run.probes.empty() ? 0 : run.probes.back().round, c.rounds);
    const double seconds = std::chrono::duration<double>(run.end - kStart).count();
    EXPECT_GE(seconds, c.leastSeconds);
    EXPECT_LE(seconds, c.mostSeconds);

    std::map<std::size_t, std::vector<Probe>> byAddress;
    std::vector<Time> times;
    for (const Probe& p : run.probes) {
        byAddress[p.index].push_back(p);
        times.push_back(p.at);
    }
    // Every address in round 1, once; a later probe only to an address that
    // had not answered when it went, at least the gap after the last one.
    EXPECT_EQ(byAddress.size(), c.addresses);
    for (const auto& [index, probes] : byAddress) {
        EXPECT_EQ(probes.front().round, 1);
        EXPECT_LE(probes.size(), std::size_t(timing.rounds));
        for (std::size_t k = 1; k < probes.size(); ++k) {
            EXPECT_EQ(probes[k].round, probes[k - 1].round + 1) << index;
            EXPECT_GE(probes[k].at - probes[k - 1].at, timing.retryGap) << index;
            const auto answered = run.answeredAt.find(index);
            EXPECT_TRUE(answered == run.answeredAt.end() || answered->second > probes[k].at)
                << "address " << index << " probed again after its answer";
        }
        // A silent address gets every round.
        if (!c.cameras.count(index)) {
            EXPECT_EQ(probes.size(), std::size_t(c.rounds)) << index;
        }
    }
    // The one cap over all rounds.
    const double capacity = timing.probesPerSecond * timing.burst.count() / 1000.0;
    for (auto window : {SweepClock::duration(10ms), SweepClock::duration(1s)}) {
        const double allowed =
            capacity + timing.probesPerSecond * std::chrono::duration<double>(window).count();
        EXPECT_LE(busiestWindow(times, window), static_cast<std::size_t>(allowed) + 1);
    }
    // The listening: the sweep ends exactly `listen` after its last probe.
    if (!run.probes.empty()) {
        EXPECT_EQ(run.end - run.probes.back().at, SweepClock::duration(timing.listen));
    }
    // The bar never goes back, and shows 100 only at the end.
    EXPECT_TRUE(std::is_sorted(run.percents.begin(), run.percents.end()));
    ASSERT_FALSE(run.percents.empty());
    EXPECT_EQ(run.percents.back(), 100);
    EXPECT_EQ(std::count(run.percents.begin(), run.percents.end(), 100), 1);
}

std::map<std::size_t, Camera> tenCameras() {
    std::map<std::size_t, Camera> cameras;
    for (std::size_t i = 0; i < 10; ++i)
        cameras[i * 25 + 3] = Camera{};
    return cameras;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SweepPlanTest,
    ::testing::Values(
        // 254 addresses: 64 ms a round at 4000/s, the rounds 0.5 s apart,
        // then the listening: about 2.06 s, within the 3 s a /24 may take.
        PlanCase{"slash24TenCameras", 254, tenCameras(), 3, 254 + 2 * 244, 2.0, 2.1},
        PlanCase{"everyoneAnswers", 4, {{0, {}}, {1, {}}, {2, {}}, {3, {}}}, 1, 4, 1.0, 1.01},
        // Lost twice, found in the third round; lost three times, not found.
        PlanCase{
            "foundInTheLastRound", 20, {{5, {2, 2ms}}, {6, {3, 2ms}}}, 3, 20 + 20 + 20, 2.0, 2.02},
        // A late answer (after the gap) still counts, and stops the rounds
        // that have not probed it yet.
        PlanCase{"lateAnswer", 3, {{1, {0, 700ms}}}, 3, 3 + 3 + 2, 2.0, 2.01},
        PlanCase{"oneAddress", 1, {}, 3, 3, 2.0, 2.01},
        // A /16 that nobody answers: the probes at the cap, and one listening.
        PlanCase{"silentSlash16",
                 65534,
                 {},
                 3,
                 3 * 65534,
                 3 * 65534 / 4000.0 + 1 - 0.02,
                 3 * 65534 / 4000.0 + 1 + 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SweepPlan, NoAddressesIsDoneAtOnce) {
    SweepPlan plan(0, SweepTiming{}, kStart);
    EXPECT_FALSE(plan.due(kStart));
    EXPECT_TRUE(plan.done(kStart));
    EXPECT_EQ(plan.percent(kStart), 100);
}

TEST(SweepPlan, AnAnswerBeforeAnyProbeIsNoProbe) {
    SweepPlan plan(3, SweepTiming{}, kStart);
    EXPECT_FALSE(plan.probed(0));
    const auto first = plan.due(kStart);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u);
    plan.sent(kStart);
    EXPECT_TRUE(plan.probed(0));
    EXPECT_FALSE(plan.probed(1));
}

TEST(SweepPlan, EstimateCoversASilentSweep) {
    const SweepTiming timing;
    for (std::size_t n : {std::size_t(1), std::size_t(254), std::size_t(65534)}) {
        const Sweep run = simulate(n, timing, {});
        const double took = std::chrono::duration<double>(run.end - kStart).count();
        const double estimate =
            std::chrono::duration<double>(SweepPlan::estimate(n, timing)).count();
        EXPECT_NEAR(estimate, took, 0.02 + took * 0.01) << n;
    }
}

} // namespace
