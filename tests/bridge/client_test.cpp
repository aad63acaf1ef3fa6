// The bridge client against simulated cameras on port 80 of their own
// loopback addresses, inside a private network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/background_threads.h"
#include "bridge/base64.h"
#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "camsim.h"

using namespace std::chrono_literals;
using quelt::test::StdoutCapture;
using quelt::test::waitUntil;

namespace {

// makeClient subscribes its clients to these topics. The Ascii log-in row spells out the same
// four, in the same order.
const std::vector<std::string> kLinkTopics = {
    "device/info", "settings/lan/get", "updater/camera/status", "updater/camera/chunk/response"};

// What the callbacks saw, with times, from the reading thread.
struct Events {
    // Mutable so that get() can lock it on a const Events. The callbacks write under the same lock
    // while the test thread reads.
    mutable std::mutex mutex;
    int connected = 0;
    int refused = 0;
    int unreachable = 0;
    int disconnected = 0;
    std::vector<BridgeMessage> messages;
    std::vector<std::chrono::steady_clock::time_point> refusedAt;
    std::vector<std::chrono::steady_clock::time_point> unreachableAt;

    // Runs f with the lock held. The plain auto return type strips references, so a vector comes
    // back as a copy that stays valid after the lock is released. Take several values in one call
    // when they must belong to the same moment.
    template <class F>
    auto get(F f) const {
        std::lock_guard<std::mutex> lock(mutex);
        return f(*this);
    }
};

// Installs all four callbacks and returns the record they fill. Each callback owns a share of the
// record, so it lives at least as long as any of them, even if the caller ignores the result. Call
// it before start(), since the callbacks are assigned without any lock.
std::shared_ptr<Events> attach(MqttOverHttp& client) {
    auto events = std::make_shared<Events>();
    client.on_connect = [events](bool ok) {
        std::lock_guard<std::mutex> lock(events->mutex);
        // A camera that answers but rejects the log-in arrives here as false. One that gives no
        // answer arrives through on_connect_fail instead, which lets the tests tell the two apart.
        if (ok) {
            ++events->connected;
        } else {
            ++events->refused;
            events->refusedAt.push_back(std::chrono::steady_clock::now());
        }
    };
    client.on_connect_fail = [events] {
        std::lock_guard<std::mutex> lock(events->mutex);
        ++events->unreachable;
        events->unreachableAt.push_back(std::chrono::steady_clock::now());
    };
    client.on_disconnect = [events] {
        std::lock_guard<std::mutex> lock(events->mutex);
        ++events->disconnected;
    };
    client.on_message = [events](const std::string& topic, const std::string& payload) {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->messages.emplace_back(topic, payload);
    };
    return events;
}

// Returns the first header whose name matches without regard to case, or an empty string if there
// is none. An absent header and an empty one look the same here; use hasHeader to tell them apart.
// The four-iterator std::equal also compares lengths, so a name that is merely a prefix does not
// match.
std::string header(const camsim::Headers& headers, const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    }
    return {};
}

bool hasHeader(const camsim::Headers& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
}

// Averages the pause between attempts: n time stamps enclose n - 1 gaps, so 6 stamps spread over
// 500 ms give 100 ms. The sum of the gaps is simply last minus first. Fewer than two stamps give
// 0, which falls below the lower bounds the pacing tests check.
double meanGapMs(const std::vector<std::chrono::steady_clock::time_point>& at) {
    if (at.size() < 2)
        return 0;
    return std::chrono::duration<double, std::milli>(at.back() - at.front()).count() /
           static_cast<double>(at.size() - 1);
}

// Shared fixture: a fleet of simulated cameras plus the clients that talk to them. A test adds a
// camera, builds a client, attaches an Events record and starts the client; it then checks both
// what the callbacks saw and what the camera recorded. TearDown ends the threads, so each test
// begins with none running.
class BridgeClientTest : public ::testing::Test {
protected:
    // Runs before each test, so initBridgeGlobals has to stand being called repeatedly in one
    // process.
    void SetUp() override { initBridgeGlobals(); }

    // Overwrites ip and port whatever the caller put there, and keeps the other settings such as
    // credentials, fault and delay. The fresh address lets every camera listen on port 80 without
    // clashing with another.
    camsim::Camera& addCamera(camsim::CameraConfig config = {}) {
        config.ip = quelt::test::nextCameraAddress();
        config.port = 80;
        return fleet.add(config);
    }

