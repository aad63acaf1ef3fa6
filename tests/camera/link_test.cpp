// Camera links against simulated cameras on port 80 of their own loopback
// addresses, inside a private network namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/background_threads.h"
#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "camera/quelt_link.h"
#include "camsim.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using quelt::test::StdoutCapture;
using quelt::test::waitUntil;

namespace {

// Takes QUELTLink through its states, from connecting to ready to dead, with firmware uploads in
// between. A test opens a link on a device entry and steers it from the camera's side, by pushed
// messages or faults, then reads the link, the entry and the camera's record. All of these change
// on other threads, so a check follows a wait. Many tests read the status text right after seeing
// Ready or Dead, which relies on the link writing the entry before it changes state.
constexpr std::int64_t kBlock = 1048576;
// The unit of a link's part count, rounded up: kChunk + 1 bytes make 2 parts. One block holds 16
// chunks.
constexpr std::int64_t kChunk = 65536;

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { initBridgeGlobals(); }

    // Kills links that may be dead already, so kill() must bear being repeated. The order matters:
    // the links are killed and let go first, then the threads are waited for, and only then can a
    // link be expected to be gone.
    void TearDown() override {
        for (auto& link : links)
            link->kill();
        // Weak references, taken before the owning ones are cleared, can watch the links without
        // keeping them alive.
        std::vector<std::weak_ptr<QUELTLink>> watched(links.begin(), links.end());
        links.clear();
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded());
        EXPECT_TRUE(waitForBackgroundThreads(20s));
        // Once its threads are gone nothing holds a link any more.
        for (const auto& w : watched)
            EXPECT_TRUE(w.expired()) << "a link outlived its threads";
    }

    static camsim::FleetOptions options() {
        camsim::FleetOptions o;
        o.discovery = false;
        // Short idle polls, so that a killed link's reading thread ends soon.
        o.pollHold = 500ms;
        return o;
    }

    camsim::Camera& addCamera(camsim::CameraConfig config = {}) {
        config.ip = quelt::test::nextCameraAddress();
        config.port = 80;
        return fleet.add(config);
    }

    static DevicePtr entryFor(const camsim::Camera& camera) {
        return std::make_shared<DeviceEntry>(camera.ip());
    }

    // The link is also kept in links, so that TearDown kills it even when an assertion ends the
    // test early. That reference keeps it alive too; a test of a link's lifetime has to call
    // create itself.
    std::shared_ptr<QUELTLink> open(const DevicePtr& dev) {
        auto link = QUELTLink::create(dev);
        links.push_back(link);
        return link;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the test goes
    // on with a link that may not be ready. The count of one held poll supposes that this is the
    // camera's only link.
    std::shared_ptr<QUELTLink> openReady(camsim::Camera& camera) {
        auto link = open(entryFor(camera));
        EXPECT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
        // The idle poll is open again, so pushed messages arrive at once.
        EXPECT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));
        return link;
    }

    // Files under 136 bytes are filled with plain 'x' and are not firmware images; size 0 gives an
    // empty file. From 136 bytes up the simulator writes a real image of exactly the size asked
    // for.
    std::string writeImage(const std::string& name, std::int64_t size) {
        const std::string path = dir.path() + "/" + name;
        if (size < 136)
            dir.write(name, std::string(static_cast<std::size_t>(size), 'x'));
        else
            camsim::writeImage(path, camsim::kPlatformGoke, static_cast<std::uint64_t>(size));
        return path;
    }

    camsim::Fleet fleet{options()};
    std::vector<std::shared_ptr<QUELTLink>> links;
    quelt::test::TempDir dir;
};

// ---- getting ready ------------------------------------------------------------

