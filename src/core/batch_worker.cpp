#include "core/batch_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include "base/log.h"
#include "base/timing.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/firmware_image.h"
#include "core/link_budget.h"
#include "core/pinned_image.h"
#include "core/poll_ticks.h"
#include "core/reboot_watch.h"
#include "core/rollout_settings.h"
#include "core/update_journal.h"
#include "core/update_resume.h"
#include "core/update_run.h"
#include "core/update_versions.h"
#include "core/upload_pool.h"
#include "journal/journal_writer.h"
#include "registry/batch_record.h"
#include "registry/devices.h"

namespace {

using namespace std::chrono_literals;
using LinkPtr = std::shared_ptr<QUELTLink>;
using Links = std::vector<LinkPtr>;

const QString kPollText = QStringLiteral("Опрос");
const QString kUploadText = QStringLiteral("Загрузка прошивки");
const QString kDoneText = QStringLiteral("Ок!");
const QString kConnectTitle = QStringLiteral("Ошибка подключения");
const QString kUpdateTitle = QStringLiteral("Ошибка обновления");
const QString kWrongFileTitle = QStringLiteral("Неправильный файл");
const QString kWrongFileText = QStringLiteral("Неправильный файл. Обновление невозможно.");

// Opens a link for every selected entry and files it under `batchId`; an
// entry the batch has settled already (`settled`: a camera a lost run left
// in the middle of its update, looked at first) takes part without one.
Links openSelectedLinks(const std::shared_ptr<LinkEvents>& events, int batchId,
                        LinkAdmission& admission,
                        const std::unordered_map<const DeviceEntry*, bool>& settled = {}) {
    Links links;
    for (const DevicePtr& dev : d.entries()) {
        const auto found = settled.find(dev.get());
        const bool selected = dev->edit([&](DeviceFields& f) {
            if (f.selected) {
                f.batchId = batchId;
                f.batchReached = found != settled.end() && found->second;
                f.batchSkipped = false;
            }
            return f.selected;
        });
        if (selected && found == settled.end())
            links.push_back(admission.open(dev, events));
    }
    return links;
}

// The update is over, as far as its journal goes.
void endJournal(const std::shared_ptr<JournalWriter>& journal) {
    if (journal)
        journal->end();
}

// Notes for every link whether its entry reached the batch's goal, as its
// status says (reachesGoal). An update: also only what the update decided
// of the camera (`verdicts`); one it never sent the image, or that never
// reported success on that upload, is not updated, whatever its link says.
void recordOutcomes(const Links& links, bool update,
                    const std::unordered_map<const DeviceEntry*, bool>& verdicts = {}) {
    for (const LinkPtr& link : links) {
        const auto found = verdicts.find(link->dev().get());
        const bool decided = !update || (found != verdicts.end() && found->second);
        link->dev()->edit([&](DeviceFields& f) {
            f.batchReached = decided && reachesGoal(f.status.state(),
                                                    update ? BatchGoal::Update : BatchGoal::Poll);
        });
    }
}

// The image of an update, read and checked once as the batch starts: every
// camera of the batch gets these bytes. Null, after telling the operator
// why, when it cannot be used.
std::shared_ptr<const PinnedImage> pinImage(const BatchRequest& request) {
    const QString file = QString::fromStdString(request.image);
    PinnedImage::Failure failure = PinnedImage::Failure::None;
    std::string error;
    auto image = request.pinned ? request.pinned : PinnedImage::pin(request.image, failure, error);
    // The requester's check stands for the platform it expects.
    if (image && request.confirmPlatform >= 0 && image->platformCode() != request.confirmPlatform) {
        image = nullptr;
        failure = PinnedImage::Failure::NotImage;
        error = "another platform than the one checked";
    }
    if (image) {
        logLine("Batch: firmware image " + request.image + ", " + std::to_string(image->size()) +
                " bytes, SHA-256 " + image->sha256());
        return image;
    }
    logLine("Batch: firmware image " + request.image + " refused: " + error);
    if (failure == PinnedImage::Failure::CannotRead)
        frontEnd->error(kUpdateTitle, QStringLiteral("Не удалось открыть файл прошивки %1. "
                                                     "Обновление невозможно.")
                                          .arg(file));
    else
        frontEnd->error(kWrongFileTitle, kWrongFileText);
    return nullptr;
}

int countIn(const Links& links, LinkStatus state) {
    return static_cast<int>(std::count_if(
        links.begin(), links.end(), [state](const LinkPtr& l) { return l->state() == state; }));
}

// Waits for every link to leave Connecting, each within its own time.
PollEnd pollPhase(const Links& links, LinkAdmission& admission) {
    int connecting = 0;
    do {
        std::this_thread::sleep_for(timing().tick);
        connecting = admission.tick(links);
        frontEnd->progress(admission.percent(connecting), kPollText);
    } while (connecting > 0);
    return admission.end();
}

void closeLinks(const Links& links) {
    for (const LinkPtr& link : links)
        link->kill();
}

void finish() {
    frontEnd->redraw();
    frontEnd->progress(100, kDoneText);
    frontEnd->lock(false);
}

// An update that the poll's time-out cancels must not end as if all went
// well: the operator learns that nothing was updated, and why. The links
// that ran out of time are "Timeout" already.
void timeOut(const Links& links, bool update, int late) {
    recordOutcomes(links, update);
    closeLinks(links);
    if (update && running.load())
        frontEnd->error(kConnectTitle,
                        QStringLiteral("%1 из %2 устройств не ответили вовремя (статус "
                                       "Timeout). Обновление не начато.")
                            .arg(late)
                            .arg(links.size()));
    finish();
}

bool decideUpdate(const Links& links) {
    // Nobody is left to answer or to watch an upload once the program stops.
    if (!running.load())
        return false;
    const int n = static_cast<int>(links.size());
    const int errs = countIn(links, LinkStatus::Dead);
    if (errs == n) {
        frontEnd->error(
            kConnectTitle,
            QStringLiteral("Ко всем устройствам не получилось подключиться. Причина в таблице."));
        return false;
    }
    if (errs > 0) {
        return frontEnd->question(kConnectTitle,
                                  QStringLiteral("На %1 из %2 устройств произошла ошибка во время "
                                                 "подключения. Обновить остальные %3 устройств?.")
                                      .arg(errs)
                                      .arg(n)
                                      .arg(n - errs));
    }
    return true;
}

// Cameras the poll showed to be of another platform than the image's are
// closed and left out of the update.
Links confirmPlatform(const Links& links, std::int64_t platform) {
    Links kept;
    for (const LinkPtr& link : links) {
        const std::int64_t code =
            link->dev()->read([](const DeviceFields& f) { return f.platform_code; });
        if (link->state() != LinkStatus::Ready || code == platform) {
            kept.push_back(link);
            continue;
        }
        link->kill();
        link->dev()->edit([](DeviceFields& f) {
            f.status = DeviceState::OtherPlatform;
            f.batchSkipped = true;
        });
    }
    return kept;
}

// Once the wait for an update's cameras is over by itself, the update's
// final word, with what the end of the uploads could not know: which
// cameras came back, and on which versions.
void reportWaitEnd(int batchId, const std::vector<DevicePtr>& meant, const QString& timeUpLine) {
    int reached = 0;
    for (const DevicePtr& dev : meant)
        reached +=
            dev->read([&](const DeviceFields& f) { return f.batchId == batchId && f.batchReached; })
                ? 1
                : 0;
    const int total = static_cast<int>(meant.size());
    QStringList lines;
    if (reached < total)
        lines << notUpdatedLine(reached, total);
    const std::vector<VersionCount> versions = versionsAfterUpdate(d, batchId);
    if (versions.size() > 1)
        lines << QStringLiteral("После обновления разные версии: %1").arg(versionsText(versions));
    if (!timeUpLine.isEmpty())
        lines << timeUpLine;
    if (!lines.isEmpty())
        frontEnd->error(kUpdateTitle, lines.join('\n'));
}

// The cameras that reported success now reboot; the watch proves that they
// come back, while the controls are free again.
// The journal hears each watched camera's end, then the update's.
void watchReboots(UpdateResult updated, int batchId, std::shared_ptr<JournalWriter> journal) {
    if (!updated.waitFollows) {
        endJournal(journal);
        return;
    }
    std::vector<DevicePtr> watched;
    for (const UpdatedCamera& camera : updated.toWatch)
        watched.push_back(camera.dev);
    rebootWatch().start(
        std::move(updated.toWatch), rebootWaitLimit(),
        [](int awaited, int total) { frontEnd->rebootsAwaited(awaited, total); },
        [batchId, meant = std::move(updated.meant), timeUp = updated.timeUpLine,
         watched = std::move(watched), journal = std::move(journal)](bool byItself) {
            for (const DevicePtr& dev : watched)
                journalVerdict(journal.get(), dev);
            endJournal(journal);
            if (byItself)
                reportWaitEnd(batchId, meant, timeUp);
        },
        rolloutSettings().restoreSettings);
}

} // namespace

