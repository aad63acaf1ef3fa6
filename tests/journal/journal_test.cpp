// The journal of updates: lines written whole and on the disk, read back
// into where each camera's update with one image stands, and the window's
// folder that keeps the last fifty.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "journal/journal_history.h"
#include "journal/journal_store.h"
#include "journal/journal_writer.h"
#include "temp_dir.h"

namespace {

// The hashes only have to differ: a history is read for one of them, and the lines under the other
// must not count.
const std::string kSha = "aa11";
const std::string kOther = "bb22";

// A missing file gives an empty list, and a last line without its line end is still returned, so a
// count of lines alone does not show that the last one was ended.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The same n always gives the same address, serial and MAC, so two calls with different versions
// describe one camera before and after its update. Keep n to one digit: the MAC's last octet is
// "0" followed by n.
JournalCamera camera(int n, const std::string& version) {
    return {"10.0.0." + std::to_string(n), "SN" + std::to_string(n),
            "02:00:00:00:00:0" + std::to_string(n), version};
}

TEST(JournalWriter, EveryLineIsWholeAndTheFileIsTheUsersAlone) {
    quelt::test::TempDir dir;
    const std::string path = dir.path() + "/j.jsonl";
    JournalWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, error)) << error;
    JournalStart start;
    start.image = "/fw/QC-2040.dfu";
    start.size = 200000;
    start.sha256 = kSha;
    start.platform = "Goke GK7205V300";
    start.settings = Json{{"canaryCount", 1}};
    EXPECT_TRUE(writer.start(start));
    EXPECT_TRUE(writer.upload(camera(1, "2024.10.1")));
    // The same camera as in the upload, now on another version: the upload line holds what it ran
    // before, the verdict line what it runs after.
    EXPECT_TRUE(writer.verdict({camera(1, "2025.02.1"), "back"}));
    EXPECT_TRUE(writer.end());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The writer is still alive here, so the four lines must have reached the file without its
    // destructor's help.
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 4u);
    const auto first = readJournalLine(lines[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "start");
    EXPECT_EQ(first->start.sha256, kSha);
    EXPECT_EQ(first->start.size, 200000);
    EXPECT_EQ(first->start.settings, start.settings);
    EXPECT_EQ(readJournalLine(lines[1])->camera.version, "2024.10.1");
    EXPECT_EQ(readJournalLine(lines[2])->state, "back");
    EXPECT_EQ(readJournalLine(lines[3])->kind, "end");
    EXPECT_FALSE(readJournalLine(lines[1])->time.empty());
}

