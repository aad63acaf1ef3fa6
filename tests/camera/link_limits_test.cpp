// A workstation at its own limits: a link whose requests cannot get a
// descriptor waits and tries again, and never blames its camera. Simulated
// cameras on port 80 of their own loopback addresses, inside a private
// network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/background_threads.h"
#include "bridge/bridge_globals.h"
#include "bridge_test_support.h"
#include "camera/quelt_link.h"
#include "camsim.h"

using namespace std::chrono_literals;
using quelt::test::StdoutCapture;
using quelt::test::waitUntil;

namespace {

// Takes every descriptor the process may still open, under a soft limit
// lowered for as long as it lives; gives them back and restores the limit
// when released or destroyed.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only a few above what is open now, so that filling them is quick.
        lowered.rlim_cur = static_cast<rlim_t>(highestOpen() + 32);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            held_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() { release(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    void release() {
        for (const int fd : held_)
            ::close(fd);
        held_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    std::size_t held() const { return held_.size(); }

private:
    static int highestOpen() {
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd)
            if (::fcntl(fd, F_GETFD) != -1)
                highest = fd;
        return highest;
    }

    rlimit saved_{};
    std::vector<int> held_;
};

// Occurrences of `needle` in `text`. Plain string work: while no descriptor
// is left, the sanitizers' checks of stream types cannot read memory safely.
int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

class LinkLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { initBridgeGlobals(); }

    void TearDown() override {
        for (auto& link : links)
            link->kill();
        links.clear();
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded());
    }

    static camsim::FleetOptions options() {
        camsim::FleetOptions o;
        o.discovery = false;
        o.pollHold = 500ms;
        return o;
    }

    camsim::Camera& addCamera() {
        camsim::CameraConfig config;
        config.ip = quelt::test::nextCameraAddress();
        config.port = 80;
        return fleet.add(config);
    }

    std::shared_ptr<QUELTLink> open(const camsim::Camera& camera) {
        auto link = QUELTLink::create(std::make_shared<DeviceEntry>(camera.ip()));
        links.push_back(link);
        return link;
    }

    camsim::Fleet fleet{options()};
    std::vector<std::shared_ptr<QUELTLink>> links;
};

TEST_F(LinkLimitsTest, OutOfDescriptorsIsNotTheCamerasFault) {
    // Every bridge loop is made while descriptors are plenty, as in a
    // program that has polled before; then the process runs out.
    std::vector<camsim::Camera*> warm;
    for (int i = 0; i < 4; ++i) {
        warm.push_back(&addCamera());
        auto link = open(*warm.back());
        ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    }
    for (auto& link : links)
        link->kill();
    links.clear();
    ASSERT_TRUE(quelt::test::allClientThreadsEnded());

    auto& camera = addCamera();
    StdoutCapture out;
    DescriptorsExhausted exhausted;
    ASSERT_GT(exhausted.held(), 0u);
    auto link = open(camera);
    const std::string before = statusText(link->dev()->status());

    // Each try fails here, before a packet leaves: written as this
    // workstation's failure, and tried again.
    ASSERT_TRUE(waitUntil([&] { return occurrences(out.text(), "local failure") >= 2; }, 5s));
    EXPECT_EQ(link->state(), LinkStatus::Connecting);
    const std::string status = statusText(link->dev()->status());
    const bool noLogin = camera.record().logins.empty();

    exhausted.release();
    EXPECT_EQ(status, before);
    EXPECT_TRUE(noLogin);
    EXPECT_EQ(out.linesWith("log-in http://" + camera.ip() + ":80/mqtt: local failure"),
              out.linesWith("local failure"));
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }, 5s));
    EXPECT_EQ(statusText(link->dev()->status()), "Авторизован");
    EXPECT_EQ(camera.record().logins.size(), 1u);
}

} // namespace
