// The rule that sizes the upload pool, against a model of a fleet behind a
// link: each camera takes in at most `perUpload` chunks a second and starts
// answering only `firstAnswer` seconds after its upload began (it erases its
// flash first); all answering uploads together get at most `link` chunks a
// second. The pool starts the next upload as soon as one has its whole image
// acknowledged, as the real one does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel_upload_limit.h"

namespace {

using namespace std::chrono_literals;
using Limit = ParallelUploadLimit;

struct FleetModel {
    double perUpload;       // chunks/s one camera takes in
    double link;            // chunks/s the link carries
    double firstAnswer = 0; // s from an upload's start to its camera's first answer
    int imageChunks = 16;   // 1 MiB
    // The link's capacity from this second on (other traffic), when above 0.
    double linkLaterAt = 0;
    double linkLater = 0;
};

struct SimulatedRun {
    int settledLimit = 0;      // the limit held longest once the pool had settled
    double slowestPace = 1e9;  // chunks/s of one answering upload, once settled
    double belowSafeShare = 0; // share of the settled time some upload was below the safe pace
    double seconds = 0;        // until every upload was acknowledged
    int mostAtOnce = 0;
};

constexpr double kLook = 0.1; // s between the pool's looks

// Runs the pool's rule over the model until every upload is done (at most
// two simulated hours). "Settled" is the second half of the run, or of its
// first `settleHorizon` seconds when that is shorter.
SimulatedRun simulate(int fixed, int uploads, const FleetModel& m, double settleHorizon = 120) {
    Limit limit(fixed, uploads);
    auto now = Limit::Clock::time_point{} + 1h;
    struct Upload {
        double startedAt = -1;
        double acked = 0;
    };
    std::vector<Upload> all(static_cast<std::size_t>(uploads));
    std::size_t next = 0;
    double t = 0;
    SimulatedRun run;
    std::map<int, double> heldFor;
    double settledTime = 0;
    double belowSafe = 0;
    auto done = [&](const Upload& u) { return u.acked >= m.imageChunks; };
    auto answering = [&](const Upload& u) {
        return u.startedAt >= 0 && !done(u) && t - u.startedAt >= m.firstAnswer;
    };
    // As the pool does: at each look it frees the slots of the uploads done,
    // starts the next ones, then tells the rule.
    auto startUploads = [&] {
        int running = 0;
        for (std::size_t i = 0; i < next; ++i)
            running += done(all[i]) ? 0 : 1;
        while (next < all.size() && running < limit.limit()) {
            all[next++].startedAt = t;
            ++running;
        }
        run.mostAtOnce = std::max(run.mostAtOnce, running);
        return running;
    };
    startUploads();
    while (t < 7200) {
        int flowingNow = 0;
        for (std::size_t i = 0; i < next; ++i)
            flowingNow += answering(all[i]) ? 1 : 0;
        const double link = m.linkLaterAt > 0 && t >= m.linkLaterAt ? m.linkLater : m.link;
        const double pace = flowingNow > 0 ? std::min(m.perUpload, link / flowingNow) : 0;
        for (std::size_t i = 0; i < next; ++i) {
            // No two cameras are quite alike: a spread of a tenth either way.
            const double own = pace * (0.9 + 0.2 * static_cast<double>(i % 7) / 6);
            if (answering(all[i]))
                all[i].acked = std::min<double>(m.imageChunks, all[i].acked + own * kLook);
        }
        t += kLook;
        now += 100ms;

        if (startUploads() == 0 && next == all.size())
            break;
        UploadFlow flow;
        for (std::size_t i = 0; i < next; ++i) {
            const auto part = static_cast<std::int64_t>(all[i].acked);
            flow.acked += part;
            flow.answered += std::max<std::int64_t>(0, part - 1);
            if (!done(all[i])) {
                ++flow.running;
                flow.flowing += part > 0 ? 1 : 0;
            }
        }
        flow.waiting = next < all.size();
        limit.observe(now, flow);

        const double horizon = std::min(settleHorizon, 7200.0);
        if (t >= horizon / 2 && t < horizon && flow.waiting) {
            heldFor[limit.limit()] += kLook;
            settledTime += kLook;
            if (flowingNow > 0) {
                run.slowestPace = std::min(run.slowestPace, pace);
                belowSafe += pace < Limit::kSafeChunksPerSecond ? kLook : 0;
            }
        }
    }
    run.seconds = t;
    run.belowSafeShare = settledTime > 0 ? belowSafe / settledTime : 0;
    double longest = -1;
    for (const auto& [value, time] : heldFor) {
        if (time > longest) {
            longest = time;
            run.settledLimit = value;
        }
    }
    if (heldFor.empty())
        run.settledLimit = limit.limit();
    return run;
}

// ---- the link is the limit ----------------------------------------------------

struct LinkCase {
    const char* name;
    int fixed;
    int uploads;
    FleetModel model;
    int lowest; // the limit it holds lies within [lowest, highest]
    int highest;
};

class LinkBoundPool : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkBoundPool, HoldsWhereTheLinkIsFullAndEveryUploadSafe) {
    const LinkCase& c = GetParam();
    // Settled: after the probes have backed off to their usual pace.
    const SimulatedRun run = simulate(c.fixed, c.uploads, c.model, 300);
    EXPECT_GE(run.settledLimit, c.lowest);
    EXPECT_LE(run.settledLimit, c.highest);
    if (c.fixed == 0 && run.settledLimit > 1) {
        // Each upload keeps a safe distance from the 60 s limit on a 1 MiB
        // block; a probe upwards may dip below it for a moment, never near
        // the limit itself.
        EXPECT_GE(run.slowestPace, Limit::kStepUpFloor / Limit::kStep);
        EXPECT_LE(run.belowSafeShare, 0.25);
    }
}

