// Where the command takes the password from, one function at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/password_source.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool never() {
    return false;
}

// Opens the FIFO for writing once a reader has it open, within `limit`; -1
// when none came.
int writerOnceRead(const std::string& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

TEST(PasswordFromEnvironment, IsTakenOnceAndLeavesTheEnvironment) {
    ASSERT_EQ(::setenv("QUELT_PASSWORD", "env pass", 1), 0);
    const auto taken = takePasswordFromEnvironment();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, QStringLiteral("env pass"));
    // What a child started now would inherit.
    EXPECT_EQ(std::getenv("QUELT_PASSWORD"), nullptr);
    EXPECT_FALSE(takePasswordFromEnvironment().has_value());
}

TEST(PasswordFile, FirstLineWithoutItsEnd) {
    quelt::test::TempDir dir;
    const std::string path = dir.write("pw", "line one\r\nline two\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(readPasswordFile(QString::fromStdString(path), never), QStringLiteral("line one"));
}

// A shell's <(...) hands the command a pipe: the owner's, mode 0600.
TEST(PasswordFile, APipeOfTheOwnerIsTaken) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "piped\n", 6), 6);
    ::close(ends[1]);
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(ends[0]);
    EXPECT_EQ(readPasswordFile(path, never), QStringLiteral("piped"));
    ::close(ends[0]);
}

// A FIFO is waited for, its writer or not, until the line comes or the
// stop test holds; a writer that leaves without a word leaves it empty.
TEST(PasswordFile, AFifoIsWaitedForUntilItsLineOrTheStop) {
    quelt::test::TempDir dir;
    const std::string path = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const QString name = QString::fromStdString(path);

    // Nobody writes: the wait lasts until the stop.
    const auto start = std::chrono::steady_clock::now();
    auto after = [start](std::chrono::milliseconds wait) {
        return [start, wait] { return std::chrono::steady_clock::now() - start > wait; };
    };
    EXPECT_THROW(readPasswordFile(name, after(300ms)), PasswordFileStopped);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // A writer that gives the line only once the reader has waited on it,
    // and one that leaves without it.
    for (const std::string& sent : {std::string("late pw\nrest"), std::string()}) {
        SCOPED_TRACE(sent);
        std::atomic<int> looks{0};
        const auto limit = std::chrono::steady_clock::now() + 10s;
        const StopTest late = [&looks, limit] {
            ++looks;
            return std::chrono::steady_clock::now() > limit;
        };
        std::thread writer([&] {
            const int fd = writerOnceRead(path, 10s);
            ASSERT_GE(fd, 0);
            const int seen = looks.load();
            while (looks.load() < seen + 2 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(5ms);
            EXPECT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
            ::close(fd);
        });
        if (sent.empty()) {
            try {
                readPasswordFile(name, late);
                ADD_FAILURE() << "an empty FIFO was taken";
            } catch (const PasswordFileRefused& refused) {
                EXPECT_TRUE(refused.text.contains(QStringLiteral("пуст")))
                    << refused.text.toStdString();
            }
        } else {
            EXPECT_EQ(readPasswordFile(name, late), QStringLiteral("late pw"));
        }
        writer.join();
        EXPECT_LT(std::chrono::steady_clock::now(), limit);
    }
}

TEST(PasswordFile, MissingOrOpenFilesAreRefused) {
    quelt::test::TempDir dir;
    const std::string open = dir.write("open", "pw\n");
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    for (const std::string& path : {dir.path() + "/none", open}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(readPasswordFile(QString::fromStdString(path), never), PasswordFileRefused);
    }
}

} // namespace
