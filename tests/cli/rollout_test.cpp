// The rollout rules as a script meets them, through the real tool against
// simulated cameras: canaries proven back before the others, the halt on
// failures, cameras already on the version left alone (also when a run is
// repeated after an interruption), the dry run, and the rate cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"

using namespace std::chrono_literals;
using namespace quelt::test::cli;
using quelt::test::CliCall;
using quelt::test::CliRun;

namespace {

const std::string kNewVersion = "2025.02.1";

std::vector<camsim::Camera*> touched(const std::vector<camsim::Camera*>& cameras) {
    std::vector<camsim::Camera*> out;
    for (camsim::Camera* camera : cameras) {
        if (!camera->record().uploads.empty())
            out.push_back(camera);
    }
    return out;
}

std::vector<std::string> statuses(const CliRun& result) {
    return column(records(result.out), "status");
}

class RolloutTest : public CliTest {
protected:
    // Cameras that reboot for half a second after a flash and come back with
    // the image's version.
    std::vector<camsim::Camera*> addRebooting(int count,
                                              camsim::Fault fault = camsim::Fault::None) {
        std::vector<camsim::Camera*> cameras;
        for (int i = 0; i < count; ++i)
            cameras.push_back(
                &addCamera(kGoke, fault, [](camsim::CameraConfig& c) { c.rebootTime = 500ms; }));
        return cameras;
    }
};

} // namespace

// ---- canaries ------------------------------------------------------------------

