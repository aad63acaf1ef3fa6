/*
 * Runs whole batches through the real main window: it starts simulated cameras, enters them in the
 * registry, presses the window's buttons and judges the outcome by the recorded signals.
 * setUpWindow() has to come before the other window helpers and tearDownWindow() after them,
 * because the window, recorder, fleet and worker live between the two. burnThread() runs on a
 * thread of its own while the test thread keeps Qt's event loop turning, so that queued signals
 * reach the window. The globals frontEnd and running are put back at the end for the next case.
 */
#include "batch_harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "app/form.h"
#include "app_state_reset.h"
#include "base/background_threads.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/burn_thread.h"
#include "core/reboot_watch.h"
#include "registry/devices.h"

using namespace std::chrono_literals;
using quelt::test::ModalWatcher;
using quelt::test::TempDir;

namespace batchtest {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString status(const std::string& ip) {
    // The address must already be in the registry, as the result of find() is used directly.
    return qs(statusText(d.find(ip)->status()));
}

// updateReport(3, 4) reads "3 из 4" and gives 1 as not updated.
QString updateReport(int updated, int meant) {
    return QString("Обновлено %1 из %2. Не обновлено: %3 (причина в таблице).")
        .arg(updated)
        .arg(meant)
        .arg(meant - updated);
}

int percentOf(const QString& barEvent) {
    // In "bar 53 Опрос" field 1 is 53; text that is no number there gives 0.
    return barEvent.section(' ', 1, 1).toInt();
}

std::string BatchHarness::ipOf(int n) const {
    return "127." + std::to_string(10 + subnet_) + ".0." + std::to_string(n + 1);
}

std::vector<camsim::Camera*>
BatchHarness::addCameras(int count, const std::function<void(int, camsim::CameraConfig&)>& vary) {
    return fleet_->addMany(count, ipOf(0), camsim::CameraConfig{}, vary);
}

void BatchHarness::addEntries(const std::vector<camsim::Camera*>& cams) {
    for (const camsim::Camera* cam : cams)
        d.insert(std::make_shared<DeviceEntry>(cam->ip()));
    window_->ffredrawTable();
}

void BatchHarness::setUpWindow() {
    quelt::test::resetAppState(std::string());
    // The wait for rebooting cameras is a test of its own; elsewhere an
    // update ends with "Обновлено".
    setRebootWaitLimit(std::chrono::seconds(0));
    // Short enough that a failing case cannot hold the suite for minutes.
    // Short enough that a failing case cannot hold the suite for minutes.
    Timing quick;
    quick.chunkStall = 5s;
    quick.flashing = 5s;
    timing_ = std::make_unique<TimingOverride>(quick);
    // Moves on at every set-up, so a case does not reuse the addresses of the one before.
    ++subnet_;
    camsim::FleetOptions options;
    options.discovery = false;
    options.pollHold = kPollHold;
    fleet_ = std::make_unique<camsim::Fleet>(options);
    dir_ = std::make_unique<TempDir>();
    window_ = std::make_unique<Form>();
    frontEnd = window_.get();
    log_ = std::make_unique<SignalLog>(*window_);
    watcher_ = std::make_unique<ModalWatcher>();
    window_->show();
    // A failed QVERIFY returns from this function, and the worker is then not started;
    // stopWorker() therefore asks joinable() before it joins.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // Cleared before the thread starts; done afterwards, it could wipe out the mark of a worker
    // that had already ended.
    workerDone_ = false;
    worker_ = std::thread([this] {
        burnThread();
        workerDone_ = true;
    });
}

// After a completed stop a second call returns at once, since workerDone_ stays true and nothing
// is left to join. A test may therefore stop the worker itself before the teardown does.
void BatchHarness::stopWorker() {
    running = false;
    QElapsedTimer t;
    t.start();
    while (!workerDone_ && t.elapsed() < 30000)
        std::this_thread::sleep_for(10ms);
    if (worker_.joinable())
        worker_.join();
}

// The order matters: the worker ends before the window it reports to, and background threads are
// waited for before the fleet, folder and timing go. After dropWindow() the first two resets find
// nothing to do.
void BatchHarness::tearDownWindow() {
    stopWorker();
    // Posted signals still queued for the window go with it.
    log_.reset();
    window_.reset();
    frontEnd = nullptr;
    watcher_.reset();
    QVERIFY(waitForBackgroundThreads(10s));
    fleet_.reset();
    dir_.reset();
    timing_.reset();
    running = true;
}

// The count is the total since the log was last cleared, not the number still to come. qWait()
// runs the event loop; a plain sleep would leave queued signals undelivered.
bool BatchHarness::waitForUnlocks(int count, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (log_->count("lock false") < count && t.elapsed() < timeoutMs)
        QTest::qWait(10);
    return log_->count("lock false") >= count;
}

bool BatchHarness::runFromButton(QPushButton* button, int timeoutMs) {
    // Taken before the click, so an unlock left from an earlier batch is not mistaken for this
    // one's.
    const int before = log_->count("lock false");
    if (!button->isEnabled())
        return false;
    button->click();
    // The window must lock during the click itself; if it has not, no batch began and there is
    // nothing to wait for.
    if (!window_->locked)
        return false;
    return waitForUnlocks(before + 1, timeoutMs) && !window_->locked;
}

std::string BatchHarness::writeImage(std::int64_t code, const char* name, std::size_t size) {
    image_ = camsim::makeImage(code, size);
    return dir_->write(name, image_);
}

bool BatchHarness::chooseImage(const std::string& path) {
    // The answer is queued first because the click opens the file box.
    watcher_->queueFile(qs(path));
    window_->bSelectFile->click();
    return window_->filepath == qs(path) && window_->bBurn->isEnabled();
}

void BatchHarness::setUpUpdate(const std::vector<camsim::Camera*>& cams, std::int64_t code,
                               std::size_t imageSize) {
    addEntries(cams);
    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
    QVERIFY(chooseImage(writeImage(code, "fw.dfu", imageSize)));
    for (camsim::Camera* cam : cams) {
        // Each camera gets its own five seconds to let go of the polls it still holds.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (cam->heldPolls() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        QCOMPARE(cam->heldPolls(), 0);
        cam->clearRecord();
    }
    // From here the records hold only what the update itself causes.
    log_->clear();
    watcher_->clear();
}

QList<quelt::test::ModalWatcher::Seen> BatchHarness::seenOf(const QString& kind) const {
    QList<quelt::test::ModalWatcher::Seen> out;
    for (const auto& s : watcher_->seen()) {
        if (s.kind == kind)
            out << s;
    }
    return out;
}

void BatchHarness::checkPollShape(int* ticks) {
    const QStringList& e = log_->events();
    // Six is the least: a redraw, the bar at 0, one tick and the three closing events.
    QVERIFY2(e.size() >= 6, qPrintable(e.join(" / ")));
    QCOMPARE(e[0], QString("redraw"));
    QCOMPARE(e[1], QString("bar 0 ") + kPoll);
    int i = 2;
    int last = 0;
    // The closing bar event carries another text, so it ends the loop and is not counted as a
    // tick.
    while (i < e.size() && e[i].startsWith("bar ") && e[i].endsWith(" " + kPoll)) {
        const int p = percentOf(e[i]);
        QVERIFY2(p >= last && p <= 100, qPrintable(e[i])); // never goes back
        last = p;
        ++i;
    }
    QVERIFY2(i > 2, "the first tick always runs");
    if (ticks)
        *ticks = i - 2;
    // Holds only if the log covers a single batch; events between the last tick and these three
    // are not checked.
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
    QCOMPARE(window_->label->text(), QString("Ок!"));
    QCOMPARE(window_->bar->value(), 100);
}

void BatchHarness::setWaitLimits(std::chrono::milliseconds chunkStall,
                                 std::chrono::milliseconds flashing) {
    // Starts from the timing in force, so a tick set by setTick() is kept.
    Timing t = timing();
    t.chunkStall = chunkStall;
    t.flashing = flashing;
    setTiming(t);
}

void BatchHarness::setTick(std::chrono::milliseconds tick) {
    Timing t = timing();
    t.tick = tick;
    setTiming(t);
}

void BatchHarness::dropWindow() {
    log_.reset();
    window_.reset();
    frontEnd = nullptr;
}

} // namespace batchtest
