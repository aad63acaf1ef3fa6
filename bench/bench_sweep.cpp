// The address sweep's figures, one "RESULT" line per run on standard output:
//   sweep:     discovery::sweepAddresses over the ranges given; time against
//              the rate's own limit (probes sent / rate + the listening),
//              cameras found, probes and rounds, the resident memory it
//              added (its peak less what the process had before);
//   broadcast: udpScan alone, as before the sweep: what it finds of the same
//              cameras;
//   window:    "Сканировать" through the real window (headless) with the
//              ranges set; the UI thread's 10 ms timer's lateness from the
//              click to "Ок!".
// bench/sweep.sh runs it inside a private network namespace routed to the
// cameras' own; this program only probes the ranges it is given.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include "app/form.h"
#include "core/app_state.h"
#include "core/discovery_settings.h"
#include "discovery/sweep.h"
#include "discovery/udpscan.h"
#include "proc_stats.h"
#include "registry/devices.h"
#include "ui_lateness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    std::string label = "-";
    std::vector<std::string> ranges;
    int expect = 0; // cameras in the ranges
    int rounds = 3;
    int rate = 4000;
    int limitSeconds = 300;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_sweep --mode sweep|broadcast|window --range R [--range R...]\n"
                 "                   [--expect N] [--rounds K] [--rate N] [--label TEXT]\n"
                 "                   [--limit SECONDS]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--mode")
            o.mode = value;
        else if (arg == "--label")
            o.label = value;
        else if (arg == "--range")
            o.ranges.push_back(value);
        else if (arg == "--expect")
            o.expect = std::atoi(value.c_str());
        else if (arg == "--rounds")
            o.rounds = std::atoi(value.c_str());
        else if (arg == "--rate")
            o.rate = std::atoi(value.c_str());
        else if (arg == "--limit")
            o.limitSeconds = std::atoi(value.c_str());
        else
            usage();
    }
    const bool ok = (o.mode == "sweep" || o.mode == "broadcast" || o.mode == "window") &&
                    (o.mode == "broadcast" || !o.ranges.empty()) && o.rounds >= 1 && o.rate >= 1;
    if (!ok)
        usage();
    return o;
}

std::string joined(const std::vector<std::string>& ranges) {
    std::string text;
    for (const std::string& r : ranges)
        text += (text.empty() ? "" : ",") + r;
    return text;
}

int sweep(const Options& o) {
    const discovery::RangeListParse list = discovery::parseRanges(o.ranges);
    if (list.fault != discovery::RangeFault::None) {
        std::fprintf(stderr, "bench_sweep: bad range %s\n", list.offender.c_str());
        return 2;
    }
    discovery::SweepOptions options;
    options.timing.rounds = o.rounds;
    options.timing.probesPerSecond = o.rate;
    const long rssBefore = readProcStatus().rssKib;
    resetPeakRss();
    discovery::SweepStats stats;
    const auto start = Clock::now();
    const ScanResult result = discovery::sweepAddresses(
        list.ranges, {}, [] { return false; }, options, &stats);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakRss = readProcStatus().hwmKib;
    // What the rate itself allows: every probe at the cap, then the listening.
    const double rateLimit = double(stats.probes + stats.sendFailed) / o.rate +
                             std::chrono::duration<double>(options.timing.listen).count();
    std::printf(
        "RESULT bench=sweep mode=sweep label=%s ranges=%s addresses=%llu expect=%d "
        "found=%zu rounds=%d probes=%llu send_failed=%llu rate=%d seconds=%.3f "
        "rate_limit_seconds=%.3f not_probed=%llu other_socket=%llu bad=%llu "
        "dropped=%llu rss_before_kib=%ld peak_rss_kib=%ld growth_kib=%ld\n",
        o.label.c_str(), joined(o.ranges).c_str(), static_cast<unsigned long long>(stats.addresses),
        o.expect, result.size(), stats.rounds, static_cast<unsigned long long>(stats.probes),
        static_cast<unsigned long long>(stats.sendFailed), o.rate, seconds, rateLimit,
        static_cast<unsigned long long>(stats.notProbed),
        static_cast<unsigned long long>(stats.otherSocket),
        static_cast<unsigned long long>(stats.bad), static_cast<unsigned long long>(stats.dropped),
        rssBefore, peakRss, peakRss - rssBefore);
    std::fflush(stdout);
    return 0;
}

int broadcast(const Options& o) {
    discovery::ScanStats stats;
    const auto start = Clock::now();
    const ScanResult result = udpScan([](int) {}, discovery::ScanOptions{}, &stats);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("RESULT bench=sweep mode=broadcast label=%s expect=%d found=%zu foreign=%llu "
                "seconds=%.3f\n",
                o.label.c_str(), o.expect, result.size(),
                static_cast<unsigned long long>(stats.foreign), seconds);
    std::fflush(stdout);
    return 0;
}

int window(const Options& o, int argc, char** argv) {
    QApplication app(argc, argv);
    DiscoverySettings settings;
    for (const std::string& r : o.ranges)
        settings.ranges << QString::fromStdString(r);
    settings.probeRate = o.rate;
    setDiscoverySettings(settings);
    Form window;
    frontEnd = &window;
    window.show();

    UiLateness lateness;
    bool done = false;
    Clock::time_point clicked;
    QObject guard;
    QObject::connect(&window, &Form::barUpdated, &guard, [&](int, const QString& text) {
        if (text == QString::fromUtf8("Ок!")) {
            done = true;
            app.quit();
        }
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &app, [&] { app.quit(); });
    limit.start(o.limitSeconds * 1000);
    // Once the window has settled, as an operator would press it.
    QTimer::singleShot(500, &window, [&] {
        lateness.start();
        clicked = Clock::now();
        window.bUdpScan->click();
    });
    app.exec();
    lateness.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - clicked).count();
    const UiLateness::Figures late = lateness.since(clicked);
    std::printf("RESULT bench=sweep mode=window label=%s ranges=%s expect=%d done=%d rows=%zu "
                "seconds=%.3f ticks=%zu ui_p99_ms=%.2f ui_max_ms=%.2f worst=%s\n",
                o.label.c_str(), joined(o.ranges).c_str(), o.expect, done ? 1 : 0, d.size(),
                seconds, late.ticks, late.p99Ms, late.maxMs, late.worst.c_str());
    std::fflush(stdout);
    // The poll the scan asked for has no worker here; the task has ended.
    running = false;
    frontEnd = nullptr;
    return done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.mode == "sweep")
        return sweep(o);
    if (o.mode == "broadcast")
        return broadcast(o);
    return window(o, argc, argv);
}
