// The worker's request loop and the end of a run: requests taken once per
// burst, the path that came with the request, the window's signals from the
// worker thread, and a clean exit while a batch runs.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "app/form.h"
#include "app_state_reset.h"
#include "base/background_threads.h"
#include "base/timing.h"
#include "bridge/bridge_globals.h"
#include "camera/quelt_link.h"
#include "camsim.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/shutdown.h"
#include "modal_watcher.h"
#include "qtest_private_network_main.h"
#include "registry/devices.h"
#include "temp_dir.h"
#include "views/device_table.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A batch that reports its start and then holds until released.
class GatedBatch {
public:
    void operator()(const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex_);
        paths_.push_back(path);
        started_.notify_all();
        released_.wait(lock, [this] { return open_; });
    }
    bool waitForBatches(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return started_.wait_for(lock, timeout, [&] { return paths_.size() >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable released_;
    std::vector<std::string> paths_;
    bool open_ = false;
};

// Ends the run even when a check fails half-way, so no thread is left joinable.
struct RunGuard {
    std::thread& worker;
    Form& window;
    ~RunGuard() {
        if (worker.joinable())
            finishRun(worker);
    }
};

bool joinWithin(std::thread& t, std::chrono::milliseconds limit) {
    auto done = std::async(std::launch::async, [&t] { t.join(); });
    return done.wait_for(limit) == std::future_status::ready;
}

} // namespace

class BurnThreadTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void oneFurtherBatchPerBurst();
    void requestTakenPromptly();
    void pollRequestEndsUnlocked();
    void askYnAnswerReachesWorker();
    void criticalErrorFromWorker();
    void cleanExitWhileBatchRuns();
    void exitWaitsForRealBatch();
    void exitWaitsForTheClosedLinksThreads();
    void exitIsBoundedWhenALinkIsLeftOpen();
};

void BurnThreadTest::init() {
    quelt::test::resetAppState(std::string());
}

void BurnThreadTest::cleanup() {
    running = true;
    frontEnd = nullptr;
}

void BurnThreadTest::oneFurtherBatchPerBurst() {
    GatedBatch batch;
    std::thread worker([&batch] { burnLoop(std::ref(batch)); });
    requestBatch("/fw/first.dfu");
    QVERIFY(batch.waitForBatches(1, 5s));
    // Three raises while the batch runs: one more batch, with the last path.
    requestBatch("/fw/a.dfu");
    requestBatch("/fw/b.dfu");
    requestBatch(std::string());
    batch.release();
    QVERIFY(batch.waitForBatches(2, 5s));
    // Let the loop look at the flag a few more times (it looks every 0.1 s).
    QVERIFY(!batch.waitForBatches(3, 400ms));
    QCOMPARE(batch.paths(), (std::vector<std::string>{"/fw/first.dfu", ""}));
    QVERIFY(!needBurn.load());
    running = false;
    QVERIFY(joinWithin(worker, 5s));
}

