// The main window driven as the operator drives it: buttons, file dialogs
// answered through the modal watcher, message boxes read back.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTextCodec>
#include <QTextDocument>
#include <QtTest>

#include <sys/stat.h>

#include "app/form.h"
#include "app_state_reset.h"
#include "camera/camera_objects.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/credentials/startup_credentials.h"
#include "core/ip_list_import.h"
#include "core/update_settings.h"
#include "modal_watcher.h"
#include "registry/devices.h"
#include "temp_dir.h"
#include "views/device_table.h"

using quelt::test::ModalWatcher;
using quelt::test::TempDir;

namespace {

// Returns what find() yields instead of the pointer just built, so a test edits the entry the
// registry holds under that address. It works on the global registry d, the same one the form
// shows.
DevicePtr addDevice(const std::string& ip) {
    auto dev = std::make_shared<DeviceEntry>(ip);
    d.insert(dev);
    return d.find(ip);
}

// Keeps the order of d.entries(), so a comparison with an expected list checks insertion order as
// well as content.
QStringList registryIps() {
    QStringList ips;
    for (const auto& dev : d.entries())
        ips << QString::fromStdString(dev->ip());
    return ips;
}

// These buttons follow the lock alone. bBurn is left out because it also depends on the chosen
// file path. The order matters: startsEmptyAndUnlocked() compares the captions by position.
QList<QPushButton*> actionButtons(Form& f) {
    return {f.bUdpScan,       f.bAddIpTxt,       f.bGetInfo,   f.bReset,
            f.bSelectAllDevs, f.bRemoveSelected, f.bSelectFile};
}

} // namespace

// Each test builds its own Form on the stack, but the registry, the running and needBurn flags and
// the default credentials are globals shared by all of them. A test that changes one must put it
// back or rely on init(). Functions ending in _data supply the rows for the test of the same name.
class FormTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void startsEmptyAndUnlocked();
    void burnButtonNeedsDfuPath_data();
    void burnButtonNeedsDfuPath();
    void lockCoversRowWidgets();
    void lockedRedrawMakesDisabledWidgets();
    void lockReachesRowsScrolledIntoView();
    void stoppedWindowIgnoresSlots();

    void importCounts_data();
    void importCounts();
    void importedEntryFields();
    void importKeepsExistingEntry();
    void importIgnoredPaths_data();
    void importIgnoredPaths();
    void importDecodeFailureKeepsEarlierLines();
    void importOpenFailure();

    void redrawDoesNotFeedBack();
    void operatorTickChangesSelection();
    void widgetsRebuiltOnlyOnCountChange();
    void loginEditsEntryPerKeystroke();
    void dhcpColumn();

    void selectAll_data();
    void selectAll();
    void deleteSelectedRenumbers();
    void deleteAfterSortReturnsToInsertionOrder();
    void escapeInTableDoesNotCloseWindow();
    void lanButtonOpensDialogForRowEntry();
    void markupIsShownAsText();
    void credentialsFromSettings_data();
    void credentialsFromSettings();
    void parallelUploadsFromSettings_data();
    void parallelUploadsFromSettings();
};

void FormTest::initTestCase() {
    // The import reads in the locale's encoding; pin it so the cases below
    // mean the same on every machine.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

// Qt Test calls this before each test function and again before each data row, so the reset also
// separates the rows of one table from each other.
void FormTest::init() {
    quelt::test::resetAppState();
}

void FormTest::startsEmptyAndUnlocked() {
    Form f;
    QCOMPARE(f.windowTitle(), QString("QUELT Updater 2024.10v3"));
    // Qt::Dialog contains the Qt::Window bit, so this holds for a dialog as well as for a plain
    // window.
    QVERIFY(f.windowFlags() & Qt::Window);
    QCOMPARE(f.table->rowCount(), 0);
    QCOMPARE(f.table->columnCount(), 11);
    QCOMPARE(f.label->text(), QString());
    QCOMPARE(f.label->alignment(), Qt::AlignCenter);
    QCOMPARE(f.bar->value(), -1); // no value until the first report
    QCOMPARE(f.FileLabel->text(), QString("none"));
    QCOMPARE(f.FilePlatform->text(), QString());
    QCOMPARE(f.filePlatformCode, std::int64_t(-1));
    QVERIFY(!f.locked);
    for (QPushButton* b : actionButtons(f))
        QVERIFY2(b->isEnabled(), qPrintable(b->text()));
    QVERIFY(!f.bBurn->isEnabled());
    const QStringList texts = {"Сканировать",     "Добавить список IP", "Опрос версии",
                               "Сброс списка",    "Выбрать всё",        "Удалить выбранное",
                               "Выбрать прошивку"};
    QStringList actual;
    for (QPushButton* b : actionButtons(f))
        actual << b->text();
    QCOMPARE(actual, texts);
    QCOMPARE(f.bBurn->text(), QString("Прошить выбранное"));
}

// The match is on a lower-case ".dfu" and is not limited to the end of the path:
// "/fw/images.dfu/fw.bin" enables the button, while "/fw/image.DFU" does not. A lock overrides a
// matching path.
void FormTest::burnButtonNeedsDfuPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("lock");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("dfu unlocked") << "/fw/image.dfu" << false << true;
    QTest::newRow("dfu locked") << "/fw/image.dfu" << true << false;
    QTest::newRow("capital DFU") << "/fw/image.DFU" << false << false;
    QTest::newRow("dfu in folder name") << "/fw/images.dfu/fw.bin" << false << true;
    QTest::newRow("empty") << "" << false << false;
}

