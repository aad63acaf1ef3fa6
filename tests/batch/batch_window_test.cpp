// Whole batches through the real main window: the operator's buttons, the
// worker thread taking the request, camera links to simulated cameras on
// 127.x addresses of a private network namespace, and what the window shows.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>

#include "app/form.h"
#include "batch_harness.h"
#include "camsim.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/burn_thread.h"
#include "qtest_private_network_main.h"
#include "registry/devices.h"
#include "views/device_table.h"

using namespace std::chrono_literals;

// QFETCH and addColumn carry these values through QVariant, which has to know the type. Without
// the declarations the data tables below would not compile.
Q_DECLARE_METATYPE(QMessageBox::StandardButton)
Q_DECLARE_METATYPE(camsim::Fault)

using namespace batchtest;

class BatchWindowTest : public QObject, protected batchtest::BatchHarness {
    Q_OBJECT
private slots:
    // Qt Test calls init and cleanup around each data row, not once per table, so a row cannot
    // inherit the tick length, wait limits or faults another row has set unless the harness itself
    // keeps them.
    void init();
    void cleanup();

    void pollFillsSelectedEntries();
    void pollWithoutSelectionOnlyUnlocks();
    void pollOfUnreachableCamera();
    void updateAllSucceed();
    void partialFailureAsksOnce_data();
    void partialFailureAsksOnce();
    void allLinksDeadNoUpload();
    void imageNarrowsSelection();
    void wrongPlatformCamera();
    void unfinishedUpdateIsBounded_data();
    void unfinishedUpdateIsBounded();
    void imageUnusableWhenTheBatchStarts_data();
    void imageUnusableWhenTheBatchStarts();
    void stopWhileQuestionPending();
    void stopDuringPollAsksNothing();
    void cameraWithoutInfoTimesOut_data();
    void cameraWithoutInfoTimesOut();
    void summaryAndFilterThroughBatches();
};

void BatchWindowTest::init() {
    setUpWindow();
}

void BatchWindowTest::cleanup() {
    tearDownWindow();
}

void BatchWindowTest::pollFillsSelectedEntries() {
    // Each camera gets its own firmware string, so an answer filed under the wrong entry shows up
    // as a mismatch. Camera 1 reports a different platform and camera 2 reports none, which gives
    // three distinct cases among the polled rows.
    const auto cams = addCameras(4, [](int i, camsim::CameraConfig& c) {
        c.firmware = "2024.10." + std::to_string(i);
        if (i == 2)
            c.platformCode = std::nullopt; // counts as 0
        if (i == 1)
            c.platformCode = camsim::kPlatformRockchip;
    });
    addEntries(cams);
    // The operator clears the tick of the last row.
    auto* tick = qobject_cast<QCheckBox*>(window_->table->cellWidget(3, DeviceTable::ColSelect));
    QVERIFY(tick);
    // A click, rather than a call to the registry, also tests the wiring from the table to the
    // entry; the next check fails if the tick does not reach it.
    tick->click();
    QVERIFY(!d.find(cams[3]->ip())->selected());
    // Adding entries and clicking may log events too. The shape checks count positions from the
    // start of the log, so it has to begin with the batch.
    log_->clear();

    QVERIFY(runFromButton(window_->bGetInfo, 20000));

    for (int i = 0; i < 3; ++i) {
        const camsim::CameraConfig cfg = cams[i]->config();
        const DeviceFields f = d.find(cams[i]->ip())->snapshot();
        QCOMPARE(statusText(f.status), std::string("Авторизован"));
        QCOMPARE(f.sn, cfg.serial);
        QCOMPARE(f.model, cfg.model);
        QCOMPARE(f.fw_ver, cfg.firmware);
        QCOMPARE(f.mac, cfg.mac);
        // Only camera 1 is expected to differ from 0. The cast makes both branches of the
        // conditional std::int64_t, the type QCOMPARE needs to match the field.
        QCOMPARE(f.platform_code, i == 1 ? std::int64_t(camsim::kPlatformRockchip) : 0);
        QVERIFY(f.lan && f.info);
        // The registry and the visible cell are checked separately: a correct entry with a table
        // that was not redrawn would pass the checks above and fail here.
        QCOMPARE(window_->table->item(f.tableid, DeviceTable::ColStatus)->text(),
                 QString("Авторизован"));
        QCOMPARE(cams[i]->record().refreshes, 1);
    }
    // The unticked entry was left alone.
    QVERIFY(cams[3]->record().logins.empty());
    // -1 marks an entry whose platform has not been learned, as opposed to 0, which camera 2 ends
    // with after answering without a code.
    QCOMPARE(d.find(cams[3]->ip())->snapshot().platform_code, std::int64_t(-1));
    checkPollShape();
    QVERIFY(log_->starting("critical").isEmpty());
    QVERIFY(watcher_->seen().isEmpty());
    QVERIFY(window_->bGetInfo->isEnabled());
}

