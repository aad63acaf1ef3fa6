
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "camsim.h"
#include "raw_http.h"

using namespace std::chrono_literals;
using camsim::Fault;
using camsim::Json;

namespace {

// Order counts: the log-in test compares the recorded topics with this vector element by element.
const std::vector<std::string> kTopics{"device/info", "settings/lan/get", "updater/camera/status",
                                       "updater/camera/chunk/response"};

// Each test gets cameras of its own on addresses no other test uses.
std::string nextAddress() {
    static int n = 10;
    return "127.0.1." + std::to_string(n++);
}

class Bridge : public ::testing::Test {
protected:
    // Takes the configuration by value and overwrites its address, so the caller's copy keeps the
    // old ip. Tests therefore compare addresses with cam.ip(), while the other fields may be
    // compared with their own cfg.
    camsim::Camera& start(camsim::CameraConfig cfg = {}) {
        cfg.ip = nextAddress();
        return fleet_.add(cfg);
    }

    // An empty string means the log-in failed, so callers that depend on the session check for it.
    // Each call sends a new log-in request, which adds an entry to the camera's record.
    static std::string login(camsim::Camera& cam, const std::string& creds = "admin:bexun") {
        const auto r = rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::loginBody(kTopics, creds));
        return r.status == 200 ? r.cookie("auth") : std::string();
    }

    // The timeout is the client's, separate from the camera's hold time. Tests pass 1s when
    // messages are already waiting, so that a poll that is wrongly held shows up as a failure.
    static rawhttp::Response poll(camsim::Camera& cam, const std::string& cookie,
                                  std::chrono::milliseconds timeout = 5s) {
        return rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::pollBody(), cookie, timeout);
    }

    // The qos and id travel inside the body and come back in the record. A test that rebuilds the
    // expected body must use the same defaults, 0 and 1.
    static rawhttp::Response publish(camsim::Camera& cam, const std::string& cookie,
                                     const std::string& topic, const std::string& payload,
                                     int qos = 0, std::int64_t id = 1) {
        return rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::publishBody(topic, payload, qos, id),
                             cookie);
    }

    // The messages of a poll answer, decoded as a client must.
    static std::vector<std::pair<std::string, std::string>> messages(const rawhttp::Response& r) {
        // Parsing and at() throw on a body that is not JSON or lacks a member, which fails the
        // calling test. Tests of broken answers therefore parse the body themselves.
        std::vector<std::pair<std::string, std::string>> out;
        const Json body = Json::parse(r.body);
        for (const auto& m : body.at("messages")) {
            const std::string payload = m.at("payload").get<std::string>();
            // The raw flag tells the two encodings apart: true means the payload is the text
            // itself, false means it is base64.
            if (m.at("raw").get<bool>()) {
                out.emplace_back(m.at("topic"), payload);
            } else {
                // A fatal assertion needs a function returning void, so a bad payload is noted as
                // a failure and the message is kept with an empty text. The list thus still has
                // one entry per message.
                const auto decoded = camsim::base64Decode(payload);
                EXPECT_TRUE(decoded.has_value()) << payload;
                out.emplace_back(m.at("topic"), decoded.value_or(""));
            }
        }
        return out;
    }

    // GoogleTest builds a new fixture for each test, so no camera, session or hold time carries
    // over to the next one. Tests that depend on a particular hold time set it with setPollHold.
    camsim::Fleet fleet_{camsim::FleetOptions{2, 3s, false}};
};

// The name becomes the suffix of the generated test name, so it must be unique within the suite
// and made of letters, digits or underscores. The same goes for the other case structs below.
struct LoginCase {
    const char* name;
    std::string credentials;
    Fault fault;
    int status;
};

class Login : public Bridge, public ::testing::WithParamInterface<LoginCase> {};

