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
#include "bridge_test_support.h"
#include "camera_config.h"
#include "camsim.h"
#include "core/app_state.h"
#include "core/discovery_task.h"
#include "core/shutdown.h"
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
    void repeatedSerialIsLeftUnticked();
    void scanThroughTheWindow();
    void exitWaitsForRunningScan();
};

void DiscoveryTaskTest::initTestCase() {
    // Never probe the host's networks: this must hold before any scan.
    QVERIFY2(quelt::test::inPrivateNetwork(),
             "discovery tests must run inside their own network namespace");
    // One subnet with a broadcast address of its own, two cameras on it, and
    // the limited broadcast routed out of it.
    QVERIFY(quelt::test::buildNetwork(
        {"link add qd0 type bridge", "addr add 10.66.0.1/24 brd + dev qd0",
         "addr add 10.66.0.5/24 brd + dev qd0", "addr add 10.66.0.6/24 brd + dev qd0",
         "addr add 10.66.0.7/24 brd + dev qd0", "link set qd0 up", "route add default dev qd0"}));
}

void DiscoveryTaskTest::init() {
    quelt::test::resetAppState();
    d.reset();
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
        << QStringList{"\"serial\" is not a string"};
    QTest::newRow("null model passed over")
        << R"([["10.0.0.1",{"serial":"1","model":null}]])" << QStringList{}
        << QStringList{"\"model\" is not a string"};
    QTest::newRow("empty strings accepted")
        << R"([["10.0.0.1",{"serial":"","model":""}]])" << QStringList{"10.0.0.1"} << QStringList{};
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

// Two senders claim one serial (one of them is not the camera it says it
// is): neither row is ticked for the poll that follows, which would send both
// the password. A row the operator had already keeps its state.
void DiscoveryTaskTest::repeatedSerialIsLeftUnticked() {
    ScanResult scan;
    for (const auto& pair : Json::parse(R"([["10.0.0.1",{"serial":"A","model":"QC"}],
                                            ["10.0.0.2",{"serial":"B","model":"QC"}],
                                            ["10.0.0.3",{"serial":"A","model":"QC"}],
                                            ["10.0.0.4",{"serial":"A","model":"QC"}]])"))
        scan.emplace_back(pair[0].get<std::string>(), pair[1]);
    Devices reg;
    auto known = std::make_shared<DeviceEntry>("10.0.0.4");
    known->edit([](DeviceFields& f) { f.status = DeviceState::Ready; });
    reg.insert(known);
    quelt::test::StdoutCapture capture;
    QCOMPARE(addScanResult(scan, reg), 4);
    const QString printed = QString::fromStdString(capture.text());

    struct Row {
        const char* ip;
        const char* status;
        bool selected;
    };
    for (const Row& row :
         {Row{"10.0.0.1", "Серийный номер повторяется", false}, Row{"10.0.0.2", "UDP импорт", true},
          Row{"10.0.0.3", "Серийный номер повторяется", false},
          Row{"10.0.0.4", "Авторизован", true}}) {
        const DeviceFields f = reg.find(row.ip)->snapshot();
        QCOMPARE(statusText(f.status), std::string(row.status));
        QCOMPARE(f.selected, row.selected);
    }
    QVERIFY2(printed.contains("serial A is claimed by 3 senders"), qPrintable(printed));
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

int main(int argc, char** argv) {
    quelt::test::enterPrivateNetwork(argc, argv);
    QApplication app(argc, argv);
    DiscoveryTaskTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "discovery_task_test.moc"