void BatchWindowTest::pollWithoutSelectionOnlyUnlocks() {
    const auto cams = addCameras(2);
    addEntries(cams);
    window_->bSelectAllDevs->click(); // all were ticked: now none
    log_->clear();
    QVERIFY(runFromButton(window_->bGetInfo, 5000));
    // The whole log is compared, so a single extra tick or redraw fails the case. An empty
    // selection still sends the opening events and the unlock; without the unlock the controls
    // would stay disabled.
    QCOMPARE(log_->events(), QStringList({"redraw", "bar 0 " + kPoll, "lock false"}));
    QCOMPARE(window_->label->text(), kPoll);
    QCOMPARE(window_->bar->value(), 0);
    for (const camsim::Camera* cam : cams)
        QVERIFY(cam->record().logins.empty());
}

void BatchWindowTest::pollOfUnreachableCamera() {
    const auto cams =
        addCameras(1, [](int, camsim::CameraConfig& c) { c.fault = camsim::Fault::Unreachable; });
    addEntries(cams);
    log_->clear();
    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    QCOMPARE(status(cams[0]->ip()), QString("IP недоступен"));
    int ticks = 0;
    checkPollShape(&ticks);
    // Refused at once: the phase ends at the first tick that finds the link
    // Dead, long before the budget (a little slack for sanitizer builds).
    QVERIFY2(ticks <= 10, qPrintable(QString::number(ticks)));
    // Entry 0 is the opening "bar 0", so mid(1, ticks) takes just the bars sent by the ticks.
    for (const QString& bar : log_->starting("bar ").mid(1, ticks))
        QCOMPARE(percentOf(bar), 0); // one link: 100 * 1 / 1 of the budget left
}

void BatchWindowTest::updateAllSucceed() {
    const auto cams = addCameras(2);
    // The image is chosen here, before the button is pressed; the platform and file name shown
    // next come from that choice and not from the batch.
    setUpUpdate(cams);
    QCOMPARE(window_->FilePlatform->text(), QString("Goke GK7205V300"));
    QCOMPARE(window_->FileLabel->text(), QString("fw.dfu"));

    QVERIFY(runFromButton(window_->bBurn, 30000));

    for (const camsim::Camera* cam : cams) {
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
        const camsim::Record r = cam->record();
        // Exactly one upload also rules out a silent second attempt. The byte count, the hash and
        // the number of acknowledged chunks then show that this one upload carried the whole
        // image.
        QCOMPARE(r.uploads.size(), std::size_t(1));
        QVERIFY(r.uploads[0].complete);
        QVERIFY(r.uploads[0].authorized);
        QCOMPARE(r.uploads[0].received, std::int64_t(kImageSize));
        QCOMPARE(r.uploads[0].hash, camsim::fnv1a64(image_));
        QCOMPARE(r.uploads[0].chunkResponses, kImageChunks);
    }
    QVERIFY(watcher_->seen().isEmpty());
    QVERIFY(log_->starting("critical").isEmpty());
    QVERIFY(log_->starting("ask").isEmpty());

    // Poll first, then one bar and one redraw per pass, then the closing.
    const QStringList& e = log_->events();
    QCOMPARE(e.mid(0, 2), QStringList({"redraw", "bar 0 " + kPoll}));
    // indexOf gives -1 when no upload bar was logged, which the next check rejects. It also
    // rejects 2, since at least one poll tick must come after the two opening events.
    const int firstPass = e.indexOf(QRegularExpression("^bar \\d+ " + kUpload + "$"));
    QVERIFY(firstPass > 2);
    // Filtering keeps the entries that mention the poll; an equal count means nothing else was
    // mixed in. With firstPass at 5, entries 2, 3 and 4 must all be poll bars.
    QCOMPARE(e.mid(2, firstPass - 2).filter(kPoll).size(), firstPass - 2);
    int passes = 0;
    // Passes are pairs of bar and redraw, hence the step of 2. The last three entries are the
    // closing and are left out, so the loop ends on the bar at size - 5 and its redraw at size -
    // 4.
    for (int i = firstPass; i < e.size() - 3; i += 2) {
        QVERIFY2(e[i].endsWith(" " + kUpload), qPrintable(e[i]));
        QCOMPARE(e[i + 1], QString("redraw"));
        ++passes;
    }
    QVERIFY(passes >= 1);
    QCOMPARE(e[e.size() - 5], "bar 100 " + kUpload); // the pass that saw every success
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    // A second unlock could free the controls while the batch is still at work, so the count
    // matters as well as the position.
    QCOMPARE(log_->count("lock false"), 1);
}

