// The cameras' credentials through the command: a list of pairs for a fleet
// of several password groups, the cameras held back before they lock out,
// the settings file's password and the keyring (a private D-Bus session
// with gnome-keyring of each test's own). No password in any output.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "camsim.h"
#include "cli_fixture.h"
#include "cli_process.h"
#include "private_keyring.h"

using namespace std::chrono_literals;
using quelt::test::CliCall;
using quelt::test::CliRun;
using quelt::test::PrivateKeyring;
using namespace quelt::test::cli;

namespace {

struct Pair {
    const char* login;
    const char* password;
};
const Pair kFactory{"admin", "bexun"}; // what every row starts with
const Pair kSite{"admin", "site-Pw21"};
const Pair kOld{"admin", "old-Pw22"};
const Pair kNobody{"admin", "nobody-Pw23"};

// Every password of these tests but the well-known default: none may show.
const std::vector<std::string> kSecrets{"site-Pw21",    "old-Pw22",  "nobody-Pw23", "exposed-Pw24",
                                        "keyring-Pw25", "list-Pw26", "moved-Pw27",  "env-Pw28"};

std::string line(const Pair& p) {
    return std::string(p.login) + "\t" + p.password + "\n";
}

class CliCredentialsTest : public CliTest {
protected:
    camsim::Camera& cameraFor(const Pair& accepts, int lockoutAfter = 0) {
        return addCamera(kGoke, camsim::Fault::None, [&](camsim::CameraConfig& c) {
            c.login = accepts.login;
            c.password = accepts.password;
            c.lockoutAfter = lockoutAfter;
            c.lockoutWindow = 60s;
            c.lockoutTime = 30s;
        });
    }

    // Which pair each log-in the camera got carried, by name.
    static std::vector<std::string> tried(const camsim::Camera& camera) {
        static const std::map<std::string, std::string> names{
            {"admin:bexun", "factory"},        {"admin:site-Pw21", "site"},
            {"admin:old-Pw22", "old"},         {"admin:nobody-Pw23", "nobody"},
            {"admin:exposed-Pw24", "exposed"}, {"admin:keyring-Pw25", "keyring"},
            {"admin:list-Pw26", "list"},       {"admin:moved-Pw27", "moved"},
            {"admin:env-Pw28", "env"}};
        std::vector<std::string> out;
        for (const auto& login : camera.record().logins) {
            const auto found = names.find(login.credentials);
            out.push_back(found == names.end() ? "(other)" : found->second);
        }
        return out;
    }

    static void expectNoSecret(const CliRun& result) {
        for (const std::string& secret : kSecrets) {
            EXPECT_EQ(result.out.find(secret), std::string::npos)
                << "a password on standard output";
            EXPECT_EQ(result.err.find(secret), std::string::npos) << "a password on standard error";
        }
    }

    static ordered_json credentialOf(const std::vector<ordered_json>& rows, std::size_t i) {
        return rows.at(i).at("credential");
    }
};

// Three password groups, one list of three pairs: every camera is found
// with at most three log-ins, a second apart, and the record says which
// pair worked. The update's own poll, a batch later, logs in once with it.
TEST_F(CliCredentialsTest, AFleetOfThreePasswordGroupsIsFoundWithAListOfThreePairs) {
    std::vector<camsim::Camera*> cameras;
    for (const Pair& group : {kFactory, kSite, kOld, kFactory, kSite, kOld})
        cameras.push_back(&cameraFor(group));
    const std::string list = listOf(cameras);
    const std::string pairs = privateFile(dir, "pairs", line(kFactory) + line(kSite) + line(kOld));

    const CliRun poll = run({{"poll", "--list", list, "--credentials", pairs}});
    EXPECT_EQ(poll.exitCode, 0) << poll.err;
    auto rows = records(poll.out);
    ASSERT_EQ(rows.size(), cameras.size());
    const std::vector<std::vector<std::string>> expected{
        {"factory"}, {"factory", "site"}, {"factory", "site", "old"}};
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]["state"], "ready");
        // The row's own pair is the list's first: it is not sent twice.
        EXPECT_EQ(tried(*cameras[i]), expected[i % 3]);
        EXPECT_EQ(credentialOf(rows, i), i % 3 == 0 ? 0 : static_cast<int>(i % 3) + 1);
        const auto logins = cameras[i]->record().logins;
        for (std::size_t k = 1; k < logins.size(); ++k)
            EXPECT_GE(logins[k].at - logins[k - 1].at, 1s);
    }
    expectNoSecret(poll);

    for (camsim::Camera* camera : cameras)
        camera->clearRecord();
    const CliRun update = run({{"update", "--list", list, "--image", image(kGoke), "--reboot-wait",
                                "0", "--credentials", pairs}});
    EXPECT_EQ(update.exitCode, 0) << update.err;
    rows = records(update.out);
    ASSERT_EQ(rows.size(), cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]["outcome"], "ok");
        EXPECT_EQ(credentialOf(rows, i), i % 3 == 0 ? 0 : static_cast<int>(i % 3) + 1);
        // The run's first poll tries as before; its update's poll takes the
        // pair the first one found, at once.
        std::vector<std::string> both = expected[i % 3];
        both.push_back(expected[i % 3].back());
        EXPECT_EQ(tried(*cameras[i]), both);
        EXPECT_EQ(cameras[i]->record().uploads.size(), 1u);
    }
    expectNoSecret(update);
}

