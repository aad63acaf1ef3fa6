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
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include "app_state.h"
#include "batch_worker.h"
#include "burn_thread.h"
#include "camsim.h"
#include "device_table.h"
#include "devices.h"
#include "form.h"
#include "modal_watcher.h"
#include "private_network.h"
#include "signal_log.h"
#include "temp_dir.h"
#include "upload_threads.h"

using namespace std::chrono_literals;
using quelt::test::ModalWatcher;
using quelt::test::TempDir;

Q_DECLARE_METATYPE(QMessageBox::StandardButton)
Q_DECLARE_METATYPE(camsim::Fault)

namespace {

const QString kPoll = "Опрос";
const QString kUpload = "Загрузка прошивки";
const QString kDone = "bar 100 Ок!";
const QString kUpdateFailed = "Во время обновления была потеряна связь с устройством или "
                              "произошла ошибка обновления";

// 200000 bytes: three whole chunks of 65536 and a partial fourth.
constexpr std::size_t kImageSize = 200000;
constexpr int kImageChunks = 4;

// The simulated camera hands its queued messages to the oldest poll it holds,
// whichever session sent it, and a closed link's last poll stays open until
// its client's time-out. A batch right after another would see its device
// info swallowed by such a poll, so the cameras answer idle polls quickly and
// the set-up waits until no poll of the earlier batch is held.
constexpr auto kPollHold = 300ms;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString status(const std::string& ip) {
    return qs(d.find(ip)->status());
}

int percentOf(const QString& barEvent) {
    return barEvent.section(' ', 1, 1).toInt();
}

} // namespace

class BatchWindowTest : public QObject {
    Q_OBJECT
private slots:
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
    void imageGoneBeforeUpload_data();
    void imageGoneBeforeUpload();
    void stopWhileQuestionPending();
    void stopDuringPollAsksNothing();
    void cameraWithoutInfoTimesOut();

private:
    // Cameras at 127.<subnet>.<n>.1.. on port 80, fresh addresses per case.
    std::vector<camsim::Camera*>
    addCameras(int count, const std::function<void(int, camsim::CameraConfig&)>& vary = {});
    std::string ipOf(int n) const;
    void addEntries(const std::vector<camsim::Camera*>& cams);
    bool waitForUnlocks(int count, int timeoutMs);
    bool runFromButton(QPushButton* button, int timeoutMs);
    std::string writeImage(std::int64_t code, const char* name = "fw.dfu");
    bool chooseImage(const std::string& path);
    void setUpUpdate(const std::vector<camsim::Camera*>& cams, std::int64_t code = 0);
    QList<ModalWatcher::Seen> seenOf(const QString& kind) const;
    // Checks the order that every finished batch over links follows.
    void checkPollShape(int* ticks = nullptr);
    void stopWorker();

    std::unique_ptr<camsim::Fleet> fleet_;
    std::unique_ptr<Form> window_;
    std::unique_ptr<SignalLog> log_;
    std::unique_ptr<ModalWatcher> watcher_;
    std::unique_ptr<TempDir> dir_;
    std::string image_; // bytes of the last image written
    std::thread worker_;
    std::atomic<bool> workerDone_{false};
    int subnet_ = 0;
};

std::string BatchWindowTest::ipOf(int n) const {
    return "127." + std::to_string(10 + subnet_) + ".0." + std::to_string(n + 1);
}

std::vector<camsim::Camera*>
BatchWindowTest::addCameras(int count,
                            const std::function<void(int, camsim::CameraConfig&)>& vary) {
    return fleet_->addMany(count, ipOf(0), camsim::CameraConfig{}, vary);
}

void BatchWindowTest::addEntries(const std::vector<camsim::Camera*>& cams) {
    for (const camsim::Camera* cam : cams)
        d.insert(std::make_shared<DeviceEntry>(cam->ip()));
    window_->ffredrawTable();
}

void BatchWindowTest::init() {
    running = true;
    needBurn = false;
    fileToBurn.store(std::string());
    // Short enough that a failing case cannot hold the suite for minutes.
    setUpdateWaitLimits({5s, 5s});
    ++subnet_;
    camsim::FleetOptions options;
    options.discovery = false;
    options.pollHold = kPollHold;
    fleet_ = std::make_unique<camsim::Fleet>(options);
    dir_ = std::make_unique<TempDir>();
    window_ = std::make_unique<Form>();
    form = window_.get();
    log_ = std::make_unique<SignalLog>(*window_);
    watcher_ = std::make_unique<ModalWatcher>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    workerDone_ = false;
    worker_ = std::thread([this] {
        burnThread();
        workerDone_ = true;
    });
}