TEST_F(LinkTest, FreshEntryBecomesReadyWithBothObjects) {
    camsim::CameraConfig config;
    config.serial = "QC1234";
    config.model = "QC-2040";
    config.firmware = "2024.10.7";
    config.mac = "02:51:00:00:12:34";
    config.platformCode = camsim::kPlatformRockchip;
    auto& camera = addCamera(config);
    auto dev = entryFor(camera);
    auto link = open(dev);
    // The link works on the caller's entry itself, not on a copy, so the test can read results
    // through dev.
    EXPECT_EQ(link->dev(), dev);

    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    const DeviceFields f = dev->snapshot();
    EXPECT_EQ(statusText(f.status), "Авторизован");
    EXPECT_EQ(f.sn, "QC1234");
    EXPECT_EQ(f.model, "QC-2040");
    EXPECT_EQ(f.fw_ver, "2024.10.7");
    EXPECT_EQ(f.mac, "02:51:00:00:12:34");
    EXPECT_EQ(f.platform_code, 0x11090000);
    // Both are optionals, dereferenced just below, so the test must end here if either is empty.
    ASSERT_TRUE(f.info && f.lan);
    EXPECT_EQ(*f.info, camera.deviceInfo());
    EXPECT_EQ(*f.lan, camera.lan());
    EXPECT_EQ(f.lan->begin().key(), camera.lan().begin().key()); // key order kept

    const camsim::Record record = camera.record();
    ASSERT_EQ(record.logins.size(), 1u);
    // The whole list is compared, so a topic added, dropped or moved in the log-in fails here.
    EXPECT_EQ(record.logins[0].topics,
              (std::vector<std::string>{"device/info", "settings/lan/get", "updater/camera/status",
                                        "updater/camera/chunk/response"}));
    // The link asks for the camera's data once, by this single publish after the log-in.
    ASSERT_EQ(record.publishes.size(), 1u);
    EXPECT_EQ(record.publishes[0].topic, "device/info/refresh");
    EXPECT_EQ(record.publishes[0].payload, "31");
    EXPECT_EQ(record.publishes[0].qos, 0);
    EXPECT_EQ(record.refreshes, 1);
    EXPECT_EQ(link->part(), 0);
    EXPECT_EQ(link->partCount(), 0);
    EXPECT_FALSE(link->updateDone());
}

TEST_F(LinkTest, MissingPlatformCodeReadsAsZero) {
    camsim::CameraConfig config;
    // An absent platform code is no error: the entry gets 0 and the link still becomes ready. A
    // missing "mac" is treated differently and stops the reading of the device info.
    config.platformCode = std::nullopt;
    auto& camera = addCamera(config);
    auto dev = entryFor(camera);
    auto link = open(dev);
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    EXPECT_EQ(dev->snapshot().platform_code, 0);
}

// Objects left in the entry by an earlier link do not make a new link ready by themselves. It
// takes a message on the new connection, and then one of either kind is enough because the other
// object is already held.
class HeldObjectsTest : public LinkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldObjectsTest, FirstMessageMakesTheLinkReady) {
    camsim::CameraConfig config;
    // With this fault the log-in and the refresh bring no device info, so the test decides which
    // message comes first.
    config.fault = camsim::Fault::NoDeviceInfo;
    auto& camera = addCamera(config);
    auto dev = entryFor(camera);
    // What an earlier link left in the entry.
    dev->edit([&](DeviceFields& f) {
        f.info = camera.deviceInfo();
        f.lan = camera.lan();
    });
    auto link = open(dev);
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.refreshes == 1; }, 5s));
    // The refresh has been seen and the camera is holding a poll with nothing to send, so
    // Connecting is a settled state here and not just an early look.
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));
    EXPECT_EQ(link->state(), LinkStatus::Connecting);

    const std::string topic = GetParam();
    const Json object = topic == "device/info" ? camera.deviceInfo() : camera.lan();
    camera.push(topic, object.dump());
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    EXPECT_EQ(statusText(dev->status()), "Авторизован");
}

INSTANTIATE_TEST_SUITE_P(Topics, HeldObjectsTest,
                         ::testing::Values("device/info", "settings/lan/get"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // topics with their slashes cannot serve.
                             return std::string(info.param) == "device/info" ? "DeviceInfo"
                                                                             : "LanSettings";
                         });

