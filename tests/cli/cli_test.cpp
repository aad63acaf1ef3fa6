// The headless tool as a script runs it: a real process against simulated
// cameras in the suite's private network namespace, its JSON Lines read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "camsim.h"
#include "cli_fixture.h"
#include "cli_process.h"
#include "netns_shell.h"
#include "private_network.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using quelt::test::CliCall;
using quelt::test::CliRun;
using quelt::test::holdsOpen;
using namespace quelt::test::cli;

namespace {

// ---- reading ------------------------------------------------------------------

TEST_F(CliTest, PollPrintsOneRecordPerListedCameraInListOrder) {
    auto& first = addCamera(kGoke);
    auto& second = addCamera(kRockchip);
    // The list names the cameras in the reverse of the order they were added, so records sorted by
    // address or by creation would fail the comparison below.
    const CliRun result = run({{"poll", "--list", listOf({&second, &first})}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    EXPECT_EQ(column(rows, "ip"), (std::vector<std::string>{second.ip(), first.ip()}));
    // The order of the keys is part of what is checked: ordered_json keeps them as they were
    // printed, so a new, renamed or moved field has to be changed here as well.
    const std::vector<std::string> keys{"ip",     "sn",    "mac",     "model",        "version",
                                        "status", "state", "outcome", "image_sha256", "credential"};
    for (const auto& row : rows) {
        std::vector<std::string> got;
        for (const auto& item : row.items())
            got.push_back(item.key());
        EXPECT_EQ(got, keys);
        EXPECT_EQ(row["status"], "Авторизован");
        EXPECT_EQ(row["state"], "ready");
        EXPECT_EQ(row["outcome"], "ok");
        EXPECT_EQ(row["credential"], 0); // the password given, no pair of a list
    }
    // Row 0 belongs to `second`, the Rockchip camera, which addCamera gives the model QC-3110; row
    // 1 belongs to `first`.
    EXPECT_EQ(rows[0]["sn"], second.config().serial);
    EXPECT_EQ(rows[0]["mac"], second.config().mac);
    EXPECT_EQ(rows[0]["model"], "QC-3110");
    EXPECT_EQ(rows[1]["version"], "2024.10.1");
    // Progress and the summary go to standard error, never among the records.
    EXPECT_NE(result.err.find("Цели достигли 2 из 2 устройств."), std::string::npos);
    // A poll only reads, so no image may have reached the camera.
    EXPECT_TRUE(first.record().uploads.empty());
}

TEST_F(CliTest, PollOfAnUnreachableCameraEndsWithStatusOne) {
    auto& good = addCamera();
    auto& gone = addCamera(kGoke, camsim::Fault::Unreachable);
    const CliRun result = run({{"poll", "--list", listOf({&good, &gone})}});

    // One camera short of the goal is enough for status 1, yet both cameras still get a record, in
    // list order.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(column(rows, "outcome"), (std::vector<std::string>{"ok", "failed"}));
    EXPECT_EQ(rows[1]["status"], "IP недоступен");
    EXPECT_EQ(rows[1]["state"], "unreachable");
}

// The last line counts the records per state, most first.
TEST_F(CliTest, RunEndsWithTheCountOfEachState) {
    auto& refused = addCamera(kGoke, camsim::Fault::LoginRefused);
    // Four cameras in three states: two can be read, one refuses the log-in and one cannot be
    // reached. The goal is therefore reached by 2 of 4, and the tally has to add up to four as
    // well.
    std::vector<camsim::Camera*> cameras{&addCamera(), &refused, &addCamera(),
                                         &addCamera(kGoke, camsim::Fault::Unreachable)};
    const CliRun result = run({{"poll", "--list", listOf(cameras)}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string tally = "ready: 2, auth-failed: 1, unreachable: 1\n";
    // Guards the subtraction below: with less output than the tally is long, the unsigned
    // difference would wrap round and substr would throw instead of failing with a message.
    ASSERT_GE(result.err.size(), tally.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - tally.size()), tally) << result.err;
    const auto reached = result.err.find("Цели достигли 2 из 4 устройств.");
    ASSERT_NE(reached, std::string::npos) << result.err;
    // The tally starts at size() - tally.size(), so the sentence with the overall count has to
    // come before it.
    EXPECT_LT(reached, result.err.size() - tally.size());
}

// The password comes from a file or the environment and goes nowhere else.
TEST_F(CliTest, CredentialsFromFileOrEnvironmentReachTheCamerasOnly) {
    const std::string secret = "s3cret-Pw";
    auto& camera = addCamera();
    // The camera now accepts this pair alone, so a successful log-in proves that the tool took the
    // password from the source under test.
    camera.setCredentials("service", secret);
    const std::string list = listOf({&camera});
    // The file ends with a line end that is not part of the password the camera expects; the
    // log-in works only if the tool leaves it out.
    const std::string passwordFile = privateFile(dir, "password", secret + "\n");

    // Both calls use the same login and list and differ in the source of the password alone: first
    // the file, then the environment variable, which runTool passes on because the call itself
    // sets it.
    const std::vector<CliCall> calls = {
        {{"poll", "--list", list, "--login", "service", "--password-file", passwordFile}},
        {{"poll", "--list", list, "--login", "service"}, {{"QUELT_PASSWORD", secret}}},
    };
    for (const CliCall& call : calls) {
        const CliRun result = run(call);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto rows = records(result.out);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["status"], "Авторизован");
        // Both streams are searched, since progress and error messages on standard error could
        // give the password away just as well as a record could.
        EXPECT_EQ(result.out.find(secret), std::string::npos);
        EXPECT_EQ(result.err.find(secret), std::string::npos);
    }
    // The settings' defaults are not this camera's.
    const CliRun withDefaults = run({{"poll", "--list", list}});
    // The same camera without any credentials on the command line has to fail, which shows that
    // the two runs above did not succeed merely because the camera lets everyone in.
    EXPECT_EQ(withDefaults.exitCode, 1);
    EXPECT_EQ(records(withDefaults.out).at(0)["outcome"], "failed");
}

// A password file is taken as ssh takes a key: only when no one but its
// owner, the user running the command (or root), can reach it.
struct PasswordFileRow {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    mode_t mode;
    // The file is given to another user id, which an ordinary user may not do; the row is skipped
    // there.
    bool otherOwner;
    // Chooses which half of the test applies: a normal poll, or a refusal with status 2 before the
    // camera is contacted.
    bool accepted;
};

// Joins the CliTest fixture with a row of the table, so each row runs with folders and a fleet of
// its own.
class PasswordFileTest : public CliTest, public ::testing::WithParamInterface<PasswordFileRow> {};

TEST_P(PasswordFileTest, OnlyAFileOfItsOwnerAlone) {
    const PasswordFileRow& row = GetParam();
    const std::string secret = "s3cret-Pw";
    auto& camera = addCamera();
    camera.setCredentials("service", secret);
    // Written through dir.write and not privateFile, because the mode has to come from the row and
    // not be fixed at 0600.
    const std::string path = dir.write("password", secret + "\n");
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    // A group id of -1 tells chown to leave the group as it is, so the owner is the one thing that
    // changes.
    if (row.otherOwner && ::chown(path.c_str(), 4242, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a file away needs root";

    const CliRun result =
        run({{"poll", "--list", listOf({&camera}), "--login", "service", "--password-file", path}});

    if (row.accepted) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(records(result.out).size(), 1u);
        EXPECT_EQ(records(result.out)[0]["status"], "Авторизован");
        return;
    }
    EXPECT_EQ(result.exitCode, 2) << result.err;
    // The message has to hold a command the user can copy, with the full path of the file in
    // question.
    EXPECT_NE(result.err.find("chmod 600 " + path), std::string::npos) << result.err;
    // The two reasons are told apart: a file with mode 0600 that belongs to someone else must be
    // blamed on its owner and not on its mode.
    EXPECT_NE(result.err.find(row.otherOwner ? "другому пользователю" : "не только владельцу"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // Even the request log is empty, so the file is checked before the tool contacts the camera at
    // all, not just before it logs in.
    EXPECT_TRUE(camera.record().requests.empty());
}

// The accepted rows give rights to the owner alone, with or without write access. The refused ones
// with mode 0640, 0644, 0604 and 0620 open the file to the group, to others or to both; 0620 shows
// that the right to write counts as much as the right to read. The last row has the accepted mode
// 0600, so the owner is the only ground for refusing it.
INSTANTIATE_TEST_SUITE_P(Table, PasswordFileTest,
                         ::testing::Values(PasswordFileRow{"OwnerReadWrite", 0600, false, true},
                                           PasswordFileRow{"OwnerReadOnly", 0400, false, true},
                                           PasswordFileRow{"GroupReads", 0640, false, false},
                                           PasswordFileRow{"EveryoneReads", 0644, false, false},
                                           PasswordFileRow{"OthersRead", 0604, false, false},
                                           PasswordFileRow{"GroupWrites", 0620, false, false},
                                           PasswordFileRow{"AnotherOwner", 0600, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once read, QUELT_PASSWORD is gone from what /proc/<pid>/environ shows (the
// block the process started with) while the command is still at work with
// it; password_source_test shows that it left the environment list too.
TEST_F(CliTest, PasswordFromTheEnvironmentLeavesTheProcessEnvironment) {
    const std::string secret = "env-s3cret-Pw";
    // Its log-in answer comes after the client's limit: the command is
    // still running, password in hand, when the camera has its request.
    auto& camera = addCamera(kGoke, camsim::Fault::LoginSlow);
    camera.setCredentials("service", secret);
    std::string environment;
    bool looked = false;
    CliCall call{{"poll", "--list", listOf({&camera}), "--login", "service"},
                 {{"QUELT_PASSWORD", secret}}};
    call.watch = [&](int pid) {
        // Looks once, and not before the camera has logged a request. Looking earlier could catch
        // the process before it has read the password, when the variable is still rightly there.
        if (looked || camera.record().requests.empty())
            return;
        looked = true;
        // The entries in this file are separated by zero bytes, so it is read whole and as binary
        // instead of line by line.
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        environment.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const CliRun result = run(call);

    ASSERT_TRUE(looked) << result.err;
    // What was read is the command's own environment.
    EXPECT_NE(environment.find("XDG_CONFIG_HOME="), std::string::npos);
    EXPECT_EQ(environment.find(secret), std::string::npos);
    // The name of the variable may remain, but not followed by the first character of the
    // password. This also catches a block in which only part of the value was overwritten.
    EXPECT_EQ(environment.find(std::string("QUELT_PASSWORD=") + secret[0]), std::string::npos);
    // The password was read, and reached the camera.
    const auto logins = camera.record().logins;
    // The exit code is left unchecked, because this camera answers the log-in too late for the
    // client. What counts is that the log-in was sent, and with the right pair.
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins[0].credentials, "service:" + secret);
}

// ---- updating -----------------------------------------------------------------

TEST_F(CliTest, UpdateOfEveryCameraEndsWithStatusZero) {
    auto& a = addCamera();
    auto& b = addCamera();
    const std::string path = image(kGoke);
    // With --max-parallel 1 the second camera has to wait for the first, so the run also shows
    // that the queue moves on after an upload has finished.
    const CliRun result = run({{"update", "--list", listOf({&a, &b}), "--image", path,
                                "--max-parallel", "1", "--reboot-wait", "0"}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(column(rows, "status"), (std::vector<std::string>{"Обновлено", "Обновлено"}));
    EXPECT_EQ(column(rows, "state"), (std::vector<std::string>{"updated", "updated"}));
    EXPECT_EQ(column(rows, "outcome"), (std::vector<std::string>{"ok", "ok"}));
    // The records are the tool's own account; here the cameras confirm it. Each got exactly one
    // upload, complete, and with the platform code of the image.
    for (auto* camera : {&a, &b}) {
        const auto uploads = camera->record().uploads;
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_TRUE(uploads[0].complete);
        EXPECT_EQ(uploads[0].imagePlatformCode, kGoke);
    }
}

// Cameras of another platform are read but left alone, as the window narrows
// its choice to the image's platform; they did not reach the update's goal.
TEST_F(CliTest, UpdateSkipsCamerasOfAnotherPlatform) {
    auto& goke = addCamera(kGoke);
    auto& rockchip = addCamera(kRockchip);
    const CliRun result = run({{"update", "--list", listOf({&goke, &rockchip}), "--image",
                                image(kGoke), "--reboot-wait", "0"}});

    // The skipped camera counts as short of the goal, so the status is 1 although no step failed.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(column(rows, "outcome"), (std::vector<std::string>{"ok", "skipped"}));
    // This camera keeps the status of its poll, since its platform was known before the update
    // began. One whose platform comes to light during the update gets a status of its own, as
    // UpdateConfirmsThePlatformBeforeTheUpload shows.
    EXPECT_EQ(rows[1]["status"], "Авторизован");
    EXPECT_TRUE(rockchip.record().uploads.empty());
}

// A camera that did not answer the first poll is tried again by the update's
// own poll; only that poll tells its platform, and it is sent the image only
// when that platform is the image's.
TEST_F(CliTest, UpdateConfirmsThePlatformBeforeTheUpload) {
    auto& goke = addCamera(kGoke);
    auto& late = addCamera(kRockchip, camsim::Fault::LoginRefusedOnce);
    // Traced through: the first poll reads goke and is refused by late; the update's poll then
    // gets into late, learns that it is a Rockchip camera and drops it. No --yes is given, yet
    // goke is still updated, so a camera that answers at the second try does not count as a failed
    // connection.
    const CliRun result = run({{"update", "--list", listOf({&goke, &late}), "--image", image(kGoke),
                                "--reboot-wait", "0"}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(column(rows, "outcome"), (std::vector<std::string>{"ok", "skipped"}));
    EXPECT_EQ(rows[1]["status"], "Другая платформа");
    EXPECT_EQ(rows[1]["state"], "other-platform");
    // Exactly two log-ins: a single one would mean the camera was not tried again, a third would
    // mean something went on after the platform was known.
    EXPECT_EQ(late.record().logins.size(), 2u); // refused once, then read
    EXPECT_TRUE(late.record().uploads.empty());
    EXPECT_EQ(goke.record().uploads.size(), 1u);
}

// Runs the same three cameras twice, without and with --yes. The window would ask whether to go on
// with the rest; a script gives its answer beforehand through the option, and leaving it out
// counts as no.
TEST_F(CliTest, PartialFailureUpdatesTheOthersOnlyWithYes) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "--yes" : "without --yes");
        // Each pass adds cameras of its own, because their records last as long as the fixture:
        // uploads of one pass would otherwise be counted in the other.
        auto& a = addCamera();
        auto& b = addCamera();
        auto& gone = addCamera(kGoke, camsim::Fault::Unreachable);
        std::vector<std::string> arguments{"update",  "--list",     listOf({&a, &gone, &b}),
                                           "--image", image(kGoke), "--reboot-wait",
                                           "0"};
        if (yes)
            arguments.push_back("--yes");
        const CliRun result = run({arguments});

        EXPECT_EQ(result.exitCode, 1) << result.err;
        // The question is printed in both passes, so the log shows what --yes agreed to. Its
        // numbers come from the list: one of three unreachable, two left.
        EXPECT_NE(result.err.find("На 1 из 3 устройств произошла ошибка во время подключения. "
                                  "Обновить остальные 2 устройств?."),
                  std::string::npos)
            << result.err;
        const auto rows = records(result.out);
        // There is one record per listed camera whatever the answer was.
        ASSERT_EQ(rows.size(), 3u);
        if (yes) {
            EXPECT_EQ(column(rows, "outcome"), (std::vector<std::string>{"ok", "failed", "ok"}));
            EXPECT_EQ(a.record().uploads.size(), 1u);
            EXPECT_EQ(b.record().uploads.size(), 1u);
        } else {
            // Without consent the two reachable cameras are reported as failed as well, since they
            // did not get the update that was asked for, and the upload lists below confirm that
            // nothing was sent to them.
            EXPECT_EQ(column(rows, "outcome"),
                      (std::vector<std::string>{"failed", "failed", "failed"}));
            EXPECT_TRUE(a.record().uploads.empty());
            EXPECT_TRUE(b.record().uploads.empty());
        }
    }
}

// Ctrl+C (or SIGTERM) during an upload ends the run as closing the window
// does: the upload stops, the records are still written, and the status
// names the signal (128 + its number), as shells report such an end.
class CliInterruptTest : public CliTest, public ::testing::WithParamInterface<int> {};

// Sends the signal while bytes are flowing. The camera's own record decides the moment, not a
// fixed delay, so the test does not depend on how fast the machine is.
TEST_P(CliInterruptTest, DuringAnUploadEndsTheRunWithItsRecords) {
    auto& camera = addCamera(kGoke, camsim::Fault::UploadSlow);
    // 8 MiB at 64 KiB/s are 128 seconds, longer than the 60 s limit set below, so the run cannot
    // get to its end by itself before the signal.
    const std::string path = image(kGoke, 8 << 20); // two minutes at 64 KiB/s
    CliCall call{{"update", "--list", listOf({&camera}), "--image", path, "--reboot-wait", "0"}};
    // Called by runTool in each pass of its loop until it first returns true. A non-empty upload
    // list is not enough: the request may have begun without any part of the image having arrived.
    call.interruptWhen = [&] {
        const auto uploads = camera.record().uploads;
        return !uploads.empty() && uploads[0].received > 0;
    };
    call.interruptSignal = GetParam();
    call.limit = 60s;
    const auto start = std::chrono::steady_clock::now();
    const CliRun result = run(call);

    // That makes 130 for SIGINT and 143 for SIGTERM. A process killed at the limit, or ended by
    // the signal itself, would give -1 here, so the tool has to handle the signal and exit in its
    // own way.
    EXPECT_EQ(result.exitCode, 128 + GetParam()) << result.err;
    // Below both the 60 s limit and the 128 s of a whole upload, so neither of them can have ended
    // the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
    EXPECT_NE(result.err.find("Прервано"), std::string::npos) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "failed");
    const auto uploads = camera.record().uploads;
    ASSERT_EQ(uploads.size(), 1u);
    // The upload was begun and then cut off; a complete one would mean that the signal was acted
    // on only after the transfer.
    EXPECT_FALSE(uploads[0].complete);
}

// The parameter is a bare number, so the name function turns it into the signal's name for the
// test reports.
INSTANTIATE_TEST_SUITE_P(Signals, CliInterruptTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A reader of the records that went away: the run goes on to its end (a
// SIGPIPE would have ended it in the middle of an upload), and the status
// says the records were not written.
TEST_F(CliTest, ClosedStandardOutputEndsWithStatusThree) {
    auto& camera = addCamera();
    CliCall call{
        {"update", "--list", listOf({&camera}), "--image", image(kGoke), "--reboot-wait", "0"}};
    // runTool closes its end of the pipe, so what the tool writes to standard output finds no
    // reader.
    call.closeOutput = true;
    const CliRun result = run(call);

    // The update itself succeeded, as the upload below shows, so status 3 stands for the lost
    // records alone.
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("Не удалось записать результаты"), std::string::npos) << result.err;
    ASSERT_EQ(camera.record().uploads.size(), 1u);
    // A complete upload shows that the broken pipe did not cut the work short.
    EXPECT_TRUE(camera.record().uploads[0].complete);
}

// Standard error gone: the progress is lost, the work and the records are not.
TEST_F(CliTest, ClosedStandardErrorStillUpdatesAndReports) {
    auto& camera = addCamera();
    CliCall call{
        {"update", "--list", listOf({&camera}), "--image", image(kGoke), "--reboot-wait", "0"}};
    call.closeError = true;
    const CliRun result = run(call);

    // No message is attached here, because with its pipe closed result.err stays empty. Unlike
    // lost records, lost progress does not change the status.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(column(records(result.out), "outcome"), std::vector<std::string>{"ok"});
    ASSERT_EQ(camera.record().uploads.size(), 1u);
    EXPECT_TRUE(camera.record().uploads[0].complete);
}

// ---- mistakes: status 2, a clear message, nothing sent ----------------------------

struct MistakeRow {
    const char* name;
    // Builds the arguments from the list of the fixture's camera and a
    // folder for files.
    std::function<std::vector<std::string>(const std::string& list,
                                           const quelt::test::TempDir& dir)>
        arguments;
    // It is searched for as a substring, so a row can leave out parts of the message that vary,
    // such as the path of the test's folder.
    const char* message;       // a fragment of standard error
    // Written to the settings file before the run; a row that gives no text here runs without such
    // a file.
    const char* settings = ""; // the settings file, INI text
};

using Arguments = std::function<std::vector<std::string>(const std::string& list,
                                                         const quelt::test::TempDir& dir)>;

// An update of the fixture's camera with an image that is not there (the
// options are refused before any file is looked at) and `extra`.
Arguments updateWith(std::vector<std::string> extra) {
    // The table is built when the tests are registered, before any fixture exists, so a row cannot
    // hold finished arguments. It holds this function instead, which is given the list and the
    // folder once the test runs. `extra` is captured by value because it has to outlive the call
    // that made the row.
    return [extra](const std::string& list, const quelt::test::TempDir& dir) {
        std::vector<std::string> arguments{"update", "--list", list, "--image",
                                           dir.path() + "/x.dfu"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
}

// An update with a sound image named `name` and `extra`: refused only once
// the files and the settings are read.
Arguments updateWithImage(std::string name, std::vector<std::string> extra = {}) {
    return [name, extra](const std::string& list, const quelt::test::TempDir& dir) {
        // The name is the row's choice, so that one row can give a sound image a name the tool
        // refuses. The image is made when the test runs, as the folder does not exist earlier.
        const std::string path = dir.path() + "/" + name;
        camsim::writeImage(path, kGoke, 4096, camsim::Marker::Linux, "2025.02.1");
        std::vector<std::string> arguments{"update", "--list", list, "--image", path};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
}

// A scan with `extra`; refused before any probe goes out.
Arguments scanWith(std::vector<std::string> extra) {
    return [extra](const std::string&, const quelt::test::TempDir&) {
        std::vector<std::string> arguments{"scan"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
}

// A scan of the ranges file `bytes` (with `extra` after it).
Arguments scanWithFile(std::string bytes, std::vector<std::string> extra = {}) {
    return [bytes, extra](const std::string&, const quelt::test::TempDir& dir) {
        std::vector<std::string> arguments{"scan", "--ranges-file", dir.write("ranges.txt", bytes)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
}

class CliMistakeTest : public CliTest, public ::testing::WithParamInterface<MistakeRow> {};

// Runs one mistake against a camera that is up and would answer, so its empty logs show that the
// tool held back and not that it had nobody to talk to.
TEST_P(CliMistakeTest, EndsWithStatusTwoAndSendsNothing) {
    auto& camera = addCamera(kGoke);
    const std::string list = listOf({&camera});
    // Has to come before the run, since the tool looks for the file when it starts.
    if (*GetParam().settings)
        writeSettings(GetParam().settings);
    const CliRun result = run({GetParam().arguments(list, dir)});

    // Status 2 stands for a mistake in the call, apart from 1 for cameras that did not reach the
    // goal and 3 for records that could not be written.
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    // A script that reads the records must not find any here; the explanation belongs on standard
    // error.
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_TRUE(camera.record().logins.empty());
    EXPECT_TRUE(camera.record().uploads.empty());
}

// Each row makes one mistake and expects a fragment of its message. When an option or a check is
// added, its row belongs here. Where several things are wrong, the fragment also fixes which is
// reported first: the updateWith rows name an image that does not exist, yet expect the complaint
// about the option.
INSTANTIATE_TEST_SUITE_P(
    Table, CliMistakeTest,
    ::testing::Values(
        MistakeRow{"NoCommand", [](auto&, auto&) { return std::vector<std::string>{}; },
                   "Укажите одну команду"},
        MistakeRow{"UnknownCommand",
                   [](auto& list, auto&) {
                       return std::vector<std::string>{"burn", "--list", list};
                   },
                   "Неизвестная команда burn"},
        MistakeRow{"PasswordAsArgument",
                   [](auto& list, auto&) {
                       // Uses the form with an equals sign. The expected message points to the
                       // option that takes a file instead.
                       return std::vector<std::string>{"poll", "--list", list, "--password=x"};
                   },
                   "--password-file"},
        MistakeRow{"PollWithoutList", [](auto&, auto&) { return std::vector<std::string>{"poll"}; },
                   "нужен список IP"},
        MistakeRow{"ImageForAPoll",
                   [](auto& list, auto& dir) {
                       // The image does not exist either, but the complaint is about the option,
                       // which a poll does not take.
                       return std::vector<std::string>{"poll", "--list", list, "--image",
                                                       dir.path() + "/x.dfu"};
                   },
                   "не относится к команде poll"},
        MistakeRow{"NegativeParallel",
                   [](auto& list, auto& dir) {
                       // The value starts with a dash and could be taken for an option; the
                       // message still has to name --max-parallel.
                       return std::vector<std::string>{
                           "update",         "--list", list, "--image", dir.path() + "/x.dfu",
                           "--max-parallel", "-1"};
                   },
                   "--max-parallel"},
        MistakeRow{"MissingList",
                   [](auto&, auto& dir) {
                       return std::vector<std::string>{"poll", "--list", dir.path() + "/none.txt"};
                   },
                   "Не удалось прочитать список IP"},
        MistakeRow{"ListWithABadLine",
                   [](auto&, auto& dir) {
                       // The first line is a valid address and the second is not, as 300 is above
                       // 255. The message gives the number of bad lines, here 1, and the good line
                       // does not save the run.
                       return std::vector<std::string>{
                           "poll", "--list", dir.write("bad.txt", "127.41.0.2\n10.0.0.300\n")};
                   },
                   "не являются IP адресом: 1"},
        MistakeRow{
            "EmptyList",
            [](auto&, auto& dir) {
                // The file can be read and has no bad line, so this is neither MissingList nor
                // ListWithABadLine: a list without addresses is a mistake of its own.
                return std::vector<std::string>{"poll", "--list", dir.write("empty.txt", "\n")};
            },
            "нет ни одного адреса"},
        MistakeRow{"MissingImage",
                   [](auto& list, auto& dir) {
                       return std::vector<std::string>{"update", "--list", list, "--image",
                                                       dir.path() + "/gone.dfu"};
                   },
                   "Не удалось прочитать файл прошивки"},
        MistakeRow{"ImageWithoutMarker",
                   [](auto& list, auto& dir) {
                       // The size and the platform are those of the sound image in
                       // updateWithImage; the marker is the only thing it lacks.
                       const std::string path = dir.path() + "/plain.dfu";
                       camsim::writeImage(path, kGoke, 4096, camsim::Marker::None);
                       return std::vector<std::string>{"update", "--list", list, "--image", path};
                   },
                   "Неправильный файл. Обновление невозможно."},
        // Opening a FIFO for reading would wait for a writer forever.
        MistakeRow{"ImageIsAFifo",
                   [](auto& list, auto& dir) {
                       const std::string path = dir.path() + "/pipe.dfu";
                       // EXPECT and not ASSERT, because an ASSERT would need to return from this
                       // lambda without a value. If the tool did wait for a writer here, the run
                       // would end at its time limit with -1 instead of 2.
                       EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                       return std::vector<std::string>{"update", "--list", list, "--image", path};
                   },
                   "Неправильный файл. Обновление невозможно."},
        MistakeRow{"EmptyPasswordFile",
                   [](auto& list, auto& dir) {
                       // Made with mode 0600, so that the check of who may reach the file passes
                       // and the complaint is about its content.
                       return std::vector<std::string>{"poll", "--list", list, "--password-file",
                                                       privateFile(dir, "pw", "")};
                   },
                   "пуст"},
        // A cap the number reader would take but no script means: each
        // would have run without a cap.
        MistakeRow{"RateMinusZero", updateWith({"--max-rate", "-0"}), "--max-rate: нужно число"},
        MistakeRow{"RateNan", updateWith({"--max-rate", "nan"}), "--max-rate: нужно число"},
        MistakeRow{"RateInf", updateWith({"--max-rate", "inf"}), "--max-rate: нужно число"},
        MistakeRow{"RateHuge", updateWith({"--max-rate", "1e30"}), "--max-rate: нужно число"},
        MistakeRow{"RateTiny", updateWith({"--max-rate", "1e-300"}), "--max-rate: нужно число"},
        MistakeRow{"RateBelowTheLeast", updateWith({"--max-rate", "0.001"}),
                   "--max-rate: нужно число"},
        MistakeRow{"RateAboveTheMost", updateWith({"--max-rate", "100001"}),
                   "--max-rate: нужно число"},
        MistakeRow{"RateAsText", updateWith({"--max-rate", "fast"}), "--max-rate: нужно число"},
        MistakeRow{"ListTwice",
                   [](auto& list, auto&) {
                       // Both values are the same, so nothing is ambiguous, and the repetition is
                       // refused all the same.
                       return std::vector<std::string>{"poll", "--list", list, "--list", list};
                   },
                   "Параметр --list указан дважды."},
        MistakeRow{"CanaryTwice",
                   updateWith({"--canary", "1", "--expect-version", "2025.02.1", "--canary=1"}),
                   "Параметр --canary указан дважды."},
        MistakeRow{"RateTwice", updateWith({"--max-rate", "20", "--max-rate", "20"}),
                   "Параметр --max-rate указан дважды."},
        MistakeRow{"HaltMinWithoutTheHalt", updateWith({"--halt-min", "3", "--halt-failed", "0"}),
                   "Параметр --halt-min не действует при --halt-failed 0"},
        MistakeRow{"EmptyExpectedVersion", updateWith({"--expect-version", ""}),
                   "--expect-version: версия не может быть пустой."},
        MistakeRow{"BlankExpectedVersion", updateWith({"--expect-version", "  "}),
                   "--expect-version: версия не может быть пустой."},
        MistakeRow{"CanaryWithoutExpectedVersion", updateWith({"--canary", "1"}),
                   "Для --canary нужна ожидаемая версия: --expect-version"},
        MistakeRow{"SettingsCanaryWithoutExpectedVersion", updateWithImage("firmware.dfu"),
                   "update/canaryCount=1: для пробного обновления нужна ожидаемая версия: "
                   "--expect-version",
                   "[update]\ncanaryCount=1\n"},
        MistakeRow{"ImageNameNotEndingInDfu", updateWithImage("notes.dfu.txt"),
                   "notes.dfu.txt: нужен файл .dfu."},
        // The ranges of a scan: the one at fault is named.
        MistakeRow{"RangeJunk", scanWith({"--range", "10.30.1.0/24", "--range", "10.30.1.999"}),
                   "--range: Неверный диапазон: 10.30.1.999"},
        MistakeRow{"RangeReversed", scanWith({"--range", "10.0.0.9-10.0.0.1"}),
                   "--range: Неверный диапазон: 10.0.0.9-10.0.0.1"},
        MistakeRow{"RangeTooLarge", scanWith({"--range", "10.0.0.5,10.0.0.0/8"}),
                   "--range: Слишком большой диапазон: 10.0.0.0/8 (не более 65536 адресов)"},
        MistakeRow{"RangeEmptyItem", scanWith({"--range", "10.0.0.1,,10.0.0.2"}),
                   "--range: Неверный диапазон: 10.0.0.1,,10.0.0.2"},
        MistakeRow{"RangesTooMany",
                   scanWith({"--range", "10.1.0.0/16,10.2.0.0/16", "--range", "10.3.0.0/16",
                             "--range=10.4.0.0/16,10.5.0.1"}),
                   "--range: Слишком много адресов: 10.5.0.1 (всего не более 262144 адресов)"},
        MistakeRow{"RangeForAPoll",
                   [](auto& list, auto&) {
                       // The range itself is valid, so the refusal rests on the command alone.
                       return std::vector<std::string>{"poll", "--list", list, "--range",
                                                       "10.0.0.0/24"};
                   },
                   "Параметр --range не относится к команде poll."},
        MistakeRow{"NoBroadcastWithoutRanges", scanWith({"--no-broadcast"}),
                   "Для --no-broadcast нужны диапазоны"},
        MistakeRow{"NoBroadcastTwice",
                   scanWith({"--range", "10.0.0.0/24", "--no-broadcast", "--no-broadcast"}),
                   "Параметр --no-broadcast указан дважды."},
        MistakeRow{"RangesFileTwice",
                   [](auto&, auto& dir) {
                       // One valid file given twice; the content gives no ground for a refusal,
                       // the repeated option does.
                       const std::string file = dir.write("ranges.txt", "10.0.0.0/24\n");
                       return std::vector<std::string>{"scan", "--ranges-file", file,
                                                       "--ranges-file", file};
                   },
                   "Параметр --ranges-file указан дважды."},
        MistakeRow{"RangesFileBadLine", scanWithFile("10.0.0.0/24\r\n\n10.0.0.300\n"),
                   "ranges.txt: Неверный диапазон: 10.0.0.300"},
        MistakeRow{"RangesFileWithoutARange", scanWithFile("\n  \n"),
                   "нет ни одного диапазона"},
        MistakeRow{"RangesFileMissing",
                   [](auto&, auto& dir) {
                       // The same file name as in MissingList, but the message has to speak of the
                       // ranges file and not of the list of addresses.
                       return std::vector<std::string>{"scan", "--ranges-file",
                                                       dir.path() + "/none.txt"};
                   },
                   "Не удалось прочитать файл диапазонов"},
        // The file's ranges come after the options'.
        MistakeRow{"RangesAndFileTooMany",
                   scanWithFile("10.1.0.0/16\n10.2.0.0/16\n10.3.0.0/16\n10.4.0.0/16\n",
                                {"--range", "10.9.0.1"}),
                   "--range и --ranges-file: Слишком много адресов: 10.4.0.0/16"},
        MistakeRow{"ProbeRateZero", scanWith({"--range", "10.0.0.0/24", "--probe-rate", "0"}),
                   "--probe-rate: нужно целое число от 1 до 100000."},
        MistakeRow{"ProbeRateTooHigh",
                   scanWith({"--range", "10.0.0.0/24", "--probe-rate", "100001"}),
                   "--probe-rate: нужно целое число от 1 до 100000."},
        MistakeRow{"ProbeRateForAnUpdate", updateWith({"--probe-rate", "100"}),
                   "Параметр --probe-rate не относится к команде update."},
        MistakeRow{"SettingsRangeTooLarge", scanWith({}),
                   "Настройка discovery/ranges: Слишком большой диапазон: 10.0.0.0/8",
                   "[discovery]\nranges=10.30.1.0/24, 10.0.0.0/8\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The caps a script may give: none, the least and the most. The least would
// take minutes for an image, so it is shown taken by a dry run.
struct RateRow {
    const char* name;
    // Kept as text and passed on exactly as a script would type it.
    const char* rate;
    // With a dry run the camera is read but gets no image, so the cap is shown to be accepted
    // without having to wait for a slow upload.
    bool dryRun;
};

// The counterpart of the rate rows in CliMistakeTest: values at the very edge that have to be
// taken.
class CliRateTest : public CliTest, public ::testing::WithParamInterface<RateRow> {};

TEST_P(CliRateTest, IsTakenAndTheRunGoesOn) {
    auto& camera = addCamera();
    std::vector<std::string> arguments{"update",  "--list",     listOf({&camera}),
                                       "--image", image(kGoke), "--reboot-wait",
                                       "0",       "--max-rate", GetParam().rate};
    if (GetParam().dryRun)
        arguments.push_back("--dry-run");
    const CliRun result = run({arguments});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A dry run has an outcome of its own, so a script cannot mistake it for a finished update,
    // although both end with status 0.
    EXPECT_EQ(column(records(result.out), "outcome"),
              std::vector<std::string>{GetParam().dryRun ? "would-update" : "ok"});
    const auto uploads = camera.record().uploads;
    if (GetParam().dryRun) {
        // The dry run may log in and read, but an upload must not even have begun.
        EXPECT_TRUE(uploads.empty());
    } else {
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_TRUE(uploads[0].complete);
    }
}

// The bounds meet the refused rows of the mistakes table: 0.01 is taken and 0.001 refused, 100000
// is taken and 100001 refused. Zero lies below the least but is valid, as it means no cap.
INSTANTIATE_TEST_SUITE_P(Table, CliRateTest,
                         ::testing::Values(RateRow{"NoCap", "0", false},
                                           RateRow{"TheLeast", "0.01", true},
                                           RateRow{"TheMost", "100000", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a FIFO for a file: waited for, and the first stop signal ends the wait -------

// What keeps the tool waiting.
enum class Stall {
    ListWithoutWriter,    // --list: nobody ever opens the FIFO's other end
    ListWriterStalls,     // --list: the camera's line comes, the end never does
    PasswordWriterSilent, // --password-file: a writer opened it and never writes
};

struct StallRow {
    const char* name;
    Stall stall;
    // Also gives the expected status, 128 plus this number.
    int signal;
};

// Each row puts the tool into one kind of wait and ends it with one signal.
class CliFifoStopTest : public CliTest, public ::testing::WithParamInterface<StallRow> {};

TEST_P(CliFifoStopTest, FirstSignalEndsTheWaitAndNothingIsSent) {
    const StallRow& row = GetParam();
    auto& camera = addCamera();
    // Just one file of a run stalls. When it is the password, the list is an ordinary file, so the
    // tool gets past it and on to the password.
    const bool listStalls = row.stall != Stall::PasswordWriterSilent;
    const std::string list = listStalls ? fifo(dir, "list") : listOf({&camera});
    // Made for each row, but handed to the tool only in the rows with a silent password writer.
    const std::string password = fifo(dir, "password");
    std::vector<std::string> arguments{"poll", "--list", list};
    // Stays null when nobody opens the other end, and interruptWhen takes that as its sign to look
    // at the tool's descriptors instead. It outlives the run, so a held FIFO does not reach its
    // end while the tool is waiting on it.
    std::unique_ptr<FifoWriter> writer;
    if (row.stall == Stall::ListWriterStalls)
        writer = std::make_unique<FifoWriter>(list, camera.ip() + "\n", true);
    if (row.stall == Stall::PasswordWriterSilent) {
        writer = std::make_unique<FifoWriter>(password, "", true);
        arguments.insert(arguments.end(), {"--password-file", password});
    }

    int pid = -1;
    std::chrono::steady_clock::time_point signalled;
    CliCall call{arguments};
    // Keeps the process id for holdsOpen. runTool calls watch before interruptWhen in the same
    // pass, so the id is set by the time it is needed.
    call.watch = [&](int child) { pid = child; };
    call.interruptWhen = [&] {
        // The signal has to fall into the wait and not into the start of the program. With a
        // writer, written() tells that the tool has the FIFO open, as the writer cannot open it
        // without a reader. Without one, the tool's own descriptor has to show up under /proc,
        // which a blocking open for reading would not give before a writer came.
        const bool waiting = writer ? writer->written() : holdsOpen(pid, list);
        if (waiting)
            signalled = std::chrono::steady_clock::now();
        return waiting;
    };
    call.interruptSignal = row.signal;
    // Shorter than the default 90 s, so a tool that does not react to the signal fails the test
    // sooner.
    call.limit = 30s;
    const CliRun result = run(call);

    EXPECT_EQ(result.exitCode, 128 + row.signal) << result.err;
    // A time point still at its default means that the wait was not seen, so no signal was sent.
    // The duration checked next would then mean nothing, hence ASSERT.
    ASSERT_NE(signalled, std::chrono::steady_clock::time_point()) << result.err;
    // Three seconds cover the tool's reaction, its exit and the return of runTool. It is far below
    // the 30 s limit, so one signal must be enough.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_NE(result.err.find("прервано. Ничего не отправлено."), std::string::npos) << result.err;
    // An interrupted upload still writes its records, as CliInterruptTest shows; here no camera
    // had been contacted yet, so there is nothing to report.
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_TRUE(camera.record().logins.empty());
    EXPECT_TRUE(camera.record().requests.empty());
}

// The names carry both the stall and the signal, as the same stall appears with either signal in
// two of the three cases.
INSTANTIATE_TEST_SUITE_P(
    Table, CliFifoStopTest,
    ::testing::Values(StallRow{"ListWithoutWriterSIGINT", Stall::ListWithoutWriter, SIGINT},
                      StallRow{"ListWithoutWriterSIGTERM", Stall::ListWithoutWriter, SIGTERM},
                      StallRow{"ListWriterStallsSIGINT", Stall::ListWriterStalls, SIGINT},
                      StallRow{"PasswordWriterSilentSIGINT", Stall::PasswordWriterSilent, SIGINT},
                      StallRow{"PasswordWriterSilentSIGTERM", Stall::PasswordWriterSilent,
                               SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// As a script passes them, --list <(...) --password-file <(...): FIFOs whose
// writers deliver, whenever the tool comes to read them.
TEST_F(CliTest, FifoListAndPasswordThatDeliverAreRead) {
    const std::string secret = "fifo-s3cret";
    auto& camera = addCamera();
    camera.setCredentials("service", secret);
    // Both FIFOs get mode 0600, the mode PasswordFileTest has the tool accept for ordinary files.
    const std::string list = fifo(dir, "list");
    const std::string password = fifo(dir, "password");
    // Without `hold` the writer closes the FIFO after its write, and this close is the end of file
    // the tool needs to finish reading. Each writer waits on its own thread, so the tool may open
    // the two FIFOs in either order, or one after the other.
    const FifoWriter listWriter(list, camera.ip() + "\n", false);
    const FifoWriter passwordWriter(password, secret + "\n", false);
    const CliRun result =
        run({{"poll", "--list", list, "--login", "service", "--password-file", password}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u) << result.out;
    EXPECT_EQ(rows[0]["ip"], camera.ip());
    EXPECT_EQ(rows[0]["status"], "Авторизован");
    const auto logins = camera.record().logins;
    ASSERT_FALSE(logins.empty());
    // The camera received the password without its line end, so a FIFO is read by the same rule as
    // a file.
    EXPECT_EQ(logins[0].credentials, "service:" + secret);
    // Tells a FIFO that was really read from a run that got its data in some other way.
    EXPECT_TRUE(listWriter.written());
    EXPECT_TRUE(passwordWriter.written());
}

// The image fits no camera of the list: the cameras are read, none is sent
// the image.
TEST_F(CliTest, ImageForNoListedPlatformSendsNoImage) {
    auto& a = addCamera(kGoke);
    auto& b = addCamera(kGoke);
    // --yes is given on purpose: it agrees to go on after failed connections, but does not make
    // the tool send an image to a platform it was not made for.
    const CliRun result = run({{"update", "--list", listOf({&a, &b}), "--image", image(kRockchip),
                                "--yes", "--reboot-wait", "0"}});

    // Status 2 as for a mistake in the call, because the image does not suit the list as a whole.
    // Unlike the rows of CliMistakeTest, the cameras have been read by then, so their records are
    // still printed. With at least one fitting camera the status is 1, as in
    // UpdateSkipsCamerasOfAnotherPlatform.
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("Rockchip RV1109"), std::string::npos) << result.err;
    EXPECT_EQ(column(records(result.out), "outcome"),
              (std::vector<std::string>{"skipped", "skipped"}));
    EXPECT_TRUE(a.record().uploads.empty());
    EXPECT_TRUE(b.record().uploads.empty());
}

// The scan broadcasts: only inside the suite's own namespace, where the
// cameras listen in the scan network.
TEST(CliScanTest, ScanFindsTheCamerasAndReadsThem) {
    // These come first and are ASSERTs, so that outside the private namespace the test stops
    // before the tool can send a broadcast.
    ASSERT_TRUE(quelt::test::inPrivateNetwork());
    ASSERT_TRUE(quelt::test::addScanNetwork());
    // A fleet with its default options, as CliTest's own fleet has discovery switched off. This is
    // also why the test does not use that fixture and calls runTool itself.
    camsim::Fleet fleet;
    std::vector<std::string> expected;
    for (int n : {1, 2}) {
        const std::string ip = quelt::test::scanCameraIp(n);
        camsim::CameraConfig config;
        config.ip = ip;
        // The address is part of the serial number, so each record can be checked by itself below,
        // whatever order the records come in.
        config.serial = "SCAN-" + ip;
        fleet.add(config);
        expected.push_back(ip);
    }
    // Stands in for the fixture's settings folder, so that the tool does not pick up the settings
    // of the user who runs the suite.
    quelt::test::TempDir settings;
    const CliRun result = quelt::test::runTool({{"scan"}}, settings.path());

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("UDP сканирование"), std::string::npos) << result.err;
    const auto rows = records(result.out);
    auto ips = column(rows, "ip");
    // A scan has no list to set the order, so the addresses are sorted before they are compared.
    // The sort is by text, and `expected` has to be in that order already; further camera numbers
    // could break this, as text puts 10 before 2.
    std::sort(ips.begin(), ips.end());
    // Comparing the whole list also shows that no address was reported twice and that nothing but
    // the two cameras was found.
    EXPECT_EQ(ips, expected);
    for (const auto& row : rows) {
        EXPECT_EQ(row["sn"], "SCAN-" + row["ip"].get<std::string>());
        EXPECT_EQ(row["outcome"], "ok");
    }
}

// Both options succeed without a command, and their text goes to standard output, where a script
// can capture it.
TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    const CliRun help = run({{"--help"}});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"scan", "poll", "update", "--password-file", "QUELT_PASSWORD",
                             "--range", "--ranges-file", "--probe-rate", "--no-broadcast"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    // A script learns there that canaries need the version they must come
    // back on.
    const auto canary = help.out.find("--canary <n>");
    // The position found is where both searches below begin, so the test must not go on without
    // it.
    ASSERT_NE(canary, std::string::npos) << help.out;
    // The first mention of --expect-version after --canary has to come before that of
    // --halt-failed, which places it in the description of --canary itself and not somewhere later
    // in the text.
    EXPECT_LT(help.out.find("--expect-version", canary), help.out.find("--halt-failed", canary))
        << help.out;
    const CliRun version = run({{"--version"}});
    EXPECT_EQ(version.exitCode, 0);
    // rfind with position 0 can match at the very start only, so this checks the prefix and leaves
    // the number after it open.
    EXPECT_EQ(version.out.rfind("QUELT Updater ", 0), 0u) << version.out;
}

} // namespace
