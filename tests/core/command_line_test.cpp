// The command line as a desktop user meets it: the real executable for help,
// version and mistakes, which need no display; and an IP list named on it,
// imported by the real window at start as "Добавить список IP" imports a
// chosen file, then polled from simulated cameras.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextCodec>
#include <QtTest>

#include "app/command_line.h"
#include "app/form.h"
#include "app_state_reset.h"
#include "camsim.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "modal_watcher.h"
#include "qtest_private_network_main.h"
#include "registry/devices.h"
#include "temp_dir.h"
#include "views/device_table.h"

using namespace std::chrono_literals;
using quelt::test::ModalWatcher;
using quelt::test::TempDir;

namespace {

// Lists the addresses of the global registry `d` in its own entry order, so a comparison with a
// plain list checks order and duplicates as well as content.
QStringList registryIps() {
    QStringList ips;
    for (const auto& dev : d.entries())
        ips << QString::fromStdString(dev->ip());
    return ips;
}

// One entry per box or dialog seen, in order. Comparing the whole list with a one-element list
// fails on a wrong kind, on a second box and on a file dialog that came first.
QStringList kindsSeen(const ModalWatcher& watcher) {
    QStringList kinds;
    for (const auto& seen : watcher.seen())
        kinds << seen.kind;
    return kinds;
}

} // namespace

// Two levels are covered: `executable` starts the built program as a separate process, while the
// others call `parseCommandLine` and `showMainWindow` in this process and look at the global state
// they leave.
class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void executable_data();
    void executable();
    void listArgument_data();
    void listArgument();
    void listImportedAtStart_data();
    void listImportedAtStart();
    void listPolledAtStart();
};

void CommandLineTest::initTestCase() {
    // The import reads in the locale's encoding; pin it as the window tests do.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

// QtTest calls this before each data row, not once per function, so what one row leaves in the
// shared state is reset before the next.
void CommandLineTest::init() {
    quelt::test::resetAppState();
}

// Rows pair an argument list with an exit code and a pattern for each stream: answers go to
// standard output with code 0, mistakes to standard error with code 1, and the other stream stays
// empty.
void CommandLineTest::executable_data() {
    QTest::addColumn<QStringList>("args");
    // Help and version run with no display and no Qt platform at all: a
    // QApplication there would abort instead of answering.
    QTest::addColumn<bool>("withoutDisplay");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // patterns for the whole output
    QTest::addColumn<QString>("err");

    // Without the multiline option `^` means the start of the whole output, so a warning printed
    // ahead of the version fails the row.
    const QString version = "^QUELT Updater 2024\\.10v3\\n$";
    // `\S*` lets a path stand before the program name, though not one with a blank in it. `[^\n]*`
    // keeps the description on the line after the usage, while `[\s\S]*` crosses line ends, which
    // a dot would not.
    const QString help = "^Usage: \\S*quelt-updater \\[options\\] \\[list\\]\\n"
                         "[^\\n]*QUELT network cameras[\\s\\S]*"
                         "-h, --help[\\s\\S]*-v, --version[\\s\\S]*"
                         "Arguments:\\n\\s+list\\s+IP list \\(\\.txt\\) imported at start, as by "
                         "\"Добавить список IP\"\\.\\n$";
    QTest::newRow("version") << QStringList{"--version"} << true << 0 << version << "^$";
    QTest::newRow("version, short") << QStringList{"-v"} << true << 0 << version << "^$";
    QTest::newRow("version after a list")
        << QStringList{"cameras.txt", "--version"} << true << 0 << version << "^$";
    QTest::newRow("help") << QStringList{"--help"} << true << 0 << help << "^$";
    QTest::newRow("help, short") << QStringList{"-h"} << true << 0 << help << "^$";
    // Mistakes run with the offscreen platform, and `(^|\n)` lets other lines come before the
    // message, which must still be the last one.
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << false << 1 << "^$"
                                    << "(^|\\n)QUELT Updater: Unknown option 'frobnicate'\\.\\n$";
    QTest::newRow("two lists") << QStringList{"a.txt", "b.txt"} << false << 1 << "^$"
                               << "(^|\\n)QUELT Updater: Only one IP list file can be given\\.\\n$";
}

void CommandLineTest::executable() {
    QFETCH(QStringList, args);
    QFETCH(bool, withoutDisplay);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // Starts from the inherited environment so that the program still finds what it needs to run;
    // only the variables that decide display and language are changed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // A platform name inherited from the test run, such as offscreen, would let a QApplication
    // start and so hide that help or version had come to need one.
    if (withoutDisplay)
        env.remove("QT_QPA_PLATFORM");
    else
        env.insert("QT_QPA_PLATFORM", "offscreen");
    // LC_ALL overrides LANG and the other LC_ variables. The help holds Cyrillic text and the
    // output is decoded as UTF-8 below, so the child must not fall back to another encoding.
    env.insert("LC_ALL", "C.UTF-8");
    QProcess updater;
    updater.setProcessEnvironment(env);
    updater.start(QUELT_UPDATER_EXE, args);
    QVERIFY(updater.waitForStarted(10000));
    // A program that opened its window instead of answering would run on; the limit turns that
    // into a failure. It is killed and waited for first, because QFAIL leaves the function.
    if (!updater.waitForFinished(20000)) {
        updater.kill();
        updater.waitForFinished(5000);
        QFAIL("the updater did not end by itself");
    }
    const QString stdOut = QString::fromUtf8(updater.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(updater.readAllStandardError());
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), exitCode);
    QVERIFY2(QRegularExpression(out).match(stdOut).hasMatch(), qPrintable(stdOut));
    QVERIFY2(QRegularExpression(err).match(stdErr).hasMatch(), qPrintable(stdErr));
}

