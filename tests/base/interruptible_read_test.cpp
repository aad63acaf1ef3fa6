// A file read that a stop ends, against real FIFOs: waited for whether a
// writer came or not, read once it writes, ended by its writer leaving or by
// the stop test.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/interruptible_read.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the other end of the FIFO does.
enum class Writer {
    None,     // never opens it
    Silent,   // opens it and holds it without a word
    Delivers, // writes twice, then leaves
    LeavesSilently,
    StallsMidway, // writes a part and holds it
};

struct FifoRow {
    const char* name;
    Writer writer;
    std::string bytes; // what the read gives
    bool stopped;
};

class FifoReadTest : public ::testing::TestWithParam<FifoRow> {};

// Opens the FIFO for writing once a reader has it open, within `limit`.
int writerOnceRead(const std::string& path, Clock::time_point limit) {
    while (Clock::now() < limit) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

TEST_P(FifoReadTest, WaitsForItsWriterUntilTheStop) {
    const FifoRow& row = GetParam();
    quelt::test::TempDir dir;
    const std::string path = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    const auto limit = Clock::now() + 10s;
    std::atomic<int> looks{0};
    // Once the writer is done with its part, the stop comes a look later:
    // the reader has waited on what the writer left.
    std::atomic<int> stopAfter{row.writer == Writer::None ? 3 : -1};
    const StopTest stopped = [&] {
        const int look = ++looks;
        const int after = stopAfter.load();
        return (after >= 0 && look > after) || Clock::now() > limit;
    };
    std::atomic<bool> reading{true};
    std::thread writer([&] {
        if (row.writer == Writer::None)
            return;
        const int fd = writerOnceRead(path, limit);
        ASSERT_GE(fd, 0);
        // The reader waits on an open FIFO with nothing in it first.
        auto waitLooks = [&](int more) {
            const int seen = looks.load();
            while (looks.load() < seen + more && Clock::now() < limit)
                std::this_thread::sleep_for(5ms);
        };
        waitLooks(2);
        if (row.writer == Writer::Delivers || row.writer == Writer::StallsMidway) {
            EXPECT_EQ(::write(fd, "127.0.0.1\n", 10), 10);
        }
        if (row.writer == Writer::Delivers) {
            waitLooks(1);
            EXPECT_EQ(::write(fd, "127.0.0.2\n", 10), 10);
        }
        if (row.writer == Writer::Delivers || row.writer == Writer::LeavesSilently) {
            ::close(fd);
            return;
        }
        stopAfter = looks.load() + 2;
        while (reading.load() && Clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        ::close(fd);
    });
    const FileBytes file = readWholeFile(path.c_str(), stopped);
    reading = false;
    writer.join();

    EXPECT_LT(Clock::now(), limit);
    EXPECT_EQ(file.bytes, row.bytes);
    EXPECT_EQ(file.stopped, row.stopped);
    EXPECT_EQ(file.error, 0);
    // Waited, not taken for an empty file at the first look.
    EXPECT_GE(looks.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FifoReadTest,
    ::testing::Values(FifoRow{"NoWriter", Writer::None, "", true},
                      FifoRow{"SilentWriter", Writer::Silent, "", true},
                      FifoRow{"WriterDelivers", Writer::Delivers, "127.0.0.1\n127.0.0.2\n", false},
                      FifoRow{"WriterLeavesSilently", Writer::LeavesSilently, "", false},
                      FifoRow{"WriterStallsMidway", Writer::StallsMidway, "127.0.0.1\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileRead, RegularFileReadsWholeAndAMissingOneSaysWhy) {
    quelt::test::TempDir dir;
    const std::string big(200 * 1024, 'x'); // more than one read takes
    const std::string path = dir.write("list", big);
    const FileBytes file = readWholeFile(path.c_str(), [] { return false; });
    EXPECT_EQ(file.bytes, big);
    EXPECT_FALSE(file.stopped);
    EXPECT_EQ(file.error, 0);

    const FileBytes missing = readWholeFile((dir.path() + "/none").c_str(), [] { return false; });
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_TRUE(missing.bytes.empty());
}

// A stop that holds before the first look reads nothing, even of a file
// that has everything ready.
TEST(FileRead, StopBeforeTheFirstLookReadsNothing) {
    quelt::test::TempDir dir;
    const std::string path = dir.write("list", "127.0.0.1\n");
    const FileBytes file = readWholeFile(path.c_str(), [] { return true; });
    EXPECT_TRUE(file.stopped);
    EXPECT_TRUE(file.bytes.empty());
}

} // namespace
