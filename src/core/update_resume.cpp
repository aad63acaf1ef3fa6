#include "core/update_resume.h"

#include <algorithm>

#include <QString>

#include "base/log.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/return_check.h"
#include "core/update_journal.h"
#include "core/update_stage.h"
#include "journal/journal_history.h"

namespace {

using CameraKey = std::pair<std::string, std::string>; // (sn, mac)

// The interrupted camera of a row, as the journal knows it: the same serial
// and MAC when the row knows them, else the address the journal had it at.
const std::pair<const CameraKey, CameraHistory>* interruptedOf(const JournalHistory& history,
                                                               const DeviceFields& row) {
    auto interrupted = [](const CameraHistory& camera) {
        return camera.stand == CameraHistory::Stand::Interrupted;
    };
    if (!row.sn.empty()) {
        const auto it = history.cameras.find({row.sn, row.mac});
        return it != history.cameras.end() && interrupted(it->second) ? &*it : nullptr;
    }
    for (const auto& entry : history.cameras) {
        if (interrupted(entry.second) && entry.second.ip == row.ip)
            return &entry;
    }
    return nullptr;
}

} // namespace

int countInterrupted(const JournalHistory& history, const std::vector<DevicePtr>& rows) {
    if (history.interrupted().empty())
        return 0;
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [&](const DevicePtr& dev) {
        return interruptedOf(history, dev->snapshot()) != nullptr;
    }));
}

ResumeResult resumeInterrupted(const JournalHistory& history, JournalWriter* journal,
                               const std::vector<DevicePtr>& selected) {
    ResumeResult result;
    if (history.interrupted().empty())
        return result;
    std::vector<UpdatedCamera> cameras;
    for (const DevicePtr& dev : selected) {
        const auto* camera = interruptedOf(history, dev->snapshot());
        if (!camera)
            continue;
        // The journal's serial and MAC: what answers must prove to be it.
        const auto& [key, known] = *camera;
        cameras.push_back(
            {dev, key.first, key.second, known.versionBefore, history.cameBackOn, {}});
    }
    if (cameras.empty())
        return result;
    logLine("Journal: " + std::to_string(cameras.size()) +
            " cameras were left in the middle of an update with this image; they are looked at "
            "before anything is sent to them");
    frontEnd->progress(0, QStringLiteral("Проверка прерванного обновления"));
    ReturnCheck check(cameras);
    update_stage::awaitReturn(check);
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