// The device info is taken step by step: the whole object first, then serial, model and firmware,
// then the MAC and the platform code. Without "mac" the reading stops there, so what came before
// is new and what comes after keeps its old value.
TEST_F(LinkTest, MissingKeyStopsTheDeviceInfoAtItsStep) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::NoDeviceInfo;
    auto& camera = addCamera(config);
    auto dev = entryFor(camera);
    dev->edit([](DeviceFields& f) {
        // Marker values that the camera does not send, to show that these two fields were left
        // alone.
        f.mac = "old-mac";
        f.platform_code = 77;
    });
    auto link = open(dev);
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.refreshes == 1; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));

    Json info = camera.deviceInfo();
    info.erase("mac");
    StdoutCapture out;
    camera.push("device/info", info.dump(), true);
    ASSERT_TRUE(waitUntil([&] { return dev->snapshot().info.has_value(); }));
    // The object is stored before the failure line is written. Waiting for the line as well means
    // that the handling has got as far as it will, and the snapshot below is final.
    ASSERT_TRUE(waitUntil([&] { return out.linesWith("device/info") == 1; }));
    DeviceFields f = dev->snapshot();
    EXPECT_EQ(*f.info, info);
    EXPECT_EQ(f.sn, camera.config().serial);
    EXPECT_EQ(f.model, camera.config().model);
    EXPECT_EQ(f.fw_ver, camera.config().firmware);
    EXPECT_EQ(f.mac, "old-mac");
    EXPECT_EQ(f.platform_code, 77);
    // A device info that stopped half way does not make the link ready, though its object is kept.
    EXPECT_EQ(link->state(), LinkStatus::Connecting);
    EXPECT_EQ(statusText(f.status), "");

    // The stored device info counts as held, even with its key missing, so the LAN object
    // completes the pair.
    camera.push("settings/lan/get", camera.lan().dump());
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    EXPECT_EQ(statusText(dev->status()), "Авторизован");
}

// A device info of 95000 members (0.76 MB) is refused by the reader like
// a payload that is not JSON: one failure line, nothing of it kept, and the
// link goes on; the LAN object beside it in the same answer is taken.
TEST_F(LinkTest, WideDeviceInfoIsAFailureLineAndTheLinkGoesOn) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::WideJson;
    auto& camera = addCamera(config);
    auto dev = entryFor(camera);
    // Capturing starts before the link is opened, because the wide object comes without a push
    // from the test.
    StdoutCapture out;
    auto link = open(dev);
    ASSERT_TRUE(waitUntil([&] { return out.linesWith("device/info") == 1; })) << out.text();
    ASSERT_TRUE(waitUntil([&] { return dev->snapshot().lan.has_value(); }));
    EXPECT_EQ(out.linesWith("more than 4096 members"), 1) << out.text();
    DeviceFields f = dev->snapshot();
    EXPECT_FALSE(f.info.has_value());
    EXPECT_EQ(f.sn, "");
    EXPECT_EQ(*f.lan, camera.lan());
    EXPECT_EQ(link->state(), LinkStatus::Connecting);

    // The camera's proper device info still makes the link ready.
    ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));
    // The LAN object was kept from the first answer, so this one message is all the link still
    // needs.
    camera.push("device/info", camera.deviceInfo().dump());
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    f = dev->snapshot();
    EXPECT_EQ(f.sn, camera.config().serial);
    EXPECT_EQ(statusText(f.status), "Авторизован");
    // Still the one line from the refused object; the good one adds none.
    EXPECT_EQ(out.linesWith("device/info"), 1);
}

// A device info that would read as another camera's if a NUL byte ended the
// text or a leading byte-order mark were passed over: one failure line, and
// the entry keeps what it had.
struct HiddenInfoRow {
    const char* name;
    std::string before; // bytes before the object
    std::string after;  // bytes after it
};

void PrintTo(const HiddenInfoRow& row, std::ostream* out) {
    *out << row.name;
}

class HiddenInfoTest : public LinkTest, public ::testing::WithParamInterface<HiddenInfoRow> {};