// One history, with the lines of two images and two runs, one of them cut
// short in the middle of a line.
TEST(JournalHistory, WhereEachCameraStandsWithOneImage) {
    quelt::test::TempDir dir;
    const std::string older = dir.path() + "/update-1.jsonl";
    const std::string newer = dir.path() + "/update-2.jsonl";
    {
        std::ofstream j(older);
        // Each of these line texts brings its own line end, so they can be chained without
        // separators.
        j << startLine({"/fw/a.dfu", 1, kSha, "Goke", Json::object()}, "t");
        j << uploadLine(camera(1, "1.0"), "t") << verdictLine({camera(1, "2.0"), "updated"}, "t")
          << verdictLine({camera(1, "2.0"), "back"}, "t");
        // A verdict of failure closes the update: camera 2 is neither proven nor interrupted.
        j << uploadLine(camera(2, "1.0"), "t")
          << verdictLine({camera(2, "1.0"), "flash-error"}, "t");
        // No "back" follows for camera 3. The end line of the run does not settle it: it still
        // counts as interrupted.
        j << uploadLine(camera(3, "1.0"), "t") << verdictLine({camera(3, "2.0"), "updated"}, "t");
        j << endLine("t");
        // Another image: none of it counts.
        j << startLine({"/fw/b.dfu", 1, kOther, "Goke", Json::object()}, "t");
        j << uploadLine(camera(4, "1.0"), "t") << verdictLine({camera(4, "3.0"), "back"}, "t");
    }
    {
        std::ofstream j(newer);
        j << startLine({"/fw/a.dfu", 1, kSha, "Goke", Json::object()}, "t");
        j << uploadLine(camera(5, "1.0"), "t");
        // Neither the JSON nor the line is finished, so camera 5 has to be judged by its upload
        // line alone.
        j << R"({"kind":"verdict","ip":"10.0.0.5","sn":"SN5","mac":"02:00)"; // cut by a crash
    }
    const JournalHistory history = readJournalHistory({older, newer}, kSha);
    // The version is left empty because only the serial and the MAC go into the lookup.
    auto stand = [&](int n) { return history.find("SN" + std::to_string(n), camera(n, "").mac); };
    ASSERT_TRUE(stand(1));
    EXPECT_EQ(stand(1)->stand, CameraHistory::Stand::Proven);
    EXPECT_EQ(stand(1)->version, "2.0");
    EXPECT_EQ(stand(2)->stand, CameraHistory::Stand::Other);
    // Updated, its return not proven: the run was lost in the wait.
    EXPECT_EQ(stand(3)->stand, CameraHistory::Stand::Interrupted);
    // Taken from the upload line (1.0), not from the "updated" verdict, which already names 2.0.
    EXPECT_EQ(stand(3)->versionBefore, "1.0");
    EXPECT_EQ(stand(4), nullptr);
    EXPECT_EQ(stand(5)->stand, CameraHistory::Stand::Interrupted);
    EXPECT_EQ(stand(5)->ip, "10.0.0.5");
    // Camera 1's is the only "back" under this image; the 3.0 of camera 4 belongs to the other
    // one.
    EXPECT_EQ(history.cameBackOn, "2.0");
    // Cameras 3 and 5.
    EXPECT_EQ(history.interrupted().size(), 2u);
    // Left alone in a later update, a proven camera stays proven.
    {
        std::ofstream j(newer, std::ios::app);
        // The line break first ends the line cut short above; without it the start line would be
        // glued to that fragment and lost with it.
        j << "\n" << startLine({"/fw/a.dfu", 1, kSha, "Goke", Json::object()}, "t");
        j << verdictLine({camera(1, "2.0"), "not-updated"}, "t");
    }
    EXPECT_EQ(readJournalHistory({older, newer}, kSha).find("SN1", camera(1, "").mac)->stand,
              CameraHistory::Stand::Proven);
}

TEST(JournalStore, KeepsTheLastFiftyAndReadsTheRecentOnes) {
    quelt::test::TempDir dir;
    JournalStore store(dir.path() + "/quelt-updater");
    const std::string first = store.newJournalPath();
    struct stat st {};
    ASSERT_EQ(::stat(store.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Numbers 0 to 54, padded to two digits so that the order of the names is the order of the
    // numbers.
    for (int i = 0; i < JournalStore::kKept + 5; ++i)
        std::ofstream(store.folder() + "/update-20270101-0000" + (i < 10 ? "0" : "") +
                      std::to_string(i) + "-1.jsonl")
            << "{}\n";
    std::ofstream(store.folder() + "/notes.txt") << "not a journal\n";
    store.prune();
    // All these files were written a moment ago, so the hour excludes none and the count shows
    // what prune() left: 55 less the oldest 5.
    const auto kept = store.recent(std::chrono::hours(1));
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(JournalStore::kKept));
    // The oldest five went (their names begin with their time).
    EXPECT_EQ(std::filesystem::path(kept.front()).filename(), "update-20270101-000005-1.jsonl");
    // Other files in the folder are neither removed nor counted among the journals.
    EXPECT_TRUE(std::filesystem::exists(store.folder() + "/notes.txt"));
    // An old journal is not read back.
    const std::string old = kept.front();
    // Only the time of the last write changes, not the name: eight days old against a limit of
    // seven, this one file drops out of the list.
    std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() -
                                              std::chrono::hours(24 * 8));
    EXPECT_EQ(store.recent(std::chrono::hours(24 * 7)).size(), kept.size() - 1);
    EXPECT_NE(first.find("/quelt-updater/update-"), std::string::npos);
}

} // namespace
