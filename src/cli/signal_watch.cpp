/*
 * Turns blocked stop signals into callbacks on one thread. Blocking keeps a signal pending until
 * sigtimedwait() takes it, so both sides use the same set.
 */
#include "cli/signal_watch.h"

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace {
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// thread_ is declared last, so onSignal_ and stop_ are ready before run() uses them.
SignalWatch::SignalWatch(std::function<void(int count, int signal)> onSignal)
    : onSignal_(std::move(onSignal))
    , thread_([this] { run(); }) {}

SignalWatch::~SignalWatch() {
    stop_ = true;
    thread_.join();
}

void SignalWatch::run() {
    const sigset_t set = stopSignals();
    // Looks at the stop flag every tenth of a second.
    const timespec tick{0, 100'000'000};
    int count = 0;
    while (!stop_.load()) {
        // Returns -1 when the tick passes without a signal, and the loop looks at stop_ again.
        const int signal = sigtimedwait(&set, nullptr, &tick);
        if (signal > 0)
            onSignal_(++count, signal);
    }
}