// The first camera of the list is updated and proven back on the new version
// before any other camera is sent the image; the others follow.
TEST_F(RolloutTest, CanaryComesBackThenTheOthersFollow) {
    const auto cameras = addRebooting(3);
    const CliRun result =
        run({{"update", "--list", listOf(cameras), "--image", image(kGoke, 200000, kNewVersion),
              "--canary", "1", "--expect-version", kNewVersion, "--reboot-wait", "20"}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(statuses(result), std::vector<std::string>(3, "Обновлено, связь есть"));
    EXPECT_EQ(column(records(result.out), "state"), std::vector<std::string>(3, "back"));
    EXPECT_EQ(column(records(result.out), "version"), std::vector<std::string>(3, kNewVersion));
    const auto canary = cameras[0]->record();
    ASSERT_EQ(canary.returns, 1);
    for (int i : {1, 2}) {
        const auto record = cameras[static_cast<std::size_t>(i)]->record();
        ASSERT_EQ(record.uploads.size(), 1u);
        // Not before the canary had gone down for its reboot and come back.
        EXPECT_GT(record.uploads[0].startedAt, canary.uploads.at(0).finishedAt + 400ms);
    }
}

// A canary that flashes and never comes back: no other camera is touched.
TEST_F(RolloutTest, CanaryThatDoesNotComeBackStopsTheRollout) {
    auto cameras = addRebooting(1, camsim::Fault::NeverReturns);
    for (auto* camera : addRebooting(3))
        cameras.push_back(camera);
    const CliRun result =
        run({{"update", "--list", listOf(cameras), "--image", image(kGoke, 300 * 1024, kNewVersion),
              "--canary", "1", "--expect-version", kNewVersion, "--reboot-wait", "3"}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("Пробное обновление не удалось: 1 из 1 пробных устройств не "
                              "обновились. Остальные 3 не обновлялись."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(touched(cameras), std::vector<camsim::Camera*>{cameras[0]});
    EXPECT_EQ(statuses(result),
              (std::vector<std::string>{"Нет связи после обновления", "Не обновлялось",
                                        "Не обновлялось", "Не обновлялось"}));
    EXPECT_EQ(column(records(result.out), "state"),
              (std::vector<std::string>{"not-back", "not-updated", "not-updated", "not-updated"}));
    EXPECT_EQ(column(records(result.out), "outcome"), std::vector<std::string>(4, "failed"));
}

// ---- the halt on failures -------------------------------------------------------

struct HaltCase {
    const char* name;
    std::vector<bool> fails; // per camera, in the list's order
    std::vector<std::string> arguments;
    int mostTouched;
    bool halted;
};

class HaltTest : public RolloutTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(HaltTest, StartsNoUploadOnceTheRuleHolds) {
    const HaltCase& c = GetParam();
    std::vector<camsim::Camera*> cameras;
    for (bool fails : c.fails)
        cameras.push_back(
            &addCamera(kGoke, fails ? camsim::Fault::FailureStatus : camsim::Fault::None));
    std::vector<std::string> arguments{"update",  "--list",         listOf(cameras),
                                       "--image", image(kGoke),     "--reboot-wait",
                                       "0",       "--max-parallel", "2"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliRun result = run({arguments});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const int count = static_cast<int>(touched(cameras).size());
    EXPECT_LE(count, c.mostTouched) << result.err;
    const bool halted = result.err.find("Обновление остановлено") != std::string::npos;
    EXPECT_EQ(halted, c.halted) << result.err;
    const auto rows = statuses(result);
    EXPECT_EQ(static_cast<int>(std::count(rows.begin(), rows.end(), "Не обновлялось")),
              halted ? static_cast<int>(cameras.size()) - count : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HaltTest,
    ::testing::Values(
        // Every camera refuses the image: two uploads at once plus the three
        // the rule waits for, at the most.
        HaltCase{"everyFlashFails",
                 std::vector<bool>(12, true),
                 {"--halt-min", "3", "--halt-failed", "50"},
                 2 + 3,
                 true},
        // The settings' default: five finished, half of them failed.
        HaltCase{"theDefaultRule", std::vector<bool>(12, true), {}, 2 + 5, true},
        // Failures below the minimum of finished uploads halt nothing.
        HaltCase{"belowTheMinimum",
                 {true, true, false, false},
                 {"--halt-min", "5", "--halt-failed", "50"},
                 4,
                 false},
        HaltCase{
            "neverWithZeroPercent", std::vector<bool>(8, true), {"--halt-failed", "0"}, 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- nothing flashed twice ------------------------------------------------------

// A camera that already runs the expected version is not sent the image and
// counts as done; a run repeated after an interruption finishes the job
// without touching the cameras done before.
TEST_F(RolloutTest, ExpectedVersionIsNotFlashedTwice) {
    std::vector<camsim::Camera*> cameras;
    for (int i = 0; i < 3; ++i)
        cameras.push_back(&addCamera(kGoke, camsim::Fault::UploadSlow,
                                     [](camsim::CameraConfig& c) { c.uploadRate = 4 << 20; }));
    // Larger than what the sockets hold: an upload cut short stays short.
    const std::string path = image(kGoke, 8 << 20, kNewVersion);
    const std::vector<std::string> arguments{
        "update",        "--list", listOf(cameras),    "--image",  path, "--max-parallel", "1",
        "--reboot-wait", "5",      "--expect-version", kNewVersion};

    // The first run is stopped once the second camera's upload is under way.
    CliCall first{arguments};
    first.interruptWhen = [&] {
        const auto uploads = cameras[1]->record().uploads;
        return !uploads.empty() && uploads[0].received > (1 << 20);
    };
    const CliRun interrupted = run(first);
    EXPECT_EQ(interrupted.exitCode, 130) << interrupted.err;
    EXPECT_EQ(cameras[0]->deviceInfo()["camera_sw"], kNewVersion);

    const CliRun again = run({arguments});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const auto rows = records(again.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["status"], "Версия уже установлена");
    EXPECT_EQ(rows[0]["state"], "current");
    EXPECT_EQ(column(rows, "outcome"), std::vector<std::string>(3, "ok"));
    EXPECT_EQ(column(rows, "version"), std::vector<std::string>(3, kNewVersion));
    // The first camera was flashed once, by the first run; no camera twice
    // with the whole image.
    for (const camsim::Camera* camera : cameras) {
        const auto uploads = camera->record().uploads;
        const auto complete = std::count_if(uploads.begin(), uploads.end(),
                                            [](const camsim::Upload& u) { return u.complete; });
        EXPECT_EQ(complete, 1) << camera->ip();
    }
    EXPECT_EQ(cameras[0]->record().uploads.size(), 1u);
}

// ---- the dry run ----------------------------------------------------------------

TEST_F(RolloutTest, DryRunSendsNothingAndSaysWhatWouldHappen) {
    auto& would = addCamera(kGoke);
    auto& current = addCamera(kGoke, camsim::Fault::None,
                              [](camsim::CameraConfig& c) { c.firmware = kNewVersion; });
    auto& other = addCamera(kRockchip);
    auto& gone = addCamera(kGoke, camsim::Fault::Unreachable);
    const std::vector<camsim::Camera*> cameras{&would, &current, &other, &gone};
    const std::string path = image(kGoke, 200000, kNewVersion);
    const CliRun result = run({{"update", "--list", listOf(cameras), "--image", path, "--dry-run",
                                "--expect-version", kNewVersion, "--canary", "1"}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(column(records(result.out), "outcome"),
              (std::vector<std::string>{"would-update", "current", "skipped", "failed"}));
    EXPECT_NE(result.err.find("прошивка не отправляется"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(would.ip()), std::string::npos) << result.err; // the canary
    EXPECT_TRUE(touched(cameras).empty());

    // Every camera would be updated or is current: status 0.
    const CliRun fits = run({{"update", "--list", listOf({&would, &current}), "--image", path,
                              "--dry-run", "--expect-version", kNewVersion}});
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    EXPECT_TRUE(touched(cameras).empty());
}

// ---- the rate cap ---------------------------------------------------------------

// The uploads together stay under the cap, whatever the cameras could take.
TEST_F(RolloutTest, RateCapHoldsTheSumOfTheUploads) {
    std::vector<camsim::Camera*> cameras;
    for (int i = 0; i < 4; ++i)
        cameras.push_back(&addCamera());
    constexpr double kCapMbit = 16;
    constexpr std::uint64_t kImageBytes = 1 << 20;
    const CliRun result =
        run({{"update", "--list", listOf(cameras), "--image", image(kGoke, kImageBytes),
              "--reboot-wait", "0", "--max-rate", "16"}});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto first = std::chrono::steady_clock::time_point::max();
    auto last = std::chrono::steady_clock::time_point::min();
    std::uint64_t bytes = 0;
    for (const camsim::Camera* camera : cameras) {
        const camsim::Upload upload = camera->record().uploads.at(0);
        first = std::min(first, upload.startedAt);
        last = std::max(last, upload.finishedAt);
        bytes += static_cast<std::uint64_t>(upload.received);
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    const double mbit = bytes * 8 / 1e6 / seconds;
    // Unpaced, loopback takes these 4 MiB in a few milliseconds.
    EXPECT_LE(mbit, kCapMbit * 1.1) << seconds << " s";
}