// Sets filepath directly, without a dialog, and lets ffsetLock() work out the button states. Burn
// needs both a matching path and no lock, while the other buttons follow the lock only. For
// "/fw/image.DFU" unlocked, they are all enabled and burn stays off.
void FormTest::burnButtonNeedsDfuPath() {
    QFETCH(QString, path);
    QFETCH(bool, lock);
    QFETCH(bool, enabled);
    Form f;
    f.filepath = path;
    f.ffsetLock(lock);
    QCOMPARE(f.bBurn->isEnabled(), enabled);
    QCOMPARE(f.locked, lock);
    for (QPushButton* b : actionButtons(f))
        QCOMPARE(b->isEnabled(), !lock);
}

void FormTest::lockCoversRowWidgets() {
    Form f;
    addDevice("10.0.0.1")->edit([](DeviceFields& x) { storeLan(x, Json{{"dhcpEnabled", false}}); });
    addDevice("10.0.0.2");
    f.ffredrawTable();
    f.ffsetLock(false);
    for (int r = 0; r < 2; ++r) {
        for (int c : {0, 8, 9})
            QVERIFY(f.table->cellWidget(r, c)->isEnabled());
    }
    QVERIFY(f.table->cellWidget(0, DeviceTable::ColLan)->isEnabled());  // has a LAN object
    QVERIFY(!f.table->cellWidget(1, DeviceTable::ColLan)->isEnabled()); // has none
    f.ffsetLock(true);
    for (int r = 0; r < 2; ++r) {
        for (int c : {0, 8, 9, 10})
            QVERIFY(!f.table->cellWidget(r, c)->isEnabled());
    }
    QVERIFY(f.table->isLocked());
    // A redraw while locked must not re-enable the LAN button it updates.
    f.ffredrawTable();
    QVERIFY(!f.table->cellWidget(0, DeviceTable::ColLan)->isEnabled());
    f.ffsetLock(false);
    QVERIFY(f.table->cellWidget(0, DeviceTable::ColLan)->isEnabled());
    QVERIFY(!f.table->isLocked());
}

// The reverse order to lockCoversRowWidgets(): the lock is taken while the table has no rows, so
// it has to be applied to widgets as they are made. The entry gets a LAN object, empty but
// present, because without one the LAN button would be disabled anyway and prove nothing about the
// lock.
void FormTest::lockedRedrawMakesDisabledWidgets() {
    Form f;
    addDevice("10.0.0.1")->edit([](DeviceFields& x) { x.lan = Json::object(); });
    f.ffsetLock(true);
    f.ffredrawTable(); // count changes: new widgets
    QCOMPARE(f.table->rowCount(), 1);
    for (int c : {0, 8, 9, 10})
        QVERIFY(!f.table->cellWidget(0, c)->isEnabled());
}