TEST_P(HiddenInfoTest, LeavesTheEntryUnchanged) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    const DeviceFields before = link->dev()->snapshot();
    Json other = camera.deviceInfo();
    other["serial_number"] = "QC9999999999";
    StdoutCapture out;
    camera.push("device/info", GetParam().before + other.dump() + GetParam().after);
    ASSERT_TRUE(waitUntil([&] { return out.linesWith("device/info") == 1; })) << out.text();
    EXPECT_EQ(out.linesWith("parse error"), 1) << out.text();
    const DeviceFields after = link->dev()->snapshot();
    EXPECT_EQ(after.sn, before.sn);
    EXPECT_EQ(after.info, before.info);
    EXPECT_EQ(link->state(), LinkStatus::Ready);
    EXPECT_EQ(statusText(after.status), "Авторизован");
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, HiddenInfoTest,
    ::testing::Values(HiddenInfoRow{"NulAfterTheObject", "", std::string("\0{\"x\":", 6)},
                      HiddenInfoRow{"ByteOrderMarkBefore", "\xEF\xBB\xBF", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, OtherTopicsChangeNothing) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    const DeviceFields before = link->dev()->snapshot();
    camera.push("some/other/topic", "{\"serial_number\": \"X\"}", true);
    // Begins like the subscribed "device/info", so this also shows that topics are compared whole
    // and not by their start.
    camera.push("device/info/refresh", "31", true);
    // Four is the two objects that made the link ready plus the two messages pushed here.
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.messagesSent >= 4; }, 5s));
    // The marker message shows that the two before it were handled.
    camera.push("updater/camera/chunk/response", "{}", true);
    // A chunk response is counted even with no upload under way, which makes it usable as a
    // marker.
    ASSERT_TRUE(waitUntil([&] { return link->part() == 1; }));
    const DeviceFields after = link->dev()->snapshot();
    EXPECT_EQ(after.sn, before.sn);
    EXPECT_EQ(after.info, before.info);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(link->state(), LinkStatus::Ready);
}

// ---- connection failures ------------------------------------------------------

struct FailureRow {
    const char* name;
    camsim::Fault fault;
    // Written into the entry before the link opens. The test also checks that it turns up nowhere
    // in the printed output.
    std::string password;
    const char* status;
};

class ConnectionFailureTest : public LinkTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ConnectionFailureTest, EndsTheLinkWithItsStatus) {
    auto& camera = addCamera();
    // Set before the link exists, so the very first attempt meets it.
    camera.setFault(GetParam().fault);
    auto dev = entryFor(camera);
    dev->edit([&](DeviceFields& f) { f.passw = GetParam().password; });
    StdoutCapture out;
    const auto started = std::chrono::steady_clock::now();
    auto link = open(dev);
    // The wait allows a little more than the limit checked next, so a link that is slightly late
    // fails with a measured time and not just a timeout.
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Dead; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(statusText(dev->status()), GetParam().status);
    // The client was stopped at once: one attempt, no retries.
    ASSERT_TRUE(quelt::test::allClientThreadsEnded());
    // At most one and not exactly one, because an unreachable camera never sees a log-in.
    EXPECT_LE(camera.record().logins.size(), 1u);
    EXPECT_EQ(out.text().find(GetParam().password), std::string::npos);
}

// A refusal by fault and a wrong password end in the same text. PollFailure differs: its log-in
// succeeds and the first poll answer is not JSON, so it counts as a lost connection, the same text
// as for a ready link whose camera disappears.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionFailureTest,
    ::testing::Values(
        FailureRow{"Unreachable", camsim::Fault::Unreachable, "bexun", "IP недоступен"},
        FailureRow{"Refused", camsim::Fault::LoginRefused, "bexun", "Нет авториз."},
        FailureRow{"WrongPassword", camsim::Fault::None, "wrong-secret", "Нет авториз."},
        FailureRow{"PollFailure", camsim::Fault::PollNotJson, "bexun", "Связь потерена"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same fault that gives an unreachable address when it is there from the start gives a lost
// connection once the link has been ready.
TEST_F(LinkTest, LostCameraEndsAReadyLink) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    camera.setFault(camsim::Fault::Unreachable);
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Dead; }));
    EXPECT_EQ(statusText(link->dev()->status()), "Связь потерена");
}

// ---- update messages ----------------------------------------------------------

struct StatusRow {
    const char* name;
    std::string text;
    // What updateDone() must return; the link ends up Dead whether this is true or false.
    bool done;
    const char* status;
};

class UpdateStatusTest : public LinkTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(UpdateStatusTest, EndsTheLinkWithTheResult) {
    // The camera takes the image and says nothing; the test says it instead.
    camsim::CameraConfig config;
    config.fault = camsim::Fault::SilentAfterUpload;
    auto& camera = addCamera(config);
    auto link = openReady(camera);
    ASSERT_TRUE(link->startFirmwareUpdate(writeImage("two.dfu", 2 * kChunk)));
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) { return !r.uploads.empty() && r.uploads[0].complete; }, 10s));
    camera.push("updater/camera/status", GetParam().text);
    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Dead; }));
    EXPECT_EQ(link->updateDone(), GetParam().done);
    EXPECT_EQ(statusText(link->dev()->status()), GetParam().status);
}

