// Drives the real main window headless through one batch and measures it:
//   poll:   "Опрос версии" over every camera of the list, up to "Ок!";
//   update: "Прошить выбранное" with an image, up to "Ок!".
// Figures: time from the request to "Ок!", peak threads, resident memory
// before the request and its peak during the batch, and the lateness of a
// 10 ms precise timer on the UI thread. One "RESULT" line on standard output.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "address_list.h"
#include "app/form.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/shutdown.h"
#include "proc_stats.h"
#include "registry/devices.h"
#include "views/device_table.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode = "poll";
    std::string list;
    std::string image;
    int limitSeconds = 120;
    int uiNice = 0;     // diagnosis: run the UI thread at this nice value
    int runs = 1;       // batches one after the other on the same cameras
    int pauseMs = 0;    // between those batches
    std::string filter; // held in the table's filter while the batch runs
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_form --mode poll|update --list FILE [--image FILE] "
                         "[--limit SECONDS] [--runs N [--pause-ms MS]] [--ui-nice N] "
                         "[--filter TEXT]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--mode")
            o.mode = value;
        else if (arg == "--list")
            o.list = value;
        else if (arg == "--image")
            o.image = value;
        else if (arg == "--limit")
            o.limitSeconds = std::atoi(value.c_str());
        else if (arg == "--pause-ms")
            o.pauseMs = std::atoi(value.c_str());
        else if (arg == "--runs")
            o.runs = std::atoi(value.c_str());
        else if (arg == "--ui-nice")
            o.uiNice = std::atoi(value.c_str());
        else if (arg == "--filter")
            o.filter = value;
        else
            usage();
    }
    if (o.list.empty() || (o.mode != "poll" && o.mode != "update") ||
        (o.mode == "update" && o.image.empty()) || o.limitSeconds < 1 || o.runs < 1)
        usage();
    return o;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const std::vector<std::string> ips = readList(options.list);
    if (ips.empty()) {
        std::fprintf(stderr, "bench_form: empty list %s\n", options.list.c_str());
        return 1;
    }

    // Threads inherit the nice value, so only the UI thread is changed, after
    // nothing else has started: it tells CPU starvation from other stalls.
    if (options.uiNice != 0 &&
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), options.uiNice) != 0)
        std::perror("bench_form: setpriority");

    QApplication app(argc, argv);
    Form window;
    frontEnd = &window;
    std::thread worker(burnThread);
    window.show();

    for (const auto& ip : ips)
        d.insert(std::make_shared<DeviceEntry>(ip));
    window.filterEdit->setText(QString::fromStdString(options.filter));
    // The redraws are timed on their own: the batch asks for one at its start
    // and one at its end, and both run on the UI thread.
    // Each is timed with the events it posts (updates, layouts, repaints),
    // since those run on the UI thread right after it.
    auto timed = [&](auto&& f) {
        const auto start = Clock::now();
        f();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    QCoreApplication::processEvents();
    const double firstDrawMs = timed([&] { window.ffredrawTable(); });
    const double redrawMs = timed([&] { window.ffredrawTable(); });
    // The lock rule runs on the UI thread at the request and at the end.
    const double lockMs = timed([&] { window.ffsetLock(true); });
    const double unlockMs = timed([&] { window.ffsetLock(false); });
    if (options.mode == "update")
        window.filepath = QString::fromStdString(options.image);

    // One batch from the request to "Ок!"; `run` numbers the RESULT line.
    auto measure = [&](int run) {
        std::vector<double> lateness; // ms, one per timer period during the batch
        std::vector<double> tickAt;   // ms since the request, of each period's end
        Clock::time_point requested;
        Clock::time_point finished;
        bool done = false;
        long rssBefore = 0;
        std::unique_ptr<ThreadPeakSampler> sampler;

        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        Clock::time_point lastTick;
        QObject::connect(&tick, &QTimer::timeout, &window, [&] {
            const auto now = Clock::now();
            const double interval =
                std::chrono::duration<double, std::milli>(now - lastTick).count();
            lateness.push_back(std::max(0.0, interval - 10.0));
            tickAt.push_back(std::chrono::duration<double, std::milli>(now - requested).count());
            lastTick = now;
        });

        // Queued behind ffbarUpdated, so the time is when the window shows "Ок!".
        QObject okSeen;
        QObject::connect(&window, &Form::barUpdated, &okSeen, [&](int, const QString& text) {
            if (done || text != QString::fromUtf8("Ок!"))
                return;
            finished = Clock::now();
            done = true;
            tick.stop();
            app.quit();
        });

        // Let the first paint and the redraw settle before the request.
        QTimer start;
        start.setSingleShot(true);
        QObject::connect(&start, &QTimer::timeout, &window, [&] {
            rssBefore = readProcStatus().rssKib;
            resetPeakRss();
            sampler = std::make_unique<ThreadPeakSampler>(std::chrono::milliseconds(2));
            requested = Clock::now();
            lastTick = requested;
            tick.start();
            if (options.mode == "poll")
                window.doJustScan();
            else
                window.doBurn();
        });
        start.start(run == 1 ? 500 : 500 + options.pauseMs);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &app, [&] { app.quit(); });
        limit.start(options.limitSeconds * 1000);

        app.exec();
        const ProcStatus after = readProcStatus();
        if (sampler)
            sampler->stop();

        int good = 0;
        int blamed = 0; // rows that blame the camera for a failed connection
        int timedOut = 0;
        const std::string wanted = options.mode == "poll" ? "Авторизован" : "Обновлено";
        for (const auto& dev : d.entries()) {
            const std::string status = statusText(dev->status());
            good += status == wanted ? 1 : 0;
            blamed +=
                status == "IP недоступен" || status == "Связь потерена" || status == "Нет авториз."
                    ? 1
                    : 0;
            timedOut += status == "Timeout" ? 1 : 0;
        }

        const double seconds = std::chrono::duration<double>(finished - requested).count();
        const long peak = after.hwmKib;
        std::printf("RESULT bench=form mode=%s platform=%s run=%d cameras=%zu done=%d ok=%d "
                    "blamed=%d timeout=%d seconds=%.3f "
                    "peak_threads=%d rss_before_kib=%ld peak_rss_kib=%ld growth_per_link_kib=%.1f "
                    "ui_ticks=%zu ui_p99_ms=%.2f ui_max_ms=%.2f first_draw_ms=%.1f redraw_ms=%.1f "
                    "lock_ms=%.1f unlock_ms=%.1f pause_ms=%d filter=%s\n",
                    options.mode.c_str(), QGuiApplication::platformName().toUtf8().constData(), run,
                    ips.size(), done ? 1 : 0, good, blamed, timedOut, done ? seconds : -1.0,
                    sampler ? sampler->peak() : 0, rssBefore, peak,
                    static_cast<double>(peak - rssBefore) / static_cast<double>(ips.size()),
                    lateness.size(), percentile(lateness, 0.99),
                    lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()),
                    firstDrawMs, redrawMs, lockMs, unlockMs, run == 1 ? 0 : options.pauseMs,
                    options.filter.empty() ? "-" : options.filter.c_str());
        // Where the worst stalls fell, to tell start-up storms from redraws.
        std::vector<std::size_t> worst(lateness.size());
        for (std::size_t i = 0; i < worst.size(); ++i)
            worst[i] = i;
        std::sort(worst.begin(), worst.end(),
                  [&](std::size_t a, std::size_t b) { return lateness[a] > lateness[b]; });
        std::printf("STALLS run=%d", run);
        for (std::size_t i = 0; i < std::min<std::size_t>(5, worst.size()); ++i)
            std::printf(" %.0fms@%.0fms", lateness[worst[i]], tickAt[worst[i]]);
        std::printf(" (lateness@end of the period, from the request)\n");
        std::fflush(stdout);
        return done;
    };

    bool allDone = measure(1);
    // A second batch right after the first, as an operator's "Опрос версии"
    // after an import: the statuses are cleared so that only this batch counts.
    for (int run = 2; run <= options.runs; ++run) {
        for (const auto& dev : d.entries())
            dev->setStatus(DeviceState::New);
        allDone = measure(run) && allDone;
    }

    finishRun(worker);
    // The closed links' client threads are detached and may still be ending
    // their last request; the figures are out, so leave without unwinding.
    std::_Exit(allDone ? 0 : 1);
}
