// The batch's counting rules on their own: the double-precision poll budget,
// the two progress formulas and the bounds of the update wait.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDateTime>

#include "base/timing.h"
#include "core/batch_worker.h"
#include "core/not_after.h"
#include "core/poll_ticks.h"
#include "core/update_waves.h"
#include "core/upload_pool.h"

namespace {

// Ticks one by one instead of computing the remainder, so the result carries the same accumulated
// rounding as a real poll phase.
double budgetAfter(int ticks) {
    PollBudget budget;
    for (int i = 0; i < ticks; ++i)
        budget.tick();
    return budget.left();
}

// The budget falls by 0.1 a tick and ends at -0.1 after 161, so it starts at 16. Exact arithmetic
// would reach 0 after 160 ticks; rounding leaves a little over, hasTime() is still true, and one
// more tick runs.
TEST(PollBudget, LinkThatNeverConnectsGets161Ticks) {
    PollBudget budget;
    int ticks = 0;
    do {
        budget.tick();
        ++ticks;
    } while (budget.hasTime());
    EXPECT_EQ(ticks, 161);
    EXPECT_NEAR(budget.left(), -0.1, 1e-9);
    EXPECT_TRUE(budget.ranOut());
}

TEST(PollBudget, EndOnThe160thTickStillRanOut) {
    PollBudget budget;
    for (int i = 0; i < 160; ++i)
        budget.tick();
    EXPECT_TRUE(budget.hasTime()); // a sliver of 0.1's rounding is left
    EXPECT_LT(budget.left(), 0.01);
    // hasTime() and ranOut() are not opposites: after 160 ticks both are true, so a phase that
    // ends there counts as timed out.
    EXPECT_TRUE(budget.ranOut());
}

// About 0.1 is left here, a whole tick, which is enough to count as in time.
TEST(PollBudget, EndOnThe159thTickIsInTime) {
    PollBudget budget;
    for (int i = 0; i < 159; ++i)
        budget.tick();
    EXPECT_FALSE(budget.ranOut());
}

// A poll phase whose links leave Connecting at given ticks of the batch.
struct TicksCase {
    const char* name;
    std::vector<int> leaveAtTick; // per link; 0: never
    std::vector<int> waitUntil;   // per link: its log-in goes out at this tick; empty: at once
    int ticks;                    // the phase runs this many
    int late;                     // links that ran out of their own time
    std::vector<int> timedOut;    // links the phase timed out
    // Per link, ticks [first, second) after its log-in went out in which it
    // waits again (the pause before another pair of the credential list).
    std::vector<std::pair<int, int>> waitsAgain = {};
};

class PollTicks : public ::testing::TestWithParam<TicksCase> {};

TEST_P(PollTicks, EveryLinkHasItsOwnTime) {
    const TicksCase& c = GetParam();
    const std::size_t n = c.leaveAtTick.size();
    PollClocks clocks(n);
    std::vector<bool> dead(n, false);
    std::vector<int> timedOut;
    int tick = 0;
    int connecting = 0;
    do {
        ++tick;
        std::vector<PollLink> links(n);
        for (std::size_t i = 0; i < n; ++i) {
            const int leave = c.leaveAtTick[i];
            links[i].connecting = !dead[i] && (leave == 0 || leave > tick);
            links[i].waiting = !c.waitUntil.empty() && c.waitUntil[i] > tick;
            if (!c.waitsAgain.empty()) {
                const auto [from, to] = c.waitsAgain[i];
                links[i].waiting = links[i].waiting || (tick >= from && tick < to);
            }
        }
        for (std::size_t i : clocks.tick(links)) {
            dead[i] = true;
            links[i].connecting = false;
            timedOut.push_back(static_cast<int>(i));
        }
        connecting = static_cast<int>(std::count_if(
            links.begin(), links.end(), [](const PollLink& l) { return l.connecting; }));
    } while (connecting > 0 && tick < 10000);
    EXPECT_EQ(tick, c.ticks);
    EXPECT_EQ(clocks.late(), c.late);
    EXPECT_EQ(clocks.ranOut(), c.late > 0);
    EXPECT_EQ(timedOut, c.timedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollTicks,
    ::testing::Values(
        TicksCase{"allInTime", {3, 5, 159}, {}, 159, 0, {}},
        TicksCase{"oneNeverConnects", {3, 0, 5}, {}, 161, 1, {1}},
        // The budget's sliver: leaving on the 160th tick is too late,
        // and the box must not say "0 из 3".
        TicksCase{"lastOneLeavesOnTheLastTick", {3, 160, 5}, {}, 160, 1, {}},
        TicksCase{"twoLeaveOnTheLastTick", {160, 160, 5}, {}, 160, 2, {}},
        TicksCase{"firstTickAlwaysRuns", {1, 1}, {}, 1, 0, {}},
        // Log-ins queued behind silent addresses: their time begins
        // when they go out, not with the batch.
        TicksCase{"queuedLinkAnswersLateInTheBatch", {20, 300}, {0, 200}, 300, 0, {}},
        TicksCase{"queuedLinkStillGetsAll161Ticks", {20, 0}, {0, 100}, 260, 1, {1}},
        TicksCase{"oneTimesOutTheOthersGoOn", {0, 250}, {0, 120}, 250, 1, {0}},
        // The pauses between the pairs of the credential list
        // stop a link's clock: 20 ticks of waiting give 20 more.
        TicksCase{
            "pausesBeforeAnotherPairAddTheirTicks", {175, 5}, {}, 175, 0, {}, {{10, 30}, {0, 0}}},
        TicksCase{"aLinkThatPausedStillRunsOut", {0, 5}, {}, 181, 1, {0}, {{10, 30}, {0, 0}}}),
    [](const ::testing::TestParamInfo<TicksCase>& info) { return std::string(info.param.name); });

// The bar never runs ahead of a link whose time has barely begun.
TEST(PollClocks, ProgressCountsWaitingLinksAsNotStarted) {
    PollClocks clocks(4);
    for (int i = 0; i < 100; ++i)
        clocks.tick({{false, false}, {false, false}, {true, false}, {true, true}});
    // Half the links are done; one has not begun its time.
    EXPECT_EQ(clocks.percent(2), pollPercent(2, 4, PollBudget::kStart));
    EXPECT_EQ(clocks.percent(2), 25);
    PollClocks together(4);
    for (int i = 0; i < 10; ++i)
        together.tick({{true, false}, {true, false}, {true, false}, {false, false}});
    // All at once: the classic formula with the batch's time.
    EXPECT_EQ(together.percent(1), 53);
}

struct PollCase {
    const char* name;
    int connecting;
    int links;
    int ticks;
    int percent;
};

class PollPercent : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollPercent, WholePartOfElapsedShare) {
    const PollCase& c = GetParam();
    EXPECT_EQ(pollPercent(c.connecting, c.links, budgetAfter(c.ticks)), c.percent);
}

// After ten ticks 15 of the 16 units are left: with one link of four still connecting the bar
// shows 53, with none 76, so finished links move it on as well as time. At 80 ticks rounding
// leaves slightly more than half the budget, which turns 50 into 49 once the fraction is dropped.
// The same remainder keeps tick 160 at 99.
INSTANTIATE_TEST_SUITE_P(
    Table, PollPercent,
    ::testing::Values(PollCase{"allFourConnectingFirstTick", 4, 4, 1, 0},
                      PollCase{"oneOfFourConnectingTenthTick", 1, 4, 10, 53},
                      PollCase{"noneOfFourConnectingTenthTick", 0, 4, 10, 76},
                      PollCase{"threeOfFourAtHalfTimeDriftsBelow50", 3, 4, 80, 49},
                      PollCase{"singleLinkDoneFirstTick", 0, 1, 1, 0},
                      PollCase{"lastTickOfATimeOut", 1, 1, 161, 100},
                      PollCase{"oneOfTwoConnectingAtTheSliver", 1, 2, 160, 99}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

struct UploadCase {
    const char* name;
    std::int64_t parts;
    std::int64_t partCounts;
    int percent;
};

class UploadPercent : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadPercent, WholePartOfChunkShare) {
    const UploadCase& c = GetParam();
    EXPECT_EQ(uploadPercent(c.parts, c.partCounts), c.percent);
}

// Chunks are summed over the links before dividing: 2 and 1 of 3 each give 3 of 6, so 50. Two of
// three is 66.67 and shows 66. With no chunks expected the answer is 0 and no division by zero.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadPercent,
    ::testing::Values(UploadCase{"twoAndOneOfThreeEach", 2 + 1, 3 + 3, 50},
                      UploadCase{"nothingYet", 0, 8, 0}, UploadCase{"allChunks", 8, 8, 100},
                      UploadCase{"fractionDropped", 2, 3, 66},
                      UploadCase{"noChunkExpected", 0, 0, 0},
                      UploadCase{"largeImagesDoNotOverflow", 40000 * 100, 40000 * 100, 100}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// One look at a link: after `atMs` from the upload's start it showed `part`
// of `partCount` chunks, and the watch should answer `overdue`.
struct Look {
    int atMs;
    int part;
    int partCount;
    bool overdue;
};

// The looks go to one watch in the order listed, so their times must rise and each answer depends
// on the looks before it.
struct WatchCase {
    const char* name;
    std::vector<Look> looks;
};

class UploadWatchRules : public ::testing::TestWithParam<WatchCase> {};

TEST_P(UploadWatchRules, GivesUpOnlyPastTheLimit) {
    using namespace std::chrono_literals;
    // The first limit is for chunks that stop coming, the second for flashing once all are
    // acknowledged.
    const UpdateWaitLimits limits{1000ms, 5000ms};
    // Invented instants stand in for the clock, so limits of seconds are tested without waiting.
    const auto start = UploadWatch::Clock::time_point{} + 1h;
    UploadWatch watch(limits, start);
    for (const Look& look : GetParam().looks) {
        EXPECT_EQ(
            watch.overdue(look.part, look.partCount, start + std::chrono::milliseconds(look.atMs)),
            look.overdue)
            << "at " << look.atMs << " ms, " << look.part << " of " << look.partCount;
    }
}

// Reaching the limit is enough: with no chunk, 999 ms passes and 1000 ms is overdue. Each new
// chunk restarts the stall limit, so chunks 900 ms apart go on past 3600 ms, while a count first
// seen at 500 ms is overdue at 1500 ms. Once all 8 are acknowledged the flashing limit runs from
// that look: seen at 500 ms, overdue at 5500 ms. A count of 9 of 8 is treated the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadWatchRules,
    ::testing::Values(
        WatchCase{
            "chunksKeepComing",
            {{900, 1, 8, false}, {1800, 2, 8, false}, {2700, 3, 8, false}, {3600, 4, 8, false}}},
        WatchCase{"noChunkAtAll", {{500, 0, 8, false}, {999, 0, 8, false}, {1000, 0, 8, true}}},
        WatchCase{"chunkCountStalls",
                  {{500, 3, 8, false}, {1400, 3, 8, false}, {1500, 3, 8, true}}},
        WatchCase{
            "allAcknowledgedWaitsForFlashing",
            {{500, 8, 8, false}, {2000, 8, 8, false}, {5400, 8, 8, false}, {5500, 8, 8, true}}},
        WatchCase{"extraChunkResponsesCountAsAcknowledged",
                  {{500, 9, 8, false}, {5500, 9, 8, true}}}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

TEST(UpdateWaitLimits, ProductDefaultsAndTestOverride) {
    using namespace std::chrono_literals;
    // A default-made Timing holds the product's values, so this one is the yardstick for the
    // limits in force.
    const Timing product;
    EXPECT_GT(product.chunkStall, 60s); // beyond the uploader's per-block send limit
    EXPECT_GE(product.flashing, 5min);
    // Expects that no override from another test is still in force.
    EXPECT_EQ(updateWaitLimits().chunkStall, product.chunkStall);
    EXPECT_EQ(updateWaitLimits().flashing, product.flashing);
    {
        Timing quick;
        quick.chunkStall = 1500ms;
        quick.flashing = 2500ms;
        // Lives only to the end of this block; the check after it shows that the earlier limits
        // come back.
        const TimingOverride shorter(quick);
        EXPECT_EQ(updateWaitLimits().chunkStall, 1500ms);
        EXPECT_EQ(updateWaitLimits().flashing, 2500ms);
    }
    EXPECT_EQ(updateWaitLimits().chunkStall, product.chunkStall);
}

} // namespace

// ---- waves and the time to stop starting -----------------------------------------

namespace {

struct WaveCase {
    const char* name;
    const char* text;
    int canaries;
    int cameras;
    std::vector<int> sizes; // empty: the text is refused
};

class Waves : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Waves, EachStepBringsTheUpdateUpToIt) {
    const WaveCase& c = GetParam();
    std::string error;
    const auto steps = parseWaves(c.text, error);
    if (c.sizes.empty()) {
        EXPECT_FALSE(steps) << wavesText(*steps);
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(steps) << error;
    EXPECT_EQ(waveSizes(*steps, c.canaries, c.cameras), c.sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Waves,
    ::testing::Values(
        WaveCase{"fleetOf200", "1,5%,25%,100%", 0, 200, {1, 9, 40, 150}},
        WaveCase{"smallFleet", "1,5%,25%,100%", 0, 10, {1, 2, 7}},
        WaveCase{"canaryFirst", "25%,100%", 2, 20, {2, 3, 15}},
        WaveCase{"canaryAlone", "100%", 1, 5, {1, 4}},
        WaveCase{"restGoesLast", "1,10", 0, 50, {1, 9, 40}},
        WaveCase{"stepsPastTheFleet", "5,50", 0, 3, {3}},
        WaveCase{"blanks", " 1 , 50% ", 0, 4, {1, 1, 2}}, WaveCase{"zeroCount", "0,100%", 0, 4, {}},
        WaveCase{"overHundred", "1,120%", 0, 4, {}}, WaveCase{"noShare", "1,%", 0, 4, {}},
        WaveCase{"emptyItem", "1,,100%", 0, 4, {}}, WaveCase{"text", "first", 0, 4, {}}),
    [](const ::testing::TestParamInfo<WaveCase>& info) { return std::string(info.param.name); });

struct NotAfterCase {
    const char* name;
    const char* text;
    bool valid;
    qint64 secondsAfterNow;
};

class NotAfter : public ::testing::TestWithParam<NotAfterCase> {};

// "now" is 2027-01-02 21:00:00 UTC.
TEST_P(NotAfter, ATimeOfDayIsItsNextComing) {
    const NotAfterCase& c = GetParam();
    const QDateTime now(QDate(2027, 1, 2), QTime(21, 0), Qt::UTC);
    const auto at = parseNotAfter(QString::fromUtf8(c.text), now);
    if (!c.valid) {
        EXPECT_FALSE(at);
        return;
    }
    ASSERT_TRUE(at);
    const auto nowPoint =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(now.toMSecsSinceEpoch()));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*at - nowPoint).count(),
              c.secondsAfterNow);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotAfter,
    ::testing::Values(NotAfterCase{"laterToday", "23:30", true, 9000},
                      NotAfterCase{"tomorrowMorning", "06:00", true, 9 * 3600},
                      NotAfterCase{"withSeconds", "21:00:30", true, 30},
                      NotAfterCase{"nowIsTomorrow", "21:00", true, 24 * 3600},
                      NotAfterCase{"isoWithZone", "2027-01-03T06:00:00Z", true, 9 * 3600},
                      NotAfterCase{"isoWithOffset", "2027-01-03T09:00+03:00", true, 9 * 3600},
                      NotAfterCase{"spaceForT", "2027-01-02 22:00:00Z", true, 3600},
                      // A run started after its window: it starts nothing.
                      NotAfterCase{"inThePast", "2027-01-01T00:00:00Z", true, -45 * 3600},
                      NotAfterCase{"hour25", "25:00", false, 0},
                      NotAfterCase{"words", "tomorrow", false, 0},
                      NotAfterCase{"dateAlone", "2027-01-03", false, 0}),
    [](const ::testing::TestParamInfo<NotAfterCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
