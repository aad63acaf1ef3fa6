// The address sweep against simulated cameras, in the test's own network
// namespace: the blocks swept are local to the namespace (a "local" route,
// no interface address), so every probe reaches the camera listening there
// and nothing else; what a router between adds is the shell test's
// (routed_sweep_test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "camera_config.h"
#include "camsim.h"
#include "discovery/sweep.h"
#include "netns_shell.h"
#include "private_network.h"

using namespace std::chrono_literals;
using quelt::test::cameraAt;

namespace {

class SweepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(quelt::test::inPrivateNetwork())
            << "a sweep may only run in a private network namespace";
        static bool built = false;
        if (built)
            return;
        built = true;
        ASSERT_TRUE(quelt::test::buildNetwork({
            "route add local 10.91.0.0/16 dev lo",
            "route add local 10.92.0.0/16 dev lo",
            "route add local 10.94.0.0/16 dev lo",
            "route add local 10.95.0.0/16 dev lo",
            // An address of this workstation's inside a swept block.
            "addr add 10.91.0.250/32 dev lo",
        }));
    }

    void SetUp() override {
        // Checked again before every sweep: never probe the host's networks.
        ASSERT_TRUE(quelt::test::inPrivateNetwork());
    }

    static std::vector<discovery::AddressRange> ranges(const std::vector<std::string>& texts) {
        const discovery::RangeListParse list = discovery::parseRanges(texts);
        EXPECT_EQ(list.fault, discovery::RangeFault::None) << list.offender;
        return list.ranges;
    }

    static std::vector<std::string> senders(const ScanResult& result) {
        std::vector<std::string> ips;
        for (const auto& [ip, answer] : result)
            ips.push_back(ip);
        std::sort(ips.begin(), ips.end());
        return ips;
    }

    static camsim::CameraConfig losing(const std::string& ip, int lost) {
        camsim::CameraConfig config = cameraAt(ip, "SN-" + ip);
        config.lostProbes = lost;
        return config;
    }

    camsim::Fleet fleet;
};

// Three rounds over a /24: an answer ends an address's probes, a camera whose
// first probes are lost is found by a later round, one that loses all three
// is not; a sender of a bad datagram is not probed again; the workstation's
// own address is never probed.
TEST_F(SweepTest, LaterRoundsProbeTheSilentAddressesOnly) {
    camsim::Camera& first = fleet.add(losing("10.91.0.5", 0));
    camsim::Camera& second = fleet.add(losing("10.91.0.6", 1));
    camsim::Camera& third = fleet.add(losing("10.91.0.7", 2));
    camsim::Camera& never = fleet.add(losing("10.91.0.8", 3));
    camsim::Camera& notJson =
        fleet.add(cameraAt("10.91.0.9", "9", camsim::Fault::DiscoveryNotJson));
    camsim::Camera& tooLong =
        fleet.add(cameraAt("10.91.0.10", "10", camsim::Fault::DiscoveryOversized));
    camsim::Camera& silent = fleet.add(losing("10.91.0.100", 1000));
    camsim::Camera& own = fleet.add(losing("10.91.0.250", 1000));

    std::vector<int> percents;
    discovery::SweepStats stats;
    const ScanResult result = discovery::sweepAddresses(
        ranges({"10.91.0.0/24"}), [&](int p) { percents.push_back(p); }, [] { return false; }, {},
        &stats);

    EXPECT_EQ(senders(result), (std::vector<std::string>{"10.91.0.5", "10.91.0.6", "10.91.0.7"}));
    for (const auto& [ip, answer] : result)
        EXPECT_EQ(answer["serial"], "SN-" + ip);
    EXPECT_EQ(first.record().probes, 1);
    EXPECT_EQ(second.record().probes, 2);
    EXPECT_EQ(third.record().probes, 3);
    EXPECT_EQ(never.record().probes, 3);
    EXPECT_EQ(notJson.record().probes, 1);
    EXPECT_EQ(tooLong.record().probes, 1);
    EXPECT_EQ(silent.record().probes, 3);
    EXPECT_EQ(own.record().probes, 0);

    EXPECT_EQ(stats.addresses, 253u); // .1 to .254, the own .250 left out
    EXPECT_EQ(stats.ownLeftOut, 1u);
    EXPECT_EQ(stats.rounds, 3);
    // Round 1 all 253; round 2 all but .5 and the two bad senders; round 3
    // all but those and .6.
    EXPECT_EQ(stats.probes, 253u + 250u + 249u);
    EXPECT_EQ(stats.answered, 3u);
    EXPECT_EQ(stats.bad, 2u);
    EXPECT_EQ(stats.notProbed + stats.otherSocket, 0u);
    EXPECT_FALSE(stats.stopped);
    // The rounds half a second apart and a second's listening after the last.
    EXPECT_GE(stats.elapsed, 2000ms);
    EXPECT_LE(stats.elapsed, 6000ms);
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_NE(discovery::sweepSummary(stats).find("3 answers counted"), std::string::npos)
        << discovery::sweepSummary(stats);
}