void BatchWindowTest::stopWorker() {
    running = false;
    QElapsedTimer t;
    t.start();
    while (!workerDone_ && t.elapsed() < 30000)
        std::this_thread::sleep_for(10ms);
    if (worker_.joinable())
        worker_.join();
}

void BatchWindowTest::cleanup() {
    stopWorker();
    // Posted signals still queued for the window go with it.
    log_.reset();
    window_.reset();
    form = nullptr;
    watcher_.reset();
    QVERIFY(waitForUploadThreads(10s));
    fleet_.reset();
    dir_.reset();
    setUpdateWaitLimits({kChunkStallLimit, kFlashingLimit});
    running = true;
}

bool BatchWindowTest::waitForUnlocks(int count, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (log_->count("lock false") < count && t.elapsed() < timeoutMs)
        QTest::qWait(10);
    return log_->count("lock false") >= count;
}

bool BatchWindowTest::runFromButton(QPushButton* button, int timeoutMs) {
    const int before = log_->count("lock false");
    if (!button->isEnabled())
        return false;
    button->click();
    if (!window_->locked)
        return false;
    return waitForUnlocks(before + 1, timeoutMs) && !window_->locked;
}

std::string BatchWindowTest::writeImage(std::int64_t code, const char* name) {
    image_ = camsim::makeImage(code, kImageSize);
    return dir_->write(name, image_);
}

bool BatchWindowTest::chooseImage(const std::string& path) {
    watcher_->queueFile(qs(path));
    window_->bSelectFile->click();
    return window_->filepath == qs(path) && window_->bBurn->isEnabled();
}

// Poll, then choose an image of `code`, then forget what the cameras got so far.
void BatchWindowTest::setUpUpdate(const std::vector<camsim::Camera*>& cams, std::int64_t code) {
    addEntries(cams);
    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
    QVERIFY(chooseImage(writeImage(code)));
    for (camsim::Camera* cam : cams) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (cam->heldPolls() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        QCOMPARE(cam->heldPolls(), 0);
        cam->clearRecord();
    }
    log_->clear();
    watcher_->clear();
}

QList<ModalWatcher::Seen> BatchWindowTest::seenOf(const QString& kind) const {
    QList<ModalWatcher::Seen> out;
    for (const auto& s : watcher_->seen()) {
        if (s.kind == kind)
            out << s;
    }
    return out;
}

void BatchWindowTest::checkPollShape(int* ticks) {
    const QStringList& e = log_->events();
    QVERIFY2(e.size() >= 6, qPrintable(e.join(" / ")));
    QCOMPARE(e[0], QString("redraw"));
    QCOMPARE(e[1], QString("bar 0 ") + kPoll);
    int i = 2;
    int last = 0;
    while (i < e.size() && e[i].startsWith("bar ") && e[i].endsWith(" " + kPoll)) {
        const int p = percentOf(e[i]);
        QVERIFY2(p >= last && p <= 100, qPrintable(e[i])); // never goes back
        last = p;
        ++i;
    }
    QVERIFY2(i > 2, "the first tick always runs");
    if (ticks)
        *ticks = i - 2;
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
    QCOMPARE(window_->label->text(), QString("Ок!"));
    QCOMPARE(window_->bar->value(), 100);
}

void BatchWindowTest::pollFillsSelectedEntries() {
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
    tick->click();
    QVERIFY(!d.find(cams[3]->ip())->selected());
    log_->clear();

    QVERIFY(runFromButton(window_->bGetInfo, 20000));

    for (int i = 0; i < 3; ++i) {
        const camsim::CameraConfig cfg = cams[i]->config();
        const DeviceFields f = d.find(cams[i]->ip())->snapshot();
        QCOMPARE(f.status, std::string("Авторизован"));
        QCOMPARE(f.sn, cfg.serial);
        QCOMPARE(f.model, cfg.model);
        QCOMPARE(f.fw_ver, cfg.firmware);
        QCOMPARE(f.mac, cfg.mac);
        QCOMPARE(f.platform_code, i == 1 ? std::int64_t(camsim::kPlatformRockchip) : 0);
        QVERIFY(f.lan && f.info);
        QCOMPARE(window_->table->item(f.tableid, DeviceTable::ColStatus)->text(),
                 QString("Авторизован"));
        QCOMPARE(cams[i]->record().refreshes, 1);
    }
    // The unticked entry was left alone.
    QVERIFY(cams[3]->record().logins.empty());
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
    for (const QString& bar : log_->starting("bar ").mid(1, ticks))
        QCOMPARE(percentOf(bar), 0); // one link: 100 * 1 / 1 of the budget left
}

