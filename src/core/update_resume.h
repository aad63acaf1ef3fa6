#pragma once

#include <unordered_map>
#include <vector>

#include "registry/device_entry.h"

class JournalWriter;
struct JournalHistory;

// A rollout resumed after its run was lost (a crash, a kill, a power cut):
// cameras whose upload that run started without a final word may still be
// flashing, so before anything is sent to them again they are looked at and
// given the reboot wait, as after an update. Back on a version other than
// the one before (and the one the other cameras came back on with this
// image, when the journal knows one): back, and not sent the image again.
// Still on the version before when the wait ends: updated again with the
// others. No answer: "Нет связи после обновления".
struct ResumeResult {
    // The rows settled by the look, and whether each reached the goal; the
    // batch leaves them out of its links.
    std::unordered_map<const DeviceEntry*, bool> settled;
    std::vector<DevicePtr> rows;
};

// How many of `rows` `history` shows interrupted.
int countInterrupted(const JournalHistory& history, const std::vector<DevicePtr>& rows);

// Over the `selected` rows that `history` shows interrupted; their verdicts
// go to `journal`. The batch worker's thread; nothing when none is.
ResumeResult resumeInterrupted(const JournalHistory& history, JournalWriter* journal,
                               const std::vector<DevicePtr>& selected);
