// The firmware upload stream against simulated cameras on port 80, inside a
// private network namespace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "camsim.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using quelt::test::StdoutCapture;
using quelt::test::waitUntil;

namespace {

// Calls post_firmware directly and compares what it returns with what the camera recorded. A test
// adds a camera, in most cases logs a client in through connect, writes an image and passes an
// open descriptor. The camera works on its own threads, so its record is read only after a wait
// for the upload to be finished, which covers uploads cut short as well as whole ones. A true
// result does not prove that the whole image arrived: a stopped client also returns true. kBlock
// is the unit in which a stop takes effect.
constexpr std::int64_t kBlock = 1048576;

// A xorshift generator with a fixed seed, so a size gives the same bytes on each run. The state
// must not start at zero, where it would stay. The bytes do not repeat from block to block, so a
// block that is lost, doubled or out of place changes the hash.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Owns the descriptor for the length of a test and closes it once; copying is off because a copy
// would close it again. A failed open leaves -1, which is not closed.
class FileHandle {
public:
    explicit FileHandle(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd >= 0)
            ::close(fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    const int fd;
};

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override { initBridgeGlobals(); }

    // Tests that never call connect leave client null, and some have stopped it already, so stop()
    // has to bear a second call. The client goes before the cameras it polls.
    void TearDown() override {
        if (client)
            client->stop();
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded());
    }

    camsim::Camera& addCamera(camsim::CameraConfig config = {}) {
        config.ip = quelt::test::nextCameraAddress();
        config.port = 80;
        return fleet.add(config);
    }

    // A client that has logged in, so that its jar holds an "auth" cookie.
    void connect(camsim::Camera& camera) {
        client = std::make_shared<MqttOverHttp>(camera.ip(), 80, "admin", "bexun");
        client->start();
        // ASSERT leaves only this helper, not the calling test, which runs on with the failure
        // recorded.
        ASSERT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));
    }

    // Gives the cookie of the first recorded request with command 4, or an empty string when there
    // is none.
    static std::string tokenOf(const camsim::Camera& camera) {
        for (const auto& request : camera.record().requests) {
            if (request.command == 4)
                return request.cookie();
        }
        return {};
    }

    static camsim::FleetOptions options() {
        camsim::FleetOptions o;
        o.discovery = false;
        return o;
    }

    camsim::Fleet fleet{options()};
    std::shared_ptr<MqttOverHttp> client;
    quelt::test::TempDir dir;
};

class UploadSizeTest : public UploadTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(UploadSizeTest, HeadAndBodyOnTheWire) {
    auto& camera = addCamera();
    connect(camera);
    const std::string image = patternBytes(static_cast<std::size_t>(GetParam()));
    FileHandle file(dir.write("image.dfu", image));
    ASSERT_GE(file.fd, 0);

    EXPECT_TRUE(client->post_firmware(file.fd, GetParam()));
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) { return !r.uploads.empty() && r.uploads[0].finished; }, 10s));
    const camsim::Upload upload = camera.record().uploads.at(0);
    // Compared as one string, so the order of the headers, their spelling and the closing empty
    // line all count.
    const std::string expectedHead = "POST /post/fw_update HTTP/1.1\r\n"
                                     "Host: " +
                                     camera.ip() +
                                     "\r\n"
                                     "User-Agent: QueltUpdater\r\n"
                                     "Content-Length: " +
                                     std::to_string(GetParam()) +
                                     "\r\n"
                                     "Content-Type: application/octet-stream\r\n"
                                     "Cookie: auth=" +
                                     tokenOf(camera) +
                                     "\r\n"
                                     "Connection: close\r\n"
                                     "\r\n";
    EXPECT_EQ(upload.head, expectedHead);
    EXPECT_TRUE(upload.authorized);
    EXPECT_EQ(upload.received, GetParam());
    EXPECT_TRUE(upload.complete);
    // The byte count alone would miss wrong content of the right length.
    EXPECT_EQ(upload.hash, camsim::fnv1a64(image));
    EXPECT_EQ(camera.record().uploads.size(), 1u);
}

// The sizes sit on and just past 65536 and one block, with an empty body at one end. The last is 2
// * 1048576 + 12345 = 2109497 bytes, two whole blocks and a remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizeTest,
                         ::testing::Values(0, 1, 65536, 65537, kBlock, kBlock + 1,
                                           2 * kBlock + 12345),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(UploadTest, BodyStartsAtTheFilesPosition) {
    auto& camera = addCamera();
    connect(camera);
    const std::string image = patternBytes(3000);
    FileHandle file(dir.write("image.dfu", image));
    ASSERT_EQ(::lseek(file.fd, 1000, SEEK_SET), 1000);

    EXPECT_TRUE(client->post_firmware(file.fd, 2000));
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) { return !r.uploads.empty() && r.uploads[0].finished; }, 5s));
    const camsim::Upload upload = camera.record().uploads.at(0);
    EXPECT_TRUE(upload.complete);
    // Bytes 1000 to 2999 are expected. An upload that went back to the start would send 0 to 1999,
    // the same count, and only the hash would tell.
    EXPECT_EQ(upload.hash, camsim::fnv1a64(image.substr(1000)));
}

