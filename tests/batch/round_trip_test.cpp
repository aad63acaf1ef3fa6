// The operator's round trip after a batch: the final report of an update,
// selecting the rows that failed, and the proof that updated cameras came
// back from their reboot.
#include <chrono>
#include <string>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "app/form.h"
#include "base/background_threads.h"
#include "batch_harness.h"
#include "bridge/bridge_globals.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/reboot_watch.h"
#include "core/rollout_settings.h"
#include "core/shutdown.h"
#include "core/update_journal.h"
#include "netns_shell.h"
#include "qtest_private_network_main.h"
#include "registry/batch_record.h"
#include "registry/devices.h"
#include "views/device_table.h"

Q_DECLARE_METATYPE(camsim::Fault)

using namespace std::chrono_literals;
using namespace batchtest;
using Clock = std::chrono::steady_clock;

namespace {

bool selected(const camsim::Camera* cam) {
    return d.find(cam->ip())->selected();
}

QStringList entriesOf(QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts << action->text();
    return texts;
}

QList<bool> enabledOf(QMenu& menu) {
    QList<bool> enabled;
    for (const QAction* action : menu.actions())
        enabled << action->isEnabled();
    return enabled;
}

// A fleet that answers the scan, its cameras in the scan network; each
// camera gets an address no earlier test used (a port may still be closing).
class ScanFleet {
public:
    ScanFleet() {
        camsim::FleetOptions options;
        options.pollHold = kPollHold;
        fleet_ = std::make_unique<camsim::Fleet>(options);
    }
    static std::string nextIp() { return quelt::test::scanCameraIp(next_++); }
    camsim::Camera& add(camsim::CameraConfig config) {
        if (config.ip.empty() || config.ip == camsim::CameraConfig{}.ip)
            config.ip = nextIp();
        config.serial = "QS" + std::to_string(100000 + serial_++);
        config.mac = "02:51:01:00:" + std::to_string(10 + serial_ / 90) + ":" +
                     std::to_string(10 + serial_ % 90);
        return fleet_->add(config);
    }

private:
    std::unique_ptr<camsim::Fleet> fleet_;
    static inline int next_ = 0;
    static inline int serial_ = 0;
};

// A LAN object that says DHCP, as a camera on DHCP publishes it.
camsim::Json dhcpLan(const std::string& ip) {
    return camsim::Json{
        {"dhcpEnabled", true}, {"ip", ip},    {"netmask", "255.255.0.0"}, {"gateway", "10.77.0.1"},
        {"auxEnabled", false}, {"auxIp", ""}, {"auxNetmask", ""}};
}

// Short pauses so that a wait of a few seconds sees several looks.
void quickLooks() {
    Timing t = timing();
    t.rebootSettle = 300ms;
    t.rebootLook = 2000ms;
    t.rebootPause = 300ms;
    t.restoreSettle = 300ms;
    setTiming(t);
}

} // namespace

class RoundTripTest : public QObject, protected BatchHarness {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // First: nothing has run in this process yet.
    void selectFailedNeedsAFinishedBatch();
    void finalReportNamesTheCounts_data();
    void finalReportNamesTheCounts();
    void selectFailedAfterAPoll();
    void selectFailedAfterAnUpdate();
    void camerasThatReturnLateOrNever();
    void cameraOnDhcpFoundAtItsNewAddress();
    void proofNeedsTheNewFirmware();
    void leaseTakenByAnotherCamera();
    void spoofedSerialMovesNothing();
    void canaryThatDoesNotComeBackTouchesNoOther();
    void canaryVersionIsConfirmedByTheOperator_data();
    void canaryVersionIsConfirmedByTheOperator();
    void versionsThatDifferAfterOneUpdateAreTold();
    void closingTheWindowEndsTheWait();
    void noFinalBoxWhenEveryCameraIsBack();
    void secondUpdateWithTheSameImageLeavesTheDoneAlone();
    void settingsLostInTheUpdateAreRestoredFromTheMenu();
    void newBatchEndsTheWaitWithoutABox();

private:
    // Waits, bounded, until the reboot watch has ended.
    bool waitForWatch(int timeoutMs);
    // Two cameras take the image and never come back: the program waits.
    void updateCamerasThatNeverReturn(std::vector<camsim::Camera*>& cams);
};

