#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "core/return_check.h"

class JournalWriter;
class LinkEvents;
class PinnedImage;
class QUELTLink;
class UploadPool;
struct JournalHistory;
struct UpdateResult;

// The steps an update is made of, for runUpdate (update_run.h). The batch
// worker's thread.
namespace update_stage {

using LinkPtr = std::shared_ptr<QUELTLink>;
using Links = std::vector<LinkPtr>;

bool live(const LinkPtr& link);
// The camera reported success on the upload this update sent it; a status
// on a link that never uploaded is nothing the update did.
bool reportedSuccess(const LinkPtr& link);
int countLive(const Links& links);
int countUpdated(const Links& links);
std::int64_t chunksOf(const PinnedImage& image);

// What the update's own poll read of each camera, before it is sent the
// image: the proof of its return holds the answer against it. The row keeps
// the LAN object too, for a restore after the batch.
std::vector<UpdatedCamera> recordBeforeUpload(const Links& links, const std::string& expected);

// Leaves alone the cameras that already run `version` ("Версия уже
// установлена"); returns the others.
Links leaveCurrent(const Links& links, const std::string& version, UpdateResult& result,
                   JournalWriter* journal);
// Leaves alone the cameras that `history` shows proven back with this image
// and that still run the version they came back on ("Уже обновлено этим
// образом"); returns the others.
Links leaveAlreadyUpdated(const Links& links, const JournalHistory* history, UpdateResult& result,
                          JournalWriter* journal);
// The first `count` connected links in the table's order, and the others in
// the batch's.
std::pair<Links, Links> takeFirst(const Links& links, int count);
// Closes the connected links; their rows show "Не обновлялось".
void leaveUntouched(const Links& links, UpdateResult& result, JournalWriter* journal);

// Steps `pool` until every upload of `stage` has ended, the program stops,
// or (once) a pass found nothing left to wait for; the progress counts every
// chunk of `all`. False when no pass ran.
bool waitForUploads(UploadPool& pool, const Links& stage, const Links& all,
                    std::int64_t chunksPerImage, LinkEvents& events);

// Runs `check` on this thread until every camera is settled, the reboot wait
// ends (300 s where the window waits for none: these cameras must be proven)
// or the program stops, with the wait shown as the reboot wait.
void awaitReturn(ReturnCheck& check);

// A wave's return, proven on this thread before the next starts: true when
// every camera came back on new firmware with its settings (kept, or
// restored and read back). Its verdicts go into `result`.
bool proveWave(const std::vector<UpdatedCamera>& wave, bool restoreSettings, UpdateResult& result);
// Cameras of a wave proven back.
int countProven(const std::vector<UpdatedCamera>& wave, const UpdateResult& result);

// Without an expected version nothing proves that the first wave came back
// on the firmware the image was meant to bring (a recovery image is a new
// version too): the operator says so before the others are touched. The
// version they came back with, when they agree on one; none when the
// operator declined.
std::optional<std::string> confirmVersion(const std::vector<UpdatedCamera>& wave, int rest);

// The verdict lines of the rows of `links`, as they stand now.
void journalVerdicts(JournalWriter* journal, const Links& links);

} // namespace update_stage
