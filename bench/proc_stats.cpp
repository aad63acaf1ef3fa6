/*
 * Reads this process's memory, thread and CPU figures from Linux's /proc and getrusage, and tracks
 * the peak thread count by polling the same reader from a background thread. Fields not found stay
 * 0.
 */
#include "proc_stats.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>

ProcStatus readProcStatus() {
    ProcStatus s;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "VmRSS:")
            fields >> s.rssKib;
        else if (key == "VmHWM:")
            fields >> s.hwmKib;
        else if (key == "Threads:")
            fields >> s.threads;
    }
    return s;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool resetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The write is buffered, so a refusal by the kernel shows in the stream's state only after
    // closing.
    out.close();
    return static_cast<bool>(out);
}

ThreadPeakSampler::ThreadPeakSampler(std::chrono::milliseconds period)
    : thread_([this, period] {
        while (!stop_.load()) {
            const int now = readProcStatus().threads;
            peak_.store(std::max(peak_.load(), now));
            std::this_thread::sleep_for(period);
        }
    }) {}

ThreadPeakSampler::~ThreadPeakSampler() {
    stop();
}

void ThreadPeakSampler::stop() {
    // Safe to call twice: the destructor's call after an explicit stop() finds nothing to join. It
    // may wait one period for the sleeping thread.
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}