    // The default credentials have to be ones that a default CameraConfig accepts, because most
    // tests connect with both left alone. A test that needs other topics, or no camera at all,
    // builds its client by hand and must add it to clients itself.
    std::shared_ptr<MqttOverHttp> makeClient(const camsim::Camera& camera,
                                             const std::string& login = "admin",
                                             const std::string& password = "bexun") {
        auto client = std::make_shared<MqttOverHttp>(camera.ip(), 80, login, password);
        client->set_subscription_topics(kLinkTopics);
        clients.push_back(client);
        return client;
    }

    // Clients are told to stop before the cameras go away; otherwise they would keep retrying
    // against addresses where nothing listens. The wait comes last because stop() can return while
    // a thread is still finishing a request. The thread count covers the whole process, so a
    // leftover here would upset the counts checked by a later test.
    void TearDown() override {
        for (auto& client : clients)
            client->stop();
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded()) << "client threads outlived the test";
    }

    // Runs while the fixture is still being constructed, as the initializer of fleet, so it must
    // not depend on any member.
    static camsim::FleetOptions options() {
        camsim::FleetOptions o;
        o.discovery = false;
        return o;
    }

    // Declared before clients, so it is destroyed after them: members go in reverse order.
    camsim::Fleet fleet{options()};
    std::vector<std::shared_ptr<MqttOverHttp>> clients;
};

// ---- bytes on the wire ---------------------------------------------------

struct LoginRow {
    // Becomes the suffix of the generated test name, so it must be unique within the table and use
    // characters GoogleTest allows there.
    const char* name;
    std::string login;
    std::string password;
    std::vector<std::string> topics;
    // The exact request text, compared byte for byte, so spacing and key order count as well as
    // the values.
    const char* body;
};

// Expected bodies: json.dumps({"clientId": ..., "command": 1,
//                              "data": json.dumps({"topics": ..., "credentials": ...})})
const LoginRow kLoginRows[] = {
    {"Ascii",
     "admin",
     "bexun",
     {"device/info", "settings/lan/get", "updater/camera/status", "updater/camera/chunk/response"},
     R"J({"clientId": "QueltUpdater", "command": 1, "data": "{\"topics\": [\"device/info\", \"settings/lan/get\", \"updater/camera/status\", \"updater/camera/chunk/response\"], \"credentials\": \"YWRtaW46YmV4dW4=\"}"})J"},
    {"NonAscii",
     "оператор",
     "пароль😀",
     {"камера/статус", "emoji/😀"},
     R"J({"clientId": "QueltUpdater", "command": 1, "data": "{\"topics\": [\"\\u043a\\u0430\\u043c\\u0435\\u0440\\u0430/\\u0441\\u0442\\u0430\\u0442\\u0443\\u0441\", \"emoji/\\ud83d\\ude00\"], \"credentials\": \"0L7Qv9C10YDQsNGC0L7RgDrQv9Cw0YDQvtC70Yzwn5iA\"}"})J"},
    {"QuotesAndBackslashes",
     "ad\"min",
     "p\\a\"ss\\",
     {"a\"b\\c", "\\\\"},
     R"J({"clientId": "QueltUpdater", "command": 1, "data": "{\"topics\": [\"a\\\"b\\\\c\", \"\\\\\\\\\"], \"credentials\": \"YWQibWluOnBcYSJzc1w=\"}"})J"},
    {"NoTopics",
     "x",
     "",
     {},
     R"J({"clientId": "QueltUpdater", "command": 1, "data": "{\"topics\": [], \"credentials\": \"eDo=\"}"})J"},
};

class LoginBodyTest : public BridgeClientTest, public ::testing::WithParamInterface<LoginRow> {};

