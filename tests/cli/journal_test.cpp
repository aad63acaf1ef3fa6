// Rollouts that survive a crash, as a script meets them: the journal of an
// update, a run killed in the middle and run again, waves, and the time to
// stop starting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

using namespace std::chrono_literals;
using namespace quelt::test::cli;
using quelt::test::CliCall;
using quelt::test::CliRun;

namespace {

const std::string kNewVersion = "2025.02.1";

std::vector<ordered_json> journalLines(const std::string& path) {
    std::vector<ordered_json> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        if (!text.empty())
            lines.push_back(ordered_json::parse(text));
    }
    return lines;
}

// Flashes the camera took whole and reported as done.
int flashes(const camsim::Camera& camera) {
    int count = 0;
    for (const auto& upload : camera.record().uploads)
        count += upload.complete && upload.status.rfind("Success", 0) == 0 ? 1 : 0;
    return count;
}

// Local time `ahead` from now, as --not-after takes it.
std::string localTimeIn(std::chrono::milliseconds ahead) {
    const std::time_t at =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead + 999ms);
    std::tm local{};
    localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

class JournalTest : public CliTest {
protected:
    std::vector<camsim::Camera*> addRebooting(int count, camsim::Fault fault = camsim::Fault::None,
                                              std::int64_t uploadRate = 0) {
        std::vector<camsim::Camera*> cameras;
        for (int i = 0; i < count; ++i)
            cameras.push_back(&addCamera(kGoke, fault, [&](camsim::CameraConfig& c) {
                c.rebootTime = 500ms;
                if (uploadRate > 0) {
                    c.fault = camsim::Fault::UploadSlow;
                    c.uploadRate = uploadRate;
                }
            }));
        return cameras;
    }
    std::string journal() const { return dir.path() + "/site.jsonl"; }
};

} // namespace

// A line before anything it announces: the start before the first upload,
// each camera's upload line in the order the uploads began, its verdicts
// after, the end last; and no password anywhere.
TEST_F(JournalTest, LinesInTheOrderOfWhatHappened) {
    const auto cameras = addRebooting(3);
    const std::string secret = "Sekret-Pw-77";
    for (auto* camera : cameras)
        camera->setCredentials("admin", secret);
    const std::string password = privateFile(dir, "pw", secret + "\n");
    const std::string image = this->image(kGoke, 200000, kNewVersion);
    const CliRun result =
        run({{"update", "--list", listOf(cameras), "--image", image, "--password-file", password,
              "--max-parallel", "1", "--reboot-wait", "20", "--journal", journal()}});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const auto lines = journalLines(journal());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["kind"], "start");
    EXPECT_EQ(lines.front()["sha256"], records(result.out).at(0)["image_sha256"]);
    EXPECT_EQ(lines.front()["image"], image);
    EXPECT_EQ(lines.front()["settings"]["maxParallelUploads"], 1);
    EXPECT_EQ(lines.back()["kind"], "end");
    // One upload at a time: the upload lines come in the order the cameras
    // saw their uploads begin, each with the version before.
    std::vector<std::string> uploadOrder;
    for (const auto& line : lines) {
        if (line["kind"] == "upload") {
            uploadOrder.push_back(line["ip"]);
            EXPECT_EQ(line["version"], "2024.10.1");
        }
    }
    std::vector<camsim::Camera*> byStart = cameras;
    std::sort(byStart.begin(), byStart.end(), [](camsim::Camera* a, camsim::Camera* b) {
        return a->record().uploads.at(0).startedAt < b->record().uploads.at(0).startedAt;
    });
    std::vector<std::string> startOrder;
    for (auto* camera : byStart)
        startOrder.push_back(camera->ip());
    EXPECT_EQ(uploadOrder, startOrder);
    // Each camera: its upload, "updated", then "back" on the new version.
    for (auto* camera : cameras) {
        std::vector<std::string> kinds;
        for (const auto& line : lines) {
            if (line.value("ip", "") == camera->ip())
                kinds.push_back(line["kind"].get<std::string>() + ":" +
                                line.value("state", std::string()));
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"upload:", "verdict:updated", "verdict:back"}));
    }
    std::ifstream in(journal());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find("U2Vrcm"), std::string::npos); // nor its Base64
}

// The same command again: the cameras its journal shows proven back with
// this image are left alone.
TEST_F(JournalTest, SecondRunLeavesTheDoneCamerasAlone) {
    const auto cameras = addRebooting(2);
    const std::string image = this->image(kGoke, 200000, kNewVersion);
    const std::vector<std::string> arguments{"update",  "--list",    listOf(cameras),
                                             "--image", image,       "--reboot-wait",
                                             "20",      "--journal", journal()};
    ASSERT_EQ(run({arguments}).exitCode, 0);
    const CliRun again = run({arguments});

    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(column(records(again.out), "state"),
              (std::vector<std::string>{"already-updated", "already-updated"}));
    EXPECT_EQ(column(records(again.out), "status"),
              (std::vector<std::string>(2, "Уже обновлено этим образом")));
    for (auto* camera : cameras)
        EXPECT_EQ(camera->record().uploads.size(), 1u);
}

