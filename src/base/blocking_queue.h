/*
 * Hands values from one thread to another through a deque under one mutex: put() appends and wakes
 * one waiter, while take() and takeFor() sleep until the deque holds something and move its front
 * out.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

// Unbounded first-in first-out queue whose take() blocks until a value is there.
template <class T>
class BlockingQueue {
public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    void put(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(value));
        }
        // Notified after the lock is released, so the woken thread need not wait for it.
        ready_.notify_one();
    }

    T take() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition covers values put before the wait began and wake-ups without a value.
        ready_.wait(lock, [this] { return !items_.empty(); });
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // take() with a deadline; nothing when no value came in time.
    template <class Rep, class Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); }))
            return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a snapshot: other threads may change the count once the lock is released.
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};
