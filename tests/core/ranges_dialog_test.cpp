// "Диапазоны…" through the real window: its place under "Сканировать" and
// the lock it shares, the dialog's save to the user's settings and its
// refusals. The settings live in a folder of the test's own
// (XDG_CONFIG_HOME, set before anything reads a setting).
#include <sys/stat.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <QtTest>

#include "app/form.h"
#include "app_state_reset.h"
#include "core/app_identity.h"
#include "core/discovery_settings.h"
#include "modal_watcher.h"
#include "temp_dir.h"
#include "views/ranges_dialog.h"

namespace {

// The folder is made at the first call, which main makes before Qt starts, and it lasts until the
// program ends. All tests here therefore share one settings file, and init has to remove it
// between them.
quelt::test::TempDir& configHome() {
    static quelt::test::TempDir dir;
    return dir;
}

// This must be the very file the dialog saves to. With any other path, the checks that no file
// exists would pass whatever the dialog did.
QString settingsPath() {
    return QString::fromStdString(configHome().path()) + "/QUELT/QUELT Updater.conf";
}

// A missing file or key reads as an empty list, and a lone range, which an INI file holds as a
// plain string, as a list of one.
QStringList savedRanges() {
    const QSettings file(settingsPath(), QSettings::IniFormat);
    return file.value("discovery/ranges").toStringList();
}

// What one round of the dialog saw: the text it opened with, whether OK left
// it open, and the boxes shown meanwhile.
struct DialogRound {
    QString opened;
    bool stayedOpen = false;
    QList<quelt::test::ModalWatcher::Seen> boxes;
};

// Clicks "Диапазоны…", types `typed` and presses OK; a dialog that stays
// open (its refusal answered) is cancelled.
DialogRound editThroughTheWindow(Form& window, const QString& typed) {
    DialogRound round;
    quelt::test::ModalWatcher watcher;
    bool handled = false;
    // The handler is also offered widgets that are not the ranges dialog, so the cast picks out
    // the one to drive. It writes to locals of this function, so the whole round has to end inside
    // the click below.
    watcher.setOtherHandler([&](QWidget* widget) {
        auto* dialog = qobject_cast<RangesDialog*>(widget);
        if (!dialog)
            return;
        handled = true;
        // Read before the typing is scheduled, because setPlainText replaces what the dialog
        // opened with.
        round.opened = dialog->text->toPlainText();
        // Out of the watcher's own timer, which Qt does not run again while
        // it runs: a refusal's box opens inside the click and is answered
        // from there.
        QTimer::singleShot(0, dialog, [&round, dialog, typed] {
            dialog->text->setPlainText(typed);
            dialog->buttons->button(QDialogButtonBox::Ok)->click();
            // A refusal's box has been answered by the time click returns, so visibility alone
            // tells a refusal from a save.
            round.stayedOpen = dialog->isVisible();
            // Without this Cancel a refused dialog would stay open and the click that opened it
            // would not return.
            if (round.stayedOpen)
                dialog->buttons->button(QDialogButtonBox::Cancel)->click();
        });
    });
    window.bRanges->click();
    if (!handled)
        qWarning("the ranges dialog was not shown");
    for (const auto& seen : watcher.seen()) {
        // The ranges dialog itself is recorded as "other". Leaving it out lets a clean save be
        // checked as an empty list of boxes.
        if (seen.kind != "other")
            round.boxes << seen;
    }
    return round;
}

} // namespace

// QTest runs init before each test function and again before each data row, so a row starts
// without the file or ranges of the row before it.
class RangesDialogTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void buttonUnderScanLockedWithIt();
    void saveAndRefusals_data();
    void saveAndRefusals();
    void cancelKeepsNothing();
    void saveKeepsTheFilesOtherKeysAndMode();
    void settingsAreReadAtStart_data();
    void settingsAreReadAtStart();
};

// A save changes both the file and the settings held in memory, so both are cleared.
void RangesDialogTest::init() {
    quelt::test::resetAppState();
    QFile::remove(settingsPath());
    setDiscoverySettings(DiscoverySettings{});
}

