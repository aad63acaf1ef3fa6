// Batches larger than the open-file budget, through the real window: a poll
// takes turns and every camera still answers; an update says so before it
// starts. The limit is lowered for each case and restored after it.
#include <chrono>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include "app/form.h"
#include "batch_harness.h"
#include "bridge/mqtt_over_http.h"
#include "camsim.h"
#include "core/link_budget.h"
#include "netns_shell.h"
#include "qtest_private_network_main.h"
#include "registry/devices.h"

using namespace std::chrono_literals;
using namespace batchtest;

namespace {

// Lowers the open-file soft limit so that a batch starting now has room for
// exactly `links` links of `perLink` descriptors; restores it when it goes.
class LoweredFileLimit {
public:
    LoweredFileLimit(int links, int perLink) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const DescriptorBudget now = descriptorBudget();
        rlimit lowered = saved_;
        limit_ = now.inUse + DescriptorBudget::kMargin + static_cast<long>(links) * perLink;
        lowered.rlim_cur = static_cast<rlim_t>(limit_);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    LoweredFileLimit(const LoweredFileLimit&) = delete;
    LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;

    long limit() const { return limit_; }

private:
    rlimit saved_{};
    long limit_ = 0;
};

} // namespace

class LinkBudgetTest : public QObject, protected BatchHarness {
    Q_OBJECT
private slots:
    void init() { setUpWindow(); }
    void cleanup() { tearDownWindow(); }

    void capacityFollowsTheLimit_data();
    void capacityFollowsTheLimit();
    void pollLargerThanTheBudgetTakesTurns();
    void eachLinkHasItsOwnPollTime();
    void silentAddressesAheadStarveNoCamera();
    void updateLargerThanTheBudgetIsRefused();
};

void LinkBudgetTest::capacityFollowsTheLimit_data() {
    QTest::addColumn<long>("limit");
    QTest::addColumn<long>("inUse");
    QTest::addColumn<bool>("update");
    QTest::addColumn<int>("capacity");
    // A common hard limit: ten thousand cameras take turns, nine thousand do not.
    QTest::newRow("20000, poll") << 20000L << 100L << false << 9854;
    QTest::newRow("20000, update") << 20000L << 100L << true << 4927;
    QTest::newRow("desktop 1024, poll") << 1024L << 40L << false << 396;
    QTest::newRow("nothing left") << 100L << 60L << false << 0;
}

void LinkBudgetTest::capacityFollowsTheLimit() {
    QFETCH(long, limit);
    QFETCH(long, inUse);
    QFETCH(bool, update);
    QFETCH(int, capacity);
    DescriptorBudget budget;
    budget.limit = limit;
    budget.inUse = inUse;
    budget.usable = std::max(0L, limit - inUse - DescriptorBudget::kMargin);
    QCOMPARE(LinkAdmission(update, budget).capacity(), capacity);
}

void LinkBudgetTest::pollLargerThanTheBudgetTakesTurns() {
    const auto cams = addCameras(12);
    addEntries(cams);
    MqttOverHttp::resetClientsRunningPeak();
    {
        const LoweredFileLimit lowered(4, LinkAdmission::kPerPollLink);
        QVERIFY(runFromButton(window_->bGetInfo, 30000));
    }
    checkPollShape();
    for (const camsim::Camera* cam : cams) {
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
        QCOMPARE(cam->record().logins.size(), std::size_t(1));
    }
    // Never more clients at once than the budget holds (one more when the
    // batch found a descriptor fewer open than the test did), and turns were
    // taken.
    QVERIFY2(MqttOverHttp::clientsRunningPeak() <= 5,
             qPrintable(QString::number(MqttOverHttp::clientsRunningPeak())));
    QVERIFY(MqttOverHttp::clientsRunningPeak() >= 1);
    QVERIFY(watcher_->seen().isEmpty());
}