// Starts one client per row and inspects the first request the camera received. The camera is
// configured with the row's own credentials, so a mistake in encoding them shows up as a refused
// log-in as well as a differing body.
TEST_P(LoginBodyTest, BodyBytesAndHeaders) {
    const LoginRow& row = GetParam();
    camsim::CameraConfig config;
    config.login = row.login;
    config.password = row.password;
    auto& camera = addCamera(config);
    // Built by hand because makeClient would subscribe it to kLinkTopics instead of the row's
    // topics.
    auto client = std::make_shared<MqttOverHttp>(camera.ip(), 80, row.login, row.password);
    clients.push_back(client);
    client->set_subscription_topics(row.topics);
    auto events = attach(*client);
    client->start();

    // A successful log-in means the camera has already recorded the request, so the snapshot taken
    // next cannot come too early.
    ASSERT_TRUE(waitUntil([&] { return events->get([](auto& e) { return e.connected; }) == 1; }));
    const camsim::Record record = camera.record();
    ASSERT_FALSE(record.requests.empty());
    const camsim::BridgeRequest& login = record.requests.front();
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/mqtt");
    EXPECT_EQ(login.command, 1);
    EXPECT_EQ(login.body, row.body);
    EXPECT_EQ(header(login.headers, "Content-Type"), "application/json");
    EXPECT_FALSE(hasHeader(login.headers, "Cookie"));
    // Stops the test here if the count is off, because the next lines index element 0.
    ASSERT_EQ(record.logins.size(), 1u);
    // Compares the topics as the camera decoded them, so the escaping is checked in both
    // directions.
    EXPECT_EQ(record.logins[0].topics, row.topics);
    EXPECT_TRUE(record.logins[0].accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, LoginBodyTest, ::testing::ValuesIn(kLoginRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct PublishRow {
    const char* name;
    std::string topic;
    // Raw bytes, not text. Rows pass an explicit length so that a leading NUL byte is kept;
    // without it the string would end there and be empty.
    std::string payload;
    int qos;
    const char* body;
};

// Expected bodies: json.dumps({"clientId": ..., "command": 3, "data": json.dumps({"topic": ...,
//     "payload": base64, "qos": ..., "retain": False, "raw": False, "id": 1})})
const PublishRow kPublishRows[] = {
    {"Refresh", "device/info/refresh", std::string("31", 2), 0,
     R"J({"clientId": "QueltUpdater", "command": 3, "data": "{\"topic\": \"device/info/refresh\", \"payload\": \"MzE=\", \"qos\": 0, \"retain\": false, \"raw\": false, \"id\": 1}"})J"},
    {"LanSetQos1", "settings/lan/set",
     std::string("{\"ip\":\"10.0.0.2\",\"note\":\"\\u041a\\u0430\\u043c\\u0435\\u0440\\u0430\"}",
                 63),
     1,
     R"J({"clientId": "QueltUpdater", "command": 3, "data": "{\"topic\": \"settings/lan/set\", \"payload\": \"eyJpcCI6IjEwLjAuMC4yIiwibm90ZSI6Ilx1MDQxYVx1MDQzMFx1MDQzY1x1MDQzNVx1MDQ0MFx1MDQzMCJ9\", \"qos\": 1, \"retain\": false, \"raw\": false, \"id\": 1}"})J"},
    {"BytesAndNonAsciiTopic", "тема/😀",
     std::string("\x00"
                 "\xff"
                 "\x80"
                 "binary",
                 9),
     0,
     R"J({"clientId": "QueltUpdater", "command": 3, "data": "{\"topic\": \"\\u0442\\u0435\\u043c\\u0430/\\ud83d\\ude00\", \"payload\": \"AP+AYmluYXJ5\", \"qos\": 0, \"retain\": false, \"raw\": false, \"id\": 1}"})J"},
    {"QuotedTopicEmptyPayload", "q\"uo\\te", std::string("", 0), 1,
     R"J({"clientId": "QueltUpdater", "command": 3, "data": "{\"topic\": \"q\\\"uo\\\\te\", \"payload\": \"\", \"qos\": 1, \"retain\": false, \"raw\": false, \"id\": 1}"})J"},
};

class PublishBodyTest : public BridgeClientTest,
                        public ::testing::WithParamInterface<PublishRow> {};

// Publishes one message per row after the log-in and checks both the raw body and the values the
// camera decoded from it. Base64 is what carries arbitrary bytes: the two characters 31 appear as
// MzE= in the body and come back as 31 in the record.
TEST_P(PublishBodyTest, BodyBytes) {
    const PublishRow& row = GetParam();
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    ASSERT_TRUE(waitUntil([&] { return events->get([](auto& e) { return e.connected; }) == 1; }));
    client->publish(row.topic, row.payload, row.qos);

    // publish() only queues the message, so the test has to wait for the camera to accept it
    // before it looks at the record.
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) {
            return std::any_of(r.publishes.begin(), r.publishes.end(),
                               [](const auto& p) { return p.accepted; });
        },
        5s));
    const camsim::Record record = camera.record();
    int publishes = 0;
    for (const auto& request : record.requests) {
        // The record also holds log-ins (command 1) and polls (command 4), which run alongside the
        // publish.
        if (request.command != 3)
            continue;
        ++publishes;
        EXPECT_EQ(request.body, row.body);
        EXPECT_EQ(header(request.headers, "Content-Type"), "application/json");
    }
    // Exactly one, because the client was logged in before publishing and so had no refused try to
    // repeat.
    EXPECT_EQ(publishes, 1);
    ASSERT_EQ(record.publishes.size(), 1u);
    EXPECT_EQ(record.publishes[0].payload, row.payload);
    EXPECT_EQ(record.publishes[0].qos, row.qos);
    // Ids are counted per client and start at 1, which is also why every expected body ends with
    // id 1.
    EXPECT_EQ(record.publishes[0].id, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, PublishBodyTest, ::testing::ValuesIn(kPublishRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes the camera refuse a poll so that a session is replaced midway, then walks through all
// requests: log-ins must carry no cookie, while polls and publishes must carry the token of their
// session.
TEST_F(BridgeClientTest, PollBodyAndCookiesOnEachRequestKind) {
    auto& camera = addCamera();
    camera.setFault(camsim::Fault::SessionExpires);
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();

    // The first poll is refused once, so the client logs in a second time
    // while its jar holds the first "auth" cookie.
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.logins.size() >= 2; }, 5s));
    // Sent after the second log-in has been recorded, so the run also contains a publish to check.
    client->publish("device/info/refresh", "31");
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) {
            return r.polls >= 2 && !r.publishes.empty() && r.publishes.back().accepted;
        },
        5s));

    const camsim::Record record = camera.record();
    std::string currentCookie;
    int logins = 0, polls = 0, publishes = 0;
    for (const auto& request : record.requests) {
        SCOPED_TRACE("command " + std::to_string(request.command));
        if (request.command == 1) {
            ++logins;
            // Holds for the second log-in too, although the client still has the first session's
            // cookie at that point.
            EXPECT_FALSE(hasHeader(request.headers, "Cookie"));
            continue;
        }
        // rfind with position 0 is a prefix test. A missing header gives an empty string and thus
        // npos, so it fails here as well.
        EXPECT_EQ(header(request.headers, "Cookie").rfind("auth=", 0), 0u);
        EXPECT_FALSE(request.cookie().empty());
        if (request.command == 4) {
            ++polls;
            EXPECT_EQ(request.body, R"({"clientId": "QueltUpdater", "command": 4, "data": ""})");
        } else if (request.command == 3) {
            ++publishes;
        }
        // Refused requests are skipped, so this ends up as the cookie of the last request that the
        // camera answered with 200.
        if (request.status == 200)
            currentCookie = request.cookie();
    }
    EXPECT_GE(logins, 2);
    EXPECT_GE(polls, 2);
    EXPECT_GE(publishes, 1);
    // Two log-ins, two tokens: the jar was replaced by the second one.
    const auto firstPoll = std::find_if(record.requests.begin(), record.requests.end(),
                                        [](const auto& r) { return r.command == 4; });
    // Must stop the test on failure, as the iterator is dereferenced on the next line.
    ASSERT_NE(firstPoll, record.requests.end());
    // The first poll went out with the first token and was refused, so it must differ from the
    // token that was accepted later.
    EXPECT_NE(firstPoll->cookie(), currentCookie);
    // The second log-in is internal to the client and is not announced through on_connect again.
    EXPECT_EQ(events->get([](auto& e) { return e.connected; }), 1);
}

