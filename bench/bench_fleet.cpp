// Fleet-scale figures, one "RESULT" line per run on standard output:
//   scan:   udpScan against a fleet that answers every probe; rows found,
//           datagrams read and dropped, the receive buffer the kernel gave;
//   poll:   "Опрос версии" through the real window (headless); how many
//           cameras ended "Авторизован" and how many "IP недоступен", and
//           the CPU time the process spent from the request until every
//           link's threads had ended (what the answers cost, also the part
//           handled after "Ок!");
//   update: a poll, then "Прошить выбранное" through the real window; the
//           time from the first upload to the last "Обновлено".
// bench/run.sh runs it inside a private network namespace whose link to the
// fleet it shapes; this program only sends to the addresses it is given.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "address_list.h"
#include "app/form.h"
#include "base/background_threads.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/burn_thread.h"
#include "core/reboot_watch.h"
#include "core/rollout_settings.h"
#include "core/shutdown.h"
#include "discovery/udpscan.h"
#include "proc_stats.h"
#include "registry/devices.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    std::string label = "-";
    std::string list;
    std::string image;
    int expect = 0;            // scan: cameras in the fleet
    int receiveBuffer = 0;     // scan: asked for; 0 keeps the scan's own
    int socketsPerAddress = 0; // scan: 0 keeps the scan's own
    int maxParallel = 0;       // update: 0 adapts
    double maxRateMbit = 0;    // update: the cap on the sum of the uploads, 0 none
    double linkMbit = 0;       // update: the shaped link's rate, for the wire time
    int flashMs = 0;           // update: the fleet's simulated flash time
    int limitSeconds = 600;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_fleet --mode scan --expect N [--rcvbuf B] [--sockets K]\n"
                 "       bench_fleet --mode poll --list FILE\n"
                 "       bench_fleet --mode update --list FILE --image FILE [--max-parallel N]\n"
                 "                   [--link-mbit R] [--flash-ms MS] [--max-rate MBIT]\n"
                 "       common: [--label TEXT] [--limit SECONDS]\n");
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
        else if (arg == "--list")
            o.list = value;
        else if (arg == "--image")
            o.image = value;
        else if (arg == "--expect")
            o.expect = std::atoi(value.c_str());
        else if (arg == "--rcvbuf")
            o.receiveBuffer = std::atoi(value.c_str());
        else if (arg == "--sockets")
            o.socketsPerAddress = std::atoi(value.c_str());
        else if (arg == "--max-parallel")
            o.maxParallel = std::atoi(value.c_str());
        else if (arg == "--max-rate")
            o.maxRateMbit = std::atof(value.c_str());
        else if (arg == "--link-mbit")
            o.linkMbit = std::atof(value.c_str());
        else if (arg == "--flash-ms")
            o.flashMs = std::atoi(value.c_str());
        else if (arg == "--limit")
            o.limitSeconds = std::atoi(value.c_str());
        else
            usage();
    }
    const bool ok = (o.mode == "scan" && o.expect > 0) || (o.mode == "poll" && !o.list.empty()) ||
                    (o.mode == "update" && !o.list.empty() && !o.image.empty());
    if (!ok || o.limitSeconds < 1)
        usage();
    return o;
}

int scan(const Options& o) {
    discovery::ScanOptions scanOptions;
    if (o.receiveBuffer > 0)
        scanOptions.receiveBufferBytes = o.receiveBuffer;
    if (o.socketsPerAddress > 0)
        scanOptions.socketsPerAddress = o.socketsPerAddress;
    discovery::ScanStats stats;
    const auto start = Clock::now();
    const ScanResult result = udpScan([](int) {}, scanOptions, &stats);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("RESULT bench=fleet mode=scan label=%s cameras=%d rows=%zu probe_groups=%d "
                "sockets_per_address=%d rcvbuf_asked=%d rcvbuf_granted=%d datagrams=%llu "
                "dropped=%llu foreign=%llu seconds=%.3f\n",
                o.label.c_str(), o.expect, result.size(), stats.sockets,
                scanOptions.socketsPerAddress, scanOptions.receiveBufferBytes,
                stats.receiveBufferBytes, static_cast<unsigned long long>(stats.datagrams),
                static_cast<unsigned long long>(stats.dropped),
                static_cast<unsigned long long>(stats.foreign), seconds);
    std::fflush(stdout);
    return result.size() == static_cast<std::size_t>(o.expect) ? 0 : 1;
}

std::map<std::string, int> statusCounts() {
    std::map<std::string, int> counts;
    for (const DevicePtr& dev : d.entries())
        ++counts[statusText(dev->status())];
    return counts;
}

