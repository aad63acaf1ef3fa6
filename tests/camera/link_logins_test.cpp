// A link whose camera refuses the row's pair tries the credential list, as
// the rules allow: at most three log-ins, a second apart, and none more to a
// camera that refused three within five minutes. Counted at the simulated
// cameras, in a private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/background_threads.h"
#include "bridge/bridge_globals.h"
#include "bridge_test_support.h"
#include "camera/login_tries.h"
#include "camera/quelt_link.h"
#include "camsim.h"
#include "registry/credential_list.h"

using namespace std::chrono_literals;
using quelt::test::waitUntil;

namespace {

// The pairs of these tests, and the names their failures print instead.
const LoginPair kFactory{"admin", "factory-Pw1"};
const LoginPair kSite{"admin", "site-Pw2"};
const LoginPair kOld{"admin", "old-Pw3"};
const LoginPair kService{"service", "service-Pw4"};
const LoginPair kNobody{"admin", "nobody-Pw5"};

std::string nameOf(const std::string& credentials) {
    static const std::map<std::string, std::string> names{{"admin:factory-Pw1", "factory"},
                                                          {"admin:site-Pw2", "site"},
                                                          {"admin:old-Pw3", "old"},
                                                          {"service:service-Pw4", "service"},
                                                          {"admin:nobody-Pw5", "nobody"}};
    const auto found = names.find(credentials);
    return found == names.end() ? "(other)" : found->second;
}

std::string nameOf(const LoginPair& pair) {
    return nameOf(pair.login + ":" + pair.password);
}

class LoginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        initBridgeGlobals();
        resetLoginLedger();
    }

    void TearDown() override {
        for (auto& link : links)
            link->kill();
        links.clear();
        setCredentialList({});
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded());
        EXPECT_TRUE(waitForBackgroundThreads(20s));
    }

    camsim::Camera& addCamera(const LoginPair& accepts, int lockoutAfter = 0) {
        static int n = 0;
        camsim::CameraConfig config;
        config.ip = quelt::test::nextCameraAddress();
        config.serial = "QL" + std::to_string(1000 + n++);
        config.login = accepts.login;
        config.password = accepts.password;
        config.lockoutAfter = lockoutAfter;
        config.lockoutWindow = 60s;
        config.lockoutTime = 30s;
        return fleet.add(config);
    }

    static DevicePtr rowFor(const camsim::Camera& camera, const LoginPair& pair) {
        auto dev = std::make_shared<DeviceEntry>(camera.ip());
        dev->edit([&](DeviceFields& f) {
            f.login = pair.login;
            f.passw = pair.password;
        });
        return dev;
    }

    std::shared_ptr<QUELTLink> open(const DevicePtr& dev, LinkLogins logins) {
        auto link = QUELTLink::create(dev, nullptr, true, LinkStart::Now, logins);
        links.push_back(link);
        return link;
    }

    static std::vector<std::string> triedAt(const camsim::Camera& camera) {
        std::vector<std::string> names;
        for (const auto& login : camera.record().logins)
            names.push_back(nameOf(login.credentials));
        return names;
    }

    static camsim::FleetOptions options() {
        camsim::FleetOptions o;
        o.discovery = false;
        o.pollHold = 500ms;
        return o;
    }

    camsim::Fleet fleet{options()};
    std::vector<std::shared_ptr<QUELTLink>> links;
};

struct LoginsCase {
    const char* name;
    LoginPair camera; // what the camera accepts
    LoginPair row;
    std::vector<LoginPair> list;
    LinkLogins logins;
    std::vector<std::string> tried; // at the camera, in order
    bool ready;
    int credential; // the row's afterwards, and its pair
};

// Failures name the case, never its pairs.
void PrintTo(const LoginsCase& c, std::ostream* os) {
    *os << c.name;
}

class Logins : public LoginsTest, public ::testing::WithParamInterface<LoginsCase> {};