// The first element is the program name, as in argv. The .csv row shows that the parser does not
// judge the name; a path without ".txt" is passed over later, by the import.
void CommandLineTest::listArgument_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("ipList");
    QTest::newRow("none") << QStringList{"quelt-updater"} << QString();
    QTest::newRow("a list") << QStringList{"quelt-updater", "/sites/north.txt"}
                            << "/sites/north.txt";
    QTest::newRow("name with a dash, after --")
        << QStringList{"quelt-updater", "--", "-north.txt"} << "-north.txt";
    QTest::newRow("any name is handed on")
        << QStringList{"quelt-updater", "north.csv"} << "north.csv";
}

void CommandLineTest::listArgument() {
    QFETCH(QStringList, args);
    QFETCH(QString, ipList);
    // A null and an empty QString compare equal, so the row without a list accepts either.
    QCOMPARE(parseCommandLine(args).ipList, ipList);
}

void CommandLineTest::listImportedAtStart_data() {
    QTest::addColumn<QString>("name"); // empty: a file that does not exist
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("kind"); // of the one box; empty for none
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("ips");

    const QByteArray list = "10.0.0.1\r\nnot an ip\n10.0.0.2\n10.0.0.256\n010.0.0.3\n";
    QTest::newRow("faulty lines: warning") << "north.txt" << list << "warning"
                                           << "Добавлено 3 IP адресов. Ошибок в файле: 2"
                                           << QStringList{"10.0.0.1", "10.0.0.2", "010.0.0.3"};
    // The message counts lines, not entries: it reports 2 added while the registry holds one
    // address. Of the three lines, one is in neither count, as the errors stay at 0.
    QTest::newRow("clean list: information")
        << "north.txt" << QByteArray("10.0.0.1\n10.0.0.1\n123\n") << "information"
        << "Добавлено 2 IP адресов. Ошибок в файле: 0" << QStringList{"10.0.0.1"};
    // Only the start of the text is fixed here; the check below also wants something after
    // "Exception: ".
    QTest::newRow("missing file: exception") << QString() << QByteArray() << "critical"
                                             << "Exception: " << QStringList{};
    // As a chosen path without ".txt": nothing at all happens.
    QTest::newRow("capital TXT ignored")
        << "NORTH.TXT" << list << QString() << QString() << QStringList{};
}