TEST_F(UploadTest, NoCookieMeansNoConnection) {
    auto& camera = addCamera();
    FileHandle file(dir.write("image.dfu", patternBytes(100)));
    // Never started, so it has no cookie. It is kept out of the client member, which leaves
    // TearDown nothing to stop.
    auto idle = std::make_shared<MqttOverHttp>(camera.ip(), 80, "admin", "bexun");
    StdoutCapture out;
    EXPECT_FALSE(idle->post_firmware(file.fd, 100));
    EXPECT_EQ(out.linesWith("auth"), 1);
    std::this_thread::sleep_for(100ms); // nothing is expected to arrive
    EXPECT_TRUE(camera.record().uploads.empty());
}

TEST_F(UploadTest, StopEndsTheUploadAfterTheBlockInFlight) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::UploadSlow;
    config.uploadRate = 4 * kBlock;
    auto& camera = addCamera(config);
    connect(camera);
    // Much larger than what the socket buffers of both ends can hold.
    const std::int64_t size = 40 * kBlock;
    FileHandle file(dir.write("image.dfu", patternBytes(static_cast<std::size_t>(size))));

    // The future is declared after the file, so it is destroyed first and waits for the upload;
    // the descriptor stays open even if an assertion leaves the test early.
    auto result =
        std::async(std::launch::async, [&] { return client->post_firmware(file.fd, size); });
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) {
            return !r.uploads.empty() && r.uploads[0].received > 2 * kBlock;
        },
        10s));
    client->stop();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    // Being stopped is not reported as a failure.
    EXPECT_TRUE(result.get());
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.uploads[0].finished; }, 20s));
    const camsim::Upload upload = camera.record().uploads.at(0);
    EXPECT_TRUE(upload.endedShort);
    EXPECT_LT(upload.received, size);
    // Only whole blocks went out.
    EXPECT_EQ(upload.received % kBlock, 0);
    // More than two blocks had arrived before the stop, so the third was already on its way, and a
    // block once begun is sent to its end.
    EXPECT_GE(upload.received, 3 * kBlock);
}

TEST_F(UploadTest, StoppedClientSendsTheHeadAlone) {
    auto& camera = addCamera();
    connect(camera);
    // The cookie outlives the stop, so the head still goes out and announces 5000 bytes; the stop
    // is then seen before the first block.
    client->stop();
    FileHandle file(dir.write("image.dfu", patternBytes(5000)));
    EXPECT_TRUE(client->post_firmware(file.fd, 5000));
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) { return !r.uploads.empty() && r.uploads[0].finished; }, 5s));
    const camsim::Upload upload = camera.record().uploads.at(0);
    EXPECT_EQ(upload.contentLength, 5000);
    EXPECT_EQ(upload.received, 0);
    EXPECT_TRUE(upload.endedShort);
}

TEST_F(UploadTest, CameraClosingAfterTheHeadFailsTheUpload) {
    auto& camera = addCamera();
    connect(camera);
    camera.setFault(camsim::Fault::UploadCloseAfterHead);
    // Sixteen blocks, so that sending is still going on when the camera closes. A small body could
    // vanish into the socket buffers and look sent.
    FileHandle file(dir.write("image.dfu", patternBytes(16 * kBlock)));
    StdoutCapture out;
    EXPECT_FALSE(client->post_firmware(file.fd, 16 * kBlock));
    EXPECT_EQ(out.linesWith("firmware upload to " + camera.ip()), 1);
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) { return !r.uploads.empty() && r.uploads[0].finished; }, 5s));
    EXPECT_FALSE(camera.record().uploads[0].complete);
}

TEST_F(UploadTest, RefusedConnectionFailsTheUpload) {
    auto& camera = addCamera();
    connect(camera);
    // Set after the log-in, so the client has its cookie and the failure comes from connecting.
    camera.setFault(camsim::Fault::Unreachable);
    FileHandle file(dir.write("image.dfu", patternBytes(100)));
    StdoutCapture out;
    EXPECT_FALSE(client->post_firmware(file.fd, 100));
    EXPECT_EQ(out.linesWith("firmware upload to " + camera.ip()), 1);
}

TEST_F(UploadTest, UnreadableFileFailsAfterTheHead) {
    auto& camera = addCamera();
    connect(camera);
    // A directory opens, but cannot be read.
    FileHandle file(dir.path());
    ASSERT_GE(file.fd, 0);
    StdoutCapture out;
    // Opening a directory read-only works, but read() then fails with EISDIR, so the error turns
    // up only when the body is due.
    EXPECT_FALSE(client->post_firmware(file.fd, 10));
    EXPECT_EQ(out.linesWith("firmware upload to " + camera.ip()), 1);
}

} // namespace