// ---- outcomes and pacing ---------------------------------------------------

TEST_F(BridgeClientTest, RefusedLogInIsRetriedEveryTenthOfASecond) {
    auto& camera = addCamera();
    camera.setFault(camsim::Fault::LoginRefused);
    StdoutCapture out;
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();

    // Six refusals give at least five gaps to average, which evens out a single slow round.
    ASSERT_TRUE(waitUntil([&] { return events->get([](auto& e) { return e.refused; }) >= 6; }));
    client->stop();
    const auto refusedAt = events->get([](auto& e) { return e.refusedAt; });
    const double gap = meanGapMs(refusedAt);
    // The lower bound sits just under the 100 ms pause; the upper one leaves room for the request
    // itself and for a busy machine.
    EXPECT_GE(gap, 95.0);
    EXPECT_LE(gap, 400.0);
    EXPECT_EQ(events->get([](auto& e) { return e.connected + e.unreachable; }), 0);
    // A refusal is an answer, not a failure: nothing is written.
    EXPECT_EQ(out.text(), "");
    // Without an accepted log-in there is no session, so the client must not begin to poll.
    EXPECT_EQ(camera.record().polls, 0);
}

TEST_F(BridgeClientTest, UnreachableCameraIsRetriedEveryTwentiethOfASecond) {
    auto& camera = addCamera();
    camera.setFault(camsim::Fault::Unreachable);
    StdoutCapture out;
    auto client = makeClient(camera, "admin", "s3cret-пароль");
    auto events = attach(*client);
    client->start();

    // Eight failures give at least seven gaps, again to steady the mean.
    ASSERT_TRUE(waitUntil([&] { return events->get([](auto& e) { return e.unreachable; }) >= 8; }));
    client->stop();
    // The number of lines and the number of callbacks are compared below. Both must be final, or
    // an attempt still under way could have produced one without the other.
    ASSERT_TRUE(quelt::test::allClientThreadsEnded());
    const auto failedAt = events->get([](auto& e) { return e.unreachableAt; });
    const double gap = meanGapMs(failedAt);
    EXPECT_GE(gap, 45.0);
    EXPECT_LE(gap, 300.0);
    EXPECT_EQ(events->get([](auto& e) { return e.connected + e.refused; }), 0);
    // One line per failed attempt, naming the endpoint but never the secret.
    const int unreachable = events->get([](auto& e) { return e.unreachable; });
    EXPECT_EQ(out.linesWith("http://" + camera.ip() + ":80/mqtt"), unreachable);
    EXPECT_EQ(out.text().find("s3cret"), std::string::npos);
    // The log-in request carries login:password in base64, a form that gives the password away
    // just as plainly, so it must not appear in the output either.
    EXPECT_EQ(out.text().find(base64Encode("admin:s3cret-пароль")), std::string::npos);
}

