// Many bridge clients carried by the few bridge loops, against simulated
// cameras on port 80 of their own loopback addresses, inside a private
// network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/background_threads.h"
#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "camsim.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quelt::test::waitUntil;

namespace {

// What one client's callbacks saw, from its loop.
struct Seen {
    // Guards the fields below, which the callbacks write while the test's own thread reads them.
    std::mutex mutex;
    int connected = 0;
    int failures = 0; // refused, unreachable or lost
    // Taken inside the callback, so it does not depend on when the test gets round to looking.
    Clock::time_point connectedAt{};
    std::vector<std::string> topics;

    // The member pointer lets one locked reader serve both counters, as in count(&Seen::failures).
    int count(int Seen::*field) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*field;
    }
    std::size_t messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return topics.size();
    }
};

class BridgeLoopTest : public ::testing::Test {
protected:
    void SetUp() override { initBridgeGlobals(); }

    // Clients stop before the fleet, so none is still polling when its camera goes away. A test
    // may have stopped some clients already, so stop() is called a second time on those.
    void TearDown() override {
        for (auto& client : clients)
            client->stop();
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded()) << "bridge loops outlived the test";
        EXPECT_EQ(MqttOverHttp::clientsRunning(), 0);
    }

    // Static because the fleet member's initialiser calls it while the fixture is still being
    // built.
    static camsim::FleetOptions options() {
        camsim::FleetOptions o;
        o.discovery = false;
        return o;
    }

    // Address and port are overwritten whatever the caller set. The tests keep pointers to the
    // returned cameras while adding more, so the fleet must not move them.
    camsim::Camera& addCamera(camsim::CameraConfig config = {}) {
        config.ip = quelt::test::nextCameraAddress();
        config.port = 80;
        return fleet.add(config);
    }

    // A started client of `camera` whose callbacks fill the returned record.
    std::shared_ptr<Seen> open(const camsim::Camera& camera) {
        auto client = std::make_shared<MqttOverHttp>(camera.ip(), 80, "admin", "bexun");
        client->set_subscription_topics({"device/info"});
        // Shared with the callbacks, so the record stays alive even where a test discards the
        // returned pointer.
        auto seen = std::make_shared<Seen>();
        client->on_connect = [seen](bool ok) {
            std::lock_guard<std::mutex> lock(seen->mutex);
            if (ok) {
                ++seen->connected;
                seen->connectedAt = Clock::now();
            } else {
                ++seen->failures;
            }
        };
        client->on_connect_fail = [seen] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            ++seen->failures;
        };
        // Copies the handler assigned just above, so it must come after it; refused, unreachable
        // and lost then all add to the same counter.
        client->on_disconnect = client->on_connect_fail;
        client->on_message = [seen](const std::string& topic, const std::string&) {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->topics.push_back(topic);
        };
        // Comes after the topics and callbacks are set, because from here on the loop may call
        // them.
        client->start();
        // Kept in the order of opening, so in openPolling's tests clients[i], cameras[i] and
        // seen[i] belong together.
        clients.push_back(client);
        return seen;
    }

    // n cameras, each with a started client, once every client's poll is held.
    void openPolling(int n, std::vector<camsim::Camera*>& cameras,
                     std::vector<std::shared_ptr<Seen>>& seen) {
        // Starts every client before waiting for any, so that the log-ins overlap.
        for (int i = 0; i < n; ++i) {
            cameras.push_back(&addCamera());
            seen.push_back(open(*cameras.back()));
        }
        // A failed ASSERT only leaves this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test too.
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(waitUntil([&] { return cameras[i]->heldPolls() == 1; }, 10s)) << i;
    }

    camsim::Fleet fleet{options()};
    std::vector<std::shared_ptr<MqttOverHttp>> clients;
};

TEST_F(BridgeLoopTest, TwoHundredClientsOnAFewThreads) {
    constexpr int kClients = 200;
    std::vector<camsim::Camera*> cameras;
    std::vector<std::shared_ptr<Seen>> seen;
    ASSERT_NO_FATAL_FAILURE(openPolling(kClients, cameras, seen));
    // Two hundred held polls and their writers, on the loops alone.
    EXPECT_LE(backgroundThreadsRunning(), 4);
    EXPECT_EQ(MqttOverHttp::clientsRunning(), kClients);

    // Each camera sends a topic with its own number, so a message handed to the wrong client would
    // show.
    for (int i = 0; i < kClients; ++i)
        cameras[i]->push("for/" + std::to_string(i), "x", true);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(waitUntil([&] { return seen[i]->messages() == 1; })) << i;
        // Locked only after the wait, since messages() takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(seen[i]->mutex);
        EXPECT_EQ(seen[i]->topics[0], "for/" + std::to_string(i));
        EXPECT_EQ(seen[i]->connected, 1);
        EXPECT_EQ(seen[i]->failures, 0);
    }
}