// Both rows set up the same failure; only the operator's answer differs, so any difference in the
// outcome comes from the answer.
void BatchWindowTest::partialFailureAsksOnce_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("yes uploads to the others") << QMessageBox::Yes;
    QTest::newRow("no uploads nothing") << QMessageBox::No;
}

void BatchWindowTest::partialFailureAsksOnce() {
    QFETCH(QMessageBox::StandardButton, answer);
    const auto cams = addCameras(3);
    setUpUpdate(cams);
    // The fault is set after the preparation, so the log-in that gets refused is the one made by
    // the update batch.
    cams[1]->setFault(camsim::Fault::LoginRefused);
    // The answer has to be in place before the run, because the question comes up while
    // runFromButton is still waiting for the batch to end.
    watcher_->setQuestionAnswer(answer);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    const QString question = "На 1 из 3 устройств произошла ошибка во время подключения. "
                             "Обновить остальные 2 устройств?.";
    const auto questions = seenOf("question");
    QCOMPARE(questions.size(), 1);
    QCOMPARE(questions[0].title, QString("Ошибка подключения"));
    QCOMPARE(questions[0].text, question);
    // The log shows what the worker asked and the watcher shows the box that appeared. Comparing
    // both catches a question that is asked twice or changed on its way to the screen.
    QCOMPARE(log_->starting("ask"), QStringList({"ask Ошибка подключения|" + question}));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
    QVERIFY(cams[1]->record().uploads.empty());

    if (answer == QMessageBox::Yes) {
        for (int i : {0, 2}) {
            QCOMPARE(status(cams[i]->ip()), QString("Обновлено"));
            const camsim::Record r = cams[i]->record();
            QCOMPARE(r.uploads.size(), std::size_t(1));
            QVERIFY(r.uploads[0].complete);
        }
        // Every camera the update was meant for reported success: the
        // refused one was left out with the operator's Yes, and no box says
        // otherwise.
        QVERIFY(seenOf("critical").isEmpty());
        // Its chunks weigh in: two of three images acknowledged.
        QCOMPARE(log_->starting("bar ").filter(kUpload).last(), "bar 66 " + kUpload);
    } else {
        for (const camsim::Camera* cam : cams)
            QVERIFY(cam->record().uploads.empty());
        // After a No the connected cameras keep the status the poll gave them; the refusal is not
        // recorded as a failure of theirs.
        for (int i : {0, 2})
            QCOMPARE(status(cams[i]->ip()), QString("Авторизован"));
        // The operator has just made this decision, so no error box follows it.
        QVERIFY(seenOf("critical").isEmpty());
        QVERIFY(log_->starting("bar ").filter(kUpload).isEmpty());
    }
    const QStringList& e = log_->events();
    // Both answers must lead to the same closing, with the unlock as the last event.
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
}

