// The log-in's time limit holds for each phase of the request on its own:
// 2 s to get connected, then 2 s for the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "slow_peer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Outcome {
    std::mutex mutex;
    Clock::time_point at{};
    bool accepted = false;
    bool unreachable = false;
};

struct PhaseCase {
    const char* name;
    std::chrono::milliseconds acceptAfter;
    std::chrono::milliseconds answerAfter;
    bool reachable;
    double earliest; // seconds from start to the first outcome
    double latest;
};

class PhaseLimitTest : public ::testing::TestWithParam<PhaseCase> {
protected:
    void SetUp() override { initBridgeGlobals(); }
    void TearDown() override {
        EXPECT_TRUE(quelt::test::allClientThreadsEnded()) << "client threads outlived the test";
    }
};

TEST_P(PhaseLimitTest, EachPhaseHasItsOwnLimit) {
    const PhaseCase& c = GetParam();
    const std::string ip = quelt::test::nextCameraAddress();
    quelt::test::SlowPeer peer(ip, c.acceptAfter, c.answerAfter);
    ASSERT_TRUE(peer.listening());

    auto outcome = std::make_shared<Outcome>();
    auto client = std::make_shared<MqttOverHttp>(ip, 80, "admin", "bexun");
    client->on_connect = [outcome](bool ok) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        if (outcome->at == Clock::time_point{}) {
            outcome->at = Clock::now();
            outcome->accepted = ok;
        }
    };
    client->on_connect_fail = [outcome] {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        if (outcome->at == Clock::time_point{}) {
            outcome->at = Clock::now();
            outcome->unreachable = true;
        }
    };
    const auto start = Clock::now();
    client->start();
    const bool decided = quelt::test::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            return outcome->at != Clock::time_point{};
        },
        8s);
    client->stop();
    ASSERT_TRUE(decided);

    std::lock_guard<std::mutex> lock(outcome->mutex);
    EXPECT_EQ(outcome->accepted, c.reachable);
    EXPECT_EQ(outcome->unreachable, !c.reachable);
    const double took = std::chrono::duration<double>(outcome->at - start).count();
    EXPECT_GE(took, c.earliest);
    EXPECT_LE(took, c.latest);
    if (c.acceptAfter < 2s) {
        // The connect itself took longer than the first handshake: the slow
        // phase was real.
        ASSERT_NE(peer.acceptedAt(), Clock::time_point{});
        EXPECT_GE(std::chrono::duration<double>(peer.acceptedAt() - start).count(), 0.5);
    }
}

// The handshake retry comes about 1 s after the first; together with the
// answer's wait each case lasts longer than one 2 s limit for the whole
// request would allow, except where a phase itself is too slow.
INSTANTIATE_TEST_SUITE_P(Table, PhaseLimitTest,
                         ::testing::Values(PhaseCase{"SlowConnectThenSlowAnswerIsReachable", 500ms,
                                                     1500ms, true, 2.2, 3.5},
                                           PhaseCase{"ConnectNotMadeInTimeIsUnreachable", 6000ms,
                                                     0ms, false, 1.9, 3.0},
                                           PhaseCase{"AnswerLateAfterSlowConnectIsUnreachable",
                                                     500ms, 3000ms, false, 2.8, 4.2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