// A refused log-in must still be recorded, with its topics and credentials, so the record checks
// run for accepted and refused cases alike.
TEST_P(Login, AnswersAndSetsCookieOnlyOnSuccess) {
    const LoginCase& c = GetParam();
    camsim::CameraConfig cfg;
    cfg.fault = c.fault;
    auto& cam = start(cfg);
    const auto r = rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::loginBody(kTopics, c.credentials));
    EXPECT_EQ(r.status, c.status);
    const std::string cookie = r.cookie("auth");
    // Checks both directions at once: a 200 without a cookie fails, and so does a 401 that carries
    // one.
    EXPECT_EQ(!cookie.empty(), c.status == 200);
    const auto rec = cam.record();
    ASSERT_EQ(rec.logins.size(), 1u);
    EXPECT_EQ(rec.logins[0].accepted, c.status == 200);
    EXPECT_EQ(rec.logins[0].topics, kTopics);
    EXPECT_EQ(rec.logins[0].credentials, c.credentials);
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].command, 1);
    EXPECT_EQ(rec.requests[0].status, c.status);
    // The cookie opens the poll; a refused log-in leaves nothing that would.
    cam.push("updater/camera/status", "x");
    // In the refused cases the cookie is empty, hence 401. In the accepted case the message pushed
    // just before lets the poll return without waiting for the hold time.
    EXPECT_EQ(poll(cam, cookie).status, c.status == 200 ? 200 : 401);
}

// "wrongPassword" begins with the right credentials, so a comparison of the prefix alone would let
// it through. "refusedFault" sends the right ones, so its 401 can come only from the fault.
INSTANTIATE_TEST_SUITE_P(
    Camsim, Login,
    ::testing::Values(LoginCase{"accepted", "admin:bexun", Fault::None, 200},
                      LoginCase{"wrongPassword", "admin:bexun2", Fault::None, 401},
                      LoginCase{"wrongLogin", "root:bexun", Fault::None, 401},
                      LoginCase{"empty", "", Fault::None, 401},
                      LoginCase{"refusedFault", "admin:bexun", Fault::LoginRefused, 401}),
    [](const auto& info) { return std::string(info.param.name); });

// The poll uses the older token after the newer one has been issued, which shows that a second
// log-in does not end the first session.
TEST_F(Bridge, EveryLoginGetsAFreshTokenAndOldOnesStayValid) {
    auto& cam = start();
    const std::string a = login(cam);
    const std::string b = login(cam);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    cam.push("t", "1");
    cam.push("t", "2");
    EXPECT_EQ(poll(cam, a).status, 200);
}

struct BadRequestCase {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
};

class BadRequest : public Bridge, public ::testing::WithParamInterface<BadRequestCase> {};

// Logs in first and sends the valid cookie, so a missing session cannot be the cause of the
// refusal.
TEST_P(BadRequest, IsRefusedWithStatus) {
    const auto& c = GetParam();
    auto& cam = start();
    const std::string cookie = login(cam);
    rawhttp::Connection conn(cam.ip(), 80);
    ASSERT_TRUE(conn.connected());
    // Put together by hand because the method and path vary by case. Content-Length is taken from
    // the body, 5 for "hello" and 0 for the GET case, so the camera can tell where the request
    // ends.
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nCookie: auth=" + cookie +
                      "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    ASSERT_TRUE(conn.send(req));
    EXPECT_EQ(conn.read(3s).status, c.status);
}