// A camera that locks out after five refusals gets three from the update's
// first poll and none from its second: it is never locked, and says so.
TEST_F(CliCredentialsTest, ACameraThatLocksOutAfterFiveIsNeverLockedByTwoBatchesInARow) {
    auto& locking = cameraFor(kNobody, 5);
    auto& good = cameraFor(kFactory);
    const std::string pairs = privateFile(dir, "pairs", line(kSite) + line(kOld));
    const CliRun result =
        run({{"update", "--list", listOf({&locking, &good}), "--image", image(kGoke),
              "--reboot-wait", "0", "--yes", "--credentials", pairs}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["state"], "auth-failed");
    EXPECT_TRUE(credentialOf(rows, 0).is_null());
    EXPECT_EQ(rows[1]["outcome"], "ok");
    EXPECT_EQ(tried(locking), (std::vector<std::string>{"factory", "site", "old"}));
    EXPECT_EQ(locking.record().lockouts, 0);
    EXPECT_NE(result.err.find("log-in held back"), std::string::npos) << result.err;
    expectNoSecret(result);
}

// A settings file that group or others can read: its password is not used,
// and the command says so on standard error. A private one serves.
struct SettingsRow {
    const char* name;
    mode_t mode;
    bool used;
};

class CliSettingsPasswordTest : public CliCredentialsTest,
                                public ::testing::WithParamInterface<SettingsRow> {};

TEST_P(CliSettingsPasswordTest, OnlyAPrivateFilesPasswordIsUsed) {
    const Pair exposed{"admin", "exposed-Pw24"};
    auto& camera = cameraFor(exposed);
    writeSettings("[defaults]\npassword=exposed-Pw24\n");
    const std::string file = settings.path() + "/QUELT/QUELT Updater.conf";
    ASSERT_EQ(::chmod(file.c_str(), GetParam().mode), 0);
    const CliRun result = run({{"poll", "--list", listOf({&camera})}});

    const std::string warning = "Файл настроек открыт для других пользователей: " + file +
                                ". Пароль из него не используется.";
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u) << result.err;
    if (GetParam().used) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(rows[0]["state"], "ready");
        EXPECT_EQ(result.err.find("Файл настроек открыт"), std::string::npos) << result.err;
        EXPECT_EQ(tried(camera), std::vector<std::string>{"exposed"});
    } else {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(rows[0]["state"], "auth-failed");
        EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
        // The default went out instead.
        EXPECT_EQ(tried(camera), std::vector<std::string>{"factory"});
    }
    expectNoSecret(result);
}

