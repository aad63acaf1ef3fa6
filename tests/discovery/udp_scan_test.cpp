#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "camera_config.h"
#include "camsim.h"
#include "discovery/udpscan.h"
#include "netns_shell.h"
#include "private_network.h"

using quelt::test::inPrivateNetwork;
using quelt::test::ipCommand;

namespace {

// Two subnets on two interfaces, the limited broadcast routed out of the
// first, and one camera on a host address of its own that only a direct
// probe reaches:
//   q0 10.77.0.0/24: camera at 10.77.0.5
//   q1 10.88.0.0/24: cameras at 10.88.0.5 and 10.88.0.6
//   lo 10.78.0.7/32: camera probed at its own address
// The broadcast list is then 255.255.255.255, 10.78.0.7 (lo comes first),
// 10.77.0.255 (x2), 10.88.0.255 (x2).
class UdpScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(inPrivateNetwork()) << "a scan may only run in a private network namespace";
        // Both suites of this file share the one namespace of the process.
        static bool built = false;
        if (built)
            return;
        built = true;
        ASSERT_TRUE(quelt::test::buildNetwork({
            "link add q0 type bridge",
            "addr add 10.77.0.1/24 brd + dev q0",
            "addr add 10.77.0.5/24 brd + dev q0",
            "link set q0 up",
            "link add q1 type bridge",
            "addr add 10.88.0.1/24 brd + dev q1",
            "addr add 10.88.0.5/24 brd + dev q1",
            "link set q1 up",
            // Local without being an interface address: no probe of its own.
            "route add local 10.88.0.6/32 dev lo",
            "addr add 10.78.0.7/32 dev lo",
            "route add default dev q0",
        }));
    }

    void SetUp() override {
        // Checked again right before every scan: never probe the host's networks.
        ASSERT_TRUE(inPrivateNetwork()) << "a scan may only run in a private network namespace";
        ASSERT_EQ(broadcastAddresses(), kExpectedList);
    }

    // One io thread: the cameras answer each probe in the order they were added.
    static camsim::FleetOptions oneThread() {
        camsim::FleetOptions options;
        options.threads = 1;
        return options;
    }

    static camsim::CameraConfig camera(const std::string& ip, const std::string& serial,
                                       camsim::Fault fault = camsim::Fault::None) {
        return quelt::test::cameraAt(ip, serial, fault);
    }

    static Json answerOf(const camsim::Camera& cam) {
        return Json{{"serial", cam.config().serial}, {"model", cam.config().model}};
    }

    static std::vector<std::string> senders(const ScanResult& result) {
        std::vector<std::string> out;
        for (const auto& entry : result)
            out.push_back(entry.first);
        return out;
    }

    static ScanResult scan() {
        return udpScan([](int) {});
    }

    const std::vector<std::string> kExpectedList{"255.255.255.255", "10.78.0.7",   "10.77.0.255",
                                                 "10.77.0.255",     "10.88.0.255", "10.88.0.255"};
    static constexpr int kBroadcastSockets = 5;
};

TEST_F(UdpScanTest, EachCameraOnceInOrderOfFirstAnswer) {
    camsim::Fleet fleet(oneThread());
    // Deliberately not in address order.
    camsim::Camera& b = fleet.add(camera("10.88.0.5", "QB"));
    camsim::Camera& a = fleet.add(camera("10.77.0.5", "QA"));
    camsim::Camera& c = fleet.add(camera("10.78.0.7", "QC"));

    const ScanResult result = scan();

    // Every broadcast reached every camera, three probes per socket; the
    // direct probe reached its camera alone.
    EXPECT_EQ(a.record().probes, 3 * kBroadcastSockets);
    EXPECT_EQ(b.record().probes, 3 * kBroadcastSockets);
    EXPECT_EQ(c.record().probes, 3 * (kBroadcastSockets + 1));
    // All of them were read, yet each camera is one entry.
    EXPECT_EQ(senders(result), (std::vector<std::string>{"10.88.0.5", "10.77.0.5", "10.78.0.7"}));
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].second, answerOf(b));
    EXPECT_EQ(result[1].second, answerOf(a));
    EXPECT_EQ(result[2].second, answerOf(c));
}

