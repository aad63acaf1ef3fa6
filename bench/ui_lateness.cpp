/*
 * A repeating timer stores how far each interval exceeded its period, together with the time it
 * ended, in two parallel vectors. since() picks the indexes from a given moment on and condenses
 * them into percentile, maximum and the worst cases.
 */
#include "ui_lateness.h"

#include <algorithm>
#include <cstdio>

namespace {
constexpr int kPeriodMs = 10;
}

UiLateness::UiLateness() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        const auto now = Clock::now();
        const double interval = std::chrono::duration<double, std::milli>(now - last_).count();
        // An interval of 35 ms counts as 25 ms late; one shorter than the period, as may follow a
        // late tick, counts as 0.
        lateMs_.push_back(std::max(0.0, interval - kPeriodMs));
        at_.push_back(now);
        last_ = now;
    });
}

void UiLateness::start() {
    lateMs_.clear();
    at_.clear();
    last_ = Clock::now();
    timer_.start();
}

void UiLateness::stop() {
    timer_.stop();
}

UiLateness::Figures UiLateness::since(Clock::time_point from) const {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < at_.size(); ++i)
        if (at_[i] >= from)
            kept.push_back(i);
    Figures f;
    f.ticks = kept.size();
    std::vector<double> late;
    for (std::size_t i : kept)
        late.push_back(lateMs_[i]);
    f.p99Ms = percentile(late, 0.99);
    f.maxMs = late.empty() ? 0.0 : *std::max_element(late.begin(), late.end());
    // Sorts the indexes, not the samples, so each lateness keeps its time.
    std::sort(kept.begin(), kept.end(),
              [&](std::size_t a, std::size_t b) { return lateMs_[a] > lateMs_[b]; });
    for (std::size_t k = 0; k < std::min<std::size_t>(5, kept.size()); ++k) {
        char one[64];
        std::snprintf(one, sizeof one, "%s%.0fms@%.0fms", k ? "," : "", lateMs_[kept[k]],
                      std::chrono::duration<double, std::milli>(at_[kept[k]] - from).count());
        f.worst += one;
    }
    return f;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank: for 200 values and p = 0.99, 197.51 is cut to index 197.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}