void RoundTripTest::initTestCase() {
    // A broadcast domain for the one scan of the reboot check.
    QVERIFY(quelt::test::addScanNetwork());
}

void RoundTripTest::init() {
    setUpWindow();
    quickLooks();
}

void RoundTripTest::cleanup() {
    rebootWatch().stop();
    tearDownWindow();
    setRebootWaitLimit(300s);
    setRolloutSettings(RolloutSettings{});
    useNoJournal();
}

bool RoundTripTest::waitForWatch(int timeoutMs) {
    return QTest::qWaitFor([] { return !rebootWatch().running(); }, timeoutMs);
}

void RoundTripTest::updateCamerasThatNeverReturn(std::vector<camsim::Camera*>& cams) {
    setRebootWaitLimit(60s);
    cams =
        addCameras(2, [](int, camsim::CameraConfig& c) { c.fault = camsim::Fault::NeverReturns; });
    setUpUpdate(cams);
    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(rebootWatch().running());
    QVERIFY(QTest::qWaitFor([&] { return status(cams[0]->ip()) == "Перезагрузка…"; }, 3000));
}

void RoundTripTest::selectFailedNeedsAFinishedBatch() {
    const QStringList kEntries{"Выбрать неудачные", "Снять выбор",      "Восстановить настройки",
                               "Копировать",        "Сохранить отчёт…", "Логин и пароль…",
                               "Список паролей…"};
    QVERIFY(!window_->canSelectFailed());
    QCOMPARE(entriesOf(*window_->table->contextMenu()), kEntries);
    // Nothing to restore: no row's update changed its settings. No row is
    // ticked yet: no row to set a pair for.
    QCOMPARE(enabledOf(*window_->table->contextMenu()),
             QList<bool>({false, true, false, true, true, false, true}));

    const auto cams = addCameras(2, [](int i, camsim::CameraConfig& c) {
        if (i == 1)
            c.fault = camsim::Fault::LoginRefused;
    });
    addEntries(cams);
    window_->bGetInfo->click();
    QVERIFY(window_->locked);
    QVERIFY(!window_->canSelectFailed()); // locked while the batch runs
    QCOMPARE(enabledOf(*window_->table->contextMenu()),
             QList<bool>({false, false, false, true, true, false, false}));
    QVERIFY(waitForUnlocks(1, 20000));
    QVERIFY(window_->canSelectFailed());
    QCOMPARE(enabledOf(*window_->table->contextMenu()),
             QList<bool>({true, true, false, true, true, true, true}));

    // The entries do what they say.
    auto trigger = [&](const QString& text) {
        const auto menu = window_->table->contextMenu();
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                action->trigger();
                return true;
            }
        }
        return false;
    };
    QVERIFY(trigger("Выбрать неудачные"));
    QVERIFY(!selected(cams[0]));
    QVERIFY(selected(cams[1]));
    QVERIFY(trigger("Снять выбор"));
    QVERIFY(!selected(cams[1]));
    window_->table->setCurrentCell(0, 3);
    window_->table->selectRow(0);
    QApplication::clipboard()->clear();
    QVERIFY(trigger("Копировать"));
    QVERIFY(QApplication::clipboard()->text().contains(QString::fromStdString(cams[0]->ip())));
    watcher_->queueFile(QString()); // the operator cancels the dialog
    QVERIFY(trigger("Сохранить отчёт…"));
    QCOMPARE(seenOf("file").size(), 1);
    QCOMPARE(seenOf("file")[0].title, QString("Сохранить отчёт"));

    // A right click and the Menu key both open it.
    for (int way = 0; way < 2; ++way) {
        QString shown;
        QTimer::singleShot(100, [&shown] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                shown = entriesOf(*menu).join("|");
                menu->close();
            }
        });
        if (way == 0) {
            QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5),
                                    window_->table->viewport()->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(window_->table->viewport(), &click);
        } else {
            QTest::keyClick(window_->table, Qt::Key_Menu);
        }
        QCOMPARE(shown, kEntries.join("|"));
    }
}

