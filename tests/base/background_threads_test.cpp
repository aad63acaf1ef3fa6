// The one owner of background threads: counted from start to the end of
// everything the body held, waited for with a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/background_threads.h"
#include "base/log.h"
#include "base/timing.h"

using namespace std::chrono_literals;

namespace {

// Set by a holder's destructor: the body's captures are gone.
struct Holder {
    std::atomic<bool>* gone;
    ~Holder() { *gone = true; }
};

TEST(BackgroundThreads, CountedUntilTheBodyAndItsCapturesAreGone) {
    ASSERT_TRUE(waitForBackgroundThreads(5s));
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> gone{false};
    auto holder = std::make_shared<Holder>(Holder{&gone});
    ASSERT_TRUE(startBackgroundThread([released, holder] { released.wait(); }, StackSize::Small));
    holder.reset();
    EXPECT_EQ(backgroundThreadsRunning(), 1);
    // The bound holds while the thread runs...
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitForBackgroundThreads(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // ...and the wait ends when it does, its captures released first.
    release.set_value();
    EXPECT_TRUE(waitForBackgroundThreads(5s));
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(backgroundThreadsRunning(), 0);
}

TEST(BackgroundThreads, AThreadMayStartAnother) {
    std::atomic<int> ran{0};
    ASSERT_TRUE(startBackgroundThread([&ran] {
        startBackgroundThread([&ran] {
            std::this_thread::sleep_for(50ms);
            ++ran;
        });
        ++ran;
    }));
    EXPECT_TRUE(waitForBackgroundThreads(5s));
    EXPECT_EQ(ran.load(), 2);
}

TEST(TimingSeam, OverrideLastsForItsScope) {
    const Timing before = timing();
    {
        Timing quick = before;
        quick.tick = 5ms;
        quick.rebootSettle = 10ms;
        const TimingOverride scope(quick);
        EXPECT_EQ(timing().tick, 5ms);
        EXPECT_EQ(timing().rebootSettle, 10ms);
    }
    EXPECT_EQ(timing().tick, before.tick);
    EXPECT_EQ(timing().rebootSettle, before.rebootSettle);
}

// Lines of many threads arrive whole, each with its end.
std::string* caught = nullptr;
std::mutex caughtMutex;
void catchLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(caughtMutex);
    caught->append(line);
}

TEST(LogLine, LinesOfManyThreadsStayWhole) {
    std::string text;
    caught = &text;
    setLogWriter(catchLine);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                logLine("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& w : writers)
        w.join();
    setLogWriter(nullptr);
    int lines = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_EQ(text.compare(start, 7, "thread "), 0) << text.substr(start, end - start);
        ++lines;
    }
    EXPECT_EQ(lines, 800);
    EXPECT_EQ(start, text.size());
}

} // namespace