void RangesDialogTest::buttonUnderScanLockedWithIt() {
    Form window;
    QCOMPARE(window.bRanges->text(), QString("Диапазоны…"));
    // The right-hand column: the label, "Сканировать", then this button.
    QVBoxLayout* column = nullptr;
    // The column is found by the button it holds. indexOf looks at a layout's direct items only
    // and gives -1 otherwise, so an outer layout that merely contains the column does not match.
    for (QVBoxLayout* layout : window.findChildren<QVBoxLayout*>()) {
        if (layout->indexOf(window.bUdpScan) >= 0)
            column = layout;
    }
    QVERIFY(column);
    const int scan = column->indexOf(window.bUdpScan);
    QVERIFY(scan >= 0);
    QCOMPARE(column->indexOf(window.bRanges), scan + 1);
    QVERIFY(window.bRanges->isEnabled());
    window.ffsetLock(true);
    QVERIFY(!window.bRanges->isEnabled());
    QVERIFY(!window.bUdpScan->isEnabled());
    window.ffsetLock(false);
    QVERIFY(window.bRanges->isEnabled());
    QVERIFY(window.bUdpScan->isEnabled());
}

void RangesDialogTest::saveAndRefusals_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("box");      // empty: saved without one
    QTest::addColumn<QStringList>("kept"); // the settings' ranges afterwards

    // Has to equal the ranges saveAndRefusals starts with: a refused row must leave them as they
    // were.
    const QStringList before{"10.1.0.0/24"};
    QTest::newRow("every form, blanks and empty lines")
        << "10.20.0.0/16\n  10.30.1.10-10.30.1.200 \n\n10.30.1.5\n"
        << QString() << QStringList{"10.20.0.0/16", "10.30.1.10-10.30.1.200", "10.30.1.5"};
    // The valid first line is not kept either: one bad line refuses the whole text, and the later
    // "junk" goes unmentioned.
    QTest::newRow("first bad line named") << "10.20.0.0/16\n10.30.1.999\njunk"
                                          << "Неверный диапазон: 10.30.1.999" << before;
    QTest::newRow("reversed") << "10.30.1.200-10.30.1.10"
                              << "Неверный диапазон: 10.30.1.200-10.30.1.10" << before;
    // A /8 spans 2^24 = 16777216 addresses. A /16 spans exactly 65536 and is still accepted, as
    // the first row shows.
    QTest::newRow("too large") << "10.30.1.5\n10.0.0.0/8"
                               << "Слишком большой диапазон: 10.0.0.0/8 (не более 65536 адресов)"
                               << before;
    // Four /16 ranges make 4 * 65536 = 262144 addresses, exactly the total allowed, so it is the
    // small fifth range that goes over and is named.
    QTest::newRow("too many in all")
        << "10.1.0.0/16\n10.2.0.0/16\n10.3.0.0/16\n10.4.0.0/16\n10.5.0.0/30"
        << "Слишком много адресов: 10.5.0.0/30 (всего не более 262144 адресов)" << before;
    QTest::newRow("markup stays text") << "<b>10.0.0.1</b>"
                                       << "Неверный диапазон: <b>10.0.0.1</b>" << before;
    QTest::newRow("nothing turns the sweep off") << " \n\n" << QString() << QStringList{};
}

void RangesDialogTest::saveAndRefusals() {
    QFETCH(QString, typed);
    QFETCH(QString, box);
    QFETCH(QStringList, kept);
    DiscoverySettings start;
    start.ranges = QStringList{"10.1.0.0/24"};
    // Set in memory only, so no settings file exists before OK is pressed and finding none after a
    // refusal proves nothing was written.
    setDiscoverySettings(start);
    Form window;

    const DialogRound round = editThroughTheWindow(window, typed);

    QCOMPARE(round.opened, QString("10.1.0.0/24"));
    QCOMPARE(round.stayedOpen, !box.isEmpty());
    if (box.isEmpty()) {
        QVERIFY(round.boxes.isEmpty());
        // Saved in the user's settings, and taken for the next scan.
        QCOMPARE(savedRanges(), kept);
        // Saving an empty list may leave no file at all, so one is required only when ranges were
        // kept.
        QVERIFY(QFile::exists(settingsPath()) || kept.isEmpty());
    } else {
        QCOMPARE(round.boxes.size(), 1);
        QCOMPARE(round.boxes[0].kind, QString("warning"));
        QCOMPARE(round.boxes[0].title, QString("Диапазоны сканирования"));
        QCOMPARE(round.boxes[0].text, box);
        QCOMPARE(round.boxes[0].format, Qt::PlainText);
        QVERIFY(!QFile::exists(settingsPath()));
    }
    QCOMPARE(discoverySettings().ranges, kept);
}