// The camera holds its answer back for 2.6 s, longer than the client is willing to wait. The
// client must report the camera as unreachable, and the late answer must not count as a connect or
// a refusal.
TEST_F(BridgeClientTest, LogInAnsweredTooLateCountsAsUnreachable) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::LoginSlow;
    config.loginDelay = 2600ms;
    auto& camera = addCamera(config);
    StdoutCapture out;
    auto client = makeClient(camera);
    auto events = attach(*client);
    const auto started = std::chrono::steady_clock::now();
    client->start();

    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.unreachable; }) >= 1; }, 5s));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    client->stop();
    // The lower bound shows that the client really waited instead of failing at once; the upper
    // one shows that it gave up after a single wait.
    EXPECT_GE(waited, 1.9);
    EXPECT_LE(waited, 3.0);
    EXPECT_EQ(events->get([](auto& e) { return e.connected + e.refused; }), 0);
    // At least one, because the client may have begun and failed another attempt before stop().
    EXPECT_GE(out.linesWith(camera.ip()), 1);
}

TEST_F(BridgeClientTest, RefusedPollLogsInAgainWithoutASecondConnect) {
    auto& camera = addCamera();
    camera.setFault(camsim::Fault::SessionExpires);
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();

    // One poll answered with 401 and a further poll after it mean that the second log-in has taken
    // place. Pushing earlier could put the message in the way of the refused poll.
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) { return r.pollsAnswered401 == 1 && r.polls >= 2; }, 5s));
    camera.push("device/info", "after", true);
    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.messages.size(); }) == 1; }));
    const camsim::Record record = camera.record();
    EXPECT_EQ(record.logins.size(), 2u);
    EXPECT_EQ(events->get([](auto& e) { return e.connected; }), 1);
    // An expired session is neither a lost camera nor a refused log-in from the caller's point of
    // view, so none of these callbacks may fire.
    EXPECT_EQ(events->get([](auto& e) { return e.disconnected + e.refused + e.unreachable; }), 0);
}