// The data member is JSON text inside a JSON string, so its quotes appear escaped in the body.
// "publishBadBase64" swaps the 16 characters of the escaped empty payload member for one holding
// "@@", which is outside the base64 alphabet. If publishBody changed its spelling, find would
// return npos and replace would throw while the cases are being built. "otherPath" carries a
// well-formed poll, so only the path can cause its 404.
INSTANTIATE_TEST_SUITE_P(
    Camsim, BadRequest,
    ::testing::Values(
        BadRequestCase{"notJson", "POST", "/mqtt", "hello", 400},
        BadRequestCase{"noClientId", "POST", "/mqtt", R"({"command":4,"data":""})", 400},
        BadRequestCase{"dataNotString", "POST", "/mqtt",
                       R"({"clientId":"c","command":3,"data":{}})", 400},
        BadRequestCase{"unknownCommand", "POST", "/mqtt",
                       R"({"clientId":"c","command":9,"data":""})", 400},
        BadRequestCase{"publishBadBase64", "POST", "/mqtt",
                       rawhttp::publishBody("t", "", 0, 1)
                           .replace(rawhttp::publishBody("t", "", 0, 1).find(R"(\"payload\":\"\")"),
                                    16, R"(\"payload\":\"@@\")"),
                       400},
        BadRequestCase{
            "loginWithoutTopics", "POST", "/mqtt",
            R"({"clientId":"c","command":1,"data":"{\"credentials\":\"YWRtaW46YmV4dW4=\"}"})", 400},
        BadRequestCase{"get", "GET", "/mqtt", "", 405},
        BadRequestCase{"otherPath", "POST", "/mqtt2", rawhttp::pollBody(), 404}),
    [](const auto& info) { return std::string(info.param.name); });

struct CookieCase {
    const char* name;
    std::string cookie;
};

class BadCookie : public Bridge, public ::testing::WithParamInterface<CookieCase> {};

// The camera does have a live session here, so the 401 must come from the cookie that was sent and
// not from the lack of any log-in.
TEST_P(BadCookie, PollAndPublishAre401) {
    auto& cam = start();
    ASSERT_FALSE(login(cam).empty());
    cam.push("t", "pending");
    EXPECT_EQ(poll(cam, GetParam().cookie).status, 401);
    EXPECT_EQ(publish(cam, GetParam().cookie, "device/info/refresh", "31").status, 401);
    const auto rec = cam.record();
    // Two requests were answered 401, but this counter takes in polls only, so it stays at 1.
    EXPECT_EQ(rec.pollsAnswered401, 1);
    // A refused publish is still recorded, marked as not accepted, and has no effect: the refresh
    // count stays at 0.
    ASSERT_EQ(rec.publishes.size(), 1u);
    EXPECT_FALSE(rec.publishes[0].accepted);
    EXPECT_EQ(rec.refreshes, 0);
    EXPECT_EQ(cam.pendingMessages(), 1u); // nothing was handed out
}

INSTANTIATE_TEST_SUITE_P(Camsim, BadCookie,
                         ::testing::Values(CookieCase{"missing", ""},
                                           CookieCase{"unknown", "0123456789abcdef"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, HeldPollIsAnsweredAtOnceWhenAMessageIsPushed) {
    fleet_.setPollHold(10s);
    auto& cam = start();
    const std::string cookie = login(cam);
    // The poll blocks until it is answered, so it needs a thread of its own. Without launch::async
    // it could be deferred until get(), and the wait below would never see it. If an assertion
    // returns early, the future's destructor waits for the poll, so the locals captured by
    // reference outlive it.
    auto answer = std::async(std::launch::async, [&] { return poll(cam, cookie, 8s); });
    // A received poll is not yet a held one. Pushing in between would test the path for pending
    // messages instead, so the loop below waits for heldPolls, for about 3 seconds at most (300
    // steps of 10ms).
    ASSERT_TRUE(cam.waitFor([](const camsim::Record& r) { return r.polls == 1; }, 3s));
    for (int i = 0; i < 300 && cam.heldPolls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cam.heldPolls(), 1);
    const auto pushed = std::chrono::steady_clock::now();
    cam.push("updater/camera/status", "Success: done");
    const auto r = answer.get();
    // The 2s limit is well under both the 8s client timeout and the 10s hold, so only the push can
    // have released the poll in time.
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, 2s);
    ASSERT_EQ(r.status, 200);
    const auto list = messages(r);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, "updater/camera/status");
    EXPECT_EQ(list[0].second, "Success: done");
    EXPECT_EQ(Json::parse(r.body)["messages"][0]["raw"], false);
    EXPECT_EQ(cam.record().requests.back().status, 200);
}