void BatchWindowTest::updateAllSucceed() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    QCOMPARE(window_->FilePlatform->text(), QString("Goke GK7205V300"));
    QCOMPARE(window_->FileLabel->text(), QString("fw.dfu"));

    QVERIFY(runFromButton(window_->bBurn, 30000));

    for (const camsim::Camera* cam : cams) {
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
        const camsim::Record r = cam->record();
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
    const int firstPass = e.indexOf(QRegularExpression("^bar \\d+ " + kUpload + "$"));
    QVERIFY(firstPass > 2);
    QCOMPARE(e.mid(2, firstPass - 2).filter(kPoll).size(), firstPass - 2);
    int passes = 0;
    for (int i = firstPass; i < e.size() - 3; i += 2) {
        QVERIFY2(e[i].endsWith(" " + kUpload), qPrintable(e[i]));
        QCOMPARE(e[i + 1], QString("redraw"));
        ++passes;
    }
    QVERIFY(passes >= 1);
    QCOMPARE(e[e.size() - 5], "bar 100 " + kUpload); // the pass that saw every success
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
}

void BatchWindowTest::partialFailureAsksOnce_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("yes uploads to the others") << QMessageBox::Yes;
    QTest::newRow("no uploads nothing") << QMessageBox::No;
}

void BatchWindowTest::partialFailureAsksOnce() {
    QFETCH(QMessageBox::StandardButton, answer);
    const auto cams = addCameras(3);
    setUpUpdate(cams);
    cams[1]->setFault(camsim::Fault::LoginRefused);
    watcher_->setQuestionAnswer(answer);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    const QString question = "На 1 из 3 устройств произошла ошибка во время подключения. "
                             "Обновить остальные 2 устройств?.";
    const auto questions = seenOf("question");
    QCOMPARE(questions.size(), 1);
    QCOMPARE(questions[0].title, QString("Ошибка подключения"));
    QCOMPARE(questions[0].text, question);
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
        // The refused camera never reports success, so the batch says so.
        const auto boxes = seenOf("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
        QCOMPARE(boxes[0].text, kUpdateFailed);
        // Its chunks weigh in: two of three images acknowledged.
        QCOMPARE(log_->starting("bar ").filter(kUpload).last(), "bar 66 " + kUpload);
    } else {
        for (const camsim::Camera* cam : cams)
            QVERIFY(cam->record().uploads.empty());
        for (int i : {0, 2})
            QCOMPARE(status(cams[i]->ip()), QString("Авторизован"));
        QVERIFY(seenOf("critical").isEmpty());
        QVERIFY(log_->starting("bar ").filter(kUpload).isEmpty());
    }
    const QStringList& e = log_->events();
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
}

void BatchWindowTest::allLinksDeadNoUpload() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    cams[0]->setFault(camsim::Fault::Unreachable);
    cams[1]->setFault(camsim::Fault::LoginRefused);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    QCOMPARE(status(cams[0]->ip()), QString("IP недоступен"));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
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
    QVERIFY(cams[1]->record().uploads.at(0).status.rfind("Platform code mismatch", 0) == 0);
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text, kUpdateFailed);
    const QStringList& e = log_->events();
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
}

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
    setUpdateWaitLimits(
        {std::chrono::milliseconds(chunkStallMs), std::chrono::milliseconds(flashingMs)});

    QElapsedTimer t;
    t.start();
    QVERIFY(runFromButton(window_->bBurn, 30000));
    const qint64 elapsed = t.elapsed();
    qInfo("update batch with one stuck camera took %lld ms", elapsed);

    QCOMPARE(status(cams[0]->ip()), QString("Обновлено"));
    QCOMPARE(status(cams[1]->ip()), QString("Timeout"));
    QCOMPARE(cams[1]->record().uploads.size(), std::size_t(1));
    QCOMPARE(cams[1]->record().uploads[0].chunkResponses, chunks);
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text, kUpdateFailed);
    QVERIFY(elapsed >= std::min(chunkStallMs, flashingMs));
    QVERIFY(elapsed < std::min(chunkStallMs, flashingMs) + 8000);
    const QStringList& e = log_->events();
    QCOMPARE(e.mid(e.size() - 3), QStringList({"redraw", kDone, "lock false"}));
    QCOMPARE(log_->count("lock false"), 1);
}

