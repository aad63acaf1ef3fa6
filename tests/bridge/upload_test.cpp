// The firmware upload stream against simulated cameras on port 80, inside a
// private network namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/rate_limiter.h"
#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "camsim.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using quelt::test::StdoutCapture;
using quelt::test::waitUntil;

namespace {

// One mebibyte, the step in which the tests expect a body to go out: a stopped upload must end on
// a multiple of it, and the size table probes it at exactly one block and one byte past.
constexpr std::int64_t kBlock = 1048576;

// A xorshift generator with a fixed nonzero start (a zero state would stay zero), so a size gives
// the same bytes on every run and a shorter image is a prefix of a longer one. As the bytes don't
// settle into a short repeat, a block sent twice, skipped or shifted shows up in the hash.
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

// Owns one descriptor with a file position of its own. A failed open leaves `fd` at -1, which the
// destructor skips; copying is barred because two owners would close the same number twice.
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

// An image that cannot be sent with sendfile: a pipe, fed from a thread of
// its own until all is written or the feeder goes.
class PipeFeeder {
public:
    // If the pipe can't be made, no thread starts and `fd()` stays -1, which the test checks
    // before it uses it. Otherwise the thread owns the write end and closes it, so the reader
    // meets the end of the file after the last byte.
    explicit PipeFeeder(std::string bytes) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        _read = ends[0];
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        _thread = std::thread([this, bytes = std::move(bytes), end = ends[1]] {
            std::size_t done = 0;
            while (done < bytes.size() && !_stop) {
                // The 20 ms limit lets the loop look at `_stop` again even when nobody drains the
                // pipe; a wait without limit would hang the destructor's join.
                pollfd p{end, POLLOUT, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                // The write end is non-blocking, so a write larger than the room left takes a part
                // and returns, and `done` moves on by that part. A blocking write would sit here
                // until the whole rest had been taken, deaf to `_stop`.
                const ssize_t n = ::write(end, bytes.data() + done, bytes.size() - done);
                if (n > 0)
                    done += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    break;
            }
            ::close(end);
        });
    }
    // The order matters: the thread is told to stop and joined before the read end closes. With
    // the read end gone first, a write still under way would raise SIGPIPE, which by default ends
    // the process.
    ~PipeFeeder() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        if (_read >= 0)
            ::close(_read);
    }
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;
    int fd() const { return _read; }

private:
    int _read = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Bytes the kernel holds on the TCP connections to `ip` port 80: what the
// updater's ends have handed over without the camera acknowledging it, and
// what the camera's ends have not read yet.
std::int64_t heldByTheKernel(const std::string& ip) {
    in_addr address{};
    ::inet_pton(AF_INET, ip.c_str(), &address);
    char camera[16];
    std::snprintf(camera, sizeof camera, "%08X:0050", address.s_addr);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the column names
    std::int64_t held = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // The fifth field is the send queue and the receive queue in hex, joined by a colon:
        // "00010000:00000000" means 65536 bytes sent or waiting to be sent without
        // acknowledgement, and none unread.
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        if (state != "01" || colon == std::string::npos) // established only
            continue;
        // Both ends live on this machine, so a connection has two rows. The row whose remote end
        // is the camera is the updater's socket and counts with its send queue; the row whose
        // local end is the camera counts with its receive queue.
        if (remote == camera)
            held += std::stoll(queues.substr(0, colon), nullptr, 16);
        else if (local == camera)
            held += std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
    return held;
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override { initBridgeGlobals(); }

    // Clients stop before the cameras they talk to, and the thread check comes last, when nothing
    // is left to keep a client thread busy. `client` is null in a test that never called
    // `connect`.
    void TearDown() override {
        if (client)
            client->stop();
        fleet.stop();
        EXPECT_TRUE(quelt::test::allClientThreadsEnded());
    }

    // The address and port in `config` are overwritten, so a caller sets just the behaviour it
    // needs.
    camsim::Camera& addCamera(camsim::CameraConfig config = {}) {
        config.ip = quelt::test::nextCameraAddress();
        config.port = 80;
        return fleet.add(config);
    }

    // A client that has logged in, so that its jar holds an "auth" cookie.
    static std::shared_ptr<MqttOverHttp> loggedIn(camsim::Camera& camera) {
        auto c = std::make_shared<MqttOverHttp>(camera.ip(), 80, "admin", "bexun");
        c->start();
        // A held poll shows that the log-in is over and the client is waiting for messages. This
        // is an EXPECT because a fatal assertion can't be used in a function that returns a value;
        // after a timeout the test goes on with a client that may lack its cookie.
        EXPECT_TRUE(waitUntil([&] { return camera.heldPolls() == 1; }));
        return c;
    }
    void connect(camsim::Camera& camera) { client = loggedIn(camera); }

    // Takes the cookie from what the client itself sent on its first request with command 4, so
    // the upload's head is compared with the session the camera saw. Empty when there was no such
    // request.
    static std::string tokenOf(const camsim::Camera& camera) {
        for (const auto& request : camera.record().requests) {
            if (request.command == 4)
                return request.cookie();
        }
        return {};
    }

    // Static, because it runs in the initialiser of `fleet`, while the fixture is still being
    // built.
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

// The sizes cover an empty body, which must still count as complete, both sides of 64 KiB and of
// one block, and 2109497 bytes, which is two blocks and a remainder.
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
    // Compared as one string, so the order, spelling and spacing of the headers are fixed too; a
    // change to the head the client sends has to be made here as well.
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
    EXPECT_EQ(upload.hash, camsim::fnv1a64(image));
    EXPECT_EQ(camera.record().uploads.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizeTest,
                         ::testing::Values(0, 1, 65536, 65537, kBlock, kBlock + 1,
                                           2 * kBlock + 12345),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

// Of 3000 bytes the upload must carry 1000 to 2999. A sender that went back to the start would
// send 0 to 1999, the same length, so it is the hash that tells the two apart.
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
    EXPECT_EQ(upload.hash, camsim::fnv1a64(image.substr(1000)));
}

TEST_F(UploadTest, NoCookieMeansNoConnection) {
    auto& camera = addCamera();
    FileHandle file(dir.write("image.dfu", patternBytes(100)));
    // Never started, so it has no cookie. The file is a good one, which leaves the missing log-in
    // as the reason for the refusal and its one output line.
    auto idle = std::make_shared<MqttOverHttp>(camera.ip(), 80, "admin", "bexun");
    StdoutCapture out;
    EXPECT_FALSE(idle->post_firmware(file.fd, 100));
    EXPECT_EQ(out.linesWith("auth"), 1);
    std::this_thread::sleep_for(100ms); // nothing is expected to arrive
    EXPECT_TRUE(camera.record().uploads.empty());
}

// At four blocks a second the 40 blocks would take about 10 s, so a stop soon after the second
// block falls well inside the body.
TEST_F(UploadTest, StopEndsTheUploadAfterTheBlockInFlight) {
    camsim::CameraConfig config;
    config.fault = camsim::Fault::UploadSlow;
    config.uploadRate = 4 * kBlock;
    auto& camera = addCamera(config);
    connect(camera);
    // Much larger than what the socket buffers of both ends can hold.
    const std::int64_t size = 40 * kBlock;
    FileHandle file(dir.write("image.dfu", patternBytes(static_cast<std::size_t>(size))));

    // The call blocks until the upload ends, hence a thread of its own. The future is declared
    // after `file` and so goes first, and its destructor waits for the upload: the descriptor
    // stays open as long as it is in use, even if an assertion leaves early.
    auto result =
        std::async(std::launch::async, [&] { return client->post_firmware(file.fd, size); });
    ASSERT_TRUE(camera.waitFor(
        [](const camsim::Record& r) {
            return !r.uploads.empty() && r.uploads[0].received > 2 * kBlock;
        },
        10s));
    client->stop();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    // A stop is not a failure: the call still reports true although the body was cut.
    EXPECT_TRUE(result.get());
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.uploads[0].finished; }, 20s));
    const camsim::Upload upload = camera.record().uploads.at(0);
    EXPECT_TRUE(upload.endedShort);
    EXPECT_LT(upload.received, size);
    // Only whole blocks went out.
    EXPECT_EQ(upload.received % kBlock, 0);
    // More than two blocks had arrived before the stop, so the third was already under way and has
    // to be finished.
    EXPECT_GE(upload.received, 3 * kBlock);
}