// Rows far out of view have no widgets until they are scrolled to, so a lock cannot just walk the
// existing widgets; it must also hold for those made later. The test scrolls to the end while
// locked, then to the middle after unlocking, and checks the rows on screen each time.
void FormTest::lockReachesRowsScrolledIntoView() {
    Form f;
    for (int i = 0; i < 300; ++i) {
        addDevice("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1))
            ->edit([](DeviceFields& x) { x.lan = Json::object(); });
    }
    f.show();
    // The window must really be on screen, since which rows get widgets depends on the size of the
    // viewport.
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.ffredrawTable();
    QVERIFY(!f.table->cellWidget(299, DeviceTable::ColSelect)); // far out of view: no widgets yet
    f.bGetInfo->click(); // locks, as every batch request does
    QVERIFY(f.locked);
    // Gives the first and last visible row. rowAt() returns -1 where no row lies under the
    // position, so the loop after scrolling to the end uses the fixed bound 299 and not the second
    // value.
    auto rowsInView = [&] {
        return std::make_pair(f.table->rowAt(0), f.table->rowAt(f.table->viewport()->height() - 1));
    };
    auto scrollTo = [&](int row) {
        f.table->scrollToItem(f.table->item(row, DeviceTable::ColIp));
        // Lets pending events run so that the table can make the widgets of the rows now in view.
        // The checks that follow dereference cellWidget() without testing it for null.
        QCoreApplication::processEvents();
    };
    scrollTo(299);
    for (int r = rowsInView().first; r <= 299; ++r) {
        for (int c : {0, 8, 9, 10})
            QVERIFY(!f.table->cellWidget(r, c)->isEnabled());
    }
    f.ffsetLock(false); // the batch's end
    scrollTo(150);
    for (int r = rowsInView().first; r <= rowsInView().second; ++r) {
        for (int c : {0, 8, 9, 10})
            QVERIFY(f.table->cellWidget(r, c)->isEnabled());
    }
}

// With running false both slots return without effect, so the bar and label keep the values set
// while it was true and the lock is not taken. The flag is global, hence the assignment at the
// end.
void FormTest::stoppedWindowIgnoresSlots() {
    Form f;
    f.ffbarUpdated(40, "Опрос");
    running = false;
    f.ffbarUpdated(90, "late");
    f.ffsetLock(true);
    QCOMPARE(f.bar->value(), 40);
    QCOMPARE(f.label->text(), QString("Опрос"));
    QVERIFY(!f.locked);
    QVERIFY(f.bGetInfo->isEnabled());
    running = true;
}

// Each row gives the file content, the accepted and faulty line counts shown in the result box,
// and the addresses the registry holds afterwards. Lines under five characters, counting the line
// end, are skipped without an error; longer ones must parse or count as faulty.
void FormTest::importCounts_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("parsed");
    QTest::addColumn<int>("errs");
    QTest::addColumn<QStringList>("ips");

    const QStringList none;
    QTest::newRow("crlf") << QByteArray("192.168.1.10\r\n") << 1 << 0
                          << QStringList{"192.168.1.10"};
    QTest::newRow("lf cr crlf and no end")
        << QByteArray("10.0.0.1\n10.0.0.2\r10.0.0.3\r\n10.0.0.4") << 4 << 0
        << QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    // The boundary of the skip rule: "1234" and its line feed make five characters, so the line is
    // parsed and fails. "123" with a line feed makes four, and so does "abcd" without one, so both
    // are passed over. "123" with CR LF is skipped too, which shows that the pair counts as one
    // character.
    QTest::newRow("four chars and lf is faulty") << QByteArray("1234\n") << 0 << 1 << none;
    QTest::newRow("three chars and lf skipped") << QByteArray("123\n") << 0 << 0 << none;
    QTest::newRow("four chars without end skipped") << QByteArray("abcd") << 0 << 0 << none;
    QTest::newRow("three chars and crlf skipped") << QByteArray("123\r\n") << 0 << 0 << none;
    QTest::newRow("empty lines") << QByteArray("\n\r\n\r\n10.0.0.1\n\n") << 1 << 0
                                 << QStringList{"10.0.0.1"};
    // The length is taken before trimming. Five spaces and a line feed are long enough to be
    // parsed, and what remains after trimming is no address.
    QTest::newRow("five spaces faulty") << QByteArray("     \n") << 0 << 1 << none;
    QTest::newRow("white space trimmed")
        << QByteArray(" \t10.0.0.5 \t\r\n") << 1 << 0 << QStringList{"10.0.0.5"};
    // Exactly four parts are required, and each must fit a byte, so 256 is refused.
    QTest::newRow("short and long forms")
        << QByteArray("10.1.2\n10.1.2.3.4\n10.1.2.256\n") << 0 << 3 << none;
    QTest::newRow("octal kept as written")
        << QByteArray("010.1.2.3\n") << 1 << 0 << QStringList{"010.1.2.3"};
    QTest::newRow("hex form") << QByteArray("0x0a.0.0.1\n") << 1 << 0 << QStringList{"0x0a.0.0.1"};
    QTest::newRow("single number refused") << QByteArray("167772161\n") << 0 << 1 << none;
    // The first count is of accepted lines, not of new entries: two equal lines give 2 in the
    // message and one entry in the registry.
    QTest::newRow("duplicate counted twice")
        << QByteArray("10.0.0.1\n10.0.0.1\n") << 2 << 0 << QStringList{"10.0.0.1"};
    QTest::newRow("3 valid 2 faulty")
        << QByteArray("10.0.0.1\nnot an ip\n10.0.0.2\n300.1.1.1\n10.0.0.3\n") << 3 << 2
        << QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    // The literal is split after \xBF because a hex escape takes in all the hex digits that
    // follow, and the "10" of the address would otherwise become part of it.
    QTest::newRow("byte-order mark not part of the line")
        << QByteArray("\xEF\xBB\xBF"
                      "10.0.0.7\r\n10.0.0.8\r\n")
        << 2 << 0 << QStringList{"10.0.0.7", "10.0.0.8"};
    QTest::newRow("cyrillic line faulty") << QByteArray("адрес\n") << 0 << 1 << none;
    QTest::newRow("empty file") << QByteArray() << 0 << 0 << none;
}

