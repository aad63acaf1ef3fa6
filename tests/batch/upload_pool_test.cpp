// Update batches whose uploads go through the pool: a limited number at a
// time, in the registry's order, each watched from its own start; and an
// address written in the classic short forms reached by every connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QCryptographicHash>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "app/form.h"
#include "base/log.h"
#include "batch_harness.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/rollout_settings.h"
#include "core/upload_pool.h"
#include "qtest_private_network_main.h"
#include "registry/batch_record.h"
#include "registry/devices.h"

using namespace std::chrono_literals;
using namespace batchtest;
using Clock = std::chrono::steady_clock;

namespace {

// Every status text each entry showed, sampled on the UI thread while a
// batch runs.
class StatusSampler {
public:
    StatusSampler() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
        timer_.start(10);
    }
    bool saw(const std::string& ip, const std::string& text) const {
        const auto it = seen_.find(ip);
        return it != seen_.end() && it->second.count(text) > 0;
    }

private:
    void sample() {
        for (const DevicePtr& dev : d.entries())
            seen_[dev->ip()].insert(statusText(dev->status()));
    }
    QTimer timer_;
    std::map<std::string, std::set<std::string>> seen_;
};

// The most uploads that were being taken in at one moment, from the
// cameras' own records.
int mostAtOnce(const std::vector<camsim::Camera*>& cams) {
    std::vector<std::pair<Clock::time_point, int>> edges;
    for (const camsim::Camera* cam : cams) {
        for (const camsim::Upload& u : cam->record().uploads) {
            edges.emplace_back(u.startedAt, +1);
            edges.emplace_back(u.finishedAt, -1);
        }
    }
    // An upload that ends as another starts does not overlap it.
    std::sort(edges.begin(), edges.end());
    int now = 0;
    int most = 0;
    for (const auto& [at, step] : edges) {
        now += step;
        most = std::max(most, now);
    }
    return most;
}

Clock::time_point startOf(const camsim::Camera* cam) {
    return cam->record().uploads.at(0).startedAt;
}

} // namespace

class UploadPoolTest : public QObject, protected BatchHarness {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void fixedNumberInRegistryOrder();
    void adaptivePoolStartsWithAFew();
    void failedUploadFreesItsSlotAtOnce();
    void shortAddressFormThroughAWholeUpdate();
    void everyCameraGetsTheCheckedBytes();
    void flashingCamerasAreNotFailures();
};

void UploadPoolTest::init() {
    setUpWindow();
}

void UploadPoolTest::cleanup() {
    tearDownWindow();
    setMaxParallelUploads(0);
}

void UploadPoolTest::fixedNumberInRegistryOrder() {
    // Each camera takes about 0.6 s for the image, so three rounds of two
    // last about 1.8 s: longer than the chunk limit below, counted from the
    // batch's start, would allow the last ones.
    const auto cams = addCameras(6, [](int, camsim::CameraConfig& c) {
        c.fault = camsim::Fault::UploadSlow;
        c.uploadRate = 320 * 1024;
    });
    setUpUpdate(cams);
    setMaxParallelUploads(2);
    setWaitLimits(1000ms, 5000ms);
    StatusSampler sampler;

    QVERIFY(runFromButton(window_->bBurn, 30000));

    for (const camsim::Camera* cam : cams) {
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
        QCOMPARE(cam->record().uploads.size(), std::size_t(1));
        QVERIFY(cam->record().uploads[0].complete);
    }
    QCOMPARE(mostAtOnce(cams), 2);
    // Started in the table's order; uploads started together may reach
    // their cameras a moment apart.
    for (std::size_t i = 1; i < cams.size(); ++i)
        QVERIFY2(startOf(cams[i - 1]) <= startOf(cams[i]) + 100ms, qPrintable(QString::number(i)));
    // The first two started at once; the others told the operator they wait.
    for (std::size_t i = 0; i < cams.size(); ++i)
        QCOMPARE(sampler.saw(cams[i]->ip(), "Ожидание загрузки"), i >= 2);
    QVERIFY(watcher_->seen().isEmpty());
    // The overall progress still counts every camera's chunks from the start.
    const QStringList bars = log_->starting("bar ").filter(kUpload);
    QVERIFY(!bars.isEmpty());
    int last = 0;
    for (const QString& bar : bars) {
        QVERIFY2(percentOf(bar) >= last, qPrintable(bars.join(" / ")));
        last = percentOf(bar);
    }
    QCOMPARE(last, 100);
}

void UploadPoolTest::adaptivePoolStartsWithAFew() {
    const auto cams = addCameras(8, [](int, camsim::CameraConfig& c) {
        c.fault = camsim::Fault::UploadSlow;
        c.uploadRate = 400 * 1024;
    });
    setUpUpdate(cams);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
    // Two rounds of about half a second: too short for the pool to measure
    // the link and grow.
    QCOMPARE(mostAtOnce(cams), ParallelUploadLimit::kStart);
    QVERIFY(watcher_->seen().isEmpty());
}