void BurnThreadTest::requestTakenPromptly() {
    GatedBatch batch;
    batch.release();
    std::thread worker([&batch] { burnLoop(std::ref(batch)); });
    QTest::qWait(150); // the loop is asleep between looks
    const auto raised = Clock::now();
    requestBatch("/fw/x.dfu");
    QVERIFY(batch.waitForBatches(1, 5s));
    const auto latency = Clock::now() - raised;
    qInfo("request taken after %lld ms",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
    // About 0.1 s by design; generous for sanitizer builds on a busy machine.
    QVERIFY(latency < 1s);
    QCOMPARE(batch.paths(), std::vector<std::string>{"/fw/x.dfu"});
    running = false;
    QVERIFY(joinWithin(worker, 5s));
}

void BurnThreadTest::pollRequestEndsUnlocked() {
    Form window;
    frontEnd = &window;
    // Not selected: the batch opens no link and takes its "nothing to poll" path.
    auto dev = std::make_shared<DeviceEntry>("127.0.0.1");
    dev->edit([](DeviceFields& f) { f.selected = false; });
    d.insert(dev);
    window.ffredrawTable();
    QStringList events;
    // Queued to this thread, so they arrive in the order the worker emitted them.
    connect(&window, &Form::redrawTable, this, [&] { events << "redraw"; });
    connect(&window, &Form::barUpdated, this,
            [&](int p, const QString& t) { events << QString("bar %1 %2").arg(p).arg(t); });
    connect(&window, &Form::setLock, this,
            [&](bool lock) { events << QString("lock %1").arg(lock); });
    std::thread worker(burnThread);
    RunGuard guard{worker, window};
    window.bGetInfo->click();
    QVERIFY(window.locked);
    QVERIFY(!window.bGetInfo->isEnabled());
    QVERIFY(!window.table->cellWidget(0, 0)->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!window.locked, 5000);
    QCOMPARE(events, (QStringList{"redraw", "bar 0 Опрос", "lock 0"}));
    QCOMPARE(window.label->text(), QString("Опрос"));
    QCOMPARE(window.bar->value(), 0);
    QVERIFY(window.bGetInfo->isEnabled());
    QVERIFY(window.table->cellWidget(0, 0)->isEnabled());
    finishRun(worker);
    QVERIFY(!worker.joinable());
}

void BurnThreadTest::askYnAnswerReachesWorker() {
    Form window;
    {
        quelt::test::ModalWatcher watcher;
        watcher.setQuestionAnswer(QMessageBox::Yes);
        std::promise<QMessageBox::StandardButton> answer;
        std::thread asker([&] {
            emit window.askYN("Ошибка подключения", "Обновить?");
            answer.set_value(window.queueYN.take());
        });
        QVERIFY(watcher.waitForSeen(1));
        QCOMPARE(watcher.seen()[0].kind, QString("question"));
        QCOMPARE(watcher.seen()[0].title, QString("Ошибка подключения"));
        auto got = answer.get_future();
        QTRY_VERIFY_WITH_TIMEOUT(got.wait_for(0ms) == std::future_status::ready, 5000);
        QCOMPARE(got.get(), QMessageBox::Yes);
        asker.join();
    }

    // Escape on the question answers No.
    bool escaped = false;
    QTimer poke;
    connect(&poke, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (box->isVisible() && box->windowTitle() == "escape me") {
                QTest::keyClick(box, Qt::Key_Escape);
                escaped = true;
            }
        }
    });
    poke.start(5);
    window.ffaskYN("escape me", "q?");
    QVERIFY(escaped);
    auto taken = window.queueYN.takeFor(1s);
    QVERIFY(taken.has_value());
    QCOMPARE(*taken, QMessageBox::No);
}

void BurnThreadTest::criticalErrorFromWorker() {
    Form window;
    quelt::test::ModalWatcher watcher;
    std::thread emitter([&] { emit window.criticalError("Ошибка обновления", "текст"); });
    emitter.join(); // the worker never waits for the box
    QVERIFY(watcher.waitForSeen(1));
    QCOMPARE(watcher.seen()[0].kind, QString("critical"));
    QCOMPARE(watcher.seen()[0].title, QString("Ошибка обновления"));
    QCOMPARE(watcher.seen()[0].text, QString("текст"));
}

void BurnThreadTest::cleanExitWhileBatchRuns() {
    Form window;
    GatedBatch batch;
    std::thread worker([&batch] { burnLoop(std::ref(batch)); });
    requestBatch(std::string());
    QVERIFY(batch.waitForBatches(1, 5s));
    auto exiting = std::async(std::launch::async, [&] { finishRun(worker); });
    // The exit waits for the batch in progress...
    QVERIFY(exiting.wait_for(300ms) == std::future_status::timeout);
    batch.release();
    // ...and then ends without taking another request.
    QVERIFY(exiting.wait_for(5s) == std::future_status::ready);
    QVERIFY(!running.load());
    QCOMPARE(batch.paths().size(), std::size_t(1));
}