// Pushes four messages with both values of push's last argument and expects every payload
// unchanged and in order. The one for topic c needs an explicit length, because a plain literal
// would end at its NUL byte.
TEST_F(BridgeClientTest, MessagesArriveInOrderAsBytes) {
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));

    camera.push("a", "ok", true);
    camera.push("b", "31", false);
    camera.push("c", std::string("\x00\xff", 2), false);
    camera.push("d", "Обновлено", true);
    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.messages.size(); }) == 4; }));
    const std::vector<BridgeMessage> expected = {
        {"a", "ok"}, {"b", "31"}, {"c", std::string("\x00\xff", 2)}, {"d", "Обновлено"}};
    EXPECT_EQ(events->get([](auto& e) { return e.messages; }), expected);
    EXPECT_EQ(events->get([](auto& e) { return e.disconnected; }), 0);
}

struct BadPollRow {
    const char* name;
    camsim::Fault fault;
    // Copied into the camera's configuration for every row, though its value differs only among
    // the PollMissingMember rows.
    std::string missingMember;
};

class BadPollTest : public BridgeClientTest, public ::testing::WithParamInterface<BadPollRow> {};

// One bad answer must discard everything from that poll: no message may reach on_message,
// including the one pushed as good. The failure shows up as one on_disconnect call and one output
// line.
TEST_P(BadPollTest, FailsTheWholePoll) {
    camsim::CameraConfig config;
    config.missingMember = GetParam().missingMember;
    auto& camera = addCamera(config);
    StdoutCapture out;
    auto client = makeClient(camera);
    auto events = attach(*client);
    // Stopping at the first failed poll, as a link does.
    client->on_disconnect = [events, weak = std::weak_ptr<MqttOverHttp>(client)] {
        std::lock_guard<std::mutex> lock(events->mutex);
        ++events->disconnected;
        // The client owns this callback, so a strong pointer to it would form a cycle and keep it
        // alive for good. stop() runs here with events->mutex held, and that mutex is not
        // recursive, so stop() must neither wait for this thread nor trigger another Events
        // callback on it.
        if (auto c = weak.lock())
            c->stop();
    };
    client->start();
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));

    // Switched on only now, after the log-in and with a poll already held, so that the fault hits
    // the delivery of messages and nothing before it.
    camera.setFault(GetParam().fault);
    camera.push("first", "good", true);
    camera.push("second", "faulty", false);
    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.disconnected; }) == 1; }));
    // Once the threads are gone no late message or output line can be added, which makes the two
    // checks below final.
    ASSERT_TRUE(quelt::test::allClientThreadsEnded());
    EXPECT_TRUE(events->get([](auto& e) { return e.messages.empty(); }));
    EXPECT_EQ(out.linesWith("poll http://" + camera.ip()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadPollTest,
    ::testing::Values(BadPollRow{"NotJson", camsim::Fault::PollNotJson, "raw"},
                      BadPollRow{"MissingRaw", camsim::Fault::PollMissingMember, "raw"},
                      BadPollRow{"MissingTopic", camsim::Fault::PollMissingMember, "topic"},
                      BadPollRow{"MissingPayload", camsim::Fault::PollMissingMember, "payload"},
                      BadPollRow{"BadBase64", camsim::Fault::PollBadBase64, "raw"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeClientTest, LostCameraCallsDisconnectAndPollsAgainWithoutLogIn) {
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));

    camera.setFault(camsim::Fault::Unreachable);
    // Waiting for three calls shows that on_disconnect fires for repeated failed polls, not just
    // for the first one.
    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.disconnected; }) >= 3; }));
    camera.setFault(camsim::Fault::None);
    camera.push("back", "again", true);
    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.messages.size(); }) == 1; }));
    // The session outlives the outage: polling resumes with the old cookie, so the camera still
    // counts a single log-in.
    EXPECT_EQ(camera.record().logins.size(), 1u);
    // Once connected, failures are reported through on_disconnect, while on_connect_fail and a
    // false on_connect belong to the log-in.
    EXPECT_EQ(events->get([](auto& e) { return e.unreachable + e.refused; }), 0);
}

