// The keyring in-process against a private D-Bus session and Secret Service
// (gnome-keyring): what the program stores there reads back, through the
// program and through another client, and a settings file's password moves
// into it. Nothing of the user's own session is reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>

#include <sys/stat.h>

#include "base/background_threads.h"
#include "base/log.h"
#include "core/credentials/credential_text.h"
#include "core/credentials/keyring.h"
#include "core/credentials/startup_credentials.h"
#include "private_keyring.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using quelt::test::PrivateKeyring;
using quelt::test::TempDir;

namespace {

// Every log line of the test, to look for secrets in.
std::mutex linesMutex;
std::vector<std::string> lines;

void keepLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line);
}

std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(linesMutex);
    return lines;
}

bool anyLineHolds(const std::string& secret) {
    for (const std::string& line : logged()) {
        if (line.find(secret) != std::string::npos)
            return true;
    }
    return false;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return pred();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keyring_ = new PrivateKeyring;
        ASSERT_TRUE(keyring_->ready()) << "no private session bus with gnome-keyring";
        // Before the first call of libsecret in this process: this bus alone.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
        setLogWriter(keepLine);
    }
    static void TearDownTestSuite() {
        EXPECT_TRUE(waitForBackgroundThreads(10s));
        setLogWriter(nullptr);
        delete keyring_;
        keyring_ = nullptr;
    }

    void SetUp() override {
        if (!keyring_ || !keyring_->ready())
            GTEST_SKIP() << "no private keyring";
        ring = Keyring::open();
        ASSERT_TRUE(ring) << "the private keyring did not open";
        for (const auto what : {Keyring::Secret::DefaultPassword, Keyring::Secret::CredentialList})
            ASSERT_TRUE(ring->erase(what));
    }

    // A settings file of `mode` holding `ini`.
    QString settingsFile(const std::string& ini, mode_t mode) {
        const std::string path = dir.write("QUELT Updater.conf", ini);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return QString::fromStdString(path);
    }

    static PrivateKeyring* keyring_;
    std::shared_ptr<Keyring> ring;
    TempDir dir;
};

PrivateKeyring* KeyringTest::keyring_ = nullptr;

TEST_F(KeyringTest, WhatIsStoredReadsBackAndAnotherClientSeesIt) {
    const std::string password = "round-Trip1";
    const std::vector<LoginPair> list{{"admin", "site-Pw2"}, {"service", "old\tPw3"}};
    ASSERT_TRUE(ring->write(Keyring::Secret::DefaultPassword, password));
    ASSERT_TRUE(ring->write(Keyring::Secret::CredentialList, credentialText(list)));

    EXPECT_EQ(ring->read(Keyring::Secret::DefaultPassword), password);
    const auto text = ring->read(Keyring::Secret::CredentialList);
    ASSERT_TRUE(text);
    EXPECT_TRUE(parseCredentialText(*text).pairs == list);
    // secret-tool finds them under the program's schema, and a new session
    // of the program does too.
    EXPECT_EQ(keyring_->lookup("default-password"), password);
    EXPECT_EQ(keyring_->lookup("credential-list"), credentialText(list));
    EXPECT_EQ(Keyring::open()->read(Keyring::Secret::DefaultPassword), password);

    // Stored again: replaced, not added.
    ASSERT_TRUE(ring->write(Keyring::Secret::DefaultPassword, "second-Pw4"));
    EXPECT_EQ(ring->read(Keyring::Secret::DefaultPassword), "second-Pw4");
    ASSERT_TRUE(ring->erase(Keyring::Secret::DefaultPassword));
    EXPECT_FALSE(ring->read(Keyring::Secret::DefaultPassword));
    EXPECT_FALSE(keyring_->lookup("default-password"));
    for (const char* secret : {"round-Trip1", "site-Pw2", "old\tPw3", "second-Pw4"})
        EXPECT_FALSE(anyLineHolds(secret));
}

// The window's save does not wait: of writes in a row the last one stays.
TEST_F(KeyringTest, WritesInTheBackgroundKeepTheLastOne) {
    for (int i = 1; i <= 5; ++i)
        ring->writeLater(Keyring::Secret::CredentialList, "admin\tlater-Pw" + std::to_string(i));
    EXPECT_TRUE(waitUntil([] { return backgroundThreadsRunning() == 0; }));
    EXPECT_EQ(keyring_->lookup("credential-list"), "admin\tlater-Pw5");
}

// At start a password of the user's own settings file goes into the keyring
// and out of the file; the file keeps the rest and its mode.
TEST_F(KeyringTest, APrivateSettingsFilesPasswordMovesIntoTheKeyring) {
    const QString file = settingsFile(
        "[defaults]\nlogin=operator\npassword=moved-Pw5\n\n[update]\ncanaryCount=2\n", 0600);
    const std::size_t before = logged().size();
    StartupCredentials credentials;
    {
        const QSettings settings(file, QSettings::IniFormat);
        credentials = readStartupCredentials(settings, {file}, ring.get());
    }
    EXPECT_EQ(credentials.login, "operator");
    EXPECT_EQ(credentials.password, "moved-Pw5");
    EXPECT_TRUE(credentials.exposed.isEmpty());
    EXPECT_EQ(keyring_->lookup("default-password"), "moved-Pw5");
    const QSettings after(file, QSettings::IniFormat);
    EXPECT_FALSE(after.contains("defaults/password"));
    EXPECT_EQ(after.value("defaults/login").toString(), "operator");
    EXPECT_EQ(after.value("update/canaryCount").toInt(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("moved-Pw5"));
    // One line says so, without the password.
    int moved = 0;
    const auto all = logged();
    for (std::size_t i = before; i < all.size(); ++i)
        moved += all[i].find("no longer in the file") != std::string::npos ? 1 : 0;
    EXPECT_EQ(moved, 1);
    EXPECT_FALSE(anyLineHolds("moved-Pw5"));

    // The next start finds it in the keyring alone.
    const QSettings settings(file, QSettings::IniFormat);
    EXPECT_EQ(readStartupCredentials(settings, {file}, ring.get()).password, "moved-Pw5");
}

// A file that others can read keeps what it has, and its password is not
// used: the keyring's is, and the caller warns.
TEST_F(KeyringTest, AnOpenSettingsFilesPasswordIsNeitherUsedNorMoved) {
    ASSERT_TRUE(ring->write(Keyring::Secret::DefaultPassword, "keyring-Pw6"));
    ASSERT_TRUE(ring->write(Keyring::Secret::CredentialList, "admin\tlist-Pw7\n"));
    const std::string ini = "[defaults]\npassword=exposed-Pw8\n";
    const QString file = settingsFile(ini, 0644);
    const QSettings settings(file, QSettings::IniFormat);
    const StartupCredentials credentials = readStartupCredentials(settings, {file}, ring.get());
    EXPECT_EQ(credentials.password, "keyring-Pw6");
    EXPECT_EQ(credentials.exposed, QStringList{file});
    EXPECT_TRUE(credentials.list == (std::vector<LoginPair>{{"admin", "list-Pw7"}}));
    EXPECT_EQ(keyring_->lookup("default-password"), "keyring-Pw6");
    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(raw.readAll().toStdString(), ini);
    EXPECT_FALSE(anyLineHolds("exposed-Pw8"));
    EXPECT_FALSE(anyLineHolds("keyring-Pw6"));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
