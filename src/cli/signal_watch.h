#pragma once

#include <atomic>
#include <functional>
#include <thread>

// Ctrl+C (SIGINT) and SIGTERM, taken by a thread of their own instead of a
// handler, so that what they do may lock and allocate. blockStopSignals()
// must run in main() before any other thread starts, so that every thread
// inherits the mask and only the watch receives them.
void blockStopSignals();

class SignalWatch {
public:
    // `onSignal` runs on the watch's thread with the number of signals so
    // far (1 for the first) and the signal taken (SIGINT or SIGTERM).
    explicit SignalWatch(std::function<void(int count, int signal)> onSignal);
    // Ends the watch within about 0.1 s.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void run();

    std::function<void(int, int)> onSignal_;
    std::atomic<bool> stop_{false};
    // Not a background thread: the destructor joins it, within 0.1 s.
    std::thread thread_;
};
