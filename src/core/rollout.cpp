#include "core/rollout.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <QString>
#include <QStringList>

#include "base/timing.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/batch_worker.h"
#include "core/discovery_task.h"
#include "core/firmware_image.h"
#include "core/pinned_image.h"
#include "core/reboot_watch.h"
#include "core/rollout_settings.h"
#include "core/update_journal.h"
#include "core/update_resume.h"
#include "registry/batch_record.h"
#include "registry/devices.h"

namespace {

// Reads the flag each entry holds at this moment, so it has to run after the poll and before
// another batch changes the entries.
int answeredLastBatch() {
    int answered = 0;
    for (const DevicePtr& dev : d.entries())
        answered += dev->read([](const DeviceFields& f) { return f.batchReached; }) ? 1 : 0;
    return answered;
}

// The order of the tests decides the verdict. An entry that did not answer is Failed even when its
// stored platform and version would fit, and one of another platform is Skipped even when its
// version text matches. With an empty `version` no entry is Current.
Planned verdict(const DeviceFields& f, std::int64_t platform, const std::string& version) {
    if (!f.batchReached)
        return Planned::Failed;
    if (f.platform_code != platform)
        return Planned::Skipped;
    if (!version.empty() && f.fw_ver == version)
        return Planned::Current;
    return Planned::WouldUpdate;
}

// The update on paper: each camera's verdict, and what the rollout rules
// would make of the cameras it would update.
RolloutEnd planOnPaper(const RolloutPlan& plan, int pollBatch, BatchFrontEnd& frontEnd) {
    RolloutEnd end;
    end.goalBatch = pollBatch;
    std::vector<DeviceFields> wouldUpdate;
    for (const DevicePtr& dev : d.entries()) {
        // One snapshot serves the batch test, the verdict and the list of candidates, so all three
        // judge the same state of the entry.
        const DeviceFields f = dev->snapshot();
        // An entry that was not part of this poll gets no verdict and is absent from the map.
        if (f.batchId != pollBatch)
            continue;
        const Planned planned = verdict(f, plan.image->platformCode(), plan.expectVersion);
        end.planned[dev.get()] = planned;
        if (planned == Planned::WouldUpdate)
            wouldUpdate.push_back(f);
    }
    const RolloutSettings settings = rolloutSettings();
    const int count = static_cast<int>(wouldUpdate.size());
    frontEnd.say(QStringLiteral("Пробный прогон: обновить %1 устройств; прошивка не отправляется.")
                     .arg(count));
    // Never more than there are cameras to update: a count of 3 with 2 candidates names both and
    // leaves 0 for later.
    const int canaries = std::min(settings.canaryCount, count);
    if (canaries > 0) {
        // The same key by which the real update picks its canaries. The real choice is made among
        // the links connected then, so it can differ from this one.
        std::stable_sort(
            wouldUpdate.begin(), wouldUpdate.end(),
            [](const DeviceFields& a, const DeviceFields& b) { return a.tableid < b.tableid; });
        QStringList ips;
        for (int i = 0; i < canaries; ++i)
            ips << QString::fromStdString(wouldUpdate[static_cast<std::size_t>(i)].ip);
        frontEnd.say(QStringLiteral("Сначала пробное обновление: %1; остальные %2 - после их "
                                    "возвращения с новой прошивкой.")
                         .arg(ips.join(", "))
                         .arg(count - canaries));
    }
    if (settings.haltFailedPercent > 0)
        frontEnd.say(QStringLiteral("Обновление остановится, когда из не менее %1 завершённых "
                                    "обновлений ошибкой закончатся не менее %2%.")
                         .arg(settings.haltMinFinished)
                         .arg(settings.haltFailedPercent));
    return end;
}

// Cameras a lost run of this image left in the middle of their update may be
// flashing or rebooting and answer no poll; the update still starts, to look
// at them before anything is sent.
bool resumesLostRun(const PinnedImage& image) {
    return countInterrupted(journalHistoryOf(image), d.selectedEntries()) > 0;
}

} // namespace

RolloutEnd runRollout(const RolloutPlan& plan, BatchFrontEnd& frontEnd) {
    RolloutEnd end;
    if (plan.command == RolloutCommand::Scan) {
        scanIntoRegistry(frontEnd);
        if (d.size() == 0) {
            frontEnd.say(QStringLiteral("Ни одна камера не ответила на сканирование."));
            return end;
        }
    }
    if (!running.load())
        return end;
    runBatch(std::string());
    const int pollBatch = lastBatch().id;
    const bool updating = plan.command == RolloutCommand::Update;
    if (!updating || !running.load()) {
        end.goalBatch = updating ? 0 : pollBatch;
        return end;
    }

    if (answeredLastBatch() == 0 && !resumesLostRun(*plan.image)) {
        frontEnd.say(QStringLiteral("Ни одно устройство не ответило на опрос. Обновление не "
                                    "начато."));
        return end;
    }
    const std::int64_t platform = plan.image->platformCode();
    if (d.narrowToPlatform(platform) == 0 && !resumesLostRun(*plan.image)) {
        frontEnd.say(QStringLiteral("Файл прошивки для платформы %1, а среди ответивших "
                                    "устройств такой нет. Обновление не начато.")
                         .arg(getPlatformName(platform)));
        end.misfit = true;
        return end;
    }
    if (plan.dryRun)
        return planOnPaper(plan, pollBatch, frontEnd);
    // The update's own poll must confirm each camera's platform: one that
    // did not answer the first poll is only known now.
    BatchRequest request;
    request.image = plan.image->path();
    request.pinned = plan.image;
    request.confirmPlatform = platform;
    request.expectVersion = plan.expectVersion;
    runBatch(request);
    end.goalBatch = lastBatch().id;
    // The check that the updated cameras came back runs on; the run ends
    // with it.
    while (running.load() && rebootWatch().running())
        std::this_thread::sleep_for(timing().tick);
    return end;
}
