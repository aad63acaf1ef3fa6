// Where the command takes the password from, one function at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/password_source.h"
#include "temp_dir.h"

namespace {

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
    EXPECT_EQ(readPasswordFile(QString::fromStdString(path)), QStringLiteral("line one"));
}

// A shell's <(...) hands the command a pipe: the owner's, mode 0600.
TEST(PasswordFile, APipeOfTheOwnerIsTaken) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "piped\n", 6), 6);
    ::close(ends[1]);
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(ends[0]);
    EXPECT_EQ(readPasswordFile(path), QStringLiteral("piped"));
    ::close(ends[0]);
}

// A FIFO nobody writes to ends as an empty file, without waiting for one.
TEST(PasswordFile, AFifoWithoutWriterIsEmpty) {
    quelt::test::TempDir dir;
    const std::string path = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    try {
        readPasswordFile(QString::fromStdString(path));
        ADD_FAILURE() << "an empty FIFO was taken";
    } catch (const PasswordFileRefused& refused) {
        EXPECT_TRUE(refused.text.contains(QStringLiteral("пуст"))) << refused.text.toStdString();
    }
}

TEST(PasswordFile, MissingOrOpenFilesAreRefused) {
    quelt::test::TempDir dir;
    const std::string open = dir.write("open", "pw\n");
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    for (const std::string& path : {dir.path() + "/none", open}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(readPasswordFile(QString::fromStdString(path)), PasswordFileRefused);
    }
}

} // namespace