// Runs the whole import through the button. The file path is queued before the click because the
// dialog is modal and has to be answered while it is open. Two windows are expected: the file
// dialog, then a result box that is a warning if there was at least one faulty line and plain
// information otherwise.
void FormTest::importCounts() {
    QFETCH(QByteArray, content);
    QFETCH(int, parsed);
    QFETCH(int, errs);
    QFETCH(QStringList, ips);

    TempDir dir;
    const QString path = QString::fromStdString(dir.write("list.txt", content.toStdString()));
    Form f;
    ModalWatcher watcher;
    watcher.queueFile(path);
    f.bAddIpTxt->click();
    QVERIFY(watcher.waitForSeen(2));
    const auto& seen = watcher.seen();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].kind, QString("file"));
    QCOMPARE(seen[0].title, QString("Open file"));
    QCOMPARE(seen[0].text, QString("*.txt"));
    QCOMPARE(seen[1].kind, QString(errs > 0 ? "warning" : "information"));
    QCOMPARE(seen[1].title, QString(".txt обработан"));
    QCOMPARE(seen[1].text,
             QString("Добавлено %1 IP адресов. Ошибок в файле: %2").arg(parsed).arg(errs));
    QCOMPARE(registryIps(), ips);
    // Rows match distinct addresses, not accepted lines, so the duplicate case shows one row
    // although its message says 2.
    QCOMPARE(f.table->rowCount(), ips.size());
    for (int r = 0; r < ips.size(); ++r)
        QCOMPARE(f.table->item(r, DeviceTable::ColIp)->text(), ips[r]);
    // Every import ends by asking for a poll batch with the controls locked.
    QVERIFY(needBurn.load());
    QCOMPARE(fileToBurn.load(), std::string());
    QVERIFY(f.locked);
    QVERIFY(!f.bAddIpTxt->isEnabled());
}

// The two entries added first take ids 0 and 1, so the imported one must get id 2 and row 2. That
// tells a properly assigned id from a default of zero.
void FormTest::importedEntryFields() {
    setDefaultCredentials("operator", "s3cret");
    TempDir dir;
    Form f;
    addDevice("10.9.9.9");
    addDevice("10.9.9.8");
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(dir.write("a.txt", "192.168.1.10\r\n")));
    f.bAddIpTxt->click();
    QVERIFY(watcher.waitForSeen(2));
    // The defaults are put back before the entry is examined. It must still show the operator's
    // values, which proves that an entry takes its credentials when it is created and does not
    // look them up later.
    setDefaultCredentials("admin", "bexun");
    const DevicePtr dev = d.find("192.168.1.10");
    QVERIFY(dev);
    const DeviceFields x = dev->snapshot();
    QCOMPARE(statusText(x.status), std::string(".TXT импорт"));
    QVERIFY(x.selected);
    QCOMPARE(x.login, std::string("operator"));
    QCOMPARE(x.passw, std::string("s3cret"));
    QCOMPARE(x.tableid, 2);
    QCOMPARE(x.platform_code, std::int64_t(-1));
    // The new row as the table shows it.
    auto* tick = qobject_cast<QCheckBox*>(f.table->cellWidget(2, DeviceTable::ColSelect));
    auto* login = qobject_cast<QLineEdit*>(f.table->cellWidget(2, DeviceTable::ColLogin));
    auto* passw = qobject_cast<QLineEdit*>(f.table->cellWidget(2, DeviceTable::ColPassword));
    auto* lan = qobject_cast<QPushButton*>(f.table->cellWidget(2, DeviceTable::ColLan));
    QVERIFY(tick && login && passw && lan);
    QVERIFY(tick->isChecked());
    QCOMPARE(login->text(), QString("operator"));
    QCOMPARE(passw->text(), QString("s3cret"));
    // This mode shows the characters only while the field is being edited and masks them
    // otherwise. text() returns the real password in either state.
    QCOMPARE(passw->echoMode(), QLineEdit::PasswordEchoOnEdit);
    QCOMPARE(lan->text(), QString("⚙"));
    QCOMPARE(f.table->item(2, DeviceTable::ColDhcp)->text(), QString("?"));
    QCOMPARE(f.table->item(2, DeviceTable::ColSn)->text(), QString());
    QCOMPARE(f.table->item(2, DeviceTable::ColStatus)->text(), QString(".TXT импорт"));
}

void FormTest::importKeepsExistingEntry() {
    TempDir dir;
    Form f;
    DevicePtr old = addDevice("10.0.0.1");
    old->edit([](DeviceFields& x) {
        x.status = DeviceState::Ready;
        x.selected = false;
        x.login = "root";
        x.sn = "123";
        storeLan(x, Json{{"dhcpEnabled", true}});
    });
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(dir.write("a.txt", "10.0.0.1\n10.0.0.2\n")));
    f.bAddIpTxt->click();
    QVERIFY(watcher.waitForSeen(2));
    QCOMPARE(watcher.seen()[1].text, QString("Добавлено 2 IP адресов. Ошибок в файле: 0"));
    const DeviceFields x = d.find("10.0.0.1")->snapshot();
    QCOMPARE(statusText(x.status), std::string("Авторизован"));
    QVERIFY(!x.selected);
    QCOMPARE(x.login, std::string("root"));
    QCOMPARE(x.sn, std::string("123"));
    QCOMPARE(x.tableid, 0);
    QVERIFY(x.lan.has_value());
    QCOMPARE(d.find("10.0.0.2")->tableid(), 1);
}