TEST_F(Bridge, IdlePollIsHeldForTheHoldTimeThenAnsweredEmpty) {
    fleet_.setPollHold(400ms);
    auto& cam = start();
    const std::string cookie = login(cam);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = poll(cam, cookie);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(messages(r).empty());
    // The lower bound sits 50ms under the 400ms hold to allow for timer inaccuracy. An answer
    // given at once would fail it.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
}

// The fixture passes its own options, so the default is read from a fresh FleetOptions. The
// comparison is strict: a default of exactly 10s fails.
TEST_F(Bridge, DefaultHoldOutlastsTheClientTimeout) {
    EXPECT_GT(camsim::FleetOptions{}.pollHold, 10s);
}

TEST_F(Bridge, PendingMessagesAnswerAPollAtOnceInOrder) {
    auto& cam = start();
    const std::string cookie = login(cam);
    cam.push("a", "1");
    // The explicit length keeps the zero byte, since a plain literal would end there and give an
    // empty string. Neither the zero nor 0xff may be lost on the way through base64.
    cam.push("b", std::string("\0\xff", 2));
    cam.push("c", "ok", true);
    const auto r = poll(cam, cookie, 1s);
    ASSERT_EQ(r.status, 200);
    const auto list = messages(r);
    ASSERT_EQ(list.size(), 3u);
    // The extra parentheses keep the macro from splitting the braced pair at its commas.
    EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(list[1], (std::pair<std::string, std::string>{"b", std::string("\0\xff", 2)}));
    EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"c", "ok"}));
    EXPECT_EQ(Json::parse(r.body)["messages"][2]["raw"], true);
    EXPECT_EQ(cam.pendingMessages(), 0u);
}

TEST_F(Bridge, ClientLeavingAHeldPollKeepsMessagesForTheNextPoll) {
    fleet_.setPollHold(10s);
    auto& cam = start();
    const std::string cookie = login(cam);
    {
        // Leaving this block destroys the connection while its poll is still held, which is how
        // the client walks away without an answer.
        rawhttp::Connection conn(cam.ip(), 80);
        ASSERT_TRUE(conn.send(rawhttp::request(cam.ip(), "/mqtt", rawhttp::pollBody(), cookie)));
        for (int i = 0; i < 300 && cam.heldPolls() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(cam.heldPolls(), 1);
    }
    // The camera needs a moment to notice the closed connection. Pushing before heldPolls is back
    // to 0 could hand the message to the abandoned poll.
    for (int i = 0; i < 300 && cam.heldPolls() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cam.heldPolls(), 0);
    cam.push("updater/camera/status", "Success");
    // With no poll held, the message has to stay in the queue until the next poll fetches it.
    EXPECT_EQ(cam.pendingMessages(), 1u);
    const auto r = poll(cam, cookie, 1s);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(messages(r).size(), 1u);
}

// An empty platform means the key must be absent from the device info, not present with a null or
// zero value.
struct InfoCase {
    const char* name;
    std::optional<std::uint32_t> platform;
    bool raw;
};

class Refresh : public Bridge, public ::testing::WithParamInterface<InfoCase> {};

// One publish of "31" must queue two messages, device info first and the LAN object second. The
// raw setting changes only how they are encoded, so the same content checks serve all cases.
TEST_P(Refresh, QueuesDeviceInfoAndLanObject) {
    camsim::CameraConfig cfg;
    cfg.platformCode = GetParam().platform;
    cfg.rawMessages = GetParam().raw;
    auto& cam = start(cfg);
    const std::string cookie = login(cam);
    const auto pub = publish(cam, cookie, "device/info/refresh", "31");
    EXPECT_EQ(pub.status, 200);
    const auto r = poll(cam, cookie, 1s);
    ASSERT_EQ(r.status, 200);
    const auto list = messages(r);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, "device/info");
    EXPECT_EQ(list[1].first, "settings/lan/get");
    EXPECT_EQ(Json::parse(r.body)["messages"][0]["raw"], GetParam().raw);

    const Json info = Json::parse(list[0].second);
    EXPECT_EQ(info["serial_number"], cfg.serial);
    EXPECT_EQ(info["product"], cfg.model);
    EXPECT_EQ(info["camera_sw"], cfg.firmware);
    EXPECT_EQ(info["mac"], cfg.mac);
    EXPECT_EQ(info["uuid"], cfg.uuid);
    // Compared with the camera and not with cfg, whose ip was never updated by start().
    EXPECT_EQ(info["ip"], cam.ip());
    EXPECT_EQ(info["netmask"], cfg.netmask);
    EXPECT_EQ(info["gateway"], cfg.gateway);
    EXPECT_EQ(info.contains("platform_code"), GetParam().platform.has_value());
    if (GetParam().platform) {
        EXPECT_EQ(info["platform_code"].get<std::uint32_t>(), *GetParam().platform);
    }
    // The checks above cover eight fixed keys plus platform_code. More than 9 therefore means at
    // least one further key, or at least two when platform_code is absent.
    EXPECT_GT(info.size(), 9u); // keys the updater does not read come along

    const Json lan = Json::parse(list[1].second);
    std::vector<std::string> keys;
    for (const auto& [k, v] : lan.items())
        keys.push_back(k);
    // Compares the order as well as the names, so Json has to keep insertion order. With sorted
    // keys "auxEnabled" would come first and this would fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"dhcpEnabled", "ip", "netmask", "gateway", "mtu",
                                              "auxEnabled", "auxIp", "auxNetmask", "description"}));
    EXPECT_EQ(lan["dhcpEnabled"], false);
    EXPECT_EQ(lan["ip"], cam.ip());

    // Read after the poll, because messagesSent counts the two messages that the poll delivered.
    const auto rec = cam.record();
    EXPECT_EQ(rec.refreshes, 1);
    ASSERT_EQ(rec.publishes.size(), 1u);
    EXPECT_EQ(rec.publishes[0].topic, "device/info/refresh");
    EXPECT_EQ(rec.publishes[0].payload, "31");
    EXPECT_EQ(rec.publishes[0].id, 1);
    EXPECT_EQ(rec.messagesSent, 2);
}