// Only a text that begins with "Success", in that case, counts as done: "Not a Success" and
// "success" are both errors. The platform mismatch has a status of its own, and everything else
// here, even an empty text, gives the general update error.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateStatusTest,
    ::testing::Values(StatusRow{"Success", "Success: firmware accepted", true, "Обновлено"},
                      StatusRow{"SuccessAlone", "Success", true, "Обновлено"},
                      StatusRow{"Mismatch", "Platform code mismatch: image 0, camera 1", false,
                                "Некорректная прошивка"},
                      StatusRow{"OtherText", "Error: flash write failed", false,
                                "Ошибка обновления"},
                      StatusRow{"SuccessFurtherOn", "Not a Success", false, "Ошибка обновления"},
                      StatusRow{"LowerCase", "success", false, "Ошибка обновления"},
                      StatusRow{"Empty", "", false, "Ошибка обновления"}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera may hand a new session the result of an earlier flash: it is
// nothing this link sent, so nothing is updated.
TEST_F(LinkTest, StatusBeforeAnyUploadOfTheSessionIsIgnored) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    StdoutCapture out;
    camera.push("updater/camera/status", "Success");
    ASSERT_TRUE(waitUntil([&] { return out.linesWith("before any upload") == 1; }));
    EXPECT_EQ(link->state(), LinkStatus::Ready);
    EXPECT_FALSE(link->updateDone());
    EXPECT_EQ(statusText(link->dev()->status()), "Авторизован");
    EXPECT_TRUE(camera.record().uploads.empty());
}

TEST_F(LinkTest, StatusThatIsNotUtf8IsDroppedAndTheLinkGoesOn) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    StdoutCapture out;
    // Seven letters and two bytes that cannot occur in UTF-8, with the length of 9 given. The text
    // begins with "Success" and is still dropped, so the encoding is checked before the wording.
    camera.push("updater/camera/status", std::string("Success\xff\xfe", 9));
    ASSERT_TRUE(waitUntil([&] { return out.linesWith("updater/camera/status") == 1; }));
    EXPECT_EQ(link->state(), LinkStatus::Ready);
    EXPECT_FALSE(link->updateDone());
    EXPECT_EQ(statusText(link->dev()->status()), "Авторизован");
}

TEST_F(LinkTest, ChunkResponsesShowTheWholePercentUncapped) {
    camsim::CameraConfig config;
    // The camera closes after the head and so takes no chunks; the only responses counted are
    // those pushed below.
    config.fault = camsim::Fault::UploadCloseAfterHead;
    auto& camera = addCamera(config);
    auto link = openReady(camera);
    // 7 * 65536 - 100 = 458652 bytes, a little short of seven chunks, which rounds up to 7 parts.
    ASSERT_TRUE(link->startFirmwareUpdate(writeImage("seven.dfu", 7 * kChunk - 100)));
    EXPECT_EQ(link->partCount(), 7);
    // The failed upload is over before the counting starts, and it leaves the link Ready.
    ASSERT_TRUE(waitUntil([&] { return !link->uploadRunning(); }, 10s));

    for (int i = 0; i < 3; ++i)
        camera.push("updater/camera/chunk/response", "{}");
    ASSERT_TRUE(waitUntil([&] { return link->part() == 3; }));
    // 3 * 100 / 7 is 42.86, cut to 42 and not rounded.
    EXPECT_EQ(statusText(link->dev()->status()), "Обновл. 42%");
    for (int i = 0; i < 6; ++i)
        camera.push("updater/camera/chunk/response", "{}");
    ASSERT_TRUE(waitUntil([&] { return link->part() == 9; }));
    // Nine responses for seven parts: 900 / 7 is 128.57, shown as 128. The count is not held at
    // partCount.
    EXPECT_EQ(statusText(link->dev()->status()), "Обновл. 128%");
    EXPECT_EQ(link->state(), LinkStatus::Ready);

    // A later device info puts the readiness text back.
    camera.push("device/info", camera.deviceInfo().dump());
    ASSERT_TRUE(waitUntil([&] { return statusText(link->dev()->status()) == "Авторизован"; }));
}