void RoundTripTest::finalReportNamesTheCounts_data() {
    QTest::addColumn<camsim::Fault>("fault"); // of the second of three cameras
    QTest::addColumn<QString>("report");      // empty: no box
    QTest::newRow("every camera updated") << camsim::Fault::None << QString();
    QTest::newRow("one flash failed") << camsim::Fault::FailureStatus << updateReport(2, 3);
    QTest::newRow("one silent after the upload")
        << camsim::Fault::SilentAfterUpload << updateReport(2, 3);
}

void RoundTripTest::finalReportNamesTheCounts() {
    QFETCH(camsim::Fault, fault);
    QFETCH(QString, report);
    const auto cams = addCameras(3);
    setUpUpdate(cams);
    cams[1]->setFault(fault);
    setWaitLimits(5s, 1500ms);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    const auto boxes = seenOf("critical");
    if (report.isEmpty()) {
        QVERIFY(boxes.isEmpty());
    } else {
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
        QCOMPARE(boxes[0].text, report);
    }
}

void RoundTripTest::selectFailedAfterAPoll() {
    const auto cams = addCameras(4, [](int i, camsim::CameraConfig& c) {
        if (i == 1)
            c.fault = camsim::Fault::LoginRefused;
    });
    addEntries(cams);
    // The last row sits the batch out; it neither failed nor succeeded.
    d.find(cams[3]->ip())->edit([](DeviceFields& f) { f.selected = false; });
    window_->ffredrawTable();

    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    QCOMPARE(status(cams[1]->ip()), QString("Нет авториз."));
    window_->selectFailed();

    QVERIFY(!selected(cams[0]));
    QVERIFY(selected(cams[1]));
    QVERIFY(!selected(cams[2]));
    QVERIFY(!selected(cams[3]));

    window_->unselectAll();
    for (const camsim::Camera* cam : cams)
        QVERIFY(!selected(cam));
}

void RoundTripTest::selectFailedAfterAnUpdate() {
    const auto cams = addCameras(3);
    setUpUpdate(cams);
    cams[2]->setFault(camsim::Fault::FailureStatus);

    QVERIFY(runFromButton(window_->bBurn, 30000));
    window_->selectFailed();

    QVERIFY(!selected(cams[0]));
    QVERIFY(!selected(cams[1]));
    QVERIFY(selected(cams[2]));
    const BatchRecord batch = lastBatch();
    QVERIFY(batch.update && batch.finished);
    QCOMPARE(batch.image, std::string("fw.dfu"));
    QCOMPARE(batch.platform, std::string("Goke GK7205V300"));
}

void RoundTripTest::camerasThatReturnLateOrNever() {
    setRebootWaitLimit(4s);
    const auto cams = addCameras(3, [](int i, camsim::CameraConfig& c) {
        c.rebootTime = i == 0 ? 1000ms : 10000ms; // the second returns after the wait
        c.versionAfter = "2025.01.0";
        if (i == 2)
            c.fault = camsim::Fault::NeverReturns;
    });
    setUpUpdate(cams);

    QVERIFY(runFromButton(window_->bBurn, 30000));
    // Every upload worked: the word on the update waits for the cameras.
    QVERIFY(seenOf("critical").isEmpty());
    // The controls are free while the program waits, and it says for how many.
    QVERIFY(rebootWatch().running());
    QVERIFY(window_->bGetInfo->isEnabled());
    QVERIFY(QTest::qWaitFor(
        [&] { return window_->label->text().startsWith("Ожидание камер после перезагрузки: "); },
        3000));
    QVERIFY(waitForWatch(15000));

    const DeviceFields back = d.find(cams[0]->ip())->snapshot();
    QCOMPARE(statusText(back.status), std::string("Обновлено, связь есть"));
    QCOMPARE(back.fw_ver, std::string("2025.01.0"));
    QCOMPARE(status(cams[1]->ip()), QString("Нет связи после обновления"));
    QCOMPARE(status(cams[2]->ip()), QString("Нет связи после обновления"));
    QCOMPARE(cams[0]->record().returns, 1);
    QTRY_COMPARE_WITH_TIMEOUT(window_->label->text(), QString("Ок!"), 3000);
    // One final box, when the wait is over, with the final verdicts.
    QVERIFY(watcher_->waitForSeen(1, 5000));
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text, QString("Обновлено 1 из 3. Не обновлено: 2 (причина в таблице)."));

    window_->selectFailed();
    QVERIFY(!selected(cams[0]));
    QVERIFY(selected(cams[1]));
    QVERIFY(selected(cams[2]));
}