INSTANTIATE_TEST_SUITE_P(Camsim, Refresh,
                         ::testing::Values(InfoCase{"goke", camsim::kPlatformGoke, false},
                                           InfoCase{"rockchip", camsim::kPlatformRockchip, false},
                                           InfoCase{"noPlatformCode", std::nullopt, false},
                                           InfoCase{"rawMessages", camsim::kPlatformGoke, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SilentRefreshCase {
    const char* name;
    std::string payload;
    Fault fault;
};

class SilentRefresh : public Bridge, public ::testing::WithParamInterface<SilentRefreshCase> {};

// The publish is still answered 200 and recorded; only the queue stays empty. An empty queue shows
// itself by the poll running out its hold, so that is cut to 300ms to keep the test short.
TEST_P(SilentRefresh, QueuesNothing) {
    fleet_.setPollHold(300ms);
    camsim::CameraConfig cfg;
    cfg.fault = GetParam().fault;
    auto& cam = start(cfg);
    const std::string cookie = login(cam);
    EXPECT_EQ(publish(cam, cookie, "device/info/refresh", GetParam().payload).status, 200);
    const auto r = poll(cam, cookie);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(messages(r).empty());
    EXPECT_EQ(cam.record().publishes.size(), 1u);
}

// Covers both reasons for silence separately: the right payload with the fault set, and another
// payload with no fault.
INSTANTIATE_TEST_SUITE_P(Camsim, SilentRefresh,
                         ::testing::Values(SilentRefreshCase{"noInfoFault", "31",
                                                             Fault::NoDeviceInfo},
                                           SilentRefreshCase{"otherPayload", "32", Fault::None}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, LanSetIsRecordedExactlyAndApplied) {
    auto& cam = start();
    const std::string cookie = login(cam);
    const std::string payload =
        R"({"dhcpEnabled":true,"ip":"10.1.2.3","netmask":"255.255.255.0","gateway":"10.1.2.1","mtu":1500,"auxEnabled":false,"auxIp":"192.168.254.254","auxNetmask":"255.255.0.0","description":"Lobby \u00e9 camera"})";
    EXPECT_EQ(publish(cam, cookie, "settings/lan/set", payload, 1, 7).status, 200);
    auto rec = cam.record();
    ASSERT_EQ(rec.lanSets.size(), 1u);
    EXPECT_EQ(rec.lanSets[0].payload, payload);
    EXPECT_TRUE(rec.lanSets[0].applied);
    EXPECT_EQ(rec.publishes[0].qos, 1);
    EXPECT_EQ(rec.publishes[0].id, 7);
    EXPECT_EQ(cam.lan(), Json::parse(payload));

    // The next refresh reports the applied object, key order included.
    EXPECT_EQ(publish(cam, cookie, "device/info/refresh", "31", 0, 8).status, 200);
    const auto list = messages(poll(cam, cookie, 1s));
    ASSERT_EQ(list.size(), 2u);
    // Compared with the parsed and dumped form and not with the payload, since dump() writes the
    // accented character directly and not as an escape.
    EXPECT_EQ(list[1].second, Json::parse(payload).dump());

    // Text that is not JSON still gets a 200 and an entry in the record, but it is marked as not
    // applied and the earlier object stays in force.
    EXPECT_EQ(publish(cam, cookie, "settings/lan/set", "not json", 1, 9).status, 200);
    rec = cam.record();
    ASSERT_EQ(rec.lanSets.size(), 2u);
    EXPECT_FALSE(rec.lanSets[1].applied);
    EXPECT_EQ(cam.lan(), Json::parse(payload));
}

TEST_F(Bridge, RequestsAreRecordedRawWithHeaders) {
    auto& cam = start();
    const std::string cookie = login(cam);
    // Built with the same qos and id that publish() uses by default, so it should equal the sent
    // body byte for byte.
    const std::string body = rawhttp::publishBody("device/info/refresh", "31", 0, 1);
    EXPECT_EQ(publish(cam, cookie, "device/info/refresh", "31").status, 200);
    const auto rec = cam.record();
    // Index 0 is the log-in, which has no cookie yet, and index 1 is the publish.
    ASSERT_EQ(rec.requests.size(), 2u);
    EXPECT_EQ(rec.requests[1].body, body);
    EXPECT_EQ(rec.requests[1].method, "POST");
    EXPECT_EQ(rec.requests[1].target, "/mqtt");
    EXPECT_EQ(rec.requests[1].cookie(), cookie);
    EXPECT_EQ(rec.requests[0].cookie(), "");
    bool sawType = false;
    for (const auto& [k, v] : rec.requests[1].headers)
        sawType = sawType || (k == "Content-Type" && v == "application/json");
    EXPECT_TRUE(sawType);
    // The data member is JSON text carried as a string. The record keeps that inner text after one
    // round of unescaping, not the escaped form found in the body.
    EXPECT_EQ(rec.publishes[0].dataText, Json::parse(body)["data"].get<std::string>());
}

TEST_F(Bridge, KeepAliveConnectionServesSeveralRequests) {
    auto& cam = start();
    const std::string cookie = login(cam);
    rawhttp::Connection conn(cam.ip(), 80);
    // Each answer is read before the next request goes out on the same connection. If the camera
    // closed it after an answer, the second round would fail.
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(conn.send(rawhttp::request(
            cam.ip(), "/mqtt", rawhttp::publishBody("x/y", "p", 0, id), cookie, true)));
        EXPECT_EQ(conn.read(2s).status, 200);
    }
    EXPECT_EQ(cam.record().publishes.size(), 3u);
}

// The first poll uses up the fault and ends the session, but the queued message survives. After a
// new log-in the same message arrives, though the fault was never cleared. Setting the fault
// again, even to the same value, makes the next poll fail once more.
TEST_F(Bridge, SessionExpiresOncePerArming) {
    camsim::CameraConfig cfg;
    cfg.fault = Fault::SessionExpires;
    auto& cam = start(cfg);
    const std::string old = login(cam);
    cam.push("t", "1");
    EXPECT_EQ(poll(cam, old, 1s).status, 401);
    EXPECT_EQ(publish(cam, old, "x", "y").status, 401); // the token died with the session
    const std::string fresh = login(cam);
    ASSERT_FALSE(fresh.empty());
    const auto r = poll(cam, fresh, 1s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(messages(r).size(), 1u);
    cam.setFault(Fault::SessionExpires); // arms it again
    cam.push("t", "2");
    EXPECT_EQ(poll(cam, fresh, 1s).status, 401);
}

struct MalformedCase {
    const char* name;
    Fault fault;
    // Left empty, it keeps the configuration's own default.
    std::string member; // for the missing member variant
};

class MalformedPoll : public Bridge, public ::testing::WithParamInterface<MalformedCase> {};

// Queues two messages because the camera spoils only the last one when a member is missing or the
// base64 is bad. The first must stay intact, so a client can be tested on an answer that is partly
// good.
TEST_P(MalformedPoll, AnswerCarryingMessagesIsBroken) {
    camsim::CameraConfig cfg;
    cfg.fault = GetParam().fault;
    if (!GetParam().member.empty())
        cfg.missingMember = GetParam().member;
    auto& cam = start(cfg);
    const std::string cookie = login(cam);
    cam.push("first", "fine");
    cam.push("second", "broken");
    const auto r = poll(cam, cookie, 1s);
    ASSERT_EQ(r.status, 200);
    // With exceptions switched off, a bad body gives a discarded value that can be tested, where
    // the default parse would throw.
    const Json body = Json::parse(r.body, nullptr, false);
    switch (GetParam().fault) {
    case Fault::PollNotJson:
        EXPECT_TRUE(body.is_discarded());
        break;
    case Fault::PollMissingMember:
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_TRUE(body["messages"][0].contains(GetParam().member));
        EXPECT_FALSE(body["messages"][1].contains(GetParam().member));
        break;
    case Fault::PollBadBase64:
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["messages"][1]["raw"], false);
        EXPECT_FALSE(camsim::base64Decode(body["messages"][1]["payload"]).has_value());
        EXPECT_TRUE(camsim::base64Decode(body["messages"][0]["payload"]).has_value());
        break;
    // A case added with a fault that has no check here fails instead of passing unchecked.
    default:
        FAIL();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Camsim, MalformedPoll,
    ::testing::Values(MalformedCase{"notJson", Fault::PollNotJson, ""},
                      MalformedCase{"noRaw", Fault::PollMissingMember, "raw"},
                      MalformedCase{"noTopic", Fault::PollMissingMember, "topic"},
                      MalformedCase{"noPayload", Fault::PollMissingMember, "payload"},
                      MalformedCase{"badBase64", Fault::PollBadBase64, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera that locks out: after `lockoutAfter` refusals within the window
// it refuses even the right credentials until the lock time is over.
struct LockoutStep {
    bool right;                       // the right credentials, or wrong ones
    std::chrono::milliseconds before; // pause before this log-in
    int status;
    bool lockedOut;
};
struct LockoutCase {
    const char* name;
    std::vector<LockoutStep> steps;
    int lockouts;
};

class Lockout : public Bridge, public ::testing::WithParamInterface<LockoutCase> {};

TEST_P(Lockout, RefusesEveryLogInForTheLockTime) {
    const LockoutCase& c = GetParam();
    camsim::CameraConfig cfg;
    cfg.lockoutAfter = 3;
    cfg.lockoutWindow = 1500ms;
    cfg.lockoutTime = 800ms;
    auto& cam = start(cfg);
    for (const LockoutStep& step : c.steps) {
        std::this_thread::sleep_for(step.before);
        const auto r = rawhttp::post(
            cam.ip(), 80, "/mqtt", rawhttp::loginBody(kTopics, step.right ? "admin:bexun" : "x:y"));
        EXPECT_EQ(r.status, step.status);
    }
    const auto rec = cam.record();
    ASSERT_EQ(rec.logins.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(rec.logins[i].accepted, c.steps[i].status == 200) << i;
        EXPECT_EQ(rec.logins[i].lockedOut, c.steps[i].lockedOut) << i;
        if (i > 0) {
            EXPECT_GE(rec.logins[i].at - rec.logins[i - 1].at, c.steps[i].before) << i;
        }
    }
    EXPECT_EQ(rec.lockouts, c.lockouts);
}

INSTANTIATE_TEST_SUITE_P(Camsim, Lockout,
                         ::testing::Values(LockoutCase{"belowTheCount",
                                                       {{false, 0ms, 401, false},
                                                        {false, 0ms, 401, false},
                                                        {true, 0ms, 200, false}},
                                                       0},
                                           LockoutCase{"rightOneRefusedWhileLocked",
                                                       {{false, 0ms, 401, false},
                                                        {false, 0ms, 401, false},
                                                        {false, 0ms, 401, false},
                                                        {true, 0ms, 401, true},
                                                        {false, 0ms, 401, true}},
                                                       1},
                                           LockoutCase{"acceptedOnceTheLockIsOver",
                                                       {{false, 0ms, 401, false},
                                                        {false, 0ms, 401, false},
                                                        {false, 0ms, 401, false},
                                                        {true, 1000ms, 200, false}},
                                                       1},
                                           LockoutCase{"refusalsOutsideTheWindowDoNotCount",
                                                       {{false, 0ms, 401, false},
                                                        {false, 0ms, 401, false},
                                                        {false, 1700ms, 401, false},
                                                        {true, 0ms, 200, false}},
                                                       0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, SlowLoginAnswersAfterTwoSeconds) {
    camsim::CameraConfig cfg;
    cfg.fault = Fault::LoginSlow;
    // The delay is 100ms above the 2s bound checked below, and well inside the client's 5s
    // timeout.
    cfg.loginDelay = 2100ms;
    auto& cam = start(cfg);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r =
        rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::loginBody(kTopics, "admin:bexun"), {}, 5s);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(r.status, 200);
}

TEST_F(Bridge, UnreachableCameraRefusesConnectionsAndCanComeBack) {
    fleet_.setPollHold(10s);
    auto& cam = start();
    const std::string cookie = login(cam);
    rawhttp::Connection held(cam.ip(), 80);
    ASSERT_TRUE(held.send(rawhttp::request(cam.ip(), "/mqtt", rawhttp::pollBody(), cookie)));
    // Waits for the poll to be held, so that the switch to unreachable is tested on a connection
    // with an answer still outstanding.
    for (int i = 0; i < 300 && cam.heldPolls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    cam.setFault(Fault::Unreachable);
    // Going unreachable has to drop connections that are already open as well as refuse new ones.
    EXPECT_TRUE(held.peerClosed(2s));
    EXPECT_FALSE(rawhttp::Connection(cam.ip(), 80).connected());
    cam.setFault(Fault::None);
    // Connects straight after the fault is cleared, with no retry, so the camera must be listening
    // again by the time setFault returns.
    EXPECT_TRUE(rawhttp::Connection(cam.ip(), 80).connected());
    EXPECT_FALSE(login(cam).empty());
}

// Uses a fleet of its own without the fixture, so the address is set by hand. It lies outside the
// 127.0.1.x range that nextAddress() hands out. Unlike the test above, the fault is present before
// the camera is added, so there is no earlier listener to close.
TEST(CamsimFleet, UnreachableFromTheStartNeverListens) {
    camsim::Fleet fleet(camsim::FleetOptions{1, 1s, false});
    camsim::CameraConfig cfg;
    cfg.ip = "127.0.9.1";
    cfg.fault = Fault::Unreachable;
    auto& cam = fleet.add(cfg);
    EXPECT_FALSE(rawhttp::Connection(cam.ip(), 80).connected());
}

} // namespace