void BurnThreadTest::exitWaitsForRealBatch() {
    Form window;
    frontEnd = &window;
    std::thread worker(burnThread);
    window.doJustScan();
    // Let the worker take the request and start its batch before the exit.
    QVERIFY(QTest::qWaitFor([] { return !needBurn.load(); }, 5000));
    const QString shown = window.label->text();
    const auto start = Clock::now();
    finishRun(worker);
    QVERIFY(Clock::now() - start < 5s);
    // What the batch emitted is handled only now, after the loop's end: no effect.
    QCoreApplication::processEvents();
    QVERIFY(window.locked);
    QCOMPARE(window.label->text(), shown);
}

namespace {

camsim::FleetOptions quietFleet() {
    camsim::FleetOptions options;
    options.discovery = false;
    return options; // idle polls held for 30 s: longer than any bound here
}

camsim::CameraConfig cameraAt(const std::string& ip, camsim::Fault fault = camsim::Fault::None) {
    camsim::CameraConfig config;
    config.ip = ip;
    config.fault = fault;
    config.loginDelay = 1500ms;
    config.uploadRate = 100 * 1024;
    return config;
}

std::shared_ptr<QUELTLink> linkTo(const std::string& ip) {
    return QUELTLink::create(std::make_shared<DeviceEntry>(ip));
}

} // namespace

// Closed links leave threads behind for at most their current request or
// block: a held poll, a log-in the camera answers late, an upload that is
// still sending its block. The exit waits for all of them, so that none
// outlives main.
void BurnThreadTest::exitWaitsForTheClosedLinksThreads() {
    initBridgeGlobals();
    camsim::Fleet fleet(quietFleet());
    camsim::Camera& held = fleet.add(cameraAt("127.30.0.1"));
    camsim::Camera& late = fleet.add(cameraAt("127.30.0.2", camsim::Fault::LoginSlow));
    camsim::Camera& taking = fleet.add(cameraAt("127.30.0.3", camsim::Fault::UploadSlow));
    quelt::test::TempDir dir;
    // About two seconds at the camera's pace.
    const std::string image = dir.write("fw.dfu", camsim::makeImage(0, 200000));

    auto heldLink = linkTo(held.ip());
    auto lateLink = linkTo(late.ip());
    auto takingLink = linkTo(taking.ip());
    QVERIFY(QTest::qWaitFor([&] { return held.heldPolls() == 1; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return takingLink->state() == LinkStatus::Ready; }, 5000));
    QVERIFY(takingLink->startFirmwareUpdate(image));
    QVERIFY(QTest::qWaitFor(
        [&] { return taking.record().uploads.size() == 1 && !late.record().logins.empty(); },
        5000));
    // The batch's end closes its links and lets them go.
    for (auto* link : {&heldLink, &lateLink, &takingLink}) {
        (*link)->kill();
        link->reset();
    }

    Form window;
    std::thread worker(burnThread);
    const auto start = Clock::now();
    QVERIFY(finishRun(worker));
    QVERIFY(Clock::now() - start < timing().threadsAtExit);
    QCOMPARE(backgroundThreadsRunning(), 0);
    QVERIFY(waitForBackgroundThreads(0ms));
    // The upload's block went out whole before its thread ended.
    QVERIFY(taking.waitFor([](const camsim::Record& r) { return r.uploads[0].finished; }, 5s));
}

// A link nobody closed keeps polling: the exit gives up on it after its
// bound instead of hanging, and says so.
void BurnThreadTest::exitIsBoundedWhenALinkIsLeftOpen() {
    initBridgeGlobals();
    Timing shortExit = timing();
    shortExit.threadsAtExit = 1s;
    const TimingOverride quick(shortExit);
    camsim::Fleet fleet(quietFleet());
    camsim::Camera& camera = fleet.add(cameraAt("127.30.0.4"));
    auto link = linkTo(camera.ip());
    QVERIFY(QTest::qWaitFor([&] { return camera.heldPolls() == 1; }, 5000));

    Form window;
    std::thread worker(burnThread);
    const auto start = Clock::now();
    QVERIFY(!finishRun(worker));
    const auto took = Clock::now() - start;
    QVERIFY(took >= timing().threadsAtExit);
    QVERIFY(took < timing().threadsAtExit + 2s);

    link->kill();
    link.reset();
    QVERIFY(waitForBackgroundThreads(5s));
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(BurnThreadTest)
#include "burn_thread_test.moc"