void BatchWindowTest::allLinksDeadNoUpload() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    // Two different causes are used so that the table has to keep a separate reason for each row,
    // while the box gives only the common result.
    cams[0]->setFault(camsim::Fault::Unreachable);
    cams[1]->setFault(camsim::Fault::LoginRefused);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    QCOMPARE(status(cams[0]->ip()), QString("IP недоступен"));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
    // With no camera left to update there is nothing to ask, so a single error box takes the place
    // of the question.
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка подключения"));
    QCOMPARE(boxes[0].text,
             QString("Ко всем устройствам не получилось подключиться. Причина в таблице."));
    QVERIFY(seenOf("question").isEmpty());
    for (const camsim::Camera* cam : cams)
        QVERIFY(cam->record().uploads.empty());
    checkPollShape();
}

void BatchWindowTest::imageNarrowsSelection() {
    const auto cams = addCameras(3, [](int i, camsim::CameraConfig& c) {
        c.platformCode = i == 1 ? camsim::kPlatformGoke : camsim::kPlatformRockchip;
    });
    setUpUpdate(cams, camsim::kPlatformRockchip);
    QCOMPARE(window_->FilePlatform->text(), QString("Rockchip RV1109"));
    // These checks come before the button is pressed: choosing the image is what unticks the
    // camera of the other platform, not the batch.
    QVERIFY(d.find(cams[0]->ip())->selected());
    QVERIFY(!d.find(cams[1]->ip())->selected());
    QVERIFY(d.find(cams[2]->ip())->selected());

    QVERIFY(runFromButton(window_->bBurn, 30000));

    for (int i : {0, 2}) {
        QCOMPARE(status(cams[i]->ip()), QString("Обновлено"));
        QCOMPARE(cams[i]->record().uploads.size(), std::size_t(1));
    }
    // The other platform's camera was not even polled by this batch.
    QVERIFY(cams[1]->record().logins.empty());
    QVERIFY(cams[1]->record().uploads.empty());
    QCOMPARE(status(cams[1]->ip()), QString("Авторизован"));
    QVERIFY(watcher_->seen().isEmpty());
}

void BatchWindowTest::wrongPlatformCamera() {
    const auto cams = addCameras(2);
    setUpUpdate(cams, camsim::kPlatformGoke);
    // The second camera was re-flashed to the other platform since the poll.
    cams[1]->setPlatformCode(camsim::kPlatformRockchip);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    QCOMPARE(status(cams[0]->ip()), QString("Обновлено"));
    QCOMPARE(status(cams[1]->ip()), QString("Некорректная прошивка"));
    // rfind with start position 0 is a prefix test, so whatever the camera adds after these words
    // does not matter. at(0) throws if no upload was recorded, where [0] would be undefined.
    QVERIFY(cams[1]->record().uploads.at(0).status.rfind("Platform code mismatch", 0) == 0);
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text, updateReport(1, 2));
    const QStringList& e = log_->events();
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
}

// Each row shortens one limit to 1500 ms and leaves the other at 30000, the full time allowed for
// the run. Only the intended limit can then end the batch in time.
void BatchWindowTest::unfinishedUpdateIsBounded_data() {
    QTest::addColumn<camsim::Fault>("fault");
    QTest::addColumn<int>("chunkStallMs");
    QTest::addColumn<int>("flashingMs");
    QTest::addColumn<int>("chunks");
    // Every chunk acknowledged, then nothing: the flashing limit ends it.
    QTest::newRow("silent after upload")
        << camsim::Fault::SilentAfterUpload << 30000 << 1500 << kImageChunks;
    // The upload dies at once and no chunk is acknowledged: the chunk limit.
    QTest::newRow("upload cut after head")
        << camsim::Fault::UploadCloseAfterHead << 1500 << 30000 << 0;
}

