#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

// How late a 10 ms precise timer on the UI thread runs: each period's
// lateness is the time the event loop could not get to it. Timers also run
// inside the nested loops of modal dialogs, so a stall there counts too.
class UiLateness : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    struct Figures {
        std::size_t ticks = 0;
        double p99Ms = 0;
        double maxMs = 0;
        std::string worst; // the five worst, "lateness@ms after `from`"
    };

    UiLateness();

    void start(); // forgets earlier samples
    void stop();
    // The periods that ended at `from` or later.
    Figures since(Clock::time_point from) const;

private:
    QTimer timer_;
    Clock::time_point last_;
    std::vector<double> lateMs_;
    std::vector<Clock::time_point> at_;
};

double percentile(std::vector<double> values, double p);
