// The operator's IP list import through the real window, headless, with the
// real worker: "Добавить список IP", the file chosen in the file dialog, the
// summary box answered as soon as it has been painted, then the poll that
// the import starts, up to "Ок!". Figures: the time from the file's choice
// to the painted summary box, to "Ок!", and the lateness of a 10 ms timer on
// the UI thread over that whole stretch. One "RESULT" line on standard
// output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/form.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/shutdown.h"
#include "proc_stats.h"
#include "registry/devices.h"
#include "ui_lateness.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Plays the operator at the modal dialogs: picks the file as soon as the
// file dialog shows, and closes the summary box once it has been painted.
class Operator : public QObject {
public:
    explicit Operator(QString path)
        : path_(std::move(path)) {}

    Clock::time_point chosen;
    Clock::time_point boxPainted;
    QString boxText;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* dialog = qobject_cast<QFileDialog*>(object)) {
                QTimer::singleShot(0, dialog, [this, dialog] {
                    dialog->selectFile(path_);
                    chosen = Clock::now();
                    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
                });
            }
        } else if (event->type() == QEvent::Paint && boxText.isEmpty()) {
            if (auto* box = qobject_cast<QMessageBox*>(object)) {
                boxPainted = Clock::now();
                boxText = box->text();
                QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
            }
        }
        return false;
    }

private:
    QString path_;
};

} // namespace

int main(int argc, char** argv) {
    std::string list;
    int limitSeconds = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--list")
            list = argv[i + 1];
        else if (arg == "--limit")
            limitSeconds = std::atoi(argv[i + 1]);
    }
    if (list.empty() || limitSeconds < 1) {
        std::fprintf(stderr, "usage: bench_import --list FILE [--limit SECONDS]\n");
        return 2;
    }

    QApplication app(argc, argv);
    Form window;
    frontEnd = &window;
    std::thread worker(burnThread);
    window.show();

    Operator op(QString::fromStdString(list));
    app.installEventFilter(&op);
    UiLateness lateness;
    Clock::time_point finished;
    bool done = false;
    ThreadPeakSampler threads(std::chrono::milliseconds(5));
    // Queued behind ffbarUpdated, so the time is when the window shows "Ок!".
    QObject okSeen;
    QObject::connect(&window, &Form::barUpdated, &okSeen, [&](int, const QString& text) {
        if (done || text != QString::fromUtf8("Ок!"))
            return;
        finished = Clock::now();
        done = true;
        lateness.stop();
        app.quit();
    });
    QTimer::singleShot(500, &window, [&] {
        resetPeakRss();
        lateness.start();
        window.bAddIpTxt->click(); // returns once the poll has been requested
    });
    QTimer::singleShot(limitSeconds * 1000, &app, [&] { app.quit(); });
    app.exec();
    threads.stop();

    const UiLateness::Figures late = lateness.since(op.chosen);
    int unreachable = 0;
    for (const auto& dev : d.entries())
        if (statusText(dev->status()) == "IP недоступен")
            ++unreachable;
    std::printf("RESULT bench=import platform=%s addresses=%zu done=%d unreachable=%d "
                "box_ms=%.1f ok_ms=%.1f ui_ticks=%zu ui_p99_ms=%.2f ui_max_ms=%.2f "
                "peak_threads=%d peak_rss_kib=%ld stalls=%s box=\"%s\"\n",
                QGuiApplication::platformName().toUtf8().constData(), d.size(), done ? 1 : 0,
                unreachable, op.boxText.isEmpty() ? -1.0 : msBetween(op.chosen, op.boxPainted),
                done ? msBetween(op.chosen, finished) : -1.0, late.ticks, late.p99Ms, late.maxMs,
                threads.peak(), readProcStatus().hwmKib, late.worst.c_str(),
                op.boxText.toUtf8().constData());
    std::fflush(stdout);
    finishRun(worker);
    // The closed links' client threads are detached and may still be ending
    // their last request; the figures are out, so leave without unwinding.
    std::_Exit(done ? 0 : 1);
}
