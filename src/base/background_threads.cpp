/*
 * Starts detached threads and counts them, so that the exit can wait for them without handles to
 * join. The count rises before a thread is created and falls after its body is destroyed, both
 * under one mutex; waitForBackgroundThreads() sleeps until it is zero or the limit has passed.
 */
#include "base/background_threads.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>

#include "base/log.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUELT_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUELT_SANITIZED_STACKS 1
#endif
#endif

#ifdef QUELT_SANITIZED_STACKS
// Sanitizers widen every frame; give them room.
constexpr std::size_t kSmallStack = 2 * 1024 * 1024;
#else
constexpr std::size_t kSmallStack = 256 * 1024;
#endif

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

void countDown() {
    Counter& c = counter();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.running;
    c.ended.notify_all();
}

void* threadMain(void* arg) {
    // Takes over the function object that startBackgroundThread() put on the heap, where it
    // outlives that call's frame.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    // What the body held (a link, a client) goes before the count does.
    body.reset();
    countDown();
    return nullptr;
}

} // namespace

bool startBackgroundThread(std::function<void()> body, StackSize stack) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (stack == StackSize::Small)
        pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heapBody = new std::function<void()>(std::move(body));
    {
        // Counted before pthread_create(): otherwise a waiter could see 0 with a thread about to
        // run, or a short body could count down to -1 first.
        Counter& c = counter();
        std::lock_guard<std::mutex> lock(c.mutex);
        ++c.running;
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, threadMain, heapBody);
    pthread_attr_destroy(&attr);
    // threadMain() never ran, so the body and the count are undone here. pthread_create() returns
    // its error code, hence strerror(rc), not errno.
    if (rc != 0) {
        delete heapBody;
        countDown();
        logLine(std::string("cannot start a thread: ") + std::strerror(rc));
        return false;
    }
    return true;
}

int backgroundThreadsRunning() {
    Counter& c = counter();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.running;
}

bool waitForBackgroundThreads(std::chrono::milliseconds limit) {
    Counter& c = counter();
    std::unique_lock<std::mutex> lock(c.mutex);
    // Returns at once when nothing runs; threads started during the wait are waited for too.
    return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}