TEST_P(Logins, TriesTheListAfterTheRowAndKeepsThePairThatWorked) {
    const LoginsCase& c = GetParam();
    setCredentialList(c.list);
    auto& camera = addCamera(c.camera);
    const DevicePtr row = rowFor(camera, c.row);
    auto link = open(row, c.logins);

    ASSERT_TRUE(waitUntil([&] { return link->state() != LinkStatus::Connecting; }, 15s));
    EXPECT_EQ(link->state(), c.ready ? LinkStatus::Ready : LinkStatus::Dead);
    EXPECT_EQ(triedAt(camera), c.tried);
    const auto logins = camera.record().logins;
    for (std::size_t i = 1; i < logins.size(); ++i)
        EXPECT_GE(logins[i].at - logins[i - 1].at, 1s) << "log-ins " << i - 1 << " and " << i;

    const DeviceFields f = row->snapshot();
    EXPECT_EQ(statusText(f.status), c.ready ? "Авторизован" : "Нет авториз.");
    const LoginPair kept{f.login, f.passw};
    const LoginPair expected = c.ready && c.credential > 0 ? c.list.at(c.credential - 1) : c.row;
    EXPECT_EQ(nameOf(kept), nameOf(expected));
    EXPECT_EQ(f.credential, c.ready ? c.credential : 0);
    EXPECT_EQ(f.credentialWorked, c.ready);
}

INSTANTIATE_TEST_SUITE_P(Link, Logins,
                         ::testing::Values(LoginsCase{"rowPairWorks",
                                                      kFactory,
                                                      kFactory,
                                                      {kSite, kOld},
                                                      LinkLogins::RowThenList,
                                                      {"factory"},
                                                      true,
                                                      0},
                                           LoginsCase{"sitePairWorks",
                                                      kSite,
                                                      kFactory,
                                                      {kFactory, kSite, kOld},
                                                      LinkLogins::RowThenList,
                                                      {"factory", "site"},
                                                      true,
                                                      2},
                                           LoginsCase{"oldPairWorksThird",
                                                      kOld,
                                                      kFactory,
                                                      {kFactory, kSite, kOld},
                                                      LinkLogins::RowThenList,
                                                      {"factory", "site", "old"},
                                                      true,
                                                      3},
                                           LoginsCase{"noneOfThreeWorks",
                                                      kNobody,
                                                      kService,
                                                      {kFactory, kSite, kOld},
                                                      LinkLogins::RowThenList,
                                                      {"service", "factory", "site"},
                                                      false,
                                                      0},
                                           LoginsCase{"aLinkOfTheRowAloneTriesNoList",
                                                      kOld,
                                                      kFactory,
                                                      {kSite, kOld},
                                                      LinkLogins::RowOnly,
                                                      {"factory"},
                                                      false,
                                                      0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three refusals and the camera is left alone for five minutes, whoever
// asks: the next batch's link, the LAN dialog's, a look after an update.
// A camera that locks out after five never gets there.
TEST_F(LoginsTest, ACameraThatRefusedThreeIsHeldBackAndNeverLocked) {
    setCredentialList({kFactory, kSite, kOld});
    auto& camera = addCamera(kNobody, 5);
    auto first = open(rowFor(camera, kService), LinkLogins::RowThenList);
    ASSERT_TRUE(waitUntil([&] { return first->state() == LinkStatus::Dead; }, 15s));
    EXPECT_EQ(camera.record().logins.size(), 3u);

    for (const LinkLogins logins : {LinkLogins::RowThenList, LinkLogins::RowOnly}) {
        const DevicePtr row = rowFor(camera, kService);
        auto again = open(row, logins);
        ASSERT_TRUE(waitUntil([&] { return again->state() == LinkStatus::Dead; }, 3s));
        EXPECT_EQ(statusText(row->status()), "Нет авториз.");
        EXPECT_FALSE(again->holdsConnections());
    }
    // Nothing more reached the camera, which never locked.
    EXPECT_EQ(camera.record().logins.size(), 3u);
    EXPECT_EQ(camera.record().lockouts, 0);
}

// The pause before another pair does not count against the camera's time:
// while it lasts the link waits for its turn.
TEST_F(LoginsTest, ALinkWaitsForItsTurnDuringThePauseBeforeAnotherPair) {
    setCredentialList({kSite, kOld});
    auto& camera = addCamera(kOld);
    auto link = open(rowFor(camera, kFactory), LinkLogins::RowThenList);
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.logins.size() == 1; }, 5s));
    // Refused once: the next log-in waits its second.
    EXPECT_TRUE(waitUntil([&] { return link->waitingForTurn(); }, 2s));
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }, 10s));
    EXPECT_FALSE(link->waitingForTurn());
    EXPECT_EQ(triedAt(camera), (std::vector<std::string>{"factory", "site", "old"}));
}

} // namespace
