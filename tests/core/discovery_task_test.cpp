// The discovery task of the main window: the answers it takes and passes
// over, and a whole scan against simulated cameras. The scan runs only
// inside the private network namespace this executable makes for itself.
#include <cstdlib>
#include <thread>

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "app/form.h"
#include "app_state_reset.h"
#include "bridge/bridge_globals.h"
#include "bridge_test_support.h"
#include "camera_config.h"
#include "camsim.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/discovery_settings.h"
#include "core/discovery_task.h"
#include "core/shutdown.h"
#include "modal_watcher.h"
#include "netns_shell.h"
#include "private_network.h"
#include "registry/devices.h"
#include "views/device_table.h"

using namespace std::chrono_literals;

namespace {

using quelt::test::cameraAt;

} // namespace

class DiscoveryTaskTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void repeatedSerials_data();
    void repeatedSerials();
    void serialHeldElsewhereIsNotPolled();
    void scanThroughTheWindow();
    void exitWaitsForRunningScan();
    void sweepAfterTheBroadcast();
    void closingMidSweepEndsIt();
};

void DiscoveryTaskTest::initTestCase() {
    // Never probe the host's networks: this must hold before any scan.
    QVERIFY2(quelt::test::inPrivateNetwork(),
             "discovery tests must run inside their own network namespace");
    initBridgeGlobals();
    // One subnet with a broadcast address of its own, two cameras on it, and
    // the limited broadcast routed out of it.
    QVERIFY(quelt::test::buildNetwork(
        {"link add qd0 type bridge", "addr add 10.66.0.1/24 brd + dev qd0",
         "addr add 10.66.0.5/24 brd + dev qd0", "addr add 10.66.0.6/24 brd + dev qd0",
         "addr add 10.66.0.7/24 brd + dev qd0", "link set qd0 up", "route add default dev qd0",
         // Blocks no broadcast reaches, as behind a router: local to the
         // namespace, no interface address.
         "route add local 10.67.0.0/24 dev lo", "route add local 10.68.0.0/16 dev lo",
         // On the link's network without being an interface address: both
         // the broadcast and the sweep reach it.
         "route add local 10.66.0.40/32 dev lo"}));
}

void DiscoveryTaskTest::init() {
    quelt::test::resetAppState();
    d.reset();
    setDiscoverySettings(DiscoverySettings{});
}

void DiscoveryTaskTest::cleanup() {
    frontEnd = nullptr;
}

void DiscoveryTaskTest::answers_data() {
    QTest::addColumn<QString>("result"); // JSON array of [address, answer]
    QTest::addColumn<QStringList>("ips");
    QTest::addColumn<QStringList>("lines"); // fragments expected on standard output

    QTest::newRow("two cameras in order of answer")
        << R"([["10.0.0.9",{"serial":"9","model":"QC-9","x":1}],
               ["10.0.0.2",{"model":"QC-2","serial":"2"}]])"
        << QStringList{"10.0.0.9", "10.0.0.2"} << QStringList{};
    QTest::newRow("array passed over")
        << R"([["10.0.0.1",[1,2]],["10.0.0.2",{"serial":"2","model":"m"}]])"
        << QStringList{"10.0.0.2"} << QStringList{"10.0.0.1", "not a JSON object"};
    QTest::newRow("missing model named")
        << R"([["10.0.0.1",{"serial":"1"}]])" << QStringList{} << QStringList{"\"model\""};
    QTest::newRow("missing serial named")
        << R"([["10.0.0.1",{"model":"m"}]])" << QStringList{} << QStringList{"\"serial\""};
    QTest::newRow("numeric serial passed over")
        << R"([["10.0.0.1",{"serial":123,"model":"m"}]])" << QStringList{}
        << QStringList{"\"serial\" is missing or not a string"};
    QTest::newRow("null model passed over")
        << R"([["10.0.0.1",{"serial":"1","model":null}]])" << QStringList{}
        << QStringList{"\"model\" is missing or not a string"};
    QTest::newRow("empty serial passed over")
        << R"([["10.0.0.1",{"serial":"","model":"m"}],["10.0.0.2",{"serial":"2","model":"m"}]])"
        << QStringList{"10.0.0.2"} << QStringList{"10.0.0.1", "empty \"serial\""};
    QTest::newRow("empty model accepted") << R"([["10.0.0.1",{"serial":"1","model":""}]])"
                                          << QStringList{"10.0.0.1"} << QStringList{};
}

