#include "bridge_globals.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <pthread.h>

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
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif

std::atomic<int> running{0};

void* threadMain(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    body.reset();
    running.fetch_sub(1);
    return nullptr;
}

} // namespace

void initBridgeGlobals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            std::printf("curl_global_init failed\n");
    });
}

bool startBackgroundThread(std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heapBody = new std::function<void()>(std::move(body));
    running.fetch_add(1);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, threadMain, heapBody);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        running.fetch_sub(1);
        delete heapBody;
        std::printf("cannot start a bridge thread: %s\n", std::strerror(rc));
        return false;
    }
    return true;
}

int bridgeThreadsRunning() {
    return running.load();
}

bool waitForBridgeThreads(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running.load() > 0) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
