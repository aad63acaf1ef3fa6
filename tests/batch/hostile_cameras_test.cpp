// Poll batches against hostile or broken devices beside a healthy camera:
// whatever a device sends, its link ends the way a failed link ends, the
// program keeps running, the batch finishes and the window unlocks.
#include <chrono>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QtTest>

#include "app/form.h"
#include "batch_harness.h"
#include "qtest_private_network_main.h"
#include "registry/devices.h"

Q_DECLARE_METATYPE(camsim::Fault)

using namespace batchtest;

class HostileCamerasTest : public QObject, protected BatchHarness {
    Q_OBJECT
private slots:
    void init() { setUpWindow(); }
    void cleanup() { tearDownWindow(); }

    void pollEndsInTheFailureItCauses_data();
    void pollEndsInTheFailureItCauses();
};

void HostileCamerasTest::pollEndsInTheFailureItCauses_data() {
    QTest::addColumn<camsim::Fault>("fault");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("mostMs"); // from the request to the unlock
    // An answer that breaks the poll loses the connection.
    QTest::newRow("huge body") << camsim::Fault::HugeBody << "Связь потерена" << 8000;
    QTest::newRow("endless body") << camsim::Fault::EndlessBody << "Связь потерена" << 8000;
    QTest::newRow("garbage") << camsim::Fault::Garbage << "Связь потерена" << 8000;
    QTest::newRow("wrong length") << camsim::Fault::WrongLength << "Связь потерена" << 8000;
    // A device info nested too deep, or with too many members, is a payload
    // that is not JSON: the link goes on without it, and the poll's time
    // limit ends it.
    QTest::newRow("deep json") << camsim::Fault::DeepJson << "Timeout" << 15000;
    QTest::newRow("wide json") << camsim::Fault::WideJson << "Timeout" << 15000;
    // Each poll ends at its own time limit, as an idle poll does; the
    // batch's poll budget ends the link.
    QTest::newRow("trickle") << camsim::Fault::Trickle << "Timeout" << 15000;
}

void HostileCamerasTest::pollEndsInTheFailureItCauses() {
    QFETCH(camsim::Fault, fault);
    QFETCH(QString, status);
    QFETCH(int, mostMs);
    const auto cams = addCameras(2, [fault](int i, camsim::CameraConfig& c) {
        if (i == 0)
            c.fault = fault;
    });
    addEntries(cams);
    log_->clear();
    // A link that never connects holds the poll for its 161 ticks; short
    // ones keep the case short.
    setTick(std::chrono::milliseconds(20));

    QElapsedTimer t;
    t.start();
    QVERIFY(runFromButton(window_->bGetInfo, mostMs));
    qInfo("batch took %lld ms", t.elapsed());

    QCOMPARE(batchtest::status(cams[0]->ip()), status);
    QCOMPARE(batchtest::status(cams[1]->ip()), QString("Авторизован"));
    checkPollShape();
    QVERIFY(window_->bGetInfo->isEnabled());
    QVERIFY(cams[0]->record().polls >= 1);
    // Nothing of what the hostile device sent was kept.
    QVERIFY(!d.find(cams[0]->ip())->snapshot().info);
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(HostileCamerasTest)

#include "hostile_cameras_test.moc"