void DiscoveryTaskTest::answers() {
    QFETCH(QString, result);
    QFETCH(QStringList, ips);
    QFETCH(QStringList, lines);
    ScanResult scan;
    for (const auto& pair : Json::parse(result.toStdString()))
        scan.emplace_back(pair[0].get<std::string>(), pair[1]);
    Devices reg;
    quelt::test::StdoutCapture capture;
    const int added = addScanResult(scan, reg);
    const QString printed = QString::fromStdString(capture.text());
    QCOMPARE(added, ips.size());
    QStringList got;
    for (const auto& dev : reg.entries()) {
        got << QString::fromStdString(dev->ip());
        QCOMPARE(statusText(dev->status()), std::string("UDP импорт"));
        QVERIFY(dev->selected());
    }
    QCOMPARE(got, ips);
    for (const QString& fragment : lines)
        QVERIFY2(printed.contains(fragment), qPrintable(printed));
    if (lines.isEmpty())
        QCOMPARE(printed, QString());
}

namespace {

ScanResult scanOf(const QString& json) {
    ScanResult scan;
    for (const auto& pair : Json::parse(json.toStdString()))
        scan.emplace_back(pair[0].get<std::string>(), pair[1]);
    return scan;
}

} // namespace

// A serial that two senders claim, in one scan or one of them already in the
// table: of the two at most one is the camera, and the poll that follows
// would send the password to both. The new row is unticked; a row the
// operator already had keeps its tick and status. An empty serial is no
// serial and makes no row.
void DiscoveryTaskTest::repeatedSerials_data() {
    QTest::addColumn<QString>("table"); // rows there before: [ip, serial, ticked], "Авторизован"
    QTest::addColumn<QString>("result");    // the scan: [address, answer]
    QTest::addColumn<QString>("expected");  // every row after: [ip, status, ticked, serial]
    QTest::addColumn<QStringList>("lines"); // one fragment per line printed, in order

    const QString a = R"({"serial":"A","model":"QC"})";
    QTest::newRow("serial held by a row at another address")
        << R"([["10.0.0.1","A",true]])" << QString(R"([["10.0.0.2",%1]])").arg(a)
        << R"([["10.0.0.1","Авторизован",true,"A"],
               ["10.0.0.2","Серийный номер повторяется",false,"A"]])"
        << QStringList{"10.0.0.2 claims serial A, which the row of 10.0.0.1 already holds; "
                       "its new row is unticked"};
    QTest::newRow("the holder itself answers")
        << R"([["10.0.0.1","A",false]])" << QString(R"([["10.0.0.1",%1]])").arg(a)
        << R"([["10.0.0.1","Авторизован",false,"A"]])" << QStringList{};
    QTest::newRow("holder and a newcomer answer")
        << R"([["10.0.0.1","A",true]])" << QString(R"([["10.0.0.1",%1],["10.0.0.2",%1]])").arg(a)
        << R"([["10.0.0.1","Авторизован",true,"A"],
               ["10.0.0.2","Серийный номер повторяется",false,"A"]])"
        << QStringList{"serial A is claimed by 2 senders, among them 10.0.0.1",
                       "serial A is claimed by 2 senders, among them 10.0.0.2",
                       "10.0.0.2 claims serial A, which the row of 10.0.0.1 already holds"};
    // The serials before the scan count: the holder's new serial does not
    // clear the newcomer's claim to its old one.
    QTest::newRow("holder answers with another serial")
        << R"([["10.0.0.1","A",true]])"
        << QString(R"([["10.0.0.1",{"serial":"B","model":"QC"}],["10.0.0.2",%1]])").arg(a)
        << R"([["10.0.0.1","Авторизован",true,"B"],
               ["10.0.0.2","Серийный номер повторяется",false,"A"]])"
        << QStringList{"10.0.0.2 claims serial A, which the row of 10.0.0.1 already holds"};
    QTest::newRow("a row already there claims a held serial")
        << R"([["10.0.0.1","A",false],["10.0.0.2","",true]])"
        << QString(R"([["10.0.0.2",%1]])").arg(a)
        << R"([["10.0.0.1","Авторизован",false,"A"],["10.0.0.2","Авторизован",true,"A"]])"
        << QStringList{"10.0.0.2 claims serial A, which the row of 10.0.0.1 already holds; "
                       "its row keeps its tick and status"};
    QTest::newRow("three senders in one scan")
        << R"([["10.0.0.4","",true]])"
        << QString(R"([["10.0.0.1",%1],["10.0.0.2",{"serial":"B","model":"QC"}],
                       ["10.0.0.3",%1],["10.0.0.4",%1]])")
               .arg(a)
        << R"([["10.0.0.4","Авторизован",true,"A"],
               ["10.0.0.1","Серийный номер повторяется",false,"A"],
               ["10.0.0.2","UDP импорт",true,"B"],
               ["10.0.0.3","Серийный номер повторяется",false,"A"]])"
        << QStringList{"serial A is claimed by 3 senders, among them 10.0.0.1",
                       "serial A is claimed by 3 senders, among them 10.0.0.3",
                       "serial A is claimed by 3 senders, among them 10.0.0.4"};
    QTest::newRow("rows without a serial hold none")
        << R"([["10.0.0.1","",true]])" << QString(R"([["10.0.0.2",%1]])").arg(a)
        << R"([["10.0.0.1","Авторизован",true,""],["10.0.0.2","UDP импорт",true,"A"]])"
        << QStringList{};
    QTest::newRow("two empty serials are no repeated serial")
        << R"([])"
        << R"([["10.0.0.1",{"serial":"","model":"QC"}],["10.0.0.2",{"serial":"","model":"QC"}],
               ["10.0.0.3",{"serial":"C","model":"QC"}]])"
        << R"([["10.0.0.3","UDP импорт",true,"C"]])"
        << QStringList{"Discovery answer from 10.0.0.1 has an empty \"serial\"",
                       "Discovery answer from 10.0.0.2 has an empty \"serial\""};
}