TEST_F(UdpScanTest, NoAnswerStillReportsProgressOverAboutTwoSeconds) {
    std::vector<int> calls;
    const auto start = std::chrono::steady_clock::now();
    const ScanResult result = udpScan([&](int percent) { calls.push_back(percent); });
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(result.empty());
    ASSERT_EQ(calls.size(), 101u);
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ(calls[static_cast<std::size_t>(i)], i);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2020));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

// A bad answer ends the reading of the socket it arrived on. On every socket
// that takes its answers the bad camera answers second: the camera answering
// after it (reached by broadcasts only) is lost, while the camera with a
// direct probe of its own is still found on that socket.
class UdpScanBadAnswerTest : public UdpScanTest,
                             public ::testing::WithParamInterface<camsim::Fault> {};

TEST_P(UdpScanBadAnswerTest, EndsOnlyItsOwnSocket) {
    camsim::Fleet fleet(oneThread());
    camsim::Camera& a = fleet.add(camera("10.77.0.5", "QA"));
    camsim::Camera& bad = fleet.add(camera("10.88.0.5", "QX", GetParam()));
    camsim::Camera& behind = fleet.add(camera("10.88.0.6", "QD"));
    camsim::Camera& c = fleet.add(camera("10.78.0.7", "QC"));

    const ScanResult result = scan();

    // Every one of them answered every probe it got.
    EXPECT_EQ(bad.record().discoveryAnswers, 3 * kBroadcastSockets);
    EXPECT_EQ(behind.record().discoveryAnswers, 3 * kBroadcastSockets);
    EXPECT_EQ(c.record().discoveryAnswers, 3 * (kBroadcastSockets + 1));
    EXPECT_EQ(senders(result), (std::vector<std::string>{"10.77.0.5", "10.78.0.7"}));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].second, answerOf(a));
    EXPECT_EQ(result[1].second, answerOf(c));
}

// Answers count only from the networks of the probed interfaces: a sender
// on the loopback network, which is not probed (another user's socket), is
// passed over without ending the reading of anything, and counted.
TEST_F(UdpScanTest, SendersOutsideTheProbedNetworksAreIgnored) {
    camsim::Fleet fleet(oneThread());
    camsim::Camera& outside = fleet.add(camera("127.0.0.30", "QO"));
    camsim::Camera& a = fleet.add(camera("10.77.0.5", "QA"));

    discovery::ScanStats stats;
    const ScanResult result = udpScan([](int) {}, discovery::ScanOptions{}, &stats);

    EXPECT_EQ(outside.record().discoveryAnswers, 3 * kBroadcastSockets);
    EXPECT_EQ(senders(result), (std::vector<std::string>{"10.77.0.5"}));
    EXPECT_EQ(result.at(0).second, answerOf(a));
    // Every answer of the outsider, and the inside camera's answers to the
    // probes of the other interface, are passed over.
    EXPECT_EQ(stats.foreign, 3u * kBroadcastSockets + 3u * 2);
}

// Two scans at once (the check after an update next to the operator's scan,
// the command next to the window) each read the answers to their own probes,
// every one of them, and nothing of the other's.
TEST_F(UdpScanTest, TwoScansAtOnceEachReadTheirOwn) {
    camsim::Fleet fleet(oneThread());
    fleet.add(camera("10.77.0.5", "QA"));
    fleet.add(camera("10.88.0.5", "QB"));
    fleet.add(camera("10.78.0.7", "QC"));

    ScanResult results[2];
    discovery::ScanStats stats[2];
    std::thread other(
        [&] { results[1] = udpScan([](int) {}, discovery::ScanOptions{}, &stats[1]); });
    results[0] = udpScan([](int) {}, discovery::ScanOptions{}, &stats[0]);
    other.join();

    // Each camera answers the three probes of every broadcast socket, and the
    // camera on its own address those of its direct probe too.
    const std::uint64_t perScan = 3u * 3 * kBroadcastSockets + 3u;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stats[i].datagrams, perScan);
        EXPECT_EQ(stats[i].dropped, 0u);
        auto found = senders(results[i]);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{"10.77.0.5", "10.78.0.7", "10.88.0.5"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, UdpScanBadAnswerTest,
                         ::testing::Values(camsim::Fault::DiscoveryOversized,
                                           camsim::Fault::DiscoveryNotJson),
                         [](const auto& info) {
                             return info.param == camsim::Fault::DiscoveryOversized
                                        ? std::string("oversized")
                                        : std::string("not_json");
                         });

} // namespace
