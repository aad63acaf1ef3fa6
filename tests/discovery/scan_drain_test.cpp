#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "camsim.h"
#include "discovery/udpscan.h"
#include "netns_shell.h"
#include "private_network.h"

using quelt::test::inPrivateNetwork;
using quelt::test::ipCommand;

namespace {

// A large fleet answers every probe within milliseconds: thousands of
// datagrams, many times what a receive queue holds. The scan must read them
// while it waits, with no more buffer than an unprivileged user gets.
//
// Network: one bridge q0 10.77.0.1/16 that carries the limited broadcast,
// so the broadcast list is 255.255.255.255 and 10.77.255.255; the cameras
// listen on addresses of that network (10.77.128.0/17, local to the
// namespace).
class ScanDrainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(inPrivateNetwork()) << "a scan may only run in a private network namespace";
        ASSERT_TRUE(quelt::test::addScanNetwork());
    }

    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork()) << "a scan may only run in a private network namespace";
        ASSERT_EQ(broadcastAddresses(),
                  (std::vector<std::string>{"255.255.255.255", "10.77.255.255"}));
    }

    static constexpr int kSockets = 2;
    // A stock Debian's net.core.rmem_max: what an ordinary user can ask for.
    static constexpr int kStockReceiveBuffer = 212992;
};

TEST_F(ScanDrainTest, EveryAnswerOfAThousandCamerasIsRead) {
    constexpr int kCameras = 1200;
    camsim::FleetOptions options;
    options.threads = 2;
    options.pollHold = std::chrono::seconds(1);
    camsim::Fleet fleet(options);
    const auto cameras =
        fleet.addMany(kCameras, quelt::test::scanCameraIp(0), camsim::CameraConfig{});

    discovery::ScanOptions scanOptions;
    scanOptions.receiveBufferBytes = kStockReceiveBuffer;
    discovery::ScanStats stats;
    const ScanResult result = udpScan([](int) {}, scanOptions, &stats);

    std::uint64_t sent = 0;
    for (const camsim::Camera* cam : cameras)
        sent += static_cast<std::uint64_t>(cam->record().discoveryAnswers);
    // Every camera answered all three probes of both sockets...
    EXPECT_EQ(sent, 3u * kSockets * kCameras);
    // ...and every one of those datagrams was read, none dropped.
    EXPECT_EQ(stats.sockets, kSockets);
    EXPECT_EQ(stats.datagrams, sent);
    EXPECT_EQ(stats.dropped, 0u);
    // The kernel doubles what it grants for its own bookkeeping.
    EXPECT_EQ(stats.receiveBufferBytes, 2 * kStockReceiveBuffer);

    ASSERT_EQ(result.size(), static_cast<std::size_t>(kCameras));
    std::set<std::string> found;
    for (const auto& [sender, answer] : result) {
        const camsim::Camera* cam = fleet.find(sender);
        ASSERT_NE(cam, nullptr) << sender;
        EXPECT_EQ(answer["serial"], cam->config().serial);
        found.insert(sender);
    }
    EXPECT_EQ(found.size(), static_cast<std::size_t>(kCameras));
}

// A device that floods every probe with thousands of ever different answers
// neither hides the cameras that answer properly nor makes the scan hold
// more than a bounded amount of them: it is one row, with one of its answers.
TEST_F(ScanDrainTest, FloodingDeviceIsOneRowAmongTheOthers) {
    camsim::FleetOptions options;
    options.threads = 2;
    options.pollHold = std::chrono::seconds(1);
    camsim::Fleet fleet(options);
    camsim::CameraConfig flooding;
    flooding.ip = quelt::test::scanCameraIp(0);
    flooding.fault = camsim::Fault::DiscoveryFlood;
    flooding.floodCount = 20000;
    camsim::Camera& flood = fleet.add(flooding);
    const auto cameras = fleet.addMany(50, quelt::test::scanCameraIp(250), camsim::CameraConfig{});

    const auto start = std::chrono::steady_clock::now();
    const ScanResult result = udpScan([](int) {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

    // Tens of thousands of datagrams from one sender: at least one probe's
    // whole flood (a slow build may not finish the other probes' in time),
    // far more than one socket's queue holds.
    EXPECT_GE(flood.record().discoveryAnswers, flooding.floodCount);
    std::set<std::string> found;
    for (const auto& [sender, answer] : result) {
        found.insert(sender);
        if (sender == flood.ip()) {
            EXPECT_EQ(answer["serial"], flooding.serial);
            // One of its first answers: later ones never take their place.
            ASSERT_TRUE(answer.contains("n"));
            EXPECT_LT(answer["n"].get<int>(), 8);
        }
    }
    EXPECT_EQ(result.size(), cameras.size() + 1);
    EXPECT_EQ(found.count(flood.ip()), 1u);
    for (const camsim::Camera* cam : cameras)
        EXPECT_EQ(found.count(cam->ip()), 1u) << cam->ip();
}

} // namespace