// The ".txt" suffix is matched by case, so "LIST.TXT" is refused. An empty name stands for a
// cancelled dialog.
void FormTest::importIgnoredPaths_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("capital TXT") << "LIST.TXT";
    QTest::newRow("cancelled") << "";
}

// The refused file holds a valid address, so an empty registry can only come from the path being
// ignored. The import must then stop before any side effect: no box, no redraw, no poll request
// and no lock.
void FormTest::importIgnoredPaths() {
    QFETCH(QString, name);
    TempDir dir;
    Form f;
    ModalWatcher watcher;
    watcher.queueFile(name.isEmpty()
                          ? QString()
                          : QString::fromStdString(dir.write(name.toStdString(), "10.0.0.1\n")));
    QSignalSpy redraws(&f, &Form::redrawTable);
    f.bAddIpTxt->click();
    QVERIFY(watcher.waitForSeen(1));
    QCOMPARE(watcher.seen().size(), 1); // the dialog, and no box after it
    QCOMPARE(d.size(), std::size_t(0));
    QCOMPARE(redraws.count(), 0);
    QVERIFY(!needBurn.load());
    QVERIFY(!f.locked);
}

// The bytes FF and FE cannot occur in UTF-8, so decoding fails on the third line; this relies on
// the codec set in initTestCase(). The two lines before it stay in the registry, and the valid
// fourth line is not reached.
void FormTest::importDecodeFailureKeepsEarlierLines() {
    TempDir dir;
    Form f;
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(
        dir.write("bad.txt", "10.0.0.1\n10.0.0.2\n10.0.\xff\xfe.3\n10.0.0.4\n")));
    f.bAddIpTxt->click();
    QVERIFY(watcher.waitForSeen(2));
    QCOMPARE(watcher.seen().size(), 2);
    QCOMPARE(watcher.seen()[1].kind, QString("critical"));
    QCOMPARE(watcher.seen()[1].title, QString("File exception"));
    QVERIFY(watcher.seen()[1].text.startsWith("Exception: "));
    QVERIFY(watcher.seen()[1].text.size() > QString("Exception: ").size());
    QCOMPARE(registryIps(), (QStringList{"10.0.0.1", "10.0.0.2"}));
    QCOMPARE(f.table->rowCount(), 2);
    QVERIFY(needBurn.load()); // the poll is requested all the same
    QVERIFY(f.locked);
}

// Calls the import directly with its own registry, leaving the window and the global d out of it.
// A file that cannot be opened is reported through the failure field of the result, with a
// non-empty text.
void FormTest::importOpenFailure() {
    TempDir dir;
    Devices registry;
    const IpImportResult r =
        importIpList(QString::fromStdString(dir.path() + "/missing.txt"), registry);
    QVERIFY(r.failure.has_value());
    QVERIFY(!r.failure->isEmpty());
    QCOMPARE(registry.size(), std::size_t(0));
}

// The redraw sets the ticks from the registry, which emits the same signal as an operator's click.
// inRedraw is what tells the two apart. Without it the handler would write back to the registry
// and ask for another redraw while one is running.
void FormTest::redrawDoesNotFeedBack() {
    Form f;
    DevicePtr a = addDevice("10.0.0.1");
    DevicePtr b = addDevice("10.0.0.2");
    f.ffredrawTable();
    // The pointer stays valid over the second redraw because the number of rows does not change;
    // see widgetsRebuiltOnlyOnCountChange().
    auto* tickA = qobject_cast<QCheckBox*>(f.table->cellWidget(0, DeviceTable::ColSelect));
    QVERIFY(tickA->isChecked());
    // A worker changes the selection behind the table's back; the redraw
    // shows it without the tick's signal reaching the registry.
    a->edit([](DeviceFields& x) { x.selected = false; });
    b->edit([](DeviceFields& x) { x.selected = false; });
    QSignalSpy redraws(&f, &Form::redrawTable);
    QSignalSpy ticks(tickA, &QCheckBox::stateChanged);
    f.ffredrawTable();
    QCOMPARE(ticks.count(), 1); // the redraw did change the tick...
    QVERIFY(!tickA->isChecked());
    QCOMPARE(redraws.count(), 0); // ...but checkClick ignored it
    QVERIFY(!a->selected());
    QVERIFY(!b->selected());
    QVERIFY(!inRedraw);
}

// New entries start out selected, so the first click clears the tick and the second sets it again.
// The other entry must not change, which shows that the tick box acts on its own row.
void FormTest::operatorTickChangesSelection() {
    Form f;
    DevicePtr a = addDevice("10.0.0.1");
    addDevice("10.0.0.2");
    f.ffredrawTable();
    QSignalSpy redraws(&f, &Form::redrawTable);
    qobject_cast<QCheckBox*>(f.table->cellWidget(1, DeviceTable::ColSelect))->click();
    QVERIFY(!d.find("10.0.0.2")->selected());
    QVERIFY(a->selected());
    QCOMPARE(redraws.count(), 1);
    // The widget is fetched again because the first click caused a redraw, and a pointer kept from
    // before would rely on that redraw not replacing it.
    qobject_cast<QCheckBox*>(f.table->cellWidget(1, DeviceTable::ColSelect))->click();
    QVERIFY(d.find("10.0.0.2")->selected());
}

