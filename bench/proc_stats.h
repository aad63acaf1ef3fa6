#pragma once

#include <atomic>
#include <chrono>
#include <thread>

// Figures of this process from /proc/self/status, in KiB and threads.
struct ProcStatus {
    long rssKib = 0;
    long hwmKib = 0; // peak resident set since start or the last resetPeakRss()
    int threads = 0;
};

ProcStatus readProcStatus();

// User and system CPU time of this process so far, all its threads.
double processCpuSeconds();

// Makes VmHWM start again from the present resident set, so that the peak of
// one phase can be read without the phases before it.
bool resetPeakRss();

// Samples the thread count on a thread of its own every `period` until
// stopped, keeping the maximum.
class ThreadPeakSampler {
public:
    explicit ThreadPeakSampler(std::chrono::milliseconds period);
    ~ThreadPeakSampler();
    ThreadPeakSampler(const ThreadPeakSampler&) = delete;
    ThreadPeakSampler& operator=(const ThreadPeakSampler&) = delete;

    void stop();
    int peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread thread_;
};
