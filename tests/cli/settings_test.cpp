// Settings kept through an update, as a script meets them: each camera's LAN
// settings compared before and after, the ones it lost written back with
// --restore-settings and read back, and canaries that must keep theirs.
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

// What an update that resets the camera to DHCP does to its LAN object.
const camsim::Json kResetToDhcp = {{"dhcpEnabled", true}, {"auxEnabled", true}};

std::vector<std::string> changedKeys(const ordered_json& record) {
    std::vector<std::string> keys;
    for (const auto& key : record.at("settings_changed"))
        keys.push_back(key.get<std::string>());
    return keys;
}

class SettingsTest : public CliTest {
protected:
    camsim::Camera& addRebooting(const camsim::Json& lanAfterReboot = {}, bool ignoresSet = false) {
        return addCamera(kGoke, camsim::Fault::None, [&](camsim::CameraConfig& c) {
            c.rebootTime = 300ms;
            c.lanAfterReboot = lanAfterReboot;
            c.ignoresLanSet = ignoresSet;
        });
    }
    CliRun update(const std::vector<camsim::Camera*>& cameras,
                  std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"update",
                                           "--list",
                                           listOf(cameras),
                                           "--image",
                                           image(kGoke, 200000, kNewVersion),
                                           "--reboot-wait",
                                           "20"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run({arguments});
    }
};

} // namespace

// A camera kept its settings, another was reset to DHCP by its update: the
// second is no success, and says which keys changed, and how.
TEST_F(SettingsTest, ChangedSettingsAreNoSuccess) {
    auto& kept = addRebooting();
    auto& reset = addRebooting(kResetToDhcp);
    const CliRun result = update({&kept, &reset});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["state"], "back");
    EXPECT_EQ(rows[0]["outcome"], "ok");
    EXPECT_EQ(changedKeys(rows[0]), std::vector<std::string>{});
    EXPECT_EQ(rows[1]["status"], "Настройки изменились");
    EXPECT_EQ(rows[1]["state"], "settings-changed");
    EXPECT_EQ(rows[1]["outcome"], "failed");
    EXPECT_EQ(rows[1]["version"], kNewVersion);
    EXPECT_EQ(changedKeys(rows[1]), (std::vector<std::string>{"dhcpEnabled", "auxEnabled"}));
    EXPECT_NE(result.err.find("came back with its LAN settings changed: dhcpEnabled: false -> "
                              "true, auxEnabled: false -> true"),
              std::string::npos)
        << result.err;
    // Nothing was written to either camera.
    EXPECT_TRUE(kept.record().lanSets.empty());
    EXPECT_TRUE(reset.record().lanSets.empty());
}

// --restore-settings writes the object the camera had, whole and in its key
// order, as the LAN dialog writes it, and reads it back.
TEST_F(SettingsTest, RestoreWritesTheRecordedObjectAndReadsItBack) {
    auto& reset = addRebooting(kResetToDhcp);
    const camsim::Json before = reset.lan();
    const CliRun result = update({&reset}, {"--restore-settings"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"], "settings-restored");
    EXPECT_EQ(rows[0]["status"], "Настройки восстановлены");
    EXPECT_EQ(rows[0]["outcome"], "ok");
    EXPECT_EQ(changedKeys(rows[0]), (std::vector<std::string>{"dhcpEnabled", "auxEnabled"}));
    const auto record = reset.record();
    ASSERT_EQ(record.lanSets.size(), 1u);
    EXPECT_EQ(record.lanSets[0].payload, before.dump(-1, ' ', true));
    EXPECT_TRUE(record.lanSets[0].applied);
    EXPECT_EQ(reset.lan(), before);
}

TEST_F(SettingsTest, CameraThatIgnoresTheWriteIsNotRestored) {
    auto& stubborn = addRebooting(kResetToDhcp, true);
    const CliRun result = update({&stubborn}, {"--restore-settings"});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto rows = records(result.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"], "restore-failed");
    EXPECT_EQ(rows[0]["status"], "Настройки не восстановлены");
    EXPECT_EQ(rows[0]["outcome"], "failed");
    EXPECT_EQ(stubborn.record().lanSets.size(), 1u);
    EXPECT_NE(result.err.find("read back other settings"), std::string::npos) << result.err;
}

// A canary is proven only with its settings: one that lost them stops the
// rollout, unless they are written back and read back.
TEST_F(SettingsTest, CanaryThatLostItsSettingsStopsTheRollout) {
    auto& canary = addRebooting(kResetToDhcp);
    auto& other = addRebooting();
    const CliRun stopped =
        update({&canary, &other}, {"--canary", "1", "--expect-version", kNewVersion});

    EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
    EXPECT_NE(stopped.err.find("Пробное обновление не удалось"), std::string::npos) << stopped.err;
    EXPECT_EQ(column(records(stopped.out), "state"),
              (std::vector<std::string>{"settings-changed", "not-updated"}));
    EXPECT_TRUE(other.record().uploads.empty());
}

TEST_F(SettingsTest, CanaryWithItsSettingsRestoredLetsTheOthersFollow) {
    auto& canary = addRebooting(kResetToDhcp);
    auto& other = addRebooting();
    const CliRun result = update({&canary, &other}, {"--canary", "1", "--expect-version",
                                                     kNewVersion, "--restore-settings"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(column(records(result.out), "state"),
              (std::vector<std::string>{"settings-restored", "back"}));
    EXPECT_EQ(other.record().uploads.size(), 1u);
}