// Redraws are frequent, and replacing the widgets on each one would destroy a login field while
// the operator types in it. They are therefore kept while the row count stays the same, and made
// anew for all rows when it changes, here from 2 to 3.
void FormTest::widgetsRebuiltOnlyOnCountChange() {
    Form f;
    addDevice("10.0.0.1");
    addDevice("10.0.0.2");
    f.ffredrawTable();
    QPointer<QWidget> tick = f.table->cellWidget(1, DeviceTable::ColSelect);
    QPointer<QWidget> login = f.table->cellWidget(1, DeviceTable::ColLogin);
    QPointer<QWidget> lan = f.table->cellWidget(1, DeviceTable::ColLan);
    f.ffredrawTable();
    QCOMPARE(f.table->cellWidget(1, DeviceTable::ColSelect), tick.data());
    QCOMPARE(f.table->cellWidget(1, DeviceTable::ColLogin), login.data());
    QCOMPARE(f.table->cellWidget(1, DeviceTable::ColLan), lan.data());
    addDevice("10.0.0.3");
    f.ffredrawTable();
    QCOMPARE(f.table->rowCount(), 3);
    // A QPointer becomes null when its widget is destroyed. Deletion may wait for the event loop,
    // so the check is repeated while events run, for up to two seconds.
    QTRY_VERIFY_WITH_TIMEOUT(tick.isNull() && login.isNull() && lan.isNull(), 2000);
    for (int r = 0; r < 3; ++r) {
        for (int c : {0, 8, 9, 10})
            QVERIFY(f.table->cellWidget(r, c));
    }
}

// The entry follows the text at once, without Enter or a change of focus: after "ro" it already
// holds "ro". A batch started in the middle of an edit thus finds what the field shows.
void FormTest::loginEditsEntryPerKeystroke() {
    Form f;
    DevicePtr a = addDevice("10.0.0.1");
    f.ffredrawTable();
    auto* login = qobject_cast<QLineEdit*>(f.table->cellWidget(0, DeviceTable::ColLogin));
    auto* passw = qobject_cast<QLineEdit*>(f.table->cellWidget(0, DeviceTable::ColPassword));
    login->clear();
    QTest::keyClicks(login, "ro");
    QCOMPARE(a->credentials().first, std::string("ro"));
    QTest::keyClicks(login, "ot");
    QCOMPARE(a->credentials().first, std::string("root"));
    // setText() emits textChanged but not textEdited, so this also requires the field to pass on
    // changes made by code.
    passw->setText("pw");
    QCOMPARE(a->credentials().second, std::string("pw"));
    f.ffredrawTable();
    QCOMPARE(login->text(), QString("root"));
}

void FormTest::dhcpColumn() {
    Form f;
    addDevice("10.0.0.1")->edit([](DeviceFields& x) { storeLan(x, Json{{"dhcpEnabled", true}}); });
    addDevice("10.0.0.2")->edit([](DeviceFields& x) { storeLan(x, Json{{"dhcpEnabled", false}}); });
    addDevice("10.0.0.3")->edit([](DeviceFields& x) {
        storeLan(x, Json{{"dhcpEnabled", nullptr}});
    });
    addDevice("10.0.0.4")->edit([](DeviceFields& x) { x.lan = Json{{"ip", "1.2.3.4"}}; });
    addDevice("10.0.0.5");
    f.ffredrawTable();
    f.ffsetLock(false);
    // null is no flag at all (the camera's rule takes true, false, 1 and 0).
    const QStringList expected = {"ON", "OFF", "?", "?", "?"};
    for (int r = 0; r < 5; ++r)
        QCOMPARE(f.table->item(r, DeviceTable::ColDhcp)->text(), expected[r]);
    QVERIFY(f.table->cellWidget(1, DeviceTable::ColLan)->isEnabled());
    QVERIFY(!f.table->cellWidget(4, DeviceTable::ColLan)->isEnabled());
}

// Only a fully selected list is cleared. A single unselected entry makes the button select
// everything, and an empty registry is left as it is.
void FormTest::selectAll_data() {
    QTest::addColumn<QList<bool>>("before");
    QTest::addColumn<QList<bool>>("after");
    QTest::newRow("all selected clears") << QList<bool>{true, true} << QList<bool>{false, false};
    QTest::newRow("one unselected selects all")
        << QList<bool>{true, false, true} << QList<bool>{true, true, true};
    QTest::newRow("none selected selects all")
        << QList<bool>{false, false} << QList<bool>{true, true};
    QTest::newRow("empty registry") << QList<bool>{} << QList<bool>{};
}