void RoundTripTest::cameraOnDhcpFoundAtItsNewAddress() {
    setRebootWaitLimit(3s);
    ScanFleet scanned;
    camsim::CameraConfig config;
    config.ip = ScanFleet::nextIp();
    config.rebootTime = 500ms;
    config.addressAfter = ScanFleet::nextIp();
    config.versionAfter = "2025.01.0";
    config.lan = dhcpLan(config.ip);
    camsim::Camera& cam = scanned.add(config);
    const std::string before = cam.ip();
    setUpUpdate({&cam});

    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(15000));

    // The row took the camera's new address and kept its place.
    QVERIFY(!d.find(before));
    const DevicePtr moved = d.find(config.addressAfter);
    QVERIFY(moved);
    QCOMPARE(moved->tableid(), 0);
    QCOMPARE(statusText(moved->status()), std::string("Обновлено, связь есть"));
    QCOMPARE(moved->snapshot().fw_ver, std::string("2025.01.0"));
}

// "Back" means this camera, on new firmware: one that boots its old image
// again is not back, and one still up on its old firmware at the first look
// (slow to write its flash or to reboot) is looked at again.
void RoundTripTest::proofNeedsTheNewFirmware() {
    setRebootWaitLimit(5s);
    const auto cams = addCameras(2, [](int i, camsim::CameraConfig& c) {
        c.rebootTime = 500ms;
        if (i == 0)
            c.fault = camsim::Fault::OldImage;
        else
            c.upAfterFlash = 1500ms; // the first look comes after 300 ms
    });
    setUpUpdate(cams);
    const std::string oldVersion = cams[0]->config().firmware;

    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(20000));

    const DeviceFields stale = d.find(cams[0]->ip())->snapshot();
    QCOMPARE(statusText(stale.status), std::string("Версия не изменилась"));
    QCOMPARE(stale.fw_ver, oldVersion);
    QCOMPARE(cams[0]->record().returns, 1);

    const DeviceFields late = d.find(cams[1]->ip())->snapshot();
    QCOMPARE(statusText(late.status), std::string("Обновлено, связь есть"));
    QCOMPARE(late.fw_ver, cams[1]->record().flashedVersion);
    QVERIFY(late.fw_ver != oldVersion);
    // It was still answering, on its old firmware, when the first look came.
    QVERIFY(cams[1]->record().logins.size() >= 2);

    window_->selectFailed();
    QVERIFY(selected(cams[0]));
    QVERIFY(!selected(cams[1]));
}

// Camera A does not come back; camera B, on DHCP, comes back at A's address.
// A's row must not take B's identity and pass; B's row cannot take the
// address A's row holds, and says it is not back.
void RoundTripTest::leaseTakenByAnotherCamera() {
    setRebootWaitLimit(3s);
    ScanFleet scanned;
    camsim::CameraConfig a;
    a.ip = ScanFleet::nextIp();
    a.fault = camsim::Fault::NeverReturns;
    a.lan = dhcpLan(a.ip);
    camsim::Camera& camA = scanned.add(a);
    camsim::CameraConfig b;
    b.ip = ScanFleet::nextIp();
    b.rebootTime = 800ms;
    b.addressAfter = a.ip;
    b.lan = dhcpLan(b.ip);
    camsim::Camera& camB = scanned.add(b);
    setUpUpdate({&camA, &camB});
    const DeviceFields before = d.find(a.ip)->snapshot();

    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(20000));

    const DeviceFields rowA = d.find(a.ip)->snapshot();
    QCOMPARE(statusText(rowA.status), std::string("Другое устройство на этом IP"));
    QCOMPARE(rowA.sn, before.sn);
    QCOMPARE(rowA.mac, before.mac);
    QCOMPARE(rowA.fw_ver, before.fw_ver);
    QCOMPARE(statusText(d.find(b.ip)->status()), std::string("Нет связи после обновления"));
    QCOMPARE(camB.record().returns, 1);

    window_->selectFailed();
    QVERIFY(selected(&camA));
    QVERIFY(selected(&camB));
}