void LinkBudgetTest::eachLinkHasItsOwnPollTime() {
    // The last camera never sends its device info; it gets its turn only
    // after the others, and its 16 s (161 ticks) count from then.
    setTick(5ms);
    const auto cams = addCameras(6, [](int i, camsim::CameraConfig& c) {
        if (i == 5)
            c.fault = camsim::Fault::NoDeviceInfo;
    });
    addEntries(cams);
    {
        const LoweredFileLimit lowered(2, LinkAdmission::kPerPollLink);
        QVERIFY(runFromButton(window_->bGetInfo, 30000));
    }
    int ticks = 0;
    checkPollShape(&ticks);
    QVERIFY2(ticks > 161, qPrintable(QString::number(ticks)));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(status(cams[i]->ip()), QString("Авторизован"));
    QCOMPARE(status(cams[5]->ip()), QString("Timeout"));
}

// A list whose first hundreds of addresses drop every packet: their log-ins
// fill the bridge loops for the whole connect limit, and the cameras at the
// end of the list go out only after them. Their time counts from then.
void LinkBudgetTest::silentAddressesAheadStarveNoCamera() {
    // 161 ticks of 10 ms: each link's own time is shorter than the log-in's
    // connect limit, which the silent addresses ahead take whole.
    setTick(10ms);
    // A router that is never there: its link address is known, so every
    // packet goes out onto a bridge without ports and is lost.
    static const bool routed = quelt::test::buildNetwork(
        {"link add silent0 type bridge", "addr add 10.249.0.1/24 dev silent0",
         "link set silent0 up",
         "neigh add 10.249.0.2 lladdr 02:00:00:00:00:02 dev silent0 nud permanent",
         "route add 10.250.0.0/16 via 10.249.0.2 dev silent0"});
    QVERIFY(routed);
    constexpr int kSilent = 600;
    std::vector<std::string> silent;
    for (int i = 0; i < kSilent; ++i)
        silent.push_back("10.250." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    for (const std::string& ip : silent)
        d.insert(std::make_shared<DeviceEntry>(ip));
    const auto cams = addCameras(5);
    addEntries(cams);
    const auto start = std::chrono::steady_clock::now();
    QVERIFY(runFromButton(window_->bGetInfo, 60000));
    QVERIFY(std::chrono::steady_clock::now() - start < 30s);
    for (const camsim::Camera* cam : cams) {
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
        QCOMPARE(cam->record().logins.size(), std::size_t(1));
    }
    for (const std::string& ip : silent) {
        const QString text = status(ip);
        QVERIFY2(text == "Timeout" || text == "IP недоступен", qPrintable(qs(ip) + ": " + text));
    }
}

void LinkBudgetTest::updateLargerThanTheBudgetIsRefused() {
    const auto cams = addCameras(6);
    setUpUpdate(cams);
    long limit = 0;
    {
        const LoweredFileLimit lowered(3, LinkAdmission::kPerUpdateLink);
        limit = lowered.limit();
        QVERIFY(runFromButton(window_->bBurn, 20000));
    }
    QVERIFY(watcher_->waitForSeen(1, 5000));
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Слишком много устройств"));
    const QRegularExpression text(
        "^Одновременно можно опросить не более (\\d+) устройств \\(предел открытых файлов "
        "(\\d+)\\)\\. Выбрано: 6\\.$");
    const auto match = text.match(boxes[0].text);
    QVERIFY2(match.hasMatch(), qPrintable(boxes[0].text));
    QVERIFY(match.captured(1).toInt() < 6);
    QCOMPARE(match.captured(2).toLong(), limit);
    // Before the batch: no link, no upload, no row blamed, the controls free.
    QCOMPARE(log_->count("lock false"), 1);
    QCOMPARE(log_->starting("bar ").size(), 0);
    for (const camsim::Camera* cam : cams) {
        QVERIFY(cam->record().logins.empty());
        QVERIFY(cam->record().uploads.empty());
        QCOMPARE(status(cam->ip()), QString("Авторизован"));
    }
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(LinkBudgetTest)
#include "link_budget_test.moc"