void FormTest::selectAll() {
    QFETCH(QList<bool>, before);
    QFETCH(QList<bool>, after);
    Form f;
    for (int i = 0; i < before.size(); ++i) {
        const bool sel = before[i];
        addDevice("10.0.0." + std::to_string(i + 1))->edit([sel](DeviceFields& x) {
            x.selected = sel;
        });
    }
    f.ffredrawTable();
    f.bSelectAllDevs->click();
    const auto entries = d.entries();
    // Must come before the loop: QCOMPARE leaves the function on a mismatch, which keeps
    // entries[i] within bounds.
    QCOMPARE(int(entries.size()), after.size());
    for (int i = 0; i < after.size(); ++i) {
        QCOMPARE(entries[i]->selected(), after[i]);
        QCOMPARE(
            qobject_cast<QCheckBox*>(f.table->cellWidget(i, DeviceTable::ColSelect))->isChecked(),
            after[i]);
    }
    QCOMPARE(f.table->rowCount(), after.size());
}

void FormTest::deleteSelectedRenumbers() {
    Form f;
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        addDevice(ip);
    d.find("10.0.0.2")->edit([](DeviceFields& x) { x.selected = false; });
    d.find("10.0.0.4")->edit([](DeviceFields& x) {
        x.selected = false;
        x.lan = Json::object();
    });
    f.ffredrawTable();
    QPointer<QWidget> oldTick = f.table->cellWidget(0, DeviceTable::ColSelect);
    f.bRemoveSelected->click();
    QCOMPARE(registryIps(), (QStringList{"10.0.0.2", "10.0.0.4"}));
    QCOMPARE(d.find("10.0.0.2")->tableid(), 0);
    QCOMPARE(d.find("10.0.0.4")->tableid(), 1);
    QCOMPARE(f.table->rowCount(), 2);
    QCOMPARE(f.table->item(1, DeviceTable::ColIp)->text(), QString("10.0.0.4"));
    QTRY_VERIFY_WITH_TIMEOUT(oldTick.isNull(), 2000);
    // The rebuilt widgets are bound to the new row numbers.
    QVERIFY(f.table->cellWidget(1, DeviceTable::ColLan)->isEnabled());
    QVERIFY(!f.table->cellWidget(0, DeviceTable::ColLan)->isEnabled());
    qobject_cast<QLineEdit*>(f.table->cellWidget(1, DeviceTable::ColLogin))->setText("row1");
    QCOMPARE(d.find("10.0.0.4")->credentials().first, std::string("row1"));
    QCOMPARE(d.find("10.0.0.2")->credentials().first, std::string("admin"));
}

void FormTest::deleteAfterSortReturnsToInsertionOrder() {
    Form f;
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
        addDevice(ip);
    f.ffredrawTable();
    f.table->trySelectAll(3); // first sort: descending
    QCOMPARE(f.table->item(0, DeviceTable::ColIp)->text(), QString("10.0.0.3"));
    f.bSelectAllDevs->click(); // all were selected: now none
    f.bRemoveSelected->click();
    QCOMPARE(d.size(), std::size_t(3));
    for (int r = 0; r < 3; ++r)
        QCOMPARE(f.table->item(r, DeviceTable::ColIp)->text(), QString("10.0.0.%1").arg(r + 1));
}

// Qt passes a key event that a widget does not accept on to its parent, and a QDialog rejects
// itself on Escape. The table therefore has to keep the key to itself. The second key press, sent
// to the window, also proves that the spy would have caught a rejection.
void FormTest::escapeInTableDoesNotCloseWindow() {
    Form f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QSignalSpy rejected(&f, &QDialog::rejected);
    QTest::keyClick(f.table, Qt::Key_Escape);
    QCOMPARE(rejected.count(), 0);
    QVERIFY(f.isVisible());
    QTest::keyClick(&f, Qt::Key_Escape); // the window itself still closes on Escape
    QCOMPARE(rejected.count(), 1);
}

void FormTest::lanButtonOpensDialogForRowEntry() {
    Form f;
    for (const char* sn : {"111", "222"}) {
        auto dev = std::make_shared<DeviceEntry>(std::string("10.0.0.") + sn[0]);
        dev->edit([&](DeviceFields& x) {
            x.sn = sn;
            x.model = "QC";
            storeLan(x, Json{{"dhcpEnabled", true}});
        });
        d.insert(dev);
    }
    f.ffredrawTable();
    f.table->trySelectAll(1); // SN descending: "222" now in row 0
    ModalWatcher watcher;
    QWidget* parentSeen = nullptr;
    watcher.setOtherHandler([&](QWidget* dialog) {
        parentSeen = dialog->parentWidget();
        qobject_cast<QDialog*>(dialog)->reject();
    });
    QSignalSpy redraws(&f, &Form::redrawTable);
    qobject_cast<QPushButton*>(f.table->cellWidget(0, DeviceTable::ColLan))->click();
    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].title, QString("QC - 222"));
    QCOMPARE(parentSeen, static_cast<QWidget*>(&f));
    QCOMPARE(redraws.count(), 1); // the table shows what the dialog changed
}

