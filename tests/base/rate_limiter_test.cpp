// The shared rate cap of a batch's uploads: the order of service and the
// cap on a simulated clock, and stopping takers on the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/rate_limiter.h"

using namespace std::chrono_literals;
using Clock = RateQueue::Clock;

namespace {

// At 1000 bytes a second a byte takes a millisecond, so the tables read in
// bytes and milliseconds alike.
constexpr std::int64_t kRate = 1000;
const Clock::time_point kStart = Clock::time_point{} + 1h;

Clock::time_point at(int ms) {
    return kStart + std::chrono::milliseconds(ms);
}

// Taker `who` asks for `bytes` at `atMs`; 0 bytes: it gives up then.
struct Event {
    int atMs;
    char who;
    int bytes;
};

struct ScheduleCase {
    std::string name;
    std::vector<Event> events;
    std::map<char, int> servedAtMs; // the takers that leave are never served
};
void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs the events on a clock that moves a millisecond at a time, every
// waiting taker asking at every tick as the real ones do; returns when each
// was served.
std::map<char, int> run(const std::vector<Event>& events, int untilMs) {
    RateQueue queue(kRate);
    std::vector<std::pair<char, RateQueue::Ticket>> waiting; // in the order of asking
    std::map<char, int> served;
    for (int ms = 0; ms <= untilMs; ++ms) {
        for (const Event& e : events) {
            if (e.atMs != ms)
                continue;
            if (e.bytes > 0) {
                waiting.emplace_back(e.who, queue.join(static_cast<std::size_t>(e.bytes), at(ms)));
                continue;
            }
            const auto it = std::find_if(waiting.begin(), waiting.end(),
                                         [&](const auto& w) { return w.first == e.who; });
            if (it != waiting.end()) {
                queue.leave(it->second);
                waiting.erase(it);
            }
        }
        // One served may let the next go at the same instant.
        for (bool moved = true; moved;) {
            moved = false;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                Clock::time_point wake;
                if (queue.serve(it->second, at(ms), wake)) {
                    served[it->first] = ms;
                    waiting.erase(it);
                    moved = true;
                    break;
                }
                if (it == waiting.begin())
                    EXPECT_GT(wake, at(ms)) << it->first << " at " << ms;
                else
                    EXPECT_EQ(wake, Clock::time_point::max()) << it->first << " at " << ms;
            }
        }
        EXPECT_EQ(queue.waiting(), waiting.size());
    }
    return served;
}