INSTANTIATE_TEST_SUITE_P(Modes, CliSettingsPasswordTest,
                         ::testing::Values(SettingsRow{"private", 0600, true},
                                           SettingsRow{"readableByAll", 0644, false},
                                           SettingsRow{"readableByTheGroup", 0640, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the keyring ----------------------------------------------------------------

// The keyring's password and list serve where the run names none; the
// password file and the environment still come first.
TEST_F(CliCredentialsTest, TheKeyringServesAfterThePasswordFileAndTheEnvironment) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready());
    ASSERT_TRUE(keyring.store("default-password", "keyring-Pw25"));
    ASSERT_TRUE(keyring.store("credential-list", "admin\tlist-Pw26\n"));
    auto& byKeyring = cameraFor({"admin", "keyring-Pw25"});
    auto& byList = cameraFor({"admin", "list-Pw26"});
    auto& byEnvironment = cameraFor({"admin", "env-Pw28"});
    const std::string list = listOf({&byKeyring, &byList, &byEnvironment});

    CliCall fromKeyring{{"poll", "--list", list}, keyring.environment()};
    const CliRun first = run(fromKeyring);
    auto rows = records(first.out);
    ASSERT_EQ(rows.size(), 3u) << first.err;
    EXPECT_EQ(rows[0]["state"], "ready");
    EXPECT_EQ(credentialOf(rows, 0), 0);
    EXPECT_EQ(rows[1]["state"], "ready");
    EXPECT_EQ(credentialOf(rows, 1), 1);
    EXPECT_EQ(rows[2]["state"], "auth-failed");
    EXPECT_EQ(tried(byEnvironment), (std::vector<std::string>{"keyring", "list"}));
    expectNoSecret(first);

    byEnvironment.clearRecord();
    auto environment = keyring.environment();
    environment["QUELT_PASSWORD"] = "env-Pw28";
    const CliRun second = run({{"poll", "--list", list}, environment});
    rows = records(second.out);
    ASSERT_EQ(rows.size(), 3u) << second.err;
    EXPECT_EQ(rows[2]["state"], "ready");
    EXPECT_EQ(tried(byEnvironment), std::vector<std::string>{"env"});
    // The keyring's list still serves the others.
    EXPECT_EQ(credentialOf(rows, 1), 1);
    expectNoSecret(second);
}

// A password of the user's settings file goes into the keyring at start and
// out of the file, which keeps the rest; the next run finds it there.
TEST_F(CliCredentialsTest, TheSettingsFilesPasswordMovesIntoTheKeyring) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready());
    auto& camera = cameraFor({"admin", "moved-Pw27"});
    writeSettings("[defaults]\nlogin=admin\npassword=moved-Pw27\n\n[update]\nhaltMinFinished=7\n");
    const std::string file = settings.path() + "/QUELT/QUELT Updater.conf";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string list = listOf({&camera});

    for (int runs = 0; runs < 2; ++runs) {
        SCOPED_TRACE(runs);
        const CliRun result = run({{"poll", "--list", list}, keyring.environment()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string moved = "no longer in the file";
        EXPECT_EQ(result.err.find(moved) != std::string::npos, runs == 0) << result.err;
        expectNoSecret(result);
        EXPECT_EQ(keyring.lookup("default-password"), "moved-Pw27");
        std::ifstream in(file);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content.find("moved-Pw27"), std::string::npos);
        EXPECT_NE(content.find("haltMinFinished=7"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(tried(camera), (std::vector<std::string>{"moved", "moved"}));
}

// A keyring that would ask for its password, one that does not answer and a
// bus without any: none of them holds the run up; each is one line on
// standard error, and the settings (here: nothing, so "bexun") serve.
struct NoKeyringRow {
    const char* name;
    const char* says;
};

class CliNoKeyringTest : public CliCredentialsTest,
                         public ::testing::WithParamInterface<NoKeyringRow> {};

TEST_P(CliNoKeyringTest, CountsAsNoneWithOneLine) {
    const std::string name = GetParam().name;
    PrivateKeyring keyring(name == "noService" ? PrivateKeyring::Service::None
                                               : PrivateKeyring::Service::SecretService);
    ASSERT_TRUE(keyring.ready());
    if (name != "noService") {
        ASSERT_TRUE(keyring.store("default-password", "keyring-Pw25"));
    }
    if (name == "locked") {
        ASSERT_TRUE(keyring.lock());
    }
    if (name == "silent")
        keyring.freeze();
    auto& camera = cameraFor(kFactory);
    const auto start = std::chrono::steady_clock::now();
    const CliRun result = run({{"poll", "--list", listOf({&camera})}, keyring.environment()});
    const auto took = std::chrono::steady_clock::now() - start;
    keyring.thaw();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
    std::size_t keyringLines = 0;
    for (std::size_t at = result.err.find("Keyring:"); at != std::string::npos;
         at = result.err.find("Keyring:", at + 1))
        ++keyringLines;
    EXPECT_EQ(keyringLines, 1u) << result.err;
    EXPECT_EQ(tried(camera), std::vector<std::string>{"factory"});
    // Two seconds for the keyring that does not answer, and the poll.
    EXPECT_LT(took, 8s);
    expectNoSecret(result);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, CliNoKeyringTest,
                         ::testing::Values(NoKeyringRow{"locked", "default collection is locked"},
                                           NoKeyringRow{"silent", "no answer within 2000 ms"},
                                           NoKeyringRow{"noService", "Keyring: none to use"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- mistakes ------------------------------------------------------------------

struct ListMistake {
    const char* name;
    const char* text; // of the file; null: none at all
    mode_t mode;
    bool twice; // --credentials given twice
    const char* message;
};

class CliCredentialsMistakeTest : public CliCredentialsTest,
                                  public ::testing::WithParamInterface<ListMistake> {};

TEST_P(CliCredentialsMistakeTest, EndsWithStatusTwoAndSendsNothing) {
    const ListMistake& m = GetParam();
    auto& camera = cameraFor(kFactory);
    std::string path = dir.path() + "/pairs";
    if (m.text) {
        path = dir.write("pairs", m.text);
        ASSERT_EQ(::chmod(path.c_str(), m.mode), 0);
    }
    std::vector<std::string> arguments{"poll", "--list", listOf({&camera}), "--credentials", path};
    if (m.twice) {
        arguments.push_back("--credentials");
        arguments.push_back(path);
    }
    const CliRun result = run({arguments});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(m.message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
    EXPECT_TRUE(camera.record().logins.empty());
    expectNoSecret(result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliCredentialsMistakeTest,
    ::testing::Values(ListMistake{"openToOthers", "admin\tsite-Pw21\n", 0644, false,
                                  "доступен не только владельцу"},
                      ListMistake{"aLineWithoutATab", "admin\tsite-Pw21\nadmin site-Pw21\n", 0600,
                                  false, "строка 2: нужны логин и пароль через табуляцию"},
                      ListMistake{"aLineWithoutALogin", "\tsite-Pw21\n", 0600, false, "строка 1"},
                      ListMistake{"noPair", "\n\n", 0600, false, "нет ни одной пары"},
                      ListMistake{"missing", nullptr, 0600, false,
                                  "Не удалось прочитать файл списка паролей"},
                      ListMistake{"givenTwice", "admin\tsite-Pw21\n", 0600, true,
                                  "Параметр --credentials указан дважды"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