void CommandLineTest::listImportedAtStart() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, ips);

    TempDir dir;
    const QString path =
        name.isEmpty()
            ? QString::fromStdString(dir.path() + "/missing.txt")
            : QString::fromStdString(dir.write(name.toStdString(), content.toStdString()));
    const CommandLine options = parseCommandLine({"quelt-updater", path});
    Form window;
    // A global pointer to a window on this stack: set before the import can run, and cleared
    // before the window goes out of scope.
    frontEnd = &window;
    // Made before the window is shown, so that a box opened during the start is not missed.
    ModalWatcher watcher;
    showMainWindow(window, options);
    QVERIFY(window.isVisible());

    if (kind.isEmpty()) {
        // That nothing appears can only be shown by waiting: the row passes after a full second
        // without a box, then checks that no poll was requested and the controls stayed free.
        QVERIFY(!watcher.waitForSeen(1, 1000));
        QVERIFY(d.entries().empty());
        QVERIFY(!needBurn.load());
        QVERIFY(!window.locked);
        frontEnd = nullptr;
        return;
    }
    QVERIFY(watcher.waitForSeen(1));
    QTest::qWait(100); // a second box would show now
    // The box alone: no file dialog came before it.
    QCOMPARE(kindsSeen(watcher), QStringList{kind});
    const ModalWatcher::Seen& box = watcher.seen().first();
    if (kind == "critical") {
        QCOMPARE(box.title, QString("File exception"));
        QVERIFY2(box.text.startsWith(text) && box.text.size() > text.size(), qPrintable(box.text));
    } else {
        QCOMPARE(box.title, QString(".txt обработан"));
        QCOMPARE(box.text, text);
    }
    QCOMPARE(registryIps(), ips);
    QCOMPARE(window.table->rowCount(), ips.size());
    // The poll request that ends every import, with the controls locked.
    QVERIFY(needBurn.load());
    // An empty path beside a raised `needBurn` asks for a poll; a path would ask for an update.
    // The missing file comes through here too, so even a failed import ends with the request. No
    // worker runs in this test to take it, hence the lock stays.
    QCOMPARE(fileToBurn.load(), std::string());
    QVERIFY(window.locked);
    QVERIFY(!window.bAddIpTxt->isEnabled());
    frontEnd = nullptr;
}

// The whole path from file to camera: the import raises the poll request, the real worker thread
// takes it, and the window unlocks once the results are in.
void CommandLineTest::listPolledAtStart() {
    camsim::FleetOptions fleetOptions;
    fleetOptions.discovery = false;
    fleetOptions.pollHold = 300ms;
    camsim::Fleet fleet(fleetOptions);
    const auto cams = fleet.addMany(3, "127.0.41.1", camsim::CameraConfig{});
    std::string list;
    for (const camsim::Camera* cam : cams)
        list += cam->ip() + "\n";
    TempDir dir;
    const QString path = QString::fromStdString(dir.write("fleet.txt", list));

    Form window;
    frontEnd = &window;
    ModalWatcher watcher;
    // Lets the main thread see that the worker has ended without blocking in `join`.
    std::atomic<bool> workerDone{false};
    std::thread worker([&workerDone] {
        burnThread();
        workerDone = true;
    });
    showMainWindow(window, parseCommandLine({"quelt-updater", path}));

    QVERIFY(watcher.waitForSeen(1));
    QCOMPARE(watcher.seen().first().kind, QString("information"));
    QCOMPARE(watcher.seen().first().text, QString("Добавлено 3 IP адресов. Ошибок в файле: 0"));
    // Done means each camera is authorised in the registry and the window has unlocked and shows
    // its final label; the registry alone can be ready before the window has heard of it.
    auto polled = [&] {
        for (const camsim::Camera* cam : cams)
            if (statusText(d.find(cam->ip())->status()) != "Авторизован")
                return false;
        return !window.locked && window.label->text() == "Ок!";
    };
    QElapsedTimer waited;
    waited.start();
    // `qWait` runs the event loop between looks, so signals from the worker thread reach the
    // window; a plain sleep would leave it locked.
    while (!polled() && waited.elapsed() < 30000)
        QTest::qWait(20);
    // Only stored here and asserted after `join`: a failing check returns from the function, and
    // destroying a thread still joinable ends the whole program.
    const bool done = polled();

    // Tells the worker to stop, then keeps handling events while it winds down. The 60 s run from
    // the start of the poll, so a poll that took 5 s leaves 55 s for this.
    running = false;
    while (!workerDone && waited.elapsed() < 60000)
        QTest::qWait(10);
    worker.join();
    // Cleared only after `join`, so the worker cannot find the pointer null while it still runs.
    frontEnd = nullptr;
    QVERIFY2(done, "the poll after the start's import did not reach every camera");
    for (const camsim::Camera* cam : cams) {
        // Exactly one refresh per camera: the import must not cause a second poll.
        QCOMPARE(cam->record().refreshes, 1);
        QCOMPARE(d.find(cam->ip())->snapshot().fw_ver, cam->config().firmware);
    }
    QCOMPARE(watcher.seen().size(), 1);
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(CommandLineTest)
#include "command_line_test.moc"
