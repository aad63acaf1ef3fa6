#pragma once

#include <mutex>
#include <utility>

// A value the whole process shares, such as a setting the workers read while
// the window or a test replaces it: read as a copy, replaced whole, under a
// lock of its own.
template <typename T>
class SharedValue {
public:
    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};