class RateQueueOrder : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(RateQueueOrder, ServedWhenTheirTimeAtTheCapHasPassed) {
    EXPECT_EQ(run(GetParam().events, 2000), GetParam().servedAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateQueueOrder,
    ::testing::Values(ScheduleCase{"Alone", {{0, 'A', 100}}, {{'A', 100}}},
                      ScheduleCase{"IdleTimeIsNotSavedUp",
                                   {{0, 'A', 100}, {500, 'B', 100}},
                                   {{'A', 100}, {'B', 600}}},
                      ScheduleCase{"InTheOrderOfAsking",
                                   {{0, 'A', 100}, {10, 'B', 50}, {20, 'C', 100}},
                                   {{'A', 100}, {'B', 150}, {'C', 250}}},
                      ScheduleCase{"ASmallLaterOneDoesNotPass",
                                   {{0, 'A', 300}, {1, 'B', 1}},
                                   {{'A', 300}, {'B', 301}}},
                      // The second is served as if the first had never asked.
                      ScheduleCase{"TheFirstLeavingGivesItsTimeBack",
                                   {{0, 'A', 100}, {10, 'B', 100}, {50, 'A', 0}},
                                   {{'B', 110}}},
                      // B's time began when A's ended; C takes it over.
                      ScheduleCase{"TheFirstLeavingHandsItsTimeOn",
                                   {{0, 'A', 100}, {0, 'B', 100}, {0, 'C', 100}, {150, 'B', 0}},
                                   {{'A', 100}, {'C', 200}}},
                      ScheduleCase{"OneBehindTheFirstDropsOut",
                                   {{0, 'A', 100}, {1, 'B', 100}, {2, 'C', 100}, {50, 'B', 0}},
                                   {{'A', 100}, {'C', 200}}},
                      // What a leaver had waited is not credited to a later asker.
                      ScheduleCase{"ALeaverLeavesNoCredit",
                                   {{0, 'A', 100}, {300, 'B', 100}, {350, 'B', 0}, {360, 'C', 100}},
                                   {{'A', 100}, {'C', 460}}}),
    [](const auto& info) { return info.param.name; });

// `takers` senders each ask again for a piece as soon as they are served,
// as uploads do; the last of them stops halfway.
class RateQueueShare : public ::testing::TestWithParam<int> {};

TEST_P(RateQueueShare, TheCapHoldsAndGoesWhollyToThoseWhoStay) {
    constexpr int kPiece = 64;
    constexpr int kEndMs = 12000;
    constexpr int kStopMs = 6000;
    const int takers = GetParam();
    RateQueue queue(kRate);
    std::vector<RateQueue::Ticket> tickets;
    std::vector<bool> active(static_cast<std::size_t>(takers), true);
    for (int i = 0; i < takers; ++i)
        tickets.push_back(queue.join(kPiece, at(0)));
    std::vector<std::pair<int, int>> served; // (ms, taker)
    for (int ms = 0; ms <= kEndMs; ++ms) {
        if (ms == kStopMs) {
            queue.leave(tickets.back());
            active.back() = false;
        }
        for (int i = 0; i < takers; ++i) {
            Clock::time_point wake;
            if (active[static_cast<std::size_t>(i)] &&
                queue.serve(tickets[static_cast<std::size_t>(i)], at(ms), wake)) {
                served.emplace_back(ms, i);
                tickets[static_cast<std::size_t>(i)] = queue.join(kPiece, at(ms));
            }
        }
    }
    auto bytesIn = [&](int fromMs, int toMs, int who) {
        int bytes = 0;
        for (const auto& [ms, i] : served) {
            if (ms >= fromMs && ms < toMs && (who < 0 || i == who))
                bytes += kPiece;
        }
        return bytes;
    };
    // Never more than the cap over a second, and one piece for its edge.
    for (int from = 0; from + 1000 <= kEndMs; from += 10)
        EXPECT_LE(bytesIn(from, from + 1000, -1), kRate + kPiece) << "from " << from;
    // While all send, each gets its share; after the stop the others share
    // the whole cap, not what is left of it.
    for (int i = 0; i < takers; ++i)
        EXPECT_NEAR(bytesIn(1000, kStopMs, i), (kStopMs - 1000) / takers, 2 * kPiece) << i;
    EXPECT_NEAR(bytesIn(kStopMs + 1000, kEndMs, -1), kEndMs - kStopMs - 1000, 2 * kPiece);
    for (int i = 0; i + 1 < takers; ++i)
        EXPECT_NEAR(bytesIn(kStopMs + 1000, kEndMs, i), (kEndMs - kStopMs - 1000) / (takers - 1),
                    2 * kPiece)
            << i;
    EXPECT_EQ(bytesIn(kStopMs + 1, kEndMs + 1, takers - 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Takers, RateQueueShare, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Takers"; });

// Two real senders on one limiter, the first asking first; one of them stops
// while both wait.
struct StopCase {
    std::string name;
    std::size_t firstBytes;
    std::size_t secondBytes;
    bool firstStops;
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class RateLimiterStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RateLimiterStop, TheStoppedLeavesAtOnceAndTheOtherKeepsItsOwnTime) {
    const StopCase& c = GetParam();
    RateLimiter limiter(kRate);
    std::atomic<bool> stopFirst{false};
    std::atomic<bool> stopSecond{false};
    struct Outcome {
        bool took;
        Clock::time_point ended;
    };
    auto taker = [&limiter](std::size_t bytes, const std::atomic<bool>& stop) {
        return std::async(std::launch::async, [&limiter, bytes, &stop] {
            const bool took = limiter.take(bytes, stop);
            return Outcome{took, Clock::now()};
        });
    };
    auto waitForQueue = [&limiter](std::size_t n) {
        const auto deadline = Clock::now() + 5s;
        while (limiter.waiting() < n && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return limiter.waiting() == n;
    };
    const Clock::time_point firstAsked = Clock::now();
    auto first = taker(c.firstBytes, stopFirst);
    ASSERT_TRUE(waitForQueue(1));
    const Clock::time_point secondAsked = Clock::now();
    auto second = taker(c.secondBytes, stopSecond);
    ASSERT_TRUE(waitForQueue(2));
    const Clock::time_point stoppedAt = Clock::now();
    (c.firstStops ? stopFirst : stopSecond) = true;

    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    const Outcome stopped = c.firstStops ? first.get() : second.get();
    const Outcome kept = c.firstStops ? second.get() : first.get();
    EXPECT_FALSE(stopped.took);
    EXPECT_LT(stopped.ended - stoppedAt, 250ms);
    EXPECT_TRUE(kept.took);
    // The one that stays is served at the end of its own bytes' time from
    // its asking, not behind the stopped one's.
    const auto ownTime =
        std::chrono::milliseconds((c.firstStops ? c.secondBytes : c.firstBytes) * 1000 / kRate);
    const Clock::time_point keptAsked = c.firstStops ? secondAsked : firstAsked;
    EXPECT_GE(kept.ended - keptAsked, ownTime);
    EXPECT_LT(kept.ended - keptAsked, ownTime + 400ms);
    EXPECT_EQ(limiter.waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateLimiterStop,
                         ::testing::Values(StopCase{"TheFirstStops", 3000, 100, true},
                                           StopCase{"TheOneBehindStops", 300, 3000, false}),
                         [](const auto& info) { return info.param.name; });

} // namespace