// With no upload partCount is 0 and there is no percentage to work out, so the response is counted
// and logged while the status stays as it was.
TEST_F(LinkTest, ChunkResponseWithoutAnUploadCountsButShowsNothing) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    StdoutCapture out;
    camera.push("updater/camera/chunk/response", "{}");
    ASSERT_TRUE(waitUntil([&] { return link->part() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return out.linesWith("chunk") == 1; }));
    EXPECT_EQ(statusText(link->dev()->status()), "Авторизован");
    EXPECT_EQ(link->state(), LinkStatus::Ready);
}

// ---- firmware upload ------------------------------------------------------------

struct UpdateRow {
    const char* name;
    std::int64_t size;
    int partCount;
    const char* status;
};

class FullUpdateTest : public LinkTest, public ::testing::WithParamInterface<UpdateRow> {};

// The full path of an update: the image goes up, the camera answers with chunk responses and a
// result, and that result ends the link.
TEST_P(FullUpdateTest, ImageReachesTheCameraAndTheResultEndsTheLink) {
    const UpdateRow& row = GetParam();
    auto& camera = addCamera();
    auto link = openReady(camera);
    const std::string path = writeImage("image.dfu", row.size);
    ASSERT_TRUE(link->startFirmwareUpdate(path));
    // The part count is known as soon as the start returns, before any response can be set against
    // it.
    EXPECT_EQ(link->partCount(), row.partCount);

    ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Dead; }, 10s));
    EXPECT_EQ(statusText(link->dev()->status()), row.status);
    EXPECT_EQ(link->updateDone(), std::string(row.status) == "Обновлено");
    // One response came for each part, and all were counted before the result closed the link.
    EXPECT_EQ(link->part(), row.partCount);
    // The result can end the link while the upload thread is still finishing, so that thread is
    // waited for as well before the record is read.
    ASSERT_TRUE(waitForBackgroundThreads(10s));

    const camsim::Record record = camera.record();
    ASSERT_EQ(record.uploads.size(), 1u);
    const camsim::Upload& upload = record.uploads[0];
    std::string token;
    for (const auto& request : record.requests) {
        if (request.command == 4)
            token = request.cookie();
    }
    // The same head that post_firmware sends when called directly, here with the length taken from
    // the file by the link.
    EXPECT_EQ(upload.head, "POST /post/fw_update HTTP/1.1\r\n"
                           "Host: " +
                               camera.ip() +
                               "\r\n"
                               "User-Agent: QueltUpdater\r\n"
                               "Content-Length: " +
                               std::to_string(row.size) +
                               "\r\n"
                               "Content-Type: application/octet-stream\r\n"
                               "Cookie: auth=" +
                               token +
                               "\r\n"
                               "Connection: close\r\n"
                               "\r\n");
    EXPECT_EQ(upload.received, row.size);
    EXPECT_TRUE(upload.complete);
}

// BlockAndAByte is 1048577 bytes: 16 full chunks and one byte over, so 17 parts. An empty file
// makes no parts; the link still sends it, and the camera's verdict becomes the bad-firmware
// status.
INSTANTIATE_TEST_SUITE_P(Sizes, FullUpdateTest,
                         ::testing::Values(UpdateRow{"Empty", 0, 0, "Некорректная прошивка"},
                                           UpdateRow{"OneChunk", kChunk, 1, "Обновлено"},
                                           UpdateRow{"ChunkAndAByte", kChunk + 1, 2, "Обновлено"},
                                           UpdateRow{"BlockAndAByte", kBlock + 1, 17, "Обновлено"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, KillDuringTheUploadEndsItAfterTheBlockInFlight) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::UploadSlow;
    config.uploadRate = 4 * kBlock;
    auto& camera = addCamera(config);
    auto link = openReady(camera);
    const std::int64_t size = 40 * kBlock;
    ASSERT_TRUE(link->startFirmwareUpdate(writeImage("big.dfu", size)));
    // 40 blocks of 16 chunks each.
    EXPECT_EQ(link->partCount(), 640);
    // Waits until the body is well under way, so that the kill falls in the middle of it and not
    // before the first block.
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) {
            return !r.uploads.empty() && r.uploads[0].received > 2 * kBlock;
        },
        10s));

    link->kill();
    // A link's kill also reaches its upload, but only between blocks, so the background thread
    // needs time to finish the one it is sending.
    ASSERT_TRUE(waitForBackgroundThreads(20s));
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.uploads[0].finished; }, 20s));
    const camsim::Upload upload = camera.record().uploads[0];
    EXPECT_TRUE(upload.endedShort);
    EXPECT_LT(upload.received, size);
    // A stop never splits a block, so what arrived is a whole number of them.
    EXPECT_EQ(upload.received % kBlock, 0);
    EXPECT_EQ(link->state(), LinkStatus::Dead);
    EXPECT_FALSE(link->updateDone());
}

