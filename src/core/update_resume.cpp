#include "core/update_resume.h"

#include <chrono>
#include <thread>

#include <QString>

#include "base/log.h"
#include "base/timing.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/reboot_watch.h"
#include "core/return_check.h"
#include "core/update_journal.h"
#include "journal/journal_history.h"

namespace {

using Clock = std::chrono::steady_clock;

// The wait even where the window waits for no camera after an update: a cut
// upload's camera may take minutes to flash.
constexpr auto kWaitWhenNone = std::chrono::seconds(300);

// The interrupted camera of a row: the same serial and MAC when the row
// knows them, else the address the journal had it at.
const CameraHistory* interruptedOf(const std::vector<CameraHistory>& interrupted,
                                   const JournalHistory& history, const DeviceFields& row) {
    if (!row.sn.empty()) {
        const CameraHistory* known = history.find(row.sn, row.mac);
        return known && known->stand == CameraHistory::Stand::Interrupted ? known : nullptr;
    }
    for (const CameraHistory& camera : interrupted) {
        if (camera.ip == row.ip)
            return &camera;
    }
    return nullptr;
}

} // namespace

ResumeResult resumeInterrupted(const JournalHistory& history, JournalWriter* journal,
                               const std::vector<DevicePtr>& selected) {
    ResumeResult result;
    const std::vector<CameraHistory> interrupted = history.interrupted();
    if (interrupted.empty())
        return result;
    std::vector<UpdatedCamera> cameras;
    for (const DevicePtr& dev : selected) {
        const DeviceFields row = dev->snapshot();
        const CameraHistory* camera = interruptedOf(interrupted, history, row);
        if (!camera)
            continue;
        // The journal's serial and MAC: what answers must prove to be it.
        for (const auto& [key, known] : history.cameras) {
            if (&known != camera)
                continue;
            cameras.push_back(
                {dev, key.first, key.second, camera->versionBefore, history.cameBackOn, {}});
        }
    }
    if (cameras.empty())
        return result;
    logLine("Journal: " + std::to_string(cameras.size()) +
            " cameras were left in the middle of an update with this image; they are looked at "
            "before anything is sent to them");
    frontEnd->progress(0, QStringLiteral("Проверка прерванного обновления"));
    ReturnCheck check(cameras);
    const auto wait = rebootWaitLimit().count() > 0 ? rebootWaitLimit() : kWaitWhenNone;
    auto stopped = [] { return !running.load(); };
    auto rest = [&](std::chrono::milliseconds pause) {
        const auto until = Clock::now() + pause;
        while (running.load() && Clock::now() < until)
            std::this_thread::sleep_for(
                std::min<Clock::duration>(timing().tick, until - Clock::now()));
        return running.load();
    };
    runReturnCheck(check, Clock::now() + wait, rest, stopped,
                   [](int awaited, int total) { frontEnd->rebootsAwaited(awaited, total); });
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // Still the firmware it had: its upload never took; it is updated
        // again with the others.
        if (check.stateOf(i) == ReturnState::OldVersion)
            continue;
        const DevicePtr& dev = cameras[i].dev;
        const bool back = check.proven(i);
        result.settled[dev.get()] = back;
        result.rows.push_back(dev);
        journalVerdict(journal, dev);
    }
    return result;
}