void BatchWindowTest::unfinishedUpdateIsBounded() {
    QFETCH(camsim::Fault, fault);
    QFETCH(int, chunkStallMs);
    QFETCH(int, flashingMs);
    QFETCH(int, chunks);
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    cams[1]->setFault(fault);
    // The limits have to be set before the button is pressed, since the batch is already running
    // by the time runFromButton returns.
    setWaitLimits(std::chrono::milliseconds(chunkStallMs), std::chrono::milliseconds(flashingMs));

    QElapsedTimer t;
    t.start();
    QVERIFY(runFromButton(window_->bBurn, 30000));
    const qint64 elapsed = t.elapsed();
    qInfo("update batch with one stuck camera took %lld ms", elapsed);

    QCOMPARE(status(cams[0]->ip()), QString("Обновлено"));
    QCOMPARE(status(cams[1]->ip()), QString("Timeout"));
    // A stuck camera is not sent the image a second time; its one upload stays on record with the
    // chunks it had acknowledged.
    QCOMPARE(cams[1]->record().uploads.size(), std::size_t(1));
    QCOMPARE(cams[1]->record().uploads[0].chunkResponses, chunks);
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text, updateReport(1, 2));
    // In both rows the smaller limit is 1500, so the run must take from 1500 up to, but not
    // including, 9500 ms. The lower bound shows that the camera was given its time; the upper one
    // fails if the batch waited for the 30000 ms limit instead.
    QVERIFY(elapsed >= std::min(chunkStallMs, flashingMs));
    QVERIFY(elapsed < std::min(chunkStallMs, flashingMs) + 8000);
    const QStringList& e = log_->events();
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
}

void BatchWindowTest::imageUnusableWhenTheBatchStarts_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text"); // "%1" stands for the path
    const QString wrong = "Неправильный файл. Обновление невозможно.";
    QTest::newRow("removed") << "removed"
                             << "Ошибка обновления"
                             << "Не удалось открыть файл прошивки %1. Обновление невозможно.";
    QTest::newRow("emptied") << "emptied"
                             << "Неправильный файл" << wrong;
    // Opening a FIFO to read it would wait for a writer: the batch would hang.
    QTest::newRow("a fifo in its place") << "fifo"
                                         << "Неправильный файл" << wrong;
    QTest::newRow("a folder in its place") << "folder"
                                           << "Неправильный файл" << wrong;
}

// The image is read once, as the batch starts: one that is gone, empty or no
// file at all stops the batch there, before any camera is polled.
void BatchWindowTest::imageUnusableWhenTheBatchStarts() {
    QFETCH(QString, change);
    QFETCH(QString, title);
    QFETCH(QString, text);
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    const std::string path = window_->filepath.toStdString();
    if (change != "emptied")
        QVERIFY(std::filesystem::remove(path));
    if (change == "emptied")
        std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    else if (change == "fifo")
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    else if (change == "folder")
        QVERIFY(std::filesystem::create_directory(path));

    QVERIFY(runFromButton(window_->bBurn, 10000));

    const QString expected = text.contains("%1") ? text.arg(qs(path)) : text;
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, title);
    QCOMPARE(boxes[0].text, expected);
    for (const camsim::Camera* cam : cams) {
        QVERIFY(cam->record().logins.empty());
        QVERIFY(cam->record().uploads.empty());
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
    }
    QCOMPARE(log_->events(), QStringList({"critical " + title + "|" + expected, "lock false"}));
}

void BatchWindowTest::stopWhileQuestionPending() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    cams[1]->setFault(camsim::Fault::LoginRefused);
    // Seen on the worker thread itself: the event loop is not run from here
    // on, as after the window has been closed.
    std::atomic<bool> asked{false};
    // A direct connection runs the lambda on the thread that emits. A queued one would wait for
    // this thread's event loop, which is not running, and `asked` would never be set.
    const auto probe = connect(
        window_.get(), &Form::askYN, this, [&asked] { asked = true; }, Qt::DirectConnection);
    window_->bBurn->click();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Plain sleeps are used instead of QTest::qWait, which would process events, let the question
    // box open and so change the case being tested.
    while (!asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The lambda refers to a local variable, so it is cut off before a failing check below can
    // return from the function.
    disconnect(probe);
    QVERIFY(asked);

    QElapsedTimer t;
    t.start();
    // The worker is now waiting for an answer that cannot come. Clearing this flag is the only
    // thing that can end its wait.
    running = false;
    // The loop allows 5 s so that a slow stop is still measured and logged; the limit that counts
    // is the 1 s checked below.
    while (!workerDone_ && t.elapsed() < 5000)
        std::this_thread::sleep_for(10ms);
    const qint64 elapsed = t.elapsed();
    qInfo("worker ended %lld ms after the stop", elapsed);
    QVERIFY(workerDone_);
    QVERIFY(elapsed < 1000);
    for (const camsim::Camera* cam : cams)
        QVERIFY(cam->record().uploads.empty());
    QCOMPARE(status(cams[0]->ip()), QString("Авторизован"));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
    // The question never reached a box: its event dies with the window.
    worker_.join();
    // The window goes only after the worker has been joined, so no thread is left that could still
    // emit through it.
    dropWindow();
    QVERIFY(watcher_->seen().isEmpty());
}