TEST_F(LinkTest, UpdateOnADeadLinkSendsNothing) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    link->kill();
    StdoutCapture out;
    // The start judges only the image, so it returns true and sets the part count even on a dead
    // link. The upload itself then finds the link dead, prints its line and gives up before it
    // connects.
    ASSERT_TRUE(link->startFirmwareUpdate(writeImage("image.dfu", kChunk + 1)));
    EXPECT_EQ(link->partCount(), 2);
    ASSERT_TRUE(waitForBackgroundThreads(5s));
    EXPECT_EQ(out.linesWith("Update aborted!"), 1);
    EXPECT_TRUE(camera.record().uploads.empty());
    EXPECT_EQ(link->part(), 0);
}

// A missing file and a directory are both turned down at once, before the part count, the upload
// flags or the state are touched, so the link remains usable.
TEST_F(LinkTest, UnusableImageStartsNothing) {
    auto& camera = addCamera();
    auto link = openReady(camera);
    EXPECT_FALSE(link->startFirmwareUpdate(dir.path() + "/missing.dfu"));
    EXPECT_FALSE(link->startFirmwareUpdate(dir.path()));
    EXPECT_EQ(link->partCount(), 0);
    EXPECT_FALSE(link->uploadRunning());
    EXPECT_FALSE(link->uploadStarted());
    EXPECT_EQ(link->state(), LinkStatus::Ready);
}

// ---- lifetime and threads --------------------------------------------------------

TEST_F(LinkTest, LinkOutlivesItsOwnerUntilItsThreadsEnd) {
    auto& camera = addCamera();
    std::weak_ptr<QUELTLink> watch;
    {
        auto link = QUELTLink::create(entryFor(camera));
        watch = link;
        ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    }
    // The owner let go; the reading thread still holds the link.
    EXPECT_FALSE(watch.expired());
    camera.setFault(camsim::Fault::Unreachable);
    ASSERT_TRUE(waitUntil([&] { return watch.expired(); }));
    EXPECT_TRUE(quelt::test::allClientThreadsEnded());
}

TEST_F(LinkTest, KilledFromItsOwnThreadAndTheOwnerAtOnce) {
    // Each camera's answer that is not JSON makes the link kill itself on
    // its reading thread while the owner kills it too; exactly one stop
    // reaches the client.
    constexpr int kLinks = 12;
    std::vector<camsim::Camera*> cameras;
    std::vector<std::shared_ptr<QUELTLink>> opened;
    for (int i = 0; i < kLinks; ++i) {
        cameras.push_back(&addCamera());
        opened.push_back(open(entryFor(*cameras.back())));
    }
    for (auto& link : opened)
        ASSERT_TRUE(waitUntil([&] { return link->state() == LinkStatus::Ready; }));
    std::atomic<bool> go{false};
    std::thread killer([&] {
        while (!go)
            std::this_thread::yield();
        for (auto& link : opened)
            link->kill();
    });
    for (auto* camera : cameras) {
        camera->setFault(camsim::Fault::PollNotJson);
        camera->push("device/info", "{}");
    }
    go = true;
    killer.join();
    for (int i = 0; i < kLinks; ++i) {
        EXPECT_EQ(opened[i]->state(), LinkStatus::Dead);
        const std::string status = statusText(opened[i]->dev()->status());
        EXPECT_TRUE(status == "Авторизован" || status == "Связь потерена") << status;
    }
    opened.clear();
    ASSERT_TRUE(quelt::test::allClientThreadsEnded());
}

} // namespace