// Runs one batch from the window's own action and returns when "Ок!" shows,
// or false when the limit passes first.
bool runBatch(QApplication& app, Form& window, bool update, int limitSeconds) {
    bool done = false;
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
    limit.start(limitSeconds * 1000);
    // As an operator would: a moment after the poll before choosing to update.
    QTimer::singleShot(update ? 1000 : 200, &window,
                       [&] { update ? window.doBurn() : window.doJustScan(); });
    app.exec();
    return done;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.mode == "scan")
        return scan(o);

    const std::vector<std::string> ips = readList(o.list);
    QApplication app(argc, argv);
    Form window;
    frontEnd = &window;
    // The uploads are measured, not the cameras' return: no check after an
    // update rewrites the statuses counted here.
    setRebootWaitLimit(std::chrono::seconds(0));
    std::thread worker(burnThread);
    window.show();
    for (const auto& ip : ips)
        d.insert(std::make_shared<DeviceEntry>(ip));
    window.ffredrawTable();

    const long rssBefore = readProcStatus().rssKib;
    resetPeakRss();
    const auto pollStart = Clock::now();
    const double cpuStart = processCpuSeconds();
    bool done = runBatch(app, window, false, o.limitSeconds);
    const long peakRss = readProcStatus().hwmKib;
    const double pollSeconds = std::chrono::duration<double>(Clock::now() - pollStart).count();
    auto counts = statusCounts();
    const int authorised = counts["Авторизован"];
    if (o.mode == "poll") {
        // The closed links' threads may still be handling what they read.
        const bool settled = waitForBackgroundThreads(std::chrono::seconds(o.limitSeconds));
        const double cpuMs = (processCpuSeconds() - cpuStart) * 1000;
        std::printf("RESULT bench=fleet mode=poll label=%s cameras=%zu done=%d authorised=%d "
                    "unreachable=%d timeout=%d lost=%d other=%d seconds=%.3f "
                    "rss_before_kib=%ld peak_rss_kib=%ld cpu_ms=%.1f settled=%d\n",
                    o.label.c_str(), ips.size(), done ? 1 : 0, authorised, counts["IP недоступен"],
                    counts["Timeout"], counts["Связь потерена"],
                    static_cast<int>(ips.size()) - authorised - counts["IP недоступен"] -
                        counts["Timeout"] - counts["Связь потерена"],
                    pollSeconds, rssBefore, peakRss, cpuMs, settled ? 1 : 0);
        std::fflush(stdout);
        finishRun(worker);
        std::_Exit(done && authorised == static_cast<int>(ips.size()) ? 0 : 1);
    }

    // The update: the first upload starts right after the batch's last poll
    // tick, which is seen on the worker thread itself.
    RolloutSettings rollout = rolloutSettings();
    rollout.maxParallelUploads = o.maxParallel;
    rollout.maxRateMbit = o.maxRateMbit;
    setRolloutSettings(rollout);
    window.filepath = QString::fromStdString(o.image);
    std::atomic<std::int64_t> lastPollTickNs{0};
    QObject tickGuard;
    QObject::connect(
        &window, &Form::barUpdated, &tickGuard,
        [&](int, const QString& text) {
            if (text == QString::fromUtf8("Опрос"))
                lastPollTickNs = Clock::now().time_since_epoch().count();
        },
        Qt::DirectConnection);
    // The time the last camera turned "Обновлено", sampled off the UI thread.
    std::atomic<bool> sampling{true};
    std::atomic<std::int64_t> lastUpdatedNs{0};
    std::atomic<int> updatedSeen{0};
    // Uploads under way: the cameras that have acknowledged a chunk but not
    // yet the whole image. Shows where the pool settled.
    std::atomic<int> mostUploading{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            int updated = 0;
            int uploading = 0;
            for (const DevicePtr& dev : d.entries()) {
                const std::string status = statusText(dev->status());
                updated += status == "Обновлено" ? 1 : 0;
                uploading += status.rfind("Обновл. ", 0) == 0 && status != "Обновл. 100%" ? 1 : 0;
            }
            mostUploading = std::max(mostUploading.load(), uploading);
            if (updated > updatedSeen.load()) {
                updatedSeen = updated;
                lastUpdatedNs = Clock::now().time_since_epoch().count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    done = runBatch(app, window, true, o.limitSeconds);
    sampling = false;
    sampler.join();
    counts = statusCounts();
    const int updated = counts["Обновлено"];
    const double seconds =
        std::chrono::duration<double>(std::chrono::nanoseconds(lastUpdatedNs - lastPollTickNs))
            .count();
    double imageBytes = 0;
    if (FILE* f = std::fopen(o.image.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        imageBytes = static_cast<double>(std::ftell(f));
        std::fclose(f);
    }
    const double wire =
        o.linkMbit > 0 ? imageBytes * 8 * static_cast<double>(ips.size()) / (o.linkMbit * 1e6) : 0;
    const double goal = 1.15 * wire + o.flashMs / 1000.0;
    std::printf(
        "RESULT bench=fleet mode=update label=%s cameras=%zu done=%d polled=%d "
        "updated=%d max_parallel=%d most_uploading=%d image_bytes=%.0f link_mbit=%.1f flash_ms=%d "
        "seconds=%.3f wire_seconds=%.3f goal_seconds=%.3f ratio=%.3f\n",
        o.label.c_str(), ips.size(), done ? 1 : 0, authorised, updated, o.maxParallel,
        mostUploading.load(), imageBytes, o.linkMbit, o.flashMs, seconds, wire, goal,
        goal > 0 ? seconds / goal : 0.0);
    if (updated != static_cast<int>(ips.size())) {
        std::printf("STATUSES");
        for (const auto& [text, count] : counts)
            std::printf(" \"%s\"=%d", text.c_str(), count);
        std::printf("\n");
    }
    std::fflush(stdout);
    finishRun(worker);
    std::_Exit(done && updated == static_cast<int>(ips.size()) ? 0 : 1);
}
