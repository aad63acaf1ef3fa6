/*
 * Keeps one process-wide Timing behind a mutex; callers get a copy, and TimingOverride saves the
 * previous value and puts it back when destroyed.
 */
#include "base/timing.h"

#include <mutex>

namespace {

std::mutex mutex;

Timing& current() {
    static Timing t;
    return t;
}

} // namespace

Timing timing() {
    std::lock_guard<std::mutex> lock(mutex);
    return current();
}

void setTiming(const Timing& timing) {
    std::lock_guard<std::mutex> lock(mutex);
    current() = timing;
}

TimingOverride::TimingOverride(const Timing& timing)
    : before_(::timing()) {
    setTiming(timing);
}

TimingOverride::~TimingOverride() {
    setTiming(before_);
}