// 190 chunks/s is about a 100 Mbit/s link, 7.6 about 4 Mbit/s.
INSTANTIATE_TEST_SUITE_P(Table, LinkBoundPool,
                         ::testing::Values(
                             // A few uploads fill the link: growing stops soon after.
                             LinkCase{"fastCamerasFillTheLinkSoon", 0, 1000, {40, 190}, 5, 14},
                             // Slow cameras: many uploads are needed before the link is full.
                             LinkCase{"slowCamerasNeedManyUploads", 0, 1000, {4, 190}, 48, 110},
                             // A thin link: fewer uploads than the start, each fast enough.
                             LinkCase{"thinSharedLinkShrinksThePool", 0, 40, {40, 7.6}, 1, 3},
                             // Never more uploads than there are cameras.
                             LinkCase{"fewCameras", 0, 3, {4, 190}, 3, 3},
                             // The operator's number holds, whatever the link does.
                             LinkCase{"fixedByTheOperator", 2, 1000, {4, 190}, 2, 2},
                             LinkCase{"fixedAboveTheCameras", 50, 10, {40, 7.6}, 10, 10}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the cameras set the pace --------------------------------------------------

struct CameraCase {
    const char* name;
    int uploads;
    FleetModel model;
    double within = 1.5; // times the all-at-once time
};

class CameraBoundPool : public ::testing::TestWithParam<CameraCase> {};

// Cameras that take the image in slowly on a wide link: the pool must not
// mistake them for a full link and send one image after the other.
TEST_P(CameraBoundPool, FinishesNearTheAllAtOnceTime) {
    const CameraCase& c = GetParam();
    const SimulatedRun pooled = simulate(0, c.uploads, c.model);
    const SimulatedRun allAtOnce = simulate(c.uploads, c.uploads, c.model);
    EXPECT_LE(pooled.seconds, c.within * allAtOnce.seconds)
        << "pooled " << pooled.seconds << " s, all at once " << allAtOnce.seconds << " s, "
        << pooled.mostAtOnce << " at once";
}

// A 1 Gbit/s link carries about 1900 chunks a second.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraBoundPool,
    ::testing::Values(CameraCase{"camerasAt64KiBps", 200, {1.0, 1900, 0, 256}},
                      CameraCase{"camerasAt96KiBps", 200, {1.5, 1900, 0, 256}},
                      CameraCase{"camerasAt256KiBps", 200, {4.0, 1900, 0, 256}},
                      CameraCase{"firstAnswerAfterThreeSeconds", 200, {1.5, 1900, 3, 256}},
                      // Longer than an epoch: the first epoch sees no chunk at all.
                      CameraCase{"firstAnswerAfterTwelveSeconds", 200, {1.5, 1900, 12, 256}},
                      // Short uploads leave the pool little time to grow: the start costs
                      // a few epochs, not one image after the other.
                      CameraCase{"smallImageFewCameras", 24, {1.5, 1900, 0, 24}, 2.0}),
    [](const ::testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

// ---- what the measures must not be taken for ------------------------------------

TEST(UploadLimitRule, NoGrowthWhileSlotsAreFree) {
    Limit limit(0, 100);
    auto now = Limit::Clock::time_point{} + 1h;
    UploadFlow flow;
    for (int step = 0; step < 300; ++step) {
        // Fewer uploads than the limit: the rate says nothing about more.
        flow.acked += 10 * (step + 1);
        flow.answered = flow.acked;
        flow.running = Limit::kStart - 1;
        flow.flowing = flow.running;
        flow.waiting = true;
        now += 100ms;
        limit.observe(now, flow);
    }
    EXPECT_EQ(limit.limit(), Limit::kStart);
}

TEST(UploadLimitRule, EpochsWithoutChunksChangeNothing) {
    Limit limit(0, 100);
    auto now = Limit::Clock::time_point{} + 1h;
    UploadFlow flow;
    flow.running = Limit::kStart;
    flow.waiting = true;
    // A minute in which every camera erases its flash: no chunk at all.
    for (int step = 0; step < 600; ++step) {
        now += 100ms;
        limit.observe(now, flow);
    }
    EXPECT_EQ(limit.limit(), Limit::kStart);
}

// Once a step up has shown the link to be full, a link that other traffic
// then narrows makes the pool shrink; once the traffic is gone, the probes
// upwards find the room again.
TEST(UploadLimitRule, ShrinksWhenTheFullLinkNarrowsAndGrowsBackLater) {
    FleetModel narrowing{40, 190, 0, 16, 60, 7.6};
    const SimulatedRun narrowed = simulate(0, 4000, narrowing, 240);
    EXPECT_LE(narrowed.settledLimit, 3);

    FleetModel widening{40, 7.6, 0, 16, 60, 190};
    const SimulatedRun widened = simulate(0, 4000, widening, 400);
    EXPECT_GE(widened.settledLimit, 5);
}

} // namespace