TEST_F(BridgeLoopTest, StopInTheMiddleOfHeldPollsLeavesTheOthersPolling) {
    constexpr int kClients = 40;
    std::vector<camsim::Camera*> cameras;
    std::vector<std::shared_ptr<Seen>> seen;
    ASSERT_NO_FATAL_FAILURE(openPolling(kClients, cameras, seen));

    // Stops the even-numbered clients; the odd ones must go on undisturbed.
    for (int i = 0; i < kClients; i += 2)
        clients[i]->stop();
    // The stopped clients' polls are closed at once, not at their 10 s limit.
    for (int i = 0; i < kClients; i += 2)
        ASSERT_TRUE(waitUntil([&] { return cameras[i]->heldPolls() == 0; }, 500ms)) << i;
    EXPECT_TRUE(waitUntil([&] { return MqttOverHttp::clientsRunning() == kClients / 2; }, 2s));

    for (int i = 0; i < kClients; ++i)
        cameras[i]->push("late", "x", true);
    // Waiting for the odd clients first also gives a stray delivery to a stopped one time to show
    // up before the checks below.
    for (int i = 1; i < kClients; i += 2)
        ASSERT_TRUE(waitUntil([&] { return seen[i]->messages() == 1; })) << i;
    for (int i = 0; i < kClients; i += 2) {
        // Nothing reached a stopped client; its camera still holds the message.
        EXPECT_EQ(seen[i]->messages(), 0u) << i;
        EXPECT_EQ(cameras[i]->pendingMessages(), 1u) << i;
        // Losing a connection counts here as well, so zero means that stop() was not reported as a
        // disconnect.
        EXPECT_EQ(seen[i]->count(&Seen::failures), 0) << i;
        // One log-in in all: the stopped client did not come back.
        EXPECT_EQ(cameras[i]->record().logins.size(), 1u) << i;
    }
}

TEST_F(BridgeLoopTest, SlowCamerasDoNotDelayTheOthers) {
    // Cameras slow to answer a log-in or dribbling their poll answers share
    // the loops with healthy ones.
    std::vector<camsim::Camera*> slowLogin;
    std::vector<std::shared_ptr<Seen>> slowSeen;
    std::vector<camsim::Camera*> trickling;
    for (int i = 0; i < 6; ++i) {
        camsim::CameraConfig config;
        config.fault = camsim::Fault::LoginSlow;
        // The 1500 ms delay is well above the 800 ms allowed to healthy clients, so waiting behind
        // even one slow log-in would break their limit.
        config.loginDelay = 1500ms;
        slowLogin.push_back(&addCamera(config));
        camsim::CameraConfig trickle;
        trickle.fault = camsim::Fault::Trickle;
        trickling.push_back(&addCamera(trickle));
    }
    std::vector<camsim::Camera*> healthy;
    for (int i = 0; i < 16; ++i)
        healthy.push_back(&addCamera());

    // Taken before the slow clients open, so any time they cost the healthy ones is counted.
    const auto start = Clock::now();
    for (auto* camera : slowLogin)
        slowSeen.push_back(open(*camera));
    for (auto* camera : trickling)
        open(*camera);
    std::vector<std::shared_ptr<Seen>> healthySeen;
    for (auto* camera : healthy)
        healthySeen.push_back(open(*camera));

    for (std::size_t i = 0; i < healthy.size(); ++i) {
        // The 3 s only bounds the wait; the real demand is the 800 ms check on the recorded time.
        ASSERT_TRUE(waitUntil([&] { return healthySeen[i]->count(&Seen::connected) == 1; }, 3s));
        std::lock_guard<std::mutex> lock(healthySeen[i]->mutex);
        EXPECT_LT(healthySeen[i]->connectedAt - start, 800ms) << i;
    }
    // Still waiting for their answers meanwhile.
    for (auto& s : slowSeen)
        EXPECT_EQ(s->count(&Seen::connected), 0);

    const auto pushed = Clock::now();
    for (auto* camera : healthy)
        camera->push("device/info", "{}", true);
    for (std::size_t i = 0; i < healthy.size(); ++i)
        ASSERT_TRUE(waitUntil([&] { return healthySeen[i]->messages() == 1; }, 3s)) << i;
    // One limit for all sixteen deliveries together, not for each.
    EXPECT_LT(Clock::now() - pushed, 800ms);
    // The slow ones get there in their own time.
    for (auto& s : slowSeen)
        EXPECT_TRUE(waitUntil([&] { return s->count(&Seen::connected) == 1; }, 5s));
}

} // namespace