// A device that claims a rebooting camera's serial in the scan (anyone can
// learn serials by probing): with two senders claiming it, the row moves
// nowhere and the claimant is never sent the row's password.
void RoundTripTest::spoofedSerialMovesNothing() {
    setRebootWaitLimit(3s);
    ScanFleet scanned;
    camsim::CameraConfig real;
    real.ip = ScanFleet::nextIp();
    real.rebootTime = 500ms;
    real.addressAfter = ScanFleet::nextIp();
    real.lan = dhcpLan(real.ip);
    camsim::Camera& cam = scanned.add(real);
    setUpUpdate({&cam});
    camsim::CameraConfig fake;
    fake.claimedSerial = cam.config().serial;
    camsim::Camera& spoofer = scanned.add(fake);

    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(20000));

    QVERIFY(d.find(real.ip));
    QVERIFY(!d.find(real.addressAfter));
    QCOMPARE(statusText(d.find(real.ip)->status()), std::string("Нет связи после обновления"));
    QVERIFY(spoofer.record().probes > 0); // the scan reached it
    QVERIFY(spoofer.record().logins.empty());
    QVERIFY(spoofer.record().requests.empty());
}

// With update/canaryCount 1 the first camera of the table is updated and
// must come back before the others are sent the image: it does not, and the
// batch ends there, telling the operator so.
void RoundTripTest::canaryThatDoesNotComeBackTouchesNoOther() {
    setRebootWaitLimit(2s);
    RolloutSettings settings;
    settings.canaryCount = 1;
    setRolloutSettings(settings);
    const auto cams = addCameras(3, [](int i, camsim::CameraConfig& c) {
        c.rebootTime = 500ms;
        if (i == 0)
            c.fault = camsim::Fault::NeverReturns;
    });
    setUpUpdate(cams);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Пробное обновление не удалось"));
    QCOMPARE(boxes[0].text,
             QString("1 из 1 пробных устройств не обновились. Остальные 2 не обновлялись."));
    QCOMPARE(status(cams[0]->ip()), QString("Нет связи после обновления"));
    for (int i : {1, 2}) {
        QCOMPARE(status(cams[i]->ip()), QString("Не обновлялось"));
        QVERIFY(cams[i]->record().uploads.empty());
    }
    QVERIFY(!rebootWatch().running());
    window_->selectFailed();
    for (const camsim::Camera* cam : cams)
        QVERIFY(selected(cam));
}

// Nothing tells a recovery image from the one meant: before the others are
// sent the image the operator is shown what the canaries came back with.
void RoundTripTest::canaryVersionIsConfirmedByTheOperator_data() {
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("othersAfter"); // what the others come back with
    QTest::addColumn<QStringList>("statuses");
    QTest::newRow("no: the others are left alone")
        << false << QString("2019.01.0-recovery")
        << QStringList{"Обновлено, связь есть", "Не обновлялось", "Не обновлялось"};
    QTest::newRow("yes: the others follow")
        << true << QString("2019.01.0-recovery")
        << QStringList{"Обновлено, связь есть", "Обновлено, связь есть", "Обновлено, связь есть"};
    QTest::newRow("yes: and must come back on the canary's version")
        << true << QString("2025.02.1")
        << QStringList{"Обновлено, связь есть", "Неожиданная версия", "Неожиданная версия"};
}