// What the boxes and the labels show may come from a camera or a file name:
// never read as markup.
void FormTest::markupIsShownAsText() {
    Form f;
    ModalWatcher watcher;
    watcher.setQuestionAnswer(QMessageBox::Yes);
    const QString text = QStringLiteral("<b>QC-2040</b><img src=\"/etc/hostname\">");
    // Makes sure the sample is one that Qt's automatic format detection would take for markup;
    // otherwise the checks below would prove little.
    QVERIFY(Qt::mightBeRichText(text));
    emit f.criticalError(QStringLiteral("Ошибка"), text);
    emit f.askYN(QStringLiteral("Ошибка подключения"), text);

    QCOMPARE(watcher.seen().size(), 2);
    for (const auto& seen : watcher.seen()) {
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.format, Qt::PlainText);
    }
    // The wait is zero, so the answer must already be in the queue when the emit returns: the
    // question box runs to its end inside the signal call.
    const auto answer = f.queueYN.takeFor(std::chrono::milliseconds(0));
    QVERIFY(answer && *answer == QMessageBox::Yes);
    for (QLabel* label : {f.label, f.FileLabel, f.FilePlatform})
        QCOMPARE(label->textFormat(), Qt::PlainText);
}

void FormTest::credentialsFromSettings_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("passw");
    QTest::addColumn<bool>("exposed");
    QTest::newRow("unset") << QByteArray() << 0600 << "admin"
                           << "bexun" << false;
    QTest::newRow("both set") << QByteArray("[defaults]\nlogin=operator\npassword=s3cret\n") << 0600
                              << "operator"
                              << "s3cret" << false;
    QTest::newRow("login only") << QByteArray("[defaults]\nlogin=service\n") << 0644 << "service"
                                << "bexun" << false;
    // Anyone may read it: its password is not used, and the window says so.
    QTest::newRow("open to others")
        << QByteArray("[defaults]\nlogin=operator\npassword=s3cret\n") << 0644 << "operator"
        << "bexun" << true;
    QTest::newRow("open to the group")
        << QByteArray("[defaults]\npassword=s3cret\n") << 0640 << "admin"
        << "bexun" << true;
}

void FormTest::credentialsFromSettings() {
    QFETCH(QByteArray, ini);
    QFETCH(int, mode);
    QFETCH(QString, login);
    QFETCH(QString, passw);
    QFETCH(bool, exposed);
    TempDir dir;
    const QString path = QString::fromStdString(dir.write("quelt.ini", ini.toStdString()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    StartupCredentials credentials;
    {
        const QSettings settings(path, QSettings::IniFormat);
        // No keyring here: the file serves as it is.
        credentials = readStartupCredentials(settings, {path}, nullptr);
        applyStartupCredentials(credentials);
    }
    QCOMPARE(credentials.exposed, exposed ? QStringList{path} : QStringList{});
    const DeviceEntry dev("10.0.0.1");
    setDefaultCredentials("admin", "bexun");
    QCOMPARE(QString::fromStdString(dev.credentials().first), login);
    QCOMPARE(QString::fromStdString(dev.credentials().second), passw);
    // Without a keyring the file is left as it was.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), ini);

    // The window's warning names the file, as plain text.
    ModalWatcher watcher;
    Form f;
    f.warnExposedSettings(credentials.exposed);
    QCOMPARE(watcher.seen().size(), exposed ? 1 : 0);
    for (const auto& seen : watcher.seen()) {
        QCOMPARE(seen.kind, QString("warning"));
        QCOMPARE(seen.text, QString("Файл настроек открыт для других пользователей: %1. Пароль "
                                    "из него не используется.")
                                .arg(path));
        QCOMPARE(seen.format, Qt::PlainText);
        QVERIFY(!seen.text.contains("s3cret"));
    }
}

// Zero means that the number of uploads adapts by itself. Negative or non-numeric values are
// brought to zero as well, so the getter does not return them as written.
void FormTest::parallelUploadsFromSettings_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("uploads");
    QTest::newRow("unset adapts") << QByteArray() << 0;
    QTest::newRow("a number fixes it") << QByteArray("[update]\nmaxParallelUploads=3\n") << 3;
    QTest::newRow("zero adapts") << QByteArray("[update]\nmaxParallelUploads=0\n") << 0;
    QTest::newRow("negative adapts") << QByteArray("[update]\nmaxParallelUploads=-2\n") << 0;
    QTest::newRow("not a number adapts") << QByteArray("[update]\nmaxParallelUploads=many\n") << 0;
}

void FormTest::parallelUploadsFromSettings() {
    QFETCH(QByteArray, ini);
    QFETCH(int, uploads);
    TempDir dir;
    const QString path = QString::fromStdString(dir.write("quelt.ini", ini.toStdString()));
    // Starts from a value none of the rows expects. A row that expects 0 then passes only if
    // applying the settings overwrote the 7, even when the key is absent.
    setMaxParallelUploads(7);
    applyUpdateSettings(QSettings(path, QSettings::IniFormat));
    QCOMPARE(maxParallelUploads(), uploads);
    setMaxParallelUploads(0);
}

// Supplies main() with the QApplication that must exist before any widget is made. The moc output
// is included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(FormTest)
#include "form_test.moc"