void BatchWindowTest::stopDuringPollAsksNothing() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    cams[1]->setFault(camsim::Fault::LoginRefused);
    // Both seen on the worker thread; from here on the event loop is not run.
    std::atomic<bool> started{false};
    std::atomic<bool> asked{false};
    // The first bar update marks the start of the poll, so the stop below falls inside that phase
    // and not before the worker has taken the request.
    const auto onBar = connect(
        window_.get(), &Form::barUpdated, this, [&started] { started = true; },
        Qt::DirectConnection);
    const auto onAsk = connect(
        window_.get(), &Form::askYN, this, [&asked] { asked = true; }, Qt::DirectConnection);
    window_->bBurn->click();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The sleep is shorter than in the other waits because the stop has to land while the poll is
    // still going on.
    while (!started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Cleared before `started` is checked, so the worker is told to stop even if that check fails
    // and returns.
    running = false; // the window closes while the batch polls
    QVERIFY(started);

    // Counted from the click, this allows 5 + 20 = 25 s in all, because the worker finishes its
    // poll before it ends.
    while (!workerDone_ && std::chrono::steady_clock::now() < deadline + 20s)
        std::this_thread::sleep_for(10ms);
    disconnect(onBar);
    disconnect(onAsk);
    QVERIFY(workerDone_);
    // One camera refused and one connected is exactly the mix that brings up the question in a
    // batch left running. Here the stop has to suppress it.
    QVERIFY(!asked);
    // The poll ran to its end all the same; nothing was uploaded.
    QCOMPARE(status(cams[0]->ip()), QString("Авторизован"));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
    for (const camsim::Camera* cam : cams) {
        // One log-in each, the refused one included: the stop neither cut the poll short nor
        // caused another attempt.
        QCOMPARE(cam->record().logins.size(), std::size_t(1));
        QVERIFY(cam->record().uploads.empty());
    }
    worker_.join();
    dropWindow();
    QVERIFY(watcher_->seen().isEmpty());
}

void BatchWindowTest::cameraWithoutInfoTimesOut_data() {
    QTest::addColumn<bool>("update");
    QTest::newRow("update batch says it was cancelled") << true;
    QTest::newRow("poll batch shows no box") << false;
}

