/*
 * Runs detached threads and counts them, so that the program can wait for them without a handle to
 * join. A thread counts itself down after its body and all it captured are gone, and both waits
 * sleep until the count is zero.
 */
#include "upload_threads.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct Counter {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

// Never destroyed: a thread may still be leaving when static destructors run.
Counter& counter() {
    static Counter* c = new Counter;
    return *c;
}

} // namespace

bool startUploadThread(std::function<void()> body) {
    Counter& c = counter();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // Counted before the thread exists; a wait that came in between would otherwise see zero
        // and return too early.
        ++c.running;
    }
    try {
        std::thread([body = std::move(body)]() mutable {
            body();
            body = nullptr; // what it held (the link) goes before we count down
            Counter& c = counter();
            std::lock_guard<std::mutex> lock(c.mutex);
            --c.running;
            c.ended.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::printf("cannot start an upload thread: %s\n", e.what());
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(c.mutex);
        // No thread exists to count down, so the failed start takes its own count back.
        --c.running;
        c.ended.notify_all();
        return false;
    }
    return true;
}

void waitForUploadThreads() {
    Counter& c = counter();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.ended.wait(lock, [&] { return c.running == 0; });
}

bool waitForUploadThreads(std::chrono::milliseconds limit) {
    Counter& c = counter();
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}