TEST_F(UploadTest, StoppedClientSendsTheHeadAlone) {
    auto& camera = addCamera();
    connect(camera);
    // The cookie outlives the stop, so the upload gets past the log-in check and sends a head that
    // announces 5000 bytes. `TearDown` stops the same client again, so a repeated `stop` has to be
    // harmless.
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
    // Set after the log-in, which needs a working camera. The 16 blocks are meant to exceed what
    // the socket buffers take, so the sender is still busy when the connection closes.
    camera.setFault(camsim::Fault::UploadCloseAfterHead);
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
    // The client already has its cookie, so the failure comes from the connection and not from the
    // log-in check.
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
    EXPECT_FALSE(client->post_firmware(file.fd, 10));
    EXPECT_EQ(out.linesWith("firmware upload to " + camera.ip()), 1);
}

// A stop while the camera takes nothing: the sends' waits give up soon, the
// result stays that of a stop, and the camera gets only what the kernel held.
struct StuckCase {
    std::string name;
    bool fromPipe;         // the read-and-send path instead of sendfile
    std::int64_t capBytes; // a shared cap on the uploads; 0: none
};
// GoogleTest finds this by argument lookup; without it a failing case would be shown as the raw
// bytes of the struct.
void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadStuckTest : public UploadTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(UploadStuckTest, StopEndsTheUploadWithinASecond) {
    camsim::CameraConfig config;
    // Erasing its flash, the camera reads nothing: the sender's socket fills
    // and its sends wait.
    config.firstChunkDelay = 2500ms;
    auto& camera = addCamera(config);
    connect(camera);
    // A sender that went on after the stop would deliver all of it.
    const std::int64_t size = 24 * kBlock;
    const std::string image = patternBytes(static_cast<std::size_t>(size));
    std::unique_ptr<FileHandle> file;
    std::unique_ptr<PipeFeeder> pipe;
    if (GetParam().fromPipe)
        pipe = std::make_unique<PipeFeeder>(image);
    else
        file = std::make_unique<FileHandle>(dir.write("image.dfu", image));
    // Just one of the two sources is set. Both are declared before `result`, so they outlive the
    // upload that reads from them.
    const int fd = pipe ? pipe->fd() : file->fd;
    ASSERT_GE(fd, 0);
    std::unique_ptr<RateLimiter> cap;
    if (GetParam().capBytes > 0)
        cap = std::make_unique<RateLimiter>(GetParam().capBytes);

    StdoutCapture out;
    auto result =
        std::async(std::launch::async, [&] { return client->post_firmware(fd, size, cap.get()); });
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return !r.uploads.empty(); }, 5s));
    // The sender waits once the kernel takes no more of it.
    std::int64_t held = 0;
    // Ends when two samples 50 ms apart are equal and not zero. With samples 0, 3000000, 3000000
    // it stops after the third; without the zero test, two empty samples before the body got going
    // would pass for a full buffer.
    for (std::int64_t last = -1; held == 0 || held != last;) {
        ASSERT_LT(std::chrono::steady_clock::now() - camera.record().uploads[0].startedAt, 5s);
        last = held;
        std::this_thread::sleep_for(50ms); // the stretch in which nothing may move
        held = heldByTheKernel(camera.ip());
    }
    const auto stoppedAt = std::chrono::steady_clock::now();
    client->stop();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    EXPECT_TRUE(result.get());
    // Settling normally takes a few samples, so most of the camera's 2.5 s silence is still ahead
    // at the stop. Ending within 1.5 s then means the sends gave up by themselves, not that the
    // camera began to read.
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(out.linesWith("firmware upload"), 0);

    // Once erased, the camera reads what the kernel still held, then the end.
    ASSERT_TRUE(camera.waitFor([](const camsim::Record& r) { return r.uploads[0].finished; }, 20s));
    const camsim::Upload upload = camera.record().uploads.at(0);
    EXPECT_TRUE(upload.endedShort);
    EXPECT_GT(upload.received, 0);
    // Beside the kernel's buffers, the camera took some of the body along
    // with the head, and the kernel may make a little room while the block
    // in flight has its grace.
    EXPECT_LE(upload.received, held + 512 * 1024);
}