void RangesDialogTest::cancelKeepsNothing() {
    Form window;
    quelt::test::ModalWatcher watcher;
    watcher.setOtherHandler([](QWidget* widget) {
        if (auto* dialog = qobject_cast<RangesDialog*>(widget)) {
            dialog->text->setPlainText("10.20.0.0/16");
            dialog->buttons->button(QDialogButtonBox::Cancel)->click();
        }
    });
    window.bRanges->click();
    // Proves the dialog did appear; otherwise the two checks below would pass without it.
    QVERIFY(watcher.waitForSeen(1, 5000));
    QVERIFY(!QFile::exists(settingsPath()));
    QVERIFY(discoverySettings().ranges.isEmpty());
}

// The file may hold the default password, closed to others (chmod 600):
// writing the ranges keeps its other keys and its mode.
void RangesDialogTest::saveKeepsTheFilesOtherKeysAndMode() {
    // The result of mkdir is not checked, since an earlier test's save may have made the folder
    // already.
    const std::string folder = configHome().path() + "/QUELT";
    ::mkdir(folder.c_str(), 0700);
    {
        // The inner block closes the file, so its text is on disk before the window reads it.
        QFile file(settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[defaults]\nlogin=operator\n");
    }
    // Set explicitly because the mode of a new file depends on the umask.
    QVERIFY(::chmod(QFile::encodeName(settingsPath()).constData(), 0600) == 0);
    Form window;
    const DialogRound round = editThroughTheWindow(window, "10.30.1.0/24");
    QVERIFY(!round.stayedOpen);
    QCOMPARE(savedRanges(), QStringList{"10.30.1.0/24"});
    const QSettings file(settingsPath(), QSettings::IniFormat);
    QCOMPARE(file.value("defaults/login").toString(), QString("operator"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(settingsPath()).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
}

void RangesDialogTest::settingsAreReadAtStart_data() {
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("ranges");
    QTest::addColumn<int>("rate");
    QTest::newRow("none") << "" << QStringList{} << 4000;
    // An unquoted comma makes QSettings return a list, while the next row's single range arrives
    // as a string; both must end up as lists.
    QTest::newRow("a list and a rate")
        << "[discovery]\nranges=10.20.0.0/16, 10.30.1.10-10.30.1.200\nprobeRate=250\n"
        << QStringList{"10.20.0.0/16", "10.30.1.10-10.30.1.200"} << 250;
    QTest::newRow("one range") << "[discovery]\nranges=10.30.1.5\n"
                               << QStringList{"10.30.1.5"} << 4000;
    // A rate of 0, like one that is not a number, falls back to the 4000 used when none is given.
    QTest::newRow("rate out of range") << "[discovery]\nprobeRate=0\n" << QStringList{} << 4000;
    QTest::newRow("rate not a number") << "[discovery]\nprobeRate=fast\n" << QStringList{} << 4000;
}

void RangesDialogTest::settingsAreReadAtStart() {
    QFETCH(QString, ini);
    QFETCH(QStringList, ranges);
    QFETCH(int, rate);
    quelt::test::TempDir dir;
    const std::string path = dir.write("settings.conf", ini.toStdString());
    // Reads a file of this row's own, so neither the window nor settingsPath is involved.
    applyDiscoverySettings(QSettings(QString::fromStdString(path), QSettings::IniFormat));
    QCOMPARE(discoverySettings().ranges, ranges);
    QCOMPARE(discoverySettings().probeRate, rate);
    QVERIFY(discoverySettings().broadcast);
}

// The identity is set before any test runs, since the organisation and application names decide
// which file default QSettings use.
int main(int argc, char** argv) {
    // Before anything reads a setting: Qt takes the folder once.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(configHome().path()));
    QApplication app(argc, argv);
    setApplicationIdentity();
    RangesDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ranges_dialog_test.moc"