// Killed while the uploads ran, and run again: no camera is flashed twice,
// and every one ends on the new version. The camera whose upload the kill
// cut is looked at first and given the wait before it is sent the image again.
TEST_F(JournalTest, KilledDuringTheUploadsAndRunAgain) {
    // The first camera takes the image at once, the others slowly.
    auto cameras = addRebooting(1);
    for (auto* camera : addRebooting(3, camsim::Fault::None, 100 * 1024))
        cameras.push_back(camera);
    const std::string image = this->image(kGoke, 300 * 1024, kNewVersion);
    const std::vector<std::string> arguments{
        "update",         "--list", listOf(cameras), "--image", image, "--reboot-wait", "8",
        "--max-parallel", "2",      "--journal",     journal()};
    CliCall first{arguments};
    std::atomic<bool> killed{false};
    first.watch = [&](int pid) {
        // Once the first camera has flashed and one slow upload is under way.
        if (!killed && flashes(*cameras[0]) == 1 && !cameras[1]->record().uploads.empty() &&
            cameras[1]->record().uploads[0].received > 0) {
            killed = true;
            ::kill(pid, SIGKILL);
        }
    };
    run(first);
    ASSERT_TRUE(killed);
    const auto cut = journalLines(journal());
    ASSERT_NE(cut.back()["kind"], "end");

    const CliRun again = run({arguments});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find("looked at before anything is sent"), std::string::npos) << again.err;
    const auto rows = records(again.out);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        EXPECT_EQ(flashes(*cameras[i]), 1) << cameras[i]->ip();
        EXPECT_EQ(rows.at(i)["version"], kNewVersion);
        EXPECT_EQ(rows.at(i)["outcome"], "ok");
    }
    // The first camera was not sent the image again.
    EXPECT_EQ(cameras[0]->record().uploads.size(), 1u);
}

// Killed once every camera has flashed and is rebooting: the run again finds
// none answering its first poll, and knows them only by their addresses. It
// still looks at them, waits for them, and sends nothing again.
TEST_F(JournalTest, KilledWhileAllRebootAndRunAgain) {
    std::vector<camsim::Camera*> cameras;
    for (int i = 0; i < 3; ++i)
        cameras.push_back(&addCamera(kGoke, camsim::Fault::None,
                                     [](camsim::CameraConfig& c) { c.rebootTime = 3s; }));
    const std::vector<std::string> arguments{
        "update",        "--list", listOf(cameras), "--image", image(kGoke, 200000, kNewVersion),
        "--reboot-wait", "15",     "--journal",     journal()};
    CliCall first{arguments};
    std::atomic<bool> killed{false};
    first.watch = [&](int pid) {
        if (killed)
            return;
        for (auto* camera : cameras) {
            if (flashes(*camera) != 1)
                return;
        }
        killed = true;
        ::kill(pid, SIGKILL);
    };
    run(first);
    ASSERT_TRUE(killed);

    const CliRun again = run({arguments});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find("Journal: 3 cameras were left in the middle"), std::string::npos)
        << again.err;
    const auto rows = records(again.out);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        EXPECT_EQ(cameras[i]->record().uploads.size(), 1u) << cameras[i]->ip();
        EXPECT_EQ(rows.at(i)["version"], kNewVersion);
        EXPECT_EQ(rows.at(i)["state"], "back");
    }
}

// A wave that does not come back ends the rollout there.
TEST_F(JournalTest, FailingWaveLeavesTheRestUntouched) {
    auto cameras = addRebooting(2);
    cameras.push_back(addRebooting(1, camsim::Fault::NeverReturns).front());
    for (auto* camera : addRebooting(2))
        cameras.push_back(camera);
    const CliRun result =
        run({{"update", "--list", listOf(cameras), "--image", image(kGoke, 200000, kNewVersion),
              "--waves", "1,3,100%", "--expect-version", kNewVersion, "--reboot-wait", "3"}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("Волна обновления не удалась: Волна 2: 1 из 2 устройств не "
                              "обновились. Остальные 2 не обновлялись."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(column(records(result.out), "state"),
              (std::vector<std::string>{"back", "back", "not-back", "not-updated", "not-updated"}));
    EXPECT_TRUE(cameras[3]->record().uploads.empty());
    EXPECT_TRUE(cameras[4]->record().uploads.empty());
    // The second wave began only once the first was back.
    EXPECT_GT(cameras[1]->record().uploads.at(0).startedAt,
              cameras[0]->record().uploads.at(0).finishedAt + 400ms);
}

// The end of the maintenance window comes during the update: the upload
// under way finishes and is proven, none starts after it.
TEST_F(JournalTest, NoUploadStartsAfterTheTime) {
    const auto cameras = addRebooting(3, camsim::Fault::None, 50 * 1024);
    const CliRun result =
        run({{"update", "--list", listOf(cameras), "--image", image(kGoke, 300 * 1024, kNewVersion),
              "--max-parallel", "1", "--reboot-wait", "20", "--not-after", localTimeIn(3s)}});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(column(records(result.out), "state"),
              (std::vector<std::string>{"back", "not-updated", "not-updated"}));
    EXPECT_NE(result.err.find("новые загрузки не начинались: не обновлялись 2."), std::string::npos)
        << result.err;
    EXPECT_TRUE(cameras[1]->record().uploads.empty());
}