// The cap of 64 blocks a second is far above what the silent camera lets through, so that case too
// is held up by the full socket.
INSTANTIATE_TEST_SUITE_P(Sources, UploadStuckTest,
                         ::testing::Values(StuckCase{"Sendfile", false, 0},
                                           StuckCase{"SendfileUnderACap", false, 64 * kBlock},
                                           StuckCase{"ReadAndSend", true, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UploadTest, TheUploadLeftTakesTheWholeCapWhenTheOtherStops) {
    constexpr std::int64_t kCap = 4 * kBlock; // bytes a second
    constexpr std::int64_t kSize = 24 * kBlock;
    auto& first = addCamera();
    auto& second = addCamera();
    connect(first);
    const auto other = loggedIn(second);
    const std::string path = dir.write("image.dfu", patternBytes(static_cast<std::size_t>(kSize)));
    // Opened twice on purpose: uploads start at the file's position and move it, so a shared
    // descriptor would split the image between the two.
    FileHandle firstFile(path);
    FileHandle secondFile(path);
    // Declared before the futures, so it is destroyed after both uploads have ended.
    RateLimiter cap(kCap);

    auto firstResult = std::async(std::launch::async,
                                  [&] { return client->post_firmware(firstFile.fd, kSize, &cap); });
    auto secondResult = std::async(
        std::launch::async, [&] { return other->post_firmware(secondFile.fd, kSize, &cap); });
    // Whatever fails below, both uploads end before their futures are waited for.
    struct StopBoth {
        MqttOverHttp& a;
        MqttOverHttp& b;
        ~StopBoth() {
            a.stop();
            b.stop();
        }
    } stopBoth{*client, *other};

    auto received = [](const camsim::Camera& camera) {
        const camsim::Record r = camera.record();
        return r.uploads.empty() ? std::int64_t{0} : r.uploads[0].received;
    };
    // The rates of both over a stretch of time, in bytes a second.
    auto rates = [&](std::chrono::milliseconds stretch) {
        // Divides by the time that really passed, since a sleep may run longer than asked: 2 MiB
        // over 1.05 s is about 1.9 MiB/s, not 2.
        const auto from = std::chrono::steady_clock::now();
        const std::int64_t a = received(first), b = received(second);
        std::this_thread::sleep_for(stretch); // the stretch measured
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        return std::make_pair((received(first) - a) / seconds, (received(second) - b) / seconds);
    };
    // Measuring starts once both bodies are flowing, so that connecting and sending the heads
    // don't pull the rates down.
    ASSERT_TRUE(waitUntil(
        [&] { return received(first) > 256 * 1024 && received(second) > 256 * 1024; }, 10s));

    const auto [firstBefore, secondBefore] = rates(1000ms);
    // In numbers: together at most 4.6 MiB/s, and each within 0.6 of 2 MiB/s.
    EXPECT_LE(firstBefore + secondBefore, kCap * 1.15);
    EXPECT_NEAR(firstBefore, kCap / 2.0, kCap * 0.15);
    EXPECT_NEAR(secondBefore, kCap / 2.0, kCap * 0.15);

    client->stop();
    ASSERT_EQ(firstResult.wait_for(1500ms), std::future_status::ready);
    EXPECT_TRUE(firstResult.get());
    const auto [firstAfter, secondAfter] = rates(1500ms);
    // An exact comparison works here because the difference of two equal counts is zero. It needs
    // the first camera to have read its last bytes before this stretch begins.
    EXPECT_EQ(firstAfter, 0.0);
    // Had the cap stayed split, this would still be about 2 MiB/s. The image is large enough to
    // last: some 2 MiB in the first stretch and 6 MiB in this one leave much of the 24 MiB unsent.
    EXPECT_NEAR(secondAfter, static_cast<double>(kCap), kCap * 0.15);

    other->stop();
    ASSERT_EQ(secondResult.wait_for(1500ms), std::future_status::ready);
    EXPECT_TRUE(secondResult.get());
}

} // namespace