void BatchWindowTest::cameraWithoutInfoTimesOut() {
    QFETCH(bool, update);
    const auto cams = addCameras(3);
    setUpUpdate(cams);
    // Accepts the log-in but never sends its device info again.
    cams[1]->setFault(camsim::Fault::NoDeviceInfo);
    // The phase's 161 ticks in about 3 s instead of 16.
    constexpr auto kTick = std::chrono::milliseconds(20);
    setTick(kTick);

    QElapsedTimer t;
    t.start();
    QVERIFY(runFromButton(update ? window_->bBurn : window_->bGetInfo, 30000));
    const qint64 elapsed = t.elapsed();
    qInfo("timed-out batch took %lld ms", elapsed);

    QCOMPARE(status(cams[1]->ip()), QString("Timeout"));
    QCOMPARE(status(cams[0]->ip()), QString("Авторизован"));
    QCOMPARE(cams[1]->record().refreshes, 1); // it was asked
    for (const camsim::Camera* cam : cams)
        QVERIFY(cam->record().uploads.empty());
    int ticks = 0;
    checkPollShape(&ticks);
    // The camera's own 161 ticks, from its log-in, which waited up to a
    // second after the poll's: no camera gets two log-ins within a second.
    const int wait = static_cast<int>(1000 / kTick.count()) + 5;
    QVERIFY2(ticks >= 161 && ticks <= 161 + wait, qPrintable(QString::number(ticks)));
    // The bar follows the clock begun last. A camera whose log-in went out a
    // few ticks after the stuck one's (its own second after its earlier
    // log-in, or behind others in the bridge loop) keeps up to a second of
    // its time as the stuck one's runs out: a third of the bar times 1/16.
    const int lastBar = percentOf(log_->events()[2 + ticks - 1]);
    QVERIFY2(lastBar >= 97 && lastBar <= 100, qPrintable(QString::number(lastBar)));
    QVERIFY(log_->starting("bar ").filter(kUpload).isEmpty());
    QVERIFY(log_->starting("ask").isEmpty());
    QVERIFY(elapsed >= 161 * kTick.count());
    if (update) {
        // Nothing was updated, and the operator is told so instead of "Ок!" alone.
        const QString text = "1 из 3 устройств не ответили вовремя (статус Timeout). "
                             "Обновление не начато.";
        const auto boxes = seenOf("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Ошибка подключения"));
        QCOMPARE(boxes[0].text, text);
        QCOMPARE(log_->starting("critical"), QStringList({"critical Ошибка подключения|" + text}));
    } else {
        QVERIFY(watcher_->seen().isEmpty());
        QVERIFY(log_->starting("critical").isEmpty());
    }
}

// The test class is defined in a .cpp file, so its moc output has to be included at the end of the
// same file, after the class; otherwise the Q_OBJECT parts would be missing at link time.
QUELT_QTEST_MAIN_PRIVATE_NETWORK(BatchWindowTest)

#include "batch_window_test.moc"

// The summary counts what a poll found, rows a filter hides still take part
// in every batch, and an update's uploads count together as "Обновл.".
void BatchWindowTest::summaryAndFilterThroughBatches() {
    const auto cams = addCameras(4, [](int i, camsim::CameraConfig& c) {
        c.fault = i == 3 ? camsim::Fault::LoginRefused : camsim::Fault::UploadSlow;
        c.uploadRate = 200 * 1024;
    });
    addEntries(cams);
    window_->filterEdit->setText(qs(cams[0]->ip()));
    QCOMPARE(window_->summary->text(),
             QString("Устройств: 4 · показано: 1 · выбрано: 4 (скрыто: 3)"));
    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    QCOMPARE(window_->summary->text(),
             QString("Устройств: 4 · показано: 1 · выбрано: 4 (скрыто: 3) · "
                     "Нет авториз.: 1 · Авторизован: 3"));
    for (int i = 1; i < 3; ++i)
        QCOMPARE(status(cams[i]->ip()), QString("Авторизован"));
    // The filter widgets stay usable while the controls are locked.
    window_->failedOnly->setChecked(true);
    QVERIFY(window_->table->isRowHidden(0));
    window_->filterEdit->clear();
    QVERIFY(!window_->table->isRowHidden(3));
    QCOMPARE(window_->summary->text(),
             QString("Устройств: 4 · показано: 1 · выбрано: 4 (скрыто: 3) · "
                     "Нет авториз.: 1 · Авторизован: 3"));
    window_->failedOnly->setChecked(false);

    QVERIFY(chooseImage(writeImage(0, "fw.dfu", 600 * 1024)));
    watcher_->setQuestionAnswer(QMessageBox::Yes);
    window_->bBurn->click();
    QVERIFY(window_->locked);
    window_->filterEdit->setText("обновл");
    QVERIFY(window_->filterEdit->isEnabled() && window_->failedOnly->isEnabled());
    QVERIFY(
        QTest::qWaitFor([&] { return window_->summary->text().contains(" · Обновл.: 3"); }, 15000));
    QVERIFY(window_->summary->text().contains("показано: 3"));
    QVERIFY(waitForUnlocks(2, 60000));
}