int maxParallelUploads() {
    return rolloutSettings().maxParallelUploads;
}

void setMaxParallelUploads(int uploads) {
    RolloutSettings settings = rolloutSettings();
    settings.maxParallelUploads = std::max(0, uploads);
    setRolloutSettings(settings);
}

void runBatch(const std::string& path) {
    runBatch(BatchRequest{path, nullptr, -1, {}});
}

void runBatch(const BatchRequest& request) {
    // A new batch ends the wait for the cameras of the last update.
    rebootWatch().stop();
    const bool updating = !request.image.empty();
    std::shared_ptr<const PinnedImage> image;
    if (updating) {
        image = pinImage(request);
        if (!image) {
            frontEnd->lock(false);
            return;
        }
    }
    const int batchId =
        updating
            ? beginBatchRecord(
                  true, QFileInfo(QString::fromStdString(request.image)).fileName().toStdString(),
                  getPlatformName(image->platformCode()).toStdString(), image->sha256())
            : beginBatchRecord(false);
    // Within the open-file limit, or not at all: no camera is to be blamed
    // for this workstation's limits.
    LinkAdmission admission(updating);
    if (!admission.admitsSelected(batchId)) {
        finishBatchRecord(batchId);
        frontEnd->lock(false);
        return;
    }
    // The journal first: its start line is on the disk before anything is
    // sent, and what earlier ones say decides which cameras are left alone.
    UpdateJournal journal;
    ResumeResult resumed;
    if (updating) {
        journal = openUpdateJournal(*image, getPlatformName(image->platformCode()).toStdString(),
                                    rolloutSettings(), request.expectVersion);
        resumed = resumeInterrupted(journal.history, journal.writer.get(), d.selectedEntries());
        if (!running.load()) {
            endJournal(journal.writer);
            finishBatchRecord(batchId);
            frontEnd->lock(false);
            return;
        }
    }

    frontEnd->redraw();
    frontEnd->progress(0, kPollText);
    std::this_thread::sleep_for(timing().tick);

    const auto events = std::make_shared<LinkEvents>();
    const Links links = openSelectedLinks(events, batchId, admission, resumed.settled);
    if (links.empty()) {
        endJournal(journal.writer);
        finishBatchRecord(batchId);
        if (!resumed.rows.empty())
            finish();
        else
            frontEnd->lock(false);
        return;
    }

    const PollEnd poll = pollPhase(links, admission);
    if (poll.ranOut()) {
        timeOut(links, updating, poll.late);
        endJournal(journal.writer);
        finishBatchRecord(batchId);
        return;
    }

    UpdateResult updated;
    if (updating) {
        const Links meant =
            request.confirmPlatform >= 0 ? confirmPlatform(links, request.confirmPlatform) : links;
        if (!meant.empty() && decideUpdate(meant))
            updated = runUpdate(meant,
                                UpdateRequest{image, rolloutSettings(), request.expectVersion,
                                              journal.writer, &journal.history},
                                *events);
        // The cameras the look settled count in this update's last word too;
        // their rows hold their outcome already.
        for (const DevicePtr& dev : resumed.rows)
            updated.meant.push_back(dev);
    }

    recordOutcomes(links, updating, updated.verdicts);
    closeLinks(links);
    finishBatchRecord(batchId);
    finish();
    if (updating)
        watchReboots(std::move(updated), batchId, journal.writer);
}