// ---- publishing ------------------------------------------------------------

TEST_F(BridgeClientTest, PublishesKeepOrderAndIdsUnderRefusals) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::LoginSlow;
    config.loginDelay = 400ms;
    auto& camera = addCamera(config);
    auto client = makeClient(camera);
    // Queued before start: the writing thread tries them before the slow
    // log-in gave it a cookie, so the camera refuses the head for a while.
    client->publish("one", "1");
    client->publish("two", "2", 1);
    client->publish("three", "3");
    client->start();

    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) {
            return std::count_if(r.publishes.begin(), r.publishes.end(),
                                 [](const auto& p) { return p.accepted; }) == 3;
        },
        5s));
    const camsim::Record record = camera.record();
    std::vector<std::string> acceptedTopics;
    std::vector<std::int64_t> acceptedIds;
    int refused = 0;
    for (const auto& p : record.publishes) {
        if (p.accepted) {
            acceptedTopics.push_back(p.topic);
            acceptedIds.push_back(p.id);
            continue;
        }
        ++refused;
        // Only the head is ever tried, and with the id it will keep.
        EXPECT_EQ(p.topic, "one");
        EXPECT_EQ(p.id, 1);
    }
    // The head blocks the rest until it is accepted, so the order of acceptance is the order of
    // the publish() calls.
    EXPECT_EQ(acceptedTopics, (std::vector<std::string>{"one", "two", "three"}));
    // A retry reuses its id, so however often "one" was refused, "two" still gets 2 and "three"
    // gets 3.
    EXPECT_EQ(acceptedIds, (std::vector<std::int64_t>{1, 2, 3}));
    // About one try every 0.05 s during the 0.4 s log-in.
    EXPECT_GE(refused, 3);
    // 0.4 s divided by 0.05 s gives 8 tries, and one more is allowed at the edge. The lower bound
    // is loose because each try also takes time of its own.
    EXPECT_LE(refused, 9);
}

TEST_F(BridgeClientTest, StopStillSendsTheQueueToACameraThatAccepts) {
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    ASSERT_TRUE(waitUntil([&] { return events->get([](auto& e) { return e.connected; }) == 1; }));
    client->publish("a", "1");
    client->publish("b", "2");
    client->publish("c", "3");
    // Called straight after the publishes, so some or all of them are probably still queued.
    // stop() must not discard them.
    client->stop();

    // The writing thread sends the queue, then ends; the reading thread may
    // still sit in its held poll.
    ASSERT_TRUE(
        camera.waitFor([](const camsim::Record& r) { return r.publishes.size() == 3; }, 5s));
    EXPECT_TRUE(waitUntil([] { return backgroundThreadsRunning() <= 1; }));
    const camsim::Record record = camera.record();
    ASSERT_EQ(record.publishes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(record.publishes[i].accepted);
        EXPECT_EQ(record.publishes[i].id, i + 1);
    }
}

// Counterpart of the test above: with a camera that cannot be reached, stop() must not leave the
// writer retrying the queue for ever. The fault is set before publishing so that no message can
// slip through first.
TEST_F(BridgeClientTest, StopEndsTheWriterAtTheFirstFailedSend) {
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    ASSERT_TRUE(waitUntil([&] { return events->get([](auto& e) { return e.connected; }) == 1; }));
    camera.setFault(camsim::Fault::Unreachable);
    client->publish("a", "1");
    client->publish("b", "2");
    client->publish("c", "3");
    client->stop();

    ASSERT_TRUE(quelt::test::allClientThreadsEnded(5s));
    // Lifted only after the threads have ended, so nothing is left that could still deliver a
    // message.
    camera.setFault(camsim::Fault::None);
    EXPECT_TRUE(camera.record().publishes.empty());
}