void RoundTripTest::canaryVersionIsConfirmedByTheOperator() {
    QFETCH(bool, yes);
    QFETCH(QString, othersAfter);
    QFETCH(QStringList, statuses);
    setRebootWaitLimit(5s);
    RolloutSettings settings;
    settings.canaryCount = 1;
    setRolloutSettings(settings);
    const auto cams = addCameras(3, [&](int i, camsim::CameraConfig& c) {
        c.rebootTime = 300ms;
        c.versionAfter = i == 0 ? "2019.01.0-recovery" : othersAfter.toStdString();
    });
    setUpUpdate(cams);
    watcher_->setQuestionAnswer(yes ? QMessageBox::Yes : QMessageBox::No);

    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(20000));

    const auto questions = seenOf("question");
    QCOMPARE(questions.size(), 1);
    QCOMPARE(questions[0].title, QString("Пробное обновление"));
    QCOMPARE(questions[0].text, QString("Пробные устройства вернулись с версией 2019.01.0-recovery "
                                        "(была 2024.10.1). Обновить остальные 2 устройств?"));
    QStringList seen;
    for (const camsim::Camera* cam : cams)
        seen << status(cam->ip());
    QCOMPARE(seen, statuses);
    for (int i : {1, 2})
        QCOMPARE(cams[i]->record().uploads.size(), std::size_t(yes ? 1 : 0));
    QCOMPARE(qs(d.find(cams[0]->ip())->snapshot().fw_ver), QString("2019.01.0-recovery"));
    if (statuses[1] == "Неожиданная версия") {
        // The row shows what the camera runs now.
        QCOMPARE(qs(d.find(cams[1]->ip())->snapshot().fw_ver), othersAfter);
    }
}

// Without a version to expect, cameras that come back on different versions
// are no quiet success: the end of the wait says so.
void RoundTripTest::versionsThatDifferAfterOneUpdateAreTold() {
    setRebootWaitLimit(5s);
    const auto cams = addCameras(3, [](int i, camsim::CameraConfig& c) {
        c.rebootTime = 300ms;
        c.versionAfter = i == 1 ? "2019.01.0-recovery" : "2025.02.1";
    });
    setUpUpdate(cams);
    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(seenOf("critical").isEmpty());
    QVERIFY(waitForWatch(20000));
    QVERIFY(watcher_->waitForSeen(1, 5000));
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Ошибка обновления"));
    QCOMPARE(boxes[0].text,
             QString("После обновления разные версии: 2025.02.1 (2), 2019.01.0-recovery (1)"));
    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Обновлено, связь есть"));
}

// An update resets a camera's network settings: the row says so, the report
// names the keys, and "Восстановить настройки" writes the recorded object
// back and reads it back.
void RoundTripTest::settingsLostInTheUpdateAreRestoredFromTheMenu() {
    setRebootWaitLimit(5s);
    const auto cams = addCameras(2, [](int i, camsim::CameraConfig& c) {
        c.rebootTime = 300ms;
        c.versionAfter = "2025.01.0";
        if (i == 1)
            c.lanAfterReboot = camsim::Json{{"dhcpEnabled", true}, {"auxIp", "0.0.0.0"}};
    });
    const camsim::Json before = cams[1]->lan();
    setUpUpdate(cams);
    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(15000));
    QCOMPARE(status(cams[0]->ip()), QString("Обновлено, связь есть"));
    QCOMPARE(status(cams[1]->ip()), QString("Настройки изменились"));
    QVERIFY(watcher_->waitForSeen(1, 5000));
    QCOMPARE(seenOf("critical").value(0).text,
             QString("Обновлено 1 из 2. Не обновлено: 1 (причина в таблице)."));
    // The report's last column names the keys, for the rows of the update.
    const QString report = qs(dir_->path() + "/report.csv");
    QVERIFY(window_->saveReportTo(report));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n");
    QVERIFY(lines[0].endsWith(",image_sha256,settings_changed"));
    QVERIFY(lines[1].endsWith(","));
    QVERIFY2(lines[2].endsWith(",dhcpEnabled auxIp"), qPrintable(lines[2]));

    // Only a ticked row in need of it makes the entry usable.
    auto restoreEnabled = [&] {
        const auto menu = window_->table->contextMenu();
        for (QAction* a : menu->actions()) {
            if (a->text() == "Восстановить настройки")
                return a->isEnabled();
        }
        return false;
    };
    d.find(cams[1]->ip())->edit([](DeviceFields& f) { f.selected = false; });
    QVERIFY(!restoreEnabled());
    d.find(cams[1]->ip())->edit([](DeviceFields& f) { f.selected = true; });
    const auto menu = window_->table->contextMenu();
    QAction* restore = nullptr;
    for (QAction* a : menu->actions())
        restore = a->text() == "Восстановить настройки" ? a : restore;
    QVERIFY(restore && restore->isEnabled());
    log_->clear();
    restore->trigger();
    QVERIFY(window_->locked);
    QVERIFY(waitForUnlocks(1, 30000));
    QCOMPARE(status(cams[1]->ip()), QString("Настройки восстановлены"));
    QCOMPARE(status(cams[0]->ip()), QString("Обновлено, связь есть"));
    const auto record = cams[1]->record();
    QCOMPARE(record.lanSets.size(), std::size_t(1));
    QCOMPARE(record.lanSets[0].payload, before.dump(-1, ' ', true));
    QCOMPARE(cams[1]->lan(), before);
    QVERIFY(cams[0]->record().lanSets.empty());
    window_->selectFailed();
    QVERIFY(!selected(cams[1])); // restored counts as reached
}