// Anyone may send to the sweep's ports with any source address. A camera that
// forges its answers from other addresses: from a camera outside the ranges,
// from an address nobody probed, from a swept address not probed yet, and from
// a probed one that went out of another socket. Only its own answer counts.
TEST_F(SweepTest, AnswersFromAddressesNotProbedThereArePassedOver) {
    // 4096 addresses, one round: the last of them go out about a second
    // after the first.
    const std::string outside = "10.92.16.50";   // a camera, not in the ranges
    const std::string nobody = "10.93.0.9";      // not even a local address
    const std::string notYet = "10.92.15.200";   // index 4039: probed after 1 s
    const std::string otherSocket = "10.92.0.9"; // index 8, socket 0; the forger's is 3
    camsim::Camera& outsider = fleet.add(cameraAt(outside, "OUTSIDE"));
    camsim::CameraConfig forger = cameraAt("10.92.0.20", "OWN"); // index 19, socket 3
    forger.forgedSources = {outside, nobody, notYet, otherSocket};
    forger.forgedSerial = "FORGED";
    camsim::Camera& camera = fleet.add(forger);

    discovery::SweepOptions options;
    options.sockets = 4;
    options.timing.rounds = 1;
    options.timing.listen = 300ms;
    discovery::SweepStats stats;
    const ScanResult result = discovery::sweepAddresses(
        ranges({"10.92.0.1-10.92.15.254", "10.92.16.1-10.92.16.2"}), {}, [] { return false; },
        options, &stats);

    ASSERT_EQ(senders(result), std::vector<std::string>{"10.92.0.20"});
    EXPECT_EQ(result.front().second["serial"], "OWN");
    EXPECT_EQ(camera.record().probes, 1);
    EXPECT_EQ(outsider.record().probes, 0);
    EXPECT_EQ(stats.notProbed, 3u);
    EXPECT_EQ(stats.otherSocket, 1u);
    EXPECT_EQ(stats.answered, 1u);
    EXPECT_EQ(stats.datagrams, 5u);
    EXPECT_EQ(stats.sockets, 4);
}

// A sender that floods: its answers differ (each with a number of its own),
// so they do not fold; the first eight stand, the last of them is kept, and
// the others are counted over the cap.
TEST_F(SweepTest, AFloodKeepsItsFirstAnswers) {
    camsim::CameraConfig config = cameraAt("10.92.20.5", "FLOOD", camsim::Fault::DiscoveryFlood);
    config.floodCount = 200;
    fleet.add(config);
    discovery::SweepOptions options;
    options.timing.rounds = 1;
    options.timing.listen = 500ms;
    discovery::SweepStats stats;
    const ScanResult result = discovery::sweepAddresses(
        ranges({"10.92.20.5"}), {}, [] { return false; }, options, &stats);
    ASSERT_EQ(senders(result), std::vector<std::string>{"10.92.20.5"});
    EXPECT_EQ(result.front().second["n"], 7);
    EXPECT_EQ(stats.answered, 1u);
    EXPECT_EQ(stats.datagrams, 200u);
    EXPECT_EQ(stats.overCap, 192u);
    EXPECT_EQ(stats.dropped, 0u);
}

// Closing the window or Ctrl+C ends a sweep of a /16 within a second.
TEST_F(SweepTest, AStopEndsTheSweepWithinASecond) {
    std::atomic<bool> stop{false};
    std::atomic<int> lastPercent{-1};
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        stop = true;
    });
    discovery::SweepStats stats;
    const auto start = std::chrono::steady_clock::now();
    discovery::sweepAddresses(
        ranges({"10.94.0.0/16"}), [&](int p) { lastPercent = p; }, [&] { return stop.load(); }, {},
        &stats);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(stats.stopped);
    EXPECT_LT(took, 1500ms);
    EXPECT_GE(took, 500ms);
    // Half a second at 4000 a second, no more.
    EXPECT_GT(stats.probes, 1000u);
    EXPECT_LT(stats.probes, 4000u);
    EXPECT_LT(lastPercent.load(), 100);
}

// The cap on the wire: 2000 probes a second make a round of 1022 addresses
// take half a second at least, however fast the sockets could send.
TEST_F(SweepTest, TheRateCapHoldsOnTheWire) {
    discovery::SweepOptions options;
    options.timing.probesPerSecond = 2000;
    options.timing.rounds = 1;
    options.timing.listen = 100ms;
    camsim::Camera& last = fleet.add(losing("10.95.3.254", 1000));
    discovery::SweepStats stats;
    discovery::sweepAddresses(
        ranges({"10.95.0.0/22"}), {}, [] { return false; }, options, &stats);
    EXPECT_EQ(stats.probes, 1022u);
    EXPECT_EQ(last.record().probes, 1);
    // The first 20 (10 ms' worth) may go at once; the rest at the cap.
    EXPECT_GE(stats.elapsed, 500ms + 100ms - 15ms);
    EXPECT_LE(stats.elapsed, 3000ms);
}

} // namespace