void UploadPoolTest::failedUploadFreesItsSlotAtOnce() {
    const auto cams = addCameras(3);
    setUpUpdate(cams);
    // The first camera drops the upload after its head: its link stays
    // Ready and silent until its chunk limit runs out.
    cams[0]->setFault(camsim::Fault::UploadCloseAfterHead);
    setMaxParallelUploads(1);
    setWaitLimits(3000ms, 5000ms);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    QCOMPARE(status(cams[0]->ip()), QString("Timeout"));
    for (int i : {1, 2})
        QCOMPARE(status(cams[i]->ip()), QString("Обновлено"));
    // The next upload did not wait for the failed one's limit.
    QVERIFY(startOf(cams[1]) - startOf(cams[0]) < 1500ms);
    QCOMPARE(mostAtOnce(cams), 1);
    const auto boxes = seenOf("critical");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, updateReport(2, 3));
}

void UploadPoolTest::shortAddressFormThroughAWholeUpdate() {
    const auto cams = addCameras(1);
    // "127.x.0.01": the last part in octal, the same host for the classic
    // parser; the entry keeps the text as written.
    const std::string ip = cams[0]->ip();
    QCOMPARE(ip.substr(ip.rfind('.')), std::string(".1"));
    const std::string shortForm = ip.substr(0, ip.rfind('.') + 1) + "01";
    d.insert(std::make_shared<DeviceEntry>(shortForm));
    window_->ffredrawTable();
    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    QCOMPARE(status(shortForm), QString("Авторизован"));
    QVERIFY(chooseImage(writeImage(0)));
    const auto deadline = Clock::now() + 5s;
    while (cams[0]->heldPolls() > 0 && Clock::now() < deadline)
        QTest::qWait(20);

    QVERIFY(runFromButton(window_->bBurn, 30000));

    QCOMPARE(status(shortForm), QString("Обновлено"));
    const camsim::Record r = cams[0]->record();
    QCOMPARE(r.uploads.size(), std::size_t(1));
    QVERIFY(r.uploads[0].complete);
    QCOMPARE(r.uploads[0].hash, camsim::fnv1a64(image_));
    QVERIFY(seenOf("critical").isEmpty());
}

namespace {

std::mutex logMutex;
std::vector<std::string> logged;

void keepLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(logMutex);
    logged.emplace_back(line);
}

bool loggedLineHolds(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

} // namespace

// The image is read once as the batch starts: rewritten in place and then
// replaced by name while the pool still works, it changes nothing of what
// the cameras get, and its SHA-256 is the one the batch tells.
void UploadPoolTest::everyCameraGetsTheCheckedBytes() {
    const auto cams = addCameras(3, [](int, camsim::CameraConfig& c) {
        c.fault = camsim::Fault::UploadSlow;
        c.uploadRate = 400 * 1024;
    });
    setUpUpdate(cams);
    setMaxParallelUploads(1);
    const std::string path = window_->filepath.toStdString();
    const std::string sha256 =
        QCryptographicHash::hash(QByteArray::fromStdString(image_), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    setLogWriter(keepLine);

    window_->bBurn->click();
    QVERIFY(QTest::qWaitFor([&] { return !cams[0]->record().uploads.empty(); }, 15000));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << camsim::makeImage(0, kImageSize, camsim::Marker::Linux, "9.9.9");
    const std::string other = dir_->write("other.dfu", camsim::makeImage(0, 70000));
    QCOMPARE(std::rename(other.c_str(), path.c_str()), 0);
    QVERIFY(waitForUnlocks(1, 30000));
    setLogWriter(nullptr);

    for (const camsim::Camera* cam : cams) {
        const auto uploads = cam->record().uploads;
        QCOMPARE(uploads.size(), std::size_t(1));
        QVERIFY(uploads[0].complete);
        QCOMPARE(uploads[0].hash, camsim::fnv1a64(image_));
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
    }
    QCOMPARE(mostAtOnce(cams), 1);
    QCOMPARE(lastBatch().imageSha256, sha256);
    QVERIFY(loggedLineHolds("SHA-256 " + sha256));
}

// Cameras that take a while to write the image to flash: once the halt rule
// has its first results, a flashing camera gives its slot to the next
// upload, but it has not ended, let alone failed: nothing halts.
void UploadPoolTest::flashingCamerasAreNotFailures() {
    const auto cams = addCameras(8, [](int, camsim::CameraConfig& c) { c.flashTime = 800ms; });
    setUpUpdate(cams);
    RolloutSettings settings;
    settings.maxParallelUploads = 2;
    settings.haltMinFinished = 2;
    settings.haltFailedPercent = 50;
    setRolloutSettings(settings);
    setWaitLimits(5s, 5s);

    QVERIFY(runFromButton(window_->bBurn, 30000));
    setRolloutSettings(RolloutSettings{});

    for (const camsim::Camera* cam : cams)
        QCOMPARE(status(cam->ip()), QString("Обновлено"));
    QVERIFY(seenOf("critical").isEmpty());
    // After the first two results, flashing cameras left the link to others.
    QVERIFY(mostAtOnce(cams) <= 2);
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(UploadPoolTest)

#include "upload_pool_test.moc"
