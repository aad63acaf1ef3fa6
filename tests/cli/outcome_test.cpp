// What counts as a success, as a script reads it: only an upload this run
// sent and the camera proved, and a fleet that came back on more than one
// version is said to have done so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_fixture.h"

using namespace std::chrono_literals;
using namespace quelt::test::cli;
using quelt::test::CliRun;

namespace {

const std::string kNewVersion = "2025.02.1";
const std::string kRecovery = "2019.01.0-recovery";

class OutcomeTest : public CliTest {};

// A camera that hands every new session the success of an earlier flash,
// and fails to flash the image this run sends it: nothing was updated,
// whatever the leftover says.
TEST_F(OutcomeTest, LeftoverSuccessOfAnotherSessionIsNoUpdate) {
    auto& camera = addCamera(kGoke, camsim::Fault::FailureStatus,
                             [](camsim::CameraConfig& c) { c.staleStatus = "Success"; });
    const CliRun result = run({{"update", "--list", listOf({&camera}), "--image",
                                image(kGoke, 200000, kNewVersion), "--reboot-wait", "0"}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "failed");
    EXPECT_EQ(rows[0]["state"], "flash-error");
    EXPECT_NE(result.err.find("Цели достигли 0 из 1"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Ко всем устройствам не получилось подключиться"), std::string::npos)
        << result.err;
    // The leftover did not stop the run from sending the image.
    const auto record = camera.record();
    ASSERT_EQ(record.uploads.size(), 1u);
    EXPECT_TRUE(record.uploads[0].complete);
}

// The same leftover on a camera that takes the image: the result that
// counts is the one of this upload, proven after the reboot.
TEST_F(OutcomeTest, LeftoverSuccessDoesNotReplaceTheProof) {
    auto& camera = addCamera(kGoke, camsim::Fault::None, [](camsim::CameraConfig& c) {
        c.staleStatus = "Success";
        c.rebootTime = 300ms;
    });
    const CliRun result = run({{"update", "--list", listOf({&camera}), "--image",
                                image(kGoke, 200000, kNewVersion), "--reboot-wait", "20"}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"], "back");
    EXPECT_EQ(rows[0]["version"], kNewVersion);
    EXPECT_EQ(camera.record().uploads.size(), 1u);
    EXPECT_EQ(camera.record().returns, 1);
}

// Without --expect-version nothing tells a recovery image from the one
// meant; the versions seen are listed, and more than one is said so.
TEST_F(OutcomeTest, VersionsThatDifferAfterOneUpdateAreTold) {
    std::vector<camsim::Camera*> cameras;
    for (int i = 0; i < 3; ++i)
        cameras.push_back(&addCamera(kGoke, camsim::Fault::None, [&](camsim::CameraConfig& c) {
            c.rebootTime = 300ms;
            if (i == 2)
                c.versionAfter = kRecovery;
        }));
    const CliRun result = run({{"update", "--list", listOf(cameras), "--image",
                                image(kGoke, 200000, kNewVersion), "--reboot-wait", "20"}});

    const auto rows = records(result.out);
    EXPECT_EQ(column(rows, "version"),
              (std::vector<std::string>{kNewVersion, kNewVersion, kRecovery}));
    const std::string versions = kNewVersion + " (2), " + kRecovery + " (1)";
    EXPECT_NE(result.err.find("После обновления разные версии: " + versions), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Версии после обновления: " + versions + "."), std::string::npos)
        << result.err;
}

TEST_F(OutcomeTest, OneVersionAfterTheUpdateIsListedAlone) {
    auto& camera = addCamera(kGoke, camsim::Fault::None,
                             [](camsim::CameraConfig& c) { c.rebootTime = 300ms; });
    const CliRun result = run({{"update", "--list", listOf({&camera}), "--image",
                                image(kGoke, 200000, kNewVersion), "--reboot-wait", "20"}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("Версии после обновления: " + kNewVersion + " (1)."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("разные версии"), std::string::npos) << result.err;
}

} // namespace