TEST_F(BridgeClientTest, StopDuringAPollDropsItsMessages) {
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));

    // Stopping before the push guarantees that the message can only reach a client that has
    // already been stopped.
    client->stop();
    camera.push("late", "message", true);
    ASSERT_TRUE(quelt::test::allClientThreadsEnded(5s));
    // Either the held poll carried the message out and the client dropped it,
    // or the stopped client closed the poll first and the message still waits.
    EXPECT_EQ(camera.record().messagesSent + static_cast<int>(camera.pendingMessages()), 1);
    EXPECT_TRUE(events->get([](auto& e) { return e.messages.empty(); }));
    // Ending a poll through stop() is not a lost camera, so on_disconnect stays silent.
    EXPECT_EQ(events->get([](auto& e) { return e.disconnected; }), 0);
    EXPECT_EQ(camera.record().logins.size(), 1u);
}

// A poll left open by a stopped client would take the next message and lose it. The test checks
// that the poll closes quickly, that the message then waits in the camera, and that a second
// client receives it.
TEST_F(BridgeClientTest, StopClosesAHeldPollSoTheNextClientGetsTheMessages) {
    auto& camera = addCamera();
    auto first = makeClient(camera);
    attach(*first);
    first->start();
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));

    // The camera would hold this poll for far longer than the wait below;
    // stop() wakes the request at once rather than at its next look a
    // second later.
    first->stop();
    // 400 ms is well below the one-second look, so the check fails if the request is merely
    // noticed there instead of being woken.
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 0; }, 400ms));
    camera.push("for-the-next", "client", true);
    EXPECT_EQ(camera.pendingMessages(), 1u);

    auto second = makeClient(camera);
    auto events = attach(*second);
    second->start();
    ASSERT_TRUE(
        waitUntil([&] { return events->get([](auto& e) { return e.messages.size(); }) == 1; }));
    // Sent exactly once, hence to the second client and not to the first.
    EXPECT_EQ(camera.record().messagesSent, 1);
}

// ---- start ------------------------------------------------------------------

struct BadEndpointRow {
    const char* name;
    std::string ip;
    int port;
    // Expected output without its line end, which the test appends.
    const char* line;
};

class BadEndpointTest : public BridgeClientTest,
                        public ::testing::WithParamInterface<BadEndpointRow> {};

// start() must reject an empty address or a port that is not positive: it writes one line, creates
// no thread and releases the callbacks.
TEST_P(BadEndpointTest, StartsNothing) {
    StdoutCapture out;
    auto client = std::make_shared<MqttOverHttp>(GetParam().ip, GetParam().port, "a", "b");
    clients.push_back(client);
    auto events = attach(*client);
    const std::weak_ptr<Events> watch = events;
    // Drops the test's own share, so from here on only the client's callbacks keep the record
    // alive and watch can tell when they are released.
    events.reset();
    client->start();
    // Can be checked at once and against zero, because TearDown of the earlier tests waited for
    // their threads to end.
    EXPECT_EQ(backgroundThreadsRunning(), 0);
    EXPECT_EQ(out.text(), std::string(GetParam().line) + "\n");
    // The callbacks will never run, so the client has let them go.
    EXPECT_TRUE(watch.expired());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadEndpointTest,
    ::testing::Values(BadEndpointRow{"EmptyIp", "", 80, "Bad IP/port: :80"},
                      BadEndpointRow{"PortZero", "127.0.0.1", 0, "Bad IP/port: 127.0.0.1:0"},
                      BadEndpointRow{"NegativePort", "127.0.0.1", -5, "Bad IP/port: 127.0.0.1:-5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeClientTest, SecondStartChangesNothing) {
    auto& camera = addCamera();
    auto client = makeClient(camera);
    auto events = attach(*client);
    client->start();
    // With a poll held, the log-in is over and the thread count has settled, so it can serve as
    // the reference for the second start().
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));
    const int threads = backgroundThreadsRunning();
    {
        // Opened after the first start(), so the text holds nothing but what the second one
        // writes.
        StdoutCapture out;
        client->start();
        EXPECT_EQ(out.text(), "Already started\n");
    }
    // The client's bridge loop, and nothing more.
    EXPECT_EQ(threads, 1);
    EXPECT_EQ(backgroundThreadsRunning(), threads);
    EXPECT_EQ(MqttOverHttp::clientsRunning(), 1);
    // Another loop would have logged in by itself, so a single log-in also shows that the second
    // start() had no effect on the camera.
    EXPECT_EQ(camera.record().logins.size(), 1u);
}

} // namespace