// The window keeps a journal of every update in its folder: a second update
// with the same image (after a restart too, which reads the folder again)
// sends nothing to the cameras already proven back with it.
void RoundTripTest::secondUpdateWithTheSameImageLeavesTheDoneAlone() {
    setRebootWaitLimit(5s);
    useJournalFolder(dir_->path() + "/journals");
    const auto cams = addCameras(3, [](int i, camsim::CameraConfig& c) {
        c.rebootTime = 300ms;
        c.versionAfter = "2025.01.0";
        if (i == 2)
            c.fault = camsim::Fault::FailureStatus;
    });
    setUpUpdate(cams);
    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(15000));
    QCOMPARE(status(cams[0]->ip()), QString("Обновлено, связь есть"));
    QCOMPARE(status(cams[2]->ip()), QString("Ошибка обновления"));
    watcher_->clear();

    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(15000));
    for (int i : {0, 1}) {
        QCOMPARE(status(cams[i]->ip()), QString("Уже обновлено этим образом"));
        QCOMPARE(cams[i]->record().uploads.size(), std::size_t(1));
    }
    // A camera whose update failed is tried again.
    QCOMPARE(cams[2]->record().uploads.size(), std::size_t(2));
    const QStringList journals =
        QDir(qs(dir_->path() + "/journals")).entryList({"update-*.jsonl"}, QDir::Files);
    QCOMPARE(journals.size(), 2);
    useNoJournal();
}

void RoundTripTest::noFinalBoxWhenEveryCameraIsBack() {
    setRebootWaitLimit(5s);
    const auto cams = addCameras(2, [](int, camsim::CameraConfig& c) {
        c.rebootTime = 300ms;
        c.versionAfter = "2025.01.0";
    });
    setUpUpdate(cams);
    QVERIFY(runFromButton(window_->bBurn, 30000));
    QVERIFY(waitForWatch(15000));
    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Обновлено, связь есть"));
    QTest::qWait(300); // a box would be queued by now
    QVERIFY(watcher_->seen().isEmpty());
    QCOMPARE(window_->summary->text(),
             QString("Устройств: 2 · выбрано: 2 · Обновлено, связь есть: 2"));
}

// The operator starts another batch while the program waits: the wait ends,
// and so does the update's last word.
void RoundTripTest::newBatchEndsTheWaitWithoutABox() {
    std::vector<camsim::Camera*> cams;
    updateCamerasThatNeverReturn(cams);
    if (QTest::currentTestFailed())
        return;
    window_->bGetInfo->click();
    QVERIFY(waitForWatch(10000));
    QVERIFY(waitForUnlocks(2, 30000));
    QTest::qWait(300);
    QVERIFY(seenOf("critical").isEmpty());
}

void RoundTripTest::closingTheWindowEndsTheWait() {
    std::vector<camsim::Camera*> cams;
    updateCamerasThatNeverReturn(cams);
    if (QTest::currentTestFailed())
        return;

    const auto start = Clock::now();
    QVERIFY(finishRun(worker_));
    QVERIFY(Clock::now() - start < 3s);
    workerDone_ = true;
    QVERIFY(!rebootWatch().running());
    QCOMPARE(backgroundThreadsRunning(), 0);
    // The update worked; only the proof is missing.
    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(RoundTripTest)

#include "round_trip_test.moc"