void BatchWindowTest::imageGoneBeforeUpload_data() {
    QTest::addColumn<bool>("removed");
    QTest::newRow("removed") << true;
    QTest::newRow("emptied") << false;
}

void BatchWindowTest::imageGoneBeforeUpload() {
    QFETCH(bool, removed);
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    const std::string path = window_->filepath.toStdString();
    if (removed)
        QVERIFY(std::filesystem::remove(path));
    else
        std::ofstream(path, std::ios::binary | std::ios::trunc).flush();

    QVERIFY(runFromButton(window_->bBurn, 30000));

    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text,
             "Не удалось открыть файл прошивки " + qs(path) + ". Обновление невозможно.");
    for (const camsim::Camera* cam : cams) {
        QVERIFY(cam->record().uploads.empty());
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
    }
    QVERIFY(log_->starting("bar ").filter(kUpload).isEmpty());
    checkPollShape();
}

void BatchWindowTest::stopWhileQuestionPending() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    cams[1]->setFault(camsim::Fault::LoginRefused);
    // Seen on the worker thread itself: the event loop is not run from here
    // on, as after the window has been closed.
    std::atomic<bool> asked{false};
    const auto probe = connect(
        window_.get(), &Form::askYN, this, [&asked] { asked = true; }, Qt::DirectConnection);
    window_->bBurn->click();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    disconnect(probe);
    QVERIFY(asked);

    QElapsedTimer t;
    t.start();
    running = false;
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
    log_.reset();
    window_.reset();
    form = nullptr;
    QVERIFY(watcher_->seen().isEmpty());
}

void BatchWindowTest::stopDuringPollAsksNothing() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    cams[1]->setFault(camsim::Fault::LoginRefused);
    // Both seen on the worker thread; from here on the event loop is not run.
    std::atomic<bool> started{false};
    std::atomic<bool> asked{false};
    const auto onBar = connect(
        window_.get(), &Form::barUpdated, this, [&started] { started = true; },
        Qt::DirectConnection);
    const auto onAsk = connect(
        window_.get(), &Form::askYN, this, [&asked] { asked = true; }, Qt::DirectConnection);
    window_->bBurn->click();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    running = false; // the window closes while the batch polls
    QVERIFY(started);

    while (!workerDone_ && std::chrono::steady_clock::now() < deadline + 20s)
        std::this_thread::sleep_for(10ms);
    disconnect(onBar);
    disconnect(onAsk);
    QVERIFY(workerDone_);
    QVERIFY(!asked);
    // The poll ran to its end all the same; nothing was uploaded.
    QCOMPARE(status(cams[0]->ip()), QString("Авторизован"));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
    for (const camsim::Camera* cam : cams) {
        QCOMPARE(cam->record().logins.size(), std::size_t(1));
        QVERIFY(cam->record().uploads.empty());
    }
    worker_.join();
    log_.reset();
    window_.reset();
    form = nullptr;
    QVERIFY(watcher_->seen().isEmpty());
}

void BatchWindowTest::cameraWithoutInfoTimesOut() {
    const auto cams = addCameras(2);
    setUpUpdate(cams);
    // Accepts the log-in but never sends its device info again.
    cams[1]->setFault(camsim::Fault::NoDeviceInfo);

    QElapsedTimer t;
    t.start();
    QVERIFY(runFromButton(window_->bBurn, 30000));
    const qint64 elapsed = t.elapsed();
    qInfo("timed-out batch took %lld ms", elapsed);

    QCOMPARE(status(cams[1]->ip()), QString("Timeout"));
    QCOMPARE(status(cams[0]->ip()), QString("Авторизован"));
    QCOMPARE(cams[1]->record().refreshes, 1); // it was asked
    for (const camsim::Camera* cam : cams)
        QVERIFY(cam->record().uploads.empty());
    QVERIFY(watcher_->seen().isEmpty());
    int ticks = 0;
    checkPollShape(&ticks);
    QCOMPARE(ticks, 161);
    QCOMPARE(log_->events()[2 + 160], "bar 100 " + kPoll);
    QVERIFY(log_->starting("bar ").filter(kUpload).isEmpty());
    QVERIFY(log_->starting("critical").isEmpty());
    QVERIFY(log_->starting("ask").isEmpty());
    QVERIFY(elapsed >= 16100);
}

int main(int argc, char** argv) {
    quelt::test::enterPrivateNetwork(argc, argv);
    // Qt's own event dispatcher instead of GLib's: GLib hands memory between
    // Qt's threads under locks ThreadSanitizer cannot see, which buried the
    // reports that matter here under ones about GLib's internals.
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    BatchWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "batch_window_test.moc"
