#include "core/update_journal.h"

#include <chrono>

#include "base/log.h"
#include "base/shared_value.h"
#include "core/pinned_image.h"
#include "core/reboot_watch.h"
#include "core/rollout_settings.h"
#include "journal/journal_store.h"
#include "journal/journal_writer.h"

namespace {

enum class Place { None, Folder, File };

struct JournalPlace {
    Place place = Place::None;
    std::string path;
};

SharedValue<JournalPlace>& place() {
    static SharedValue<JournalPlace> p;
    return p;
}

// The journals of the last 7 days are what an update of the window looks
// back on.
constexpr std::chrono::hours kLookBack{7 * 24};

JournalCamera cameraOf(const DeviceFields& f) {
    return JournalCamera{f.ip, f.sn, f.mac, f.fw_ver};
}

Json settingsOf(const RolloutSettings& s, const std::string& expectVersion) {
    Json settings;
    settings["maxParallelUploads"] = s.maxParallelUploads;
    settings["canaryCount"] = s.canaryCount;
    settings["waves"] = wavesText(s.waves);
    settings["haltMinFinished"] = s.haltMinFinished;
    settings["haltFailedPercent"] = s.haltFailedPercent;
    settings["maxRateMbit"] = s.maxRateMbit;
    settings["restoreSettings"] = s.restoreSettings;
    settings["notAfter"] = s.notAfter;
    settings["rebootWaitSeconds"] = static_cast<std::int64_t>(rebootWaitLimit().count());
    settings["expectVersion"] = expectVersion;
    return settings;
}

} // namespace

void useJournalFolder(const std::string& folder) {
    place().set({Place::Folder, folder});
}

void useStandardJournalFolder() {
    useJournalFolder(JournalStore::standard().folder());
}

void useJournalFile(const std::string& path) {
    place().set({Place::File, path});
}

void useNoJournal() {
    place().set({});
}

JournalHistory journalHistoryOf(const PinnedImage& image) {
    const JournalPlace where = place().get();
    if (where.place == Place::Folder)
        return readJournalHistory(JournalStore(where.path).recent(kLookBack), image.sha256());
    if (where.place == Place::File)
        return readJournalHistory({where.path}, image.sha256());
    return {};
}

UpdateJournal openUpdateJournal(const PinnedImage& image, const std::string& platform,
                                const RolloutSettings& settings, const std::string& expectVersion) {
    UpdateJournal journal;
    const JournalPlace where = place().get();
    if (where.place == Place::None)
        return journal;
    // Read before the new journal exists: it holds nothing yet.
    journal.history = journalHistoryOf(image);
    std::string path = where.path;
    if (where.place == Place::Folder) {
        JournalStore store(where.path);
        path = store.newJournalPath();
        store.prune();
    }
    auto writer = std::make_shared<JournalWriter>();
    std::string error;
    if (!writer->open(path, error)) {
        logLine("Journal " + path + " cannot be opened: " + error + "; the update goes on without");
        return journal;
    }
    JournalStart start;
    start.image = image.path();
    start.size = image.size();
    start.sha256 = image.sha256();
    start.platform = platform;
    start.settings = settingsOf(settings, expectVersion);
    writer->start(start);
    journal.writer = std::move(writer);
    return journal;
}

JournalCamera journalCamera(const DevicePtr& dev) {
    return dev->read(cameraOf);
}

void journalVerdict(JournalWriter* writer, const DevicePtr& dev) {
    if (!writer)
        return;
    const auto [camera, state] = dev->read([](const DeviceFields& f) {
        return std::make_pair(cameraOf(f), std::string(stateKey(f.status.state())));
    });
    writer->verdict({camera, state});
}
