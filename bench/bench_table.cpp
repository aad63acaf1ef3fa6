// The window's table at n rows, idle, without cameras: what the UI thread
// spends on the first draw, a redraw, the lock rule, scrolling, a sort and a
// tick, each with the events it posts (layouts, repaints) that run right
// after it; typing one character into the filter and clearing it, and
// ticking "Только неудачные"; and the resident memory of the window with n
// rows against the empty window. The rows hold what a polled camera fills
// in, with the summary line and the status colours; with --filter TEXT the
// filter holds TEXT all along. One "RESULT" line on standard output.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>

#include "app/form.h"
#include "core/app_state.h"
#include "proc_stats.h"
#include "registry/batch_record.h"
#include "registry/devices.h"
#include "ui_lateness.h"
#include "views/device_table.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int rows = 1000;
    int steps = 30;     // wheel steps timed at the top and again in the middle
    std::string filter; // held in the filter during the measurements
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_table --rows N [--steps N] [--filter TEXT]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--filter")
            o.filter = argv[i + 1];
        else if (arg == "--rows")
            o.rows = value;
        else if (arg == "--steps")
            o.steps = value;
        else
            usage();
    }
    if (o.rows < 1 || o.steps < 1)
        usage();
    return o;
}

// Runs what the calls before posted: layouts, update requests, repaints.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

template <class F>
double timed(F&& f) {
    const auto start = Clock::now();
    f();
    settle();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

std::string address(int i) {
    return "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// What a camera link fills in after a poll.
void fillAsPolled(DeviceFields& f, int i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:51:00:%02x:%02x:%02x", (i >> 16) & 255, (i >> 8) & 255,
                  i & 255);
    f.sn = std::to_string(2410000000 + i);
    f.mac = mac;
    f.model = "QC-2050";
    f.fw_ver = "2024.10.1";
    f.status = DeviceState::Ready;
    f.platform_code = 0;
    f.lan = Json{{"dhcpEnabled", i % 3 != 0}, {"ip", f.ip}, {"mask", "255.0.0.0"}};
}

void wheel(QWidget* viewport, int notches) {
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent event(at, viewport->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &event);
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    QApplication app(argc, argv);
    Form window;
    frontEnd = &window;
    window.show();
    for (int i = 0; i < 200 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i)
        timed([] {});
    settle();
    const long rssEmpty = readProcStatus().rssKib;

    // The last batch: one row in ten did not reach its goal.
    const int batch = beginBatchRecord(false);
    for (int i = 0; i < options.rows; ++i) {
        auto dev = std::make_shared<DeviceEntry>(address(i));
        dev->edit([&](DeviceFields& f) {
            fillAsPolled(f, i);
            f.batchId = batch;
            f.batchReached = i % 10 != 0;
            if (!f.batchReached)
                f.status = DeviceState::Timeout;
        });
        d.insert(dev);
    }
    finishBatchRecord(batch);
    DeviceTable& table = *window.table;
    window.filterEdit->setText(QString::fromStdString(options.filter));

    const double firstDrawMs = timed([&] { window.ffredrawTable(); });
    std::vector<double> redraw, redrawStatus, lock, unlock;
    for (int round = 0; round < 5; ++round) {
        redraw.push_back(timed([&] { window.ffredrawTable(); }));
        // As at the end of a poll: every row's status text changed.
        const DeviceStatus status = round % 2 ? DeviceState::Ready : DeviceState::Unreachable;
        for (const auto& dev : d.entries())
            dev->setStatus(status);
        redrawStatus.push_back(timed([&] { window.ffredrawTable(); }));
        lock.push_back(timed([&] { window.ffsetLock(true); }));
        unlock.push_back(timed([&] { window.ffsetLock(false); }));
    }

    QWidget* viewport = table.viewport();
    std::vector<double> steps;
    for (int i = 0; i < options.steps; ++i)
        steps.push_back(timed([&] { wheel(viewport, 1); }));
    const double jumpMs = timed(
        [&] { table.verticalScrollBar()->setValue(table.verticalScrollBar()->maximum() / 2); });
    for (int i = 0; i < options.steps; ++i)
        steps.push_back(timed([&] { wheel(viewport, i % 2 ? 1 : -1); }));

    // The operator ticks a row in view; the selection handler redraws.
    const int rowInView = std::max(0, table.rowAt(viewport->height() / 2));
    auto* tick =
        qobject_cast<QAbstractButton*>(table.cellWidget(rowInView, DeviceTable::ColSelect));
    const double tickMs = tick ? timed([&] { tick->click(); }) : -1.0;
    const double sortMs = timed([&] { table.trySelectAll(DeviceTable::ColIp); });

    // The operator types one character into the filter and takes it away
    // again (from the filter held, when there is one), and ticks "Только
    // неудачные" and clears it.
    const QString held = window.filterEdit->text();
    std::vector<double> typed, cleared, failedOn, failedOff;
    for (int round = 0; round < 5; ++round) {
        typed.push_back(timed([&] { window.filterEdit->setText(held + "7"); }));
        cleared.push_back(timed([&] { window.filterEdit->setText(held); }));
        failedOn.push_back(timed([&] { window.failedOnly->setChecked(true); }));
        failedOff.push_back(timed([&] { window.failedOnly->setChecked(false); }));
    }
    const int shownRows = table.counts().shown;
    settle();
    const long rssRows = readProcStatus().rssKib;

    std::printf("RESULT bench=table platform=%s rows=%d first_draw_ms=%.1f redraw_ms=%.1f "
                "redraw_status_ms=%.1f redraw_max_ms=%.1f lock_ms=%.1f lock_max_ms=%.1f "
                "unlock_ms=%.1f unlock_max_ms=%.1f scroll_p50_ms=%.2f scroll_max_ms=%.2f "
                "jump_ms=%.1f tick_ms=%.1f sort_ms=%.1f rss_empty_kib=%ld rss_rows_kib=%ld "
                "rss_growth_mib=%.1f rows_in_view=%d filter=%s shown=%d filter_type_ms=%.1f "
                "filter_type_max_ms=%.1f filter_clear_ms=%.1f filter_clear_max_ms=%.1f "
                "failed_only_ms=%.1f failed_only_max_ms=%.1f failed_only_off_ms=%.1f "
                "failed_only_off_max_ms=%.1f\n",
                QGuiApplication::platformName().toUtf8().constData(), options.rows, firstDrawMs,
                median(redraw), median(redrawStatus),
                std::max(*std::max_element(redraw.begin(), redraw.end()),
                         *std::max_element(redrawStatus.begin(), redrawStatus.end())),
                median(lock), *std::max_element(lock.begin(), lock.end()), median(unlock),
                *std::max_element(unlock.begin(), unlock.end()), median(steps),
                *std::max_element(steps.begin(), steps.end()), jumpMs, tickMs, sortMs, rssEmpty,
                rssRows, static_cast<double>(rssRows - rssEmpty) / 1024.0,
                table.rowAt(viewport->height() - 1) - table.rowAt(0) + 1,
                options.filter.empty() ? "-" : options.filter.c_str(), shownRows, median(typed),
                *std::max_element(typed.begin(), typed.end()), median(cleared),
                *std::max_element(cleared.begin(), cleared.end()), median(failedOn),
                *std::max_element(failedOn.begin(), failedOn.end()), median(failedOff),
                *std::max_element(failedOff.begin(), failedOff.end()));
    std::fflush(stdout);
    std::_Exit(0);
}