void DiscoveryTaskTest::repeatedSerials() {
    QFETCH(QString, table);
    QFETCH(QString, result);
    QFETCH(QString, expected);
    QFETCH(QStringList, lines);
    Devices reg;
    for (const auto& row : Json::parse(table.toStdString())) {
        auto dev = std::make_shared<DeviceEntry>(row[0].get<std::string>());
        dev->edit([&](DeviceFields& f) {
            f.sn = row[1].get<std::string>();
            f.selected = row[2].get<bool>();
            f.status = DeviceState::Ready;
        });
        reg.insert(dev);
    }
    const ScanResult scan = scanOf(result);
    quelt::test::StdoutCapture capture;
    const int added = addScanResult(scan, reg);
    const QString printed = QString::fromStdString(capture.text());

    const Json rows = Json::parse(expected.toStdString());
    QStringList got;
    QStringList want;
    for (const auto& dev : reg.entries()) {
        const DeviceFields f = dev->snapshot();
        got << QString::fromStdString(
            Json::array({f.ip, statusText(f.status), f.selected, f.sn}).dump(-1, ' ', false));
    }
    for (const auto& row : rows)
        want << QString::fromStdString(row.dump(-1, ' ', false));
    QCOMPARE(got, want);
    // Every answer with a serial reached the registry, held back or not.
    int withSerial = 0;
    for (const auto& [ip, answer] : scan)
        withSerial += answer.value("serial", std::string()).empty() ? 0 : 1;
    QCOMPARE(added, withSerial);
    QStringList printedLines = printed.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(printedLines.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(printedLines[i].contains(lines[i]), qPrintable(printed));
}

// A sender that claims the serial of a row at another address gets no
// log-in from the poll after the scan; the camera next to it does, so the
// poll did run.
void DiscoveryTaskTest::serialHeldElsewhereIsNotPolled() {
    QVERIFY(quelt::test::inPrivateNetwork());
    camsim::FleetOptions options;
    options.pollHold = 300ms; // links of the poll let go at once
    camsim::Fleet fleet(options);
    camsim::Camera& fresh = fleet.add(cameraAt("10.66.0.5", "5005"));
    camsim::Camera& claimant = fleet.add(cameraAt("10.66.0.6", "7007"));
    Form window;
    frontEnd = &window;
    // After the window, which starts with an empty table. The row that holds
    // 7007: the operator left it unticked, nothing answers there.
    auto holder = std::make_shared<DeviceEntry>("10.66.0.7");
    holder->edit([](DeviceFields& f) {
        f.sn = "7007";
        f.status = DeviceState::Ready;
        f.selected = false;
    });
    d.insert(holder);
    window.ffredrawTable();
    quelt::test::ModalWatcher watcher;
    std::thread worker(burnThread);
    window.bUdpScan->click();
    auto polled = [&] {
        const DevicePtr dev = d.find("10.66.0.5");
        return dev && statusText(dev->status()) == "Авторизован" && !window.locked;
    };
    // Bounded, and the worker joined before any check can return.
    const bool done = QTest::qWaitFor(polled, 30000);
    finishRun(worker);
    frontEnd = nullptr;
    QVERIFY2(done, "the poll after the scan did not reach the camera at 10.66.0.5");

    QVERIFY(!fresh.record().logins.empty());
    const DevicePtr claimed = d.find("10.66.0.6");
    QVERIFY(claimed);
    const DeviceFields c = claimed->snapshot();
    QCOMPARE(statusText(c.status), std::string("Серийный номер повторяется"));
    QVERIFY(!c.selected);
    QCOMPARE(c.sn, std::string("7007"));
    QVERIFY(claimant.record().logins.empty());
    QVERIFY(claimant.record().requests.empty());
    const DeviceFields h = holder->snapshot();
    QCOMPARE(statusText(h.status), std::string("Авторизован"));
    QVERIFY(!h.selected);
    QCOMPARE(h.sn, std::string("7007"));
    QVERIFY(watcher.seen().isEmpty());
}

void DiscoveryTaskTest::scanThroughTheWindow() {
    QVERIFY(quelt::test::inPrivateNetwork());
    camsim::Fleet fleet;
    fleet.add(cameraAt("10.66.0.5", "5005"));
    fleet.add(cameraAt("10.66.0.6", "6006"));
    fleet.add(cameraAt("10.66.0.7", "7007", camsim::Fault::DiscoveryNotJson));

    Form window;
    frontEnd = &window;
    // Known already: keeps its status, tick and row; takes serial and model.
    auto known = std::make_shared<DeviceEntry>("10.66.0.6");
    known->edit([](DeviceFields& f) {
        f.status = DeviceState::Ready;
        f.selected = false;
        f.sn = "old";
    });
    d.insert(known);
    window.ffredrawTable();

    QStringList events;
    int progress = 0;
    int expectedPercent = 0;
    bool progressInOrder = true;
    connect(&window, &Form::barUpdated, this, [&](int p, const QString& t) {
        if (t == "UDP сканирование") {
            progressInOrder = progressInOrder && p == expectedPercent++;
            if (progress++ == 0)
                events << "scan progress";
            return;
        }
        events << QString("bar %1 %2").arg(p).arg(t);
    });
    connect(&window, &Form::redrawTable, this, [&] { events << "redraw"; });
    connect(&window, &Form::setLock, this, [&](bool l) { events << QString("lock %1").arg(l); });

    window.bUdpScan->click();
    QTRY_VERIFY_WITH_TIMEOUT(events.size() >= 5, 15000);
    QCOMPARE(events, (QStringList{"lock 1", "scan progress", "bar 100 Ок!", "redraw", "lock 1"}));
    QCOMPARE(progress, 101);
    QVERIFY(progressInOrder);
    QVERIFY(needBurn.load());
    QCOMPARE(fileToBurn.load(), std::string());
    QVERIFY(window.locked);
    QVERIFY(!window.bUdpScan->isEnabled());

    QCOMPARE(d.size(), std::size_t(2));
    const DeviceFields k = d.find("10.66.0.6")->snapshot();
    QCOMPARE(statusText(k.status), std::string("Авторизован"));
    QVERIFY(!k.selected);
    QCOMPARE(k.tableid, 0);
    QCOMPARE(k.sn, std::string("6006"));
    QCOMPARE(k.model, std::string("QC-6006"));
    const DeviceFields n = d.find("10.66.0.5")->snapshot();
    QCOMPARE(statusText(n.status), std::string("UDP импорт"));
    QVERIFY(n.selected);
    QCOMPARE(n.tableid, 1);
    QCOMPARE(n.sn, std::string("5005"));
    QCOMPARE(n.model, std::string("QC-5005"));
    QVERIFY(!d.find("10.66.0.7")); // its answer was not JSON
    // The rows the redraw added are locked as well.
    QCOMPARE(window.table->rowCount(), 2);
    QCOMPARE(window.table->item(1, 7)->text(), QString("UDP импорт"));
    QVERIFY(!window.table->cellWidget(1, 0)->isEnabled());

    std::thread noWorker;
    finishRun(noWorker);
}

void DiscoveryTaskTest::exitWaitsForRunningScan() {
    QVERIFY(quelt::test::inPrivateNetwork());
    camsim::Fleet fleet;
    fleet.add(cameraAt("10.66.0.5", "5005"));
    Form window;
    frontEnd = &window;
    window.bUdpScan->click();
    std::thread noWorker;
    const auto start = std::chrono::steady_clock::now();
    finishRun(noWorker);
    const auto took = std::chrono::steady_clock::now() - start;
    qInfo("exit waited %lld ms for the scan",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The task ran to its end: its camera is in and its poll request raised.
    QVERIFY(d.find("10.66.0.5"));
    QVERIFY(needBurn.load());
    QVERIFY(took > 1500ms);
    // What it emitted reaches the window only now, after the run: no effect.
    QCoreApplication::processEvents();
    QVERIFY(window.label->text().isEmpty());
}

namespace {

// The percentages shown under "UDP сканирование", and the other bar texts
// in order.
struct BarLog {
    QList<int> scanning;
    QStringList others;
};

void recordBar(Form& window, QObject* context, BarLog& log) {
    QObject::connect(&window, &Form::barUpdated, context, [&log](int p, const QString& t) {
        if (t == "UDP сканирование")
            log.scanning << p;
        else
            log.others << QString("%1 %2").arg(p).arg(t);
    });
}

} // namespace

// With ranges set, "Сканировать" runs the broadcast scan and then the sweep:
// a camera behind the router (no broadcast reaches it) is found by the
// sweep, one on the link by both and shown once; the bar runs once from 0
// to 100; the sweep's figures go to the log; the poll is requested.
void DiscoveryTaskTest::sweepAfterTheBroadcast() {
    QVERIFY(quelt::test::inPrivateNetwork());
    camsim::Fleet fleet;
    fleet.add(cameraAt("10.66.0.5", "5005"));
    fleet.add(cameraAt("10.67.0.9", "6709"));
    fleet.add(cameraAt("10.66.0.40", "6640"));
    fleet.add(cameraAt("10.67.0.200", "6700")); // outside the range
    DiscoverySettings settings;
    // 10.66.0.5 is this workstation's own address: left out of the sweep.
    settings.ranges = QStringList{"10.67.0.1-10.67.0.100", "10.66.0.40", "10.66.0.5"};
    setDiscoverySettings(settings);
    Form window;
    frontEnd = &window;
    BarLog bar;
    recordBar(window, this, bar);

    quelt::test::StdoutCapture capture;
    window.bUdpScan->click();
    QTRY_VERIFY_WITH_TIMEOUT(needBurn.load(), 20000);
    QCoreApplication::processEvents();
    const std::string log = capture.text();

    QStringList rows;
    for (const auto& dev : d.entries())
        rows << QString::fromStdString(dev->ip() + " " + statusText(dev->status()));
    rows.sort();
    QCOMPARE(rows, (QStringList{"10.66.0.40 UDP импорт", "10.66.0.5 UDP импорт",
                                "10.67.0.9 UDP импорт"}));
    // Found by the broadcast first: its row keeps that place.
    QVERIFY(d.find("10.66.0.40")->snapshot().tableid < d.find("10.67.0.9")->snapshot().tableid);
    QCOMPARE(bar.scanning.first(), 0);
    QCOMPARE(bar.scanning.last(), 100);
    for (int i = 1; i < bar.scanning.size(); ++i)
        QVERIFY2(bar.scanning[i] > bar.scanning[i - 1], "the bar went back or stood");
    QCOMPARE(bar.others, QStringList{"100 Ок!"});
    QVERIFY2(log.find("Address sweep: 101 addresses (1 of this workstation's own left out)") !=
                 std::string::npos,
             log.c_str());
    QVERIFY2(log.find("2 answers counted") != std::string::npos, log.c_str());
    QCOMPARE(fileToBurn.load(), std::string());

    std::thread noWorker;
    finishRun(noWorker);
}

// Closing the window while a sweep of a /16 runs: the sweep ends within a
// second and the program's exit does not wait for the rest of it.
void DiscoveryTaskTest::closingMidSweepEndsIt() {
    QVERIFY(quelt::test::inPrivateNetwork());
    DiscoverySettings settings;
    settings.ranges = QStringList{"10.68.0.0/16"};
    setDiscoverySettings(settings);
    Form window;
    frontEnd = &window;
    BarLog bar;
    recordBar(window, this, bar);
    quelt::test::StdoutCapture capture;
    window.bUdpScan->click();
    // The broadcast scan takes about 4 % of the bar; 6 % lies well inside
    // the sweep.
    QTRY_VERIFY_WITH_TIMEOUT(!bar.scanning.isEmpty() && bar.scanning.last() >= 6, 20000);
    std::thread noWorker;
    const auto start = std::chrono::steady_clock::now();
    QVERIFY(finishRun(noWorker));
    const auto took = std::chrono::steady_clock::now() - start;
    qInfo("the exit waited %lld ms for the sweep",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    QVERIFY(took < 1s);
    const std::string log = capture.text();
    QVERIFY2(log.find("stopped before its end") != std::string::npos, log.c_str());
}

int main(int argc, char** argv) {
    quelt::test::enterPrivateNetwork(argc, argv);
    QApplication app(argc, argv);
    DiscoveryTaskTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "discovery_task_test.moc"
