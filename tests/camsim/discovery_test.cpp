
/*
 * Sends UDP probe datagrams to simulated cameras over real sockets and checks who answers, from
 * which address and port, and with what JSON. The fixture prepares the network once, then gives
 * each test a new fleet of three cameras; a test sends through a prober, collects answers until a
 * count or a time limit is reached, and compares them with the cameras' configuration and records.
 * Tests of silence work the other way round: they ask for more answers than they expect, so that
 * the whole wait has to pass. Without the private network the tests are skipped.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "camsim.h"
#include "private_network.h"

using namespace std::chrono_literals;
using camsim::Fault;

namespace {

struct Answer {
    std::string from;
    std::string payload;
    // In host byte order, so it compares directly with kDiscoveryPort.
    unsigned short port = 0; // the sender's
};

// A scanner's side of the exchange: an unbound broadcast socket, as the updater uses.
class Prober {
public:
    // Without SO_BROADCAST the kernel refuses a sendto to a broadcast address. The socket is never
    // bound here, so it gets its port at the first send, and answers come back to that port.
    Prober() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    ~Prober() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    // True means the kernel took the whole datagram, not that a camera received it.
    bool send(const std::string& to, const std::string& payload = "QUELT-DETECT") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(camsim::kDiscoveryPort);
        inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                        sizeof a) == static_cast<ssize_t>(payload.size());
    }

    // Collects answers until `count` arrived or `wait` passed.
    std::vector<Answer> collect(std::size_t count, std::chrono::milliseconds wait) {
        std::vector<Answer> out;
        // One deadline covers the whole call, so a steady trickle of datagrams cannot prolong the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Time-out and poll error both end the loop with what has arrived so far. The time
            // left is cut to whole milliseconds, so less than 1 ms counts as none. Datagrams still
            // queued stay in the socket for the next collect().
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Only a negative result is an error: an empty datagram gives 0 and counts as an
            // answer with an empty payload.
            if (n < 0)
                break;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            out.push_back(
                {text, std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)});
        }
        return out;
    }

private:
    int fd_ = -1;
};

std::map<std::string, int> countBySender(const std::vector<Answer>& answers) {
    std::map<std::string, int> n;
    for (const auto& a : answers)
        ++n[a.from];
    return n;
}

class Discovery : public ::testing::Test {
protected:
    // A subnet with a broadcast address of its own, and a default route so
    // that the limited broadcast 255.255.255.255 has a way out. A veth pair
    // rather than a dummy link: not every kernel offers the dummy type.
    // Made once per process; every suite here shares it.
    static bool networkReady() {
        static const bool ready = quelt::test::inPrivateNetwork() &&
                                  std::system("ip link add camsim0 type veth peer name camsim1 && "
                                              "ip addr add 10.77.0.1/24 brd + dev camsim0 && "
                                              "ip link set camsim1 up && ip link set camsim0 up && "
                                              "ip route add default dev camsim0") == 0;
        return ready;
    }

    void SetUp() override {
        // The skip returns from SetUp, so fleet_ stays null; the test body is not run then.
        if (!networkReady())
            GTEST_SKIP() << "needs a private network namespace with a veth pair";
        fleet_ = std::make_unique<camsim::Fleet>(camsim::FleetOptions{2, 1s, true});
        camsim::CameraConfig base;
        cams_ = fleet_->addMany(3, "127.0.3.1", base);
    }

    std::unique_ptr<camsim::Fleet> fleet_;
    std::vector<camsim::Camera*> cams_;
};

class BroadcastProbe : public Discovery, public ::testing::WithParamInterface<const char*> {};

// Three probes to three cameras make nine answers, three per sender. The 3 s are an upper limit,
// as collect() returns at the ninth.
TEST_P(BroadcastProbe, EveryCameraAnswersEachProbeFromItsOwnAddress) {
    Prober prober;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(prober.send(GetParam()));
    const auto answers = prober.collect(9, 3s);
    const auto bySender = countBySender(answers);
    ASSERT_EQ(bySender.size(), 3u);
    for (auto* cam : cams_) {
        // at() would throw for a silent camera; counting it as 0 gives a failure that names its
        // address.
        EXPECT_EQ(bySender.count(cam->ip()) ? bySender.at(cam->ip()) : 0, 3) << cam->ip();
        EXPECT_TRUE(cam->waitFor(
            [](const camsim::Record& r) { return r.discoveryAnswers == 3 && r.probes == 3; }, 1s));
    }
    for (const auto& a : answers) {
        EXPECT_LT(a.payload.size(), 200u);
        const auto json = nlohmann::json::parse(a.payload);
        const auto* cam = fleet_->find(a.from);
        ASSERT_NE(cam, nullptr);
        // Compares whole objects, so an extra or missing key fails as well as a wrong value.
        EXPECT_EQ(json, (nlohmann::json{{"serial", cam->config().serial},
                                        {"model", cam->config().model}}));
    }
    // Nothing beyond one answer per probe.
    EXPECT_TRUE(prober.collect(1, 200ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Camsim, BroadcastProbe,
                         ::testing::Values("10.77.0.255", "255.255.255.255", "127.255.255.255"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (c == '.')
                                     c = '_';
                             return "to_" + name;
                         });

// As a sweep probes a camera behind a router: the answer comes from the
// camera's own address and discovery port, to the probe's source.
TEST_F(Discovery, ProbeToOneAddressIsAnsweredByThatCameraAlone) {
    Prober prober;
    ASSERT_TRUE(prober.send(cams_[1]->ip()));
    // Asks for two answers so that a second camera replying within 500 ms would be noticed.
    const auto answers = prober.collect(2, 500ms);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].from, cams_[1]->ip());
    EXPECT_EQ(answers[0].port, camsim::kDiscoveryPort);
    EXPECT_EQ(nlohmann::json::parse(answers[0].payload)["serial"], cams_[1]->config().serial);
}

TEST_F(Discovery, LostProbesGoUnansweredThenTheCameraAnswers) {
    camsim::CameraConfig config;
    config.ip = "127.0.3.20";
    config.lostProbes = 2;
    camsim::Camera& camera = fleet_->add(config);
    Prober prober;
    for (int probe = 1; probe <= 3; ++probe) {
        ASSERT_TRUE(prober.send(camera.ip()));
        // Confirms that the probe reached the camera before silence is judged; otherwise a
        // datagram that never arrived would pass for a lost probe.
        ASSERT_TRUE(
            camera.waitFor([probe](const camsim::Record& r) { return r.probes == probe; }, 1s));
        // Probes 1 and 2 must stay unanswered for the full 200 ms; the third, after lostProbes =
        // 2, has up to 1 s.
        const auto answers = prober.collect(1, probe < 3 ? 200ms : 1s);
        EXPECT_EQ(answers.size(), probe < 3 ? 0u : 1u) << "probe " << probe;
    }
}

TEST_F(Discovery, ForgedSourcesAnswerBesideTheCamera) {
    camsim::CameraConfig config;
    config.ip = "127.0.3.21";
    config.serial = "OWN-21";
    config.forgedSources = {"10.99.0.7", "127.0.3.1"};
    config.forgedSerial = "FORGED";
    camsim::Camera& camera = fleet_->add(config);
    Prober prober;
    ASSERT_TRUE(prober.send(camera.ip()));
    auto answers = prober.collect(3, 1s);
    std::sort(answers.begin(), answers.end(),
              [](const Answer& a, const Answer& b) { return a.from < b.from; });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].from, "10.99.0.7");
    EXPECT_EQ(answers[1].from, "127.0.3.1"); // another camera's address
    EXPECT_EQ(answers[2].from, camera.ip());
    for (const Answer& a : answers) {
        EXPECT_EQ(a.port, camsim::kDiscoveryPort) << a.from;
        EXPECT_EQ(nlohmann::json::parse(a.payload)["serial"],
                  a.from == camera.ip() ? "OWN-21" : "FORGED")
            << a.from;
    }
    // The camera whose address was forged heard nothing.
    EXPECT_EQ(cams_[0]->record().probes, 0);
}

// Near misses, one byte too long and one too short, plus unrelated text, each sent by broadcast
// and directly.
TEST_F(Discovery, OtherDatagramsAreIgnored) {
    Prober prober;
    for (const std::string& p :
         {std::string("QUELT-DETECT\n"), std::string("QUELT-DETEC"), std::string("hello")}) {
        ASSERT_TRUE(prober.send("10.77.0.255", p));
        ASSERT_TRUE(prober.send(cams_[0]->ip(), p));
    }
    EXPECT_TRUE(prober.collect(1, 300ms).empty());
}

struct FaultCase {
    const char* name;
    Fault fault;
};

class DiscoveryFault : public Discovery, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DiscoveryFault, AnswerOfTheFaultyCamera) {
    // Only the first camera is faulty; the other two must still answer the same broadcast.
    cams_[0]->setFault(GetParam().fault);
    Prober prober;
    ASSERT_TRUE(prober.send("10.77.0.255"));
    const auto answers = prober.collect(3, 1s);
    const auto bySender = countBySender(answers);
    EXPECT_EQ(bySender.count(cams_[1]->ip()), 1u);
    EXPECT_EQ(bySender.count(cams_[2]->ip()), 1u);
    // Stays empty if the faulty camera sends nothing.
    std::string faulty;
    for (const auto& a : answers)
        if (a.from == cams_[0]->ip())
            faulty = a.payload;
    // With exceptions off, unparsable or empty text yields a discarded value instead of ending the
    // test by a throw.
    const auto json = nlohmann::json::parse(faulty, nullptr, false);
    switch (GetParam().fault) {
    case Fault::DiscoveryOversized:
        // The same 200 bytes that healthy answers must stay below.
        EXPECT_GT(faulty.size(), 200u);
        EXPECT_TRUE(json.is_object());
        break;
    case Fault::DiscoveryNotJson:
        EXPECT_FALSE(faulty.empty());
        EXPECT_TRUE(json.is_discarded());
        break;
    case Fault::Unreachable:
        EXPECT_EQ(answers.size(), 2u);
        EXPECT_TRUE(faulty.empty());
        break;
    // A fault added to the list below without a case of its own fails here rather than passing
    // unchecked.
    default:
        FAIL();
    }
}

INSTANTIATE_TEST_SUITE_P(Camsim, DiscoveryFault,
                         ::testing::Values(FaultCase{"oversized", Fault::DiscoveryOversized},
                                           FaultCase{"notJson", Fault::DiscoveryNotJson},
                                           FaultCase{"unreachable", Fault::Unreachable}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
