
/*
 * Exercises a camera fleet as a whole: adding cameras, finding them by address, stopping, fault
 * names, and running a thousand of them at once. Most tests talk to the cameras through the
 * rawhttp client: they log in, take the auth cookie from the answer, and use it to leave a poll
 * open on a second connection. The camera's own record then tells when that poll has arrived, and
 * only after that do the tests push a message or stop the fleet. The last test checks the mode in
 * which cameras share a listener.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "camsim.h"
#include "raw_http.h"

using namespace std::chrono_literals;
using camsim::Fault;

namespace {

TEST(CamsimFleet, AddManyDerivesAnIdentityPerAddress) {
    camsim::Fleet fleet(camsim::FleetOptions{1, 1s, false});
    camsim::CameraConfig base;
    base.model = "QC-9";
    // Addresses count up with carry, so .255 and .0 are used like any other. The callback gets the
    // camera's index and may edit its configuration; here only the middle camera loses its
    // platform code.
    const auto cams = fleet.addMany(3, "127.0.4.254", base, [](int i, camsim::CameraConfig& c) {
        if (i == 1)
            c.platformCode = std::nullopt;
    });
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0]->ip(), "127.0.4.254");
    EXPECT_EQ(cams[1]->ip(), "127.0.4.255");
    EXPECT_EQ(cams[2]->ip(), "127.0.5.0");
    std::set<std::string> serials, macs, uuids;
    for (auto* cam : cams) {
        const auto cfg = cam->config();
        serials.insert(cfg.serial);
        macs.insert(cfg.mac);
        uuids.insert(cfg.uuid);
        EXPECT_EQ(cfg.model, "QC-9");
        EXPECT_EQ(cam->lan()["ip"], cam->ip());
        EXPECT_EQ(cam->deviceInfo()["ip"], cam->ip());
        EXPECT_EQ(fleet.find(cam->ip()), cam);
    }
    // A set drops duplicates, so a size of 3 means that no two cameras share the value.
    EXPECT_EQ(serials.size(), 3u);
    EXPECT_EQ(macs.size(), 3u);
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_FALSE(cams[1]->deviceInfo().contains("platform_code"));
    EXPECT_TRUE(cams[0]->deviceInfo().contains("platform_code"));
    EXPECT_EQ(fleet.size(), 3u);
}

struct BadAddressCase {
    const char* name;
    std::string ip;
};

class CamsimBadAddress : public ::testing::TestWithParam<BadAddressCase> {};

TEST_P(CamsimBadAddress, AddThrows) {
    camsim::Fleet fleet(camsim::FleetOptions{1, 1s, false});
    camsim::CameraConfig cfg;
    cfg.ip = "127.0.6.1";
    fleet.add(cfg);
    cfg.ip = GetParam().ip;
    EXPECT_THROW(fleet.add(cfg), std::runtime_error);
    // A failed add must leave the fleet as it was, with the first camera alone.
    EXPECT_EQ(fleet.size(), 1u);
}

// The notLocal case relies on the host not owning 10.99.0.1.
INSTANTIATE_TEST_SUITE_P(Camsim, CamsimBadAddress,
                         ::testing::Values(BadAddressCase{"taken", "127.0.6.1"},
                                           BadAddressCase{"notLocal", "10.99.0.1"},
                                           BadAddressCase{"notAnAddress", "127.0.6"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CamsimFleet, FaultNamesRoundTrip) {
    // Walks the numeric values from 0 to DiscoveryNotJson; a fault numbered above that is not
    // reached until the bound is moved.
    for (int f = 0; f <= static_cast<int>(Fault::DiscoveryNotJson); ++f) {
        const auto fault = static_cast<Fault>(f);
        EXPECT_EQ(camsim::faultFromName(camsim::faultName(fault)), fault);
    }
    EXPECT_FALSE(camsim::faultFromName("bogus").has_value());
}

TEST(CamsimFleet, StopIsIdempotentAndEndsHeldPolls) {
    camsim::Fleet fleet(camsim::FleetOptions{2, 30s, true});
    camsim::CameraConfig cfg;
    cfg.ip = "127.0.6.20";
    auto& cam = fleet.add(cfg);
    const auto r = rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::loginBody({"t"}, "admin:bexun"));
    // rawhttp::post would block until the answer comes, so the poll is sent on a connection of its
    // own and left unread.
    rawhttp::Connection held(cam.ip(), 80);
    ASSERT_TRUE(
        held.send(rawhttp::request(cam.ip(), "/mqtt", rawhttp::pollBody(), r.cookie("auth"))));
    // Without this wait stop() could run before the poll reached the camera, and no held poll
    // would be tested.
    ASSERT_TRUE(cam.waitFor([](const camsim::Record& rec) { return rec.polls == 1; }, 2s));
    const auto t0 = std::chrono::steady_clock::now();
    fleet.stop();
    fleet.stop();
    // The limit is far below the 30 s the fleet was given, so stop() can't have sat that time out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(held.peerClosed(1s));
}

// One process, a thousand cameras, two threads: every camera logs a client
// in, holds its poll, and answers it when a message is pushed.
TEST(CamsimFleet, ThousandCamerasHoldAndReleasePolls) {
    constexpr int kCount = 1000;
    camsim::Fleet fleet(camsim::FleetOptions{2, 20s, true});
    const auto t0 = std::chrono::steady_clock::now();
    const auto cams = fleet.addMany(kCount, "127.1.0.1", camsim::CameraConfig{});
    const auto started = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(started, 10s);

    // Connection can be neither copied nor moved, so the growing vector holds pointers.
    std::vector<std::unique_ptr<rawhttp::Connection>> polls;
    for (auto* cam : cams) {
        const auto r =
            rawhttp::post(cam->ip(), 80, "/mqtt", rawhttp::loginBody({"t"}, "admin:bexun"));
        ASSERT_EQ(r.status, 200) << cam->ip();
        polls.push_back(std::make_unique<rawhttp::Connection>(cam->ip(), 80));
        ASSERT_TRUE(polls.back()->send(
            rawhttp::request(cam->ip(), "/mqtt", rawhttp::pollBody(), r.cookie("auth"))));
    }
    // All polls are known to be in before the first push.
    for (auto* cam : cams)
        ASSERT_TRUE(cam->waitFor([](const camsim::Record& r) { return r.polls == 1; }, 5s));
    for (auto* cam : cams)
        cam->push("updater/camera/status", "Success: " + cam->ip());
    for (int i = 0; i < kCount; ++i) {
        const auto answer = polls[i]->read(10s);
        ASSERT_EQ(answer.status, 200) << cams[i]->ip();
        // The text carries the camera's own address, so a message delivered by the wrong camera
        // fails.
        EXPECT_NE(answer.body.find(camsim::base64Encode("Success: " + cams[i]->ip())),
                  std::string::npos);
    }
    std::printf("1000 cameras started in %.3f s, whole round %.3f s\n",
                std::chrono::duration<double>(started).count(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// Listening TCP sockets of this network namespace on `local`, as
// /proc/net/tcp writes it ("0100007F:0050" is 127.0.0.1:80).
int listeningOn(const std::string& local) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // the header
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        // State 0A is a listening socket; established connections on the same address are not
        // counted.
        n += address == local && state == "0A" ? 1 : 0;
    }
    return n;
}

// One listener for every camera: each connection reaches the camera whose
// address it was made to; an address without a camera, or a camera switched
// to "unreachable", is reset as if nothing listened.
TEST(CamsimFleet, SharedListenerHandsEachConnectionToItsCamera) {
    camsim::FleetOptions options{2, 20s, false};
    options.sharedListener = true;
    camsim::Fleet fleet(options);
    const auto cams = fleet.addMany(3, "127.0.7.1", camsim::CameraConfig{});
    // No socket of a camera's own; a few on the wildcard address.
    EXPECT_EQ(listeningOn("0107007F:0050"), 0);
    EXPECT_GE(listeningOn("00000000:0050"), 1);
    // A different password on one camera makes the routing visible, since the same login gets 401
    // there and 200 elsewhere.
    cams[1]->setCredentials("admin", "other");
    for (int i = 0; i < 3; ++i) {
        const auto r =
            rawhttp::post(cams[i]->ip(), 80, "/mqtt", rawhttp::loginBody({"t"}, "admin:bexun"));
        EXPECT_EQ(r.status, i == 1 ? 401 : 200) << i;
        ASSERT_EQ(cams[i]->record().logins.size(), 1u) << i;
    }
    // Status 0 is how post() reports that no answer came.
    EXPECT_EQ(
        rawhttp::post("127.0.7.9", 80, "/mqtt", rawhttp::loginBody({"t"}, "admin:bexun")).status,
        0);
    cams[2]->setFault(Fault::Unreachable);
    EXPECT_EQ(
        rawhttp::post(cams[2]->ip(), 80, "/mqtt", rawhttp::loginBody({"t"}, "admin:bexun")).status,
        0);
    // Still the one login from the loop, so the reset connection never got as far as the camera.
    EXPECT_EQ(cams[2]->record().logins.size(), 1u);
    cams[2]->setFault(Fault::None);
    EXPECT_EQ(
        rawhttp::post(cams[2]->ip(), 80, "/mqtt", rawhttp::loginBody({"t"}, "admin:bexun")).status,
        200);
}

} // namespace
