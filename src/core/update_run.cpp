#include "core/update_run.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <QString>
#include <QStringList>

#include "base/log.h"
#include "base/timing.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/pinned_image.h"
#include "core/reboot_watch.h"
#include "core/upload_pool.h"

namespace {

using LinkPtr = std::shared_ptr<QUELTLink>;
using Links = std::vector<LinkPtr>;
using Clock = std::chrono::steady_clock;

const QString kUploadText = QStringLiteral("Загрузка прошивки");
const QString kUpdateTitle = QStringLiteral("Ошибка обновления");
// The canaries must prove their return even where the window waits for no
// camera after an update.
constexpr auto kCanaryWaitWhenNone = std::chrono::seconds(300);

bool live(const LinkPtr& link) {
    return link->state() != LinkStatus::Dead;
}

// The camera reported success on the upload this update sent it; a status
// on a link that never uploaded is nothing the update did.
bool reportedSuccess(const LinkPtr& link) {
    return link->uploadStarted() && link->updateDone();
}

// What the update's own poll read of each camera, before it is sent the
// image: the proof of its return holds the answer against it. The row keeps
// the LAN object too, for a restore after the batch.
std::vector<UpdatedCamera> recordBeforeUpload(const Links& links, const std::string& expected) {
    std::vector<UpdatedCamera> recorded;
    recorded.reserve(links.size());
    for (const LinkPtr& link : links) {
        const DevicePtr& dev = link->dev();
        recorded.push_back(dev->edit([&](DeviceFields& f) {
            f.lanBefore = f.lan;
            f.settingsChanged.clear();
            return UpdatedCamera{dev, f.sn, f.mac, f.fw_ver, expected, f.lan};
        }));
    }
    return recorded;
}

// Leaves alone the cameras that already run `version`; returns the others.
Links leaveCurrent(const Links& links, const std::string& version, UpdateResult& result) {
    if (version.empty())
        return links;
    Links others;
    for (const LinkPtr& link : links) {
        const bool current = live(link) && link->dev()->read([&](const DeviceFields& f) {
            return f.fw_ver == version;
        });
        if (!current) {
            others.push_back(link);
            continue;
        }
        link->kill();
        link->dev()->setStatus(DeviceState::Current);
        result.verdicts[link->dev().get()] = true;
    }
    return others;
}

// The first `count` connected links in the table's order, and the others in
// the batch's.
std::pair<Links, Links> takeCanaries(const Links& links, int count) {
    Links byRow;
    for (const LinkPtr& link : links) {
        if (live(link))
            byRow.push_back(link);
    }
    std::stable_sort(byRow.begin(), byRow.end(), [](const LinkPtr& a, const LinkPtr& b) {
        return a->dev()->tableid() < b->dev()->tableid();
    });
    byRow.resize(std::min<std::size_t>(byRow.size(), static_cast<std::size_t>(count)));
    Links others;
    for (const LinkPtr& link : links) {
        if (std::find(byRow.begin(), byRow.end(), link) == byRow.end())
            others.push_back(link);
    }
    return {byRow, others};
}

// Steps `pool` until every upload of `stage` has ended, the program stops,
// or (once) a pass found nothing left to wait for. The pool is stepped
// whenever a link reports a change, so that a freed slot is taken at once;
// the front end hears of it every half second, the progress counting every
// chunk of `all`. False when no pass ran.
bool waitForUploads(UploadPool& pool, const Links& stage, const Links& all,
                    std::int64_t chunksPerImage, LinkEvents& events) {
    auto now = Clock::now();
    pool.step(now);
    bool passed = false;
    bool anyReady = false;
    const auto passPause = timing().pass;
    auto nextPass = now + passPause;
    while (running.load() && (!passed || anyReady)) {
        events.waitUntil(nextPass);
        now = Clock::now();
        pool.step(now);
        if (now < nextPass)
            continue;
        nextPass += passPause;
        passed = true;
        bool allDone = true;
        anyReady = false;
        for (const LinkPtr& link : stage) {
            allDone = allDone && reportedSuccess(link);
            anyReady = anyReady || link->state() == LinkStatus::Ready;
        }
        std::int64_t parts = 0;
        for (const LinkPtr& link : all)
            parts += link->part();
        frontEnd->progress(
            uploadPercent(parts, chunksPerImage * static_cast<std::int64_t>(all.size())),
            kUploadText);
        frontEnd->redraw();
        if (allDone)
            break;
    }
    return passed;
}

int countUpdated(const Links& links) {
    return static_cast<int>(std::count_if(links.begin(), links.end(), reportedSuccess));
}

std::int64_t chunksOf(const PinnedImage& image) {
    constexpr std::int64_t kChunk = 65536;
    return (image.size() + kChunk - 1) / kChunk;
}

// The canaries' return, proven on this thread before the others start.
// True when every canary came back on new firmware.
bool proveCanaries(const std::vector<UpdatedCamera>& canaries, bool restoreSettings,
                   UpdateResult& result) {
    ReturnCheck check(canaries, restoreSettings);
    const auto wait = rebootWaitLimit().count() > 0 ? rebootWaitLimit() : kCanaryWaitWhenNone;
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
    bool allBack = true;
    // Proven: back on the new firmware with the settings it had (kept, or
    // restored and read back).
    for (std::size_t i = 0; i < canaries.size(); ++i) {
        const bool back = check.proven(i);
        result.verdicts[canaries[i].dev.get()] = back;
        allBack = allBack && back;
    }
    return allBack && running.load();
}

// The distinct values of `versions` in their first order, joined for a text.
QString joinDistinct(const std::vector<std::string>& versions) {
    QStringList distinct;
    for (const std::string& version : versions) {
        const QString text = QString::fromStdString(version);
        if (!distinct.contains(text))
            distinct << text;
    }
    return distinct.join(", ");
}

// Without an expected version nothing proves that the canaries came back on
// the firmware the image was meant to bring (a recovery image is a new
// version too): the operator says so before the others are touched. The
// version they came back with, when they agree on one; empty when the
// operator declined.
std::optional<std::string> confirmCanaryVersion(const std::vector<UpdatedCamera>& canaries,
                                                int rest) {
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const UpdatedCamera& canary : canaries) {
        before.push_back(canary.version);
        after.push_back(canary.dev->read([](const DeviceFields& f) { return f.fw_ver; }));
    }
    if (rest > 0 &&
        !frontEnd->question(QStringLiteral("Пробное обновление"),
                            QStringLiteral("Пробные устройства вернулись с версией %1 (была %2). "
                                           "Обновить остальные %3 устройств?")
                                .arg(joinDistinct(after), joinDistinct(before))
                                .arg(rest)))
        return std::nullopt;
    const bool agree = std::all_of(after.begin(), after.end(),
                                   [&](const std::string& v) { return v == after.front(); });
    return agree ? after.front() : std::string();
}

// Canaries proven back; a canary that took the image without the proof
// that followed is not.
int countProven(const std::vector<UpdatedCamera>& canaries, const UpdateResult& result) {
    int proven = 0;
    for (const UpdatedCamera& canary : canaries) {
        const DeviceState state = canary.dev->status().state();
        const auto verdict = result.verdicts.find(canary.dev.get());
        const bool back = state == DeviceState::Back || state == DeviceState::SettingsRestored;
        proven += verdict != result.verdicts.end() && verdict->second && back ? 1 : 0;
    }
    return proven;
}

void leaveUntouched(const Links& links) {
    for (const LinkPtr& link : links) {
        if (!live(link))
            continue;
        link->kill();
        link->dev()->setStatus(DeviceState::NotUpdated);
    }
}

} // namespace

UpdateResult runUpdate(const Links& links, const UpdateRequest& request, LinkEvents& events) {
    UpdateResult result;
    const RolloutSettings& settings = request.settings;
    const std::int64_t chunks = chunksOf(*request.image);
    std::string expected = request.expectVersion;
    for (const LinkPtr& link : links) {
        if (live(link))
            result.meant.push_back(link->dev());
    }
    Links pending = leaveCurrent(links, expected, result);
    const Links all = pending;
    int meant = static_cast<int>(std::count_if(pending.begin(), pending.end(), live));
    int updated = 0;

    auto [canaries, others] = takeCanaries(pending, settings.canaryCount);
    if (!canaries.empty()) {
        const std::vector<UpdatedCamera> recorded = recordBeforeUpload(canaries, expected);
        UploadPool pool(canaries, request.image, settings.maxParallelUploads, updateWaitLimits(),
                        HaltRule{}, settings.maxRateMbit);
        waitForUploads(pool, canaries, all, chunks, events);
        updated += countUpdated(canaries);
        bool good = running.load() && countUpdated(canaries) == static_cast<int>(canaries.size());
        if (good) {
            good = proveCanaries(recorded, settings.restoreSettings, result);
        } else {
            // Not proven, since the others are not sent the image anyway; a
            // canary that took it is updated as far as anyone can tell.
            for (std::size_t i = 0; i < canaries.size(); ++i)
                result.verdicts[recorded[i].dev.get()] = reportedSuccess(canaries[i]);
        }
        if (!running.load())
            return result;
        const int rest = static_cast<int>(std::count_if(others.begin(), others.end(), live));
        if (!good) {
            const int failed = static_cast<int>(canaries.size()) - countProven(recorded, result);
            leaveUntouched(others);
            frontEnd->error(QStringLiteral("Пробное обновление не удалось"),
                            QStringLiteral("%1 из %2 пробных устройств не обновились. Остальные %3 "
                                           "не обновлялись.")
                                .arg(failed)
                                .arg(canaries.size())
                                .arg(rest));
            return result;
        }
        // The others are to run what the canaries came back with.
        if (expected.empty()) {
            const std::optional<std::string> confirmed = confirmCanaryVersion(recorded, rest);
            if (!confirmed || !running.load()) {
                leaveUntouched(others);
                return result;
            }
            expected = *confirmed;
        }
        const int before = static_cast<int>(std::count_if(others.begin(), others.end(), live));
        pending = leaveCurrent(others, expected, result);
        meant -= before - static_cast<int>(std::count_if(pending.begin(), pending.end(), live));
    }

    const std::vector<UpdatedCamera> recorded = recordBeforeUpload(pending, expected);
    const HaltRule halt{settings.haltMinFinished, settings.haltFailedPercent};
    UploadPool pool(pending, request.image, settings.maxParallelUploads, updateWaitLimits(), halt,
                    settings.maxRateMbit);
    const bool passed = waitForUploads(pool, pending, all, chunks, events);
    updated += countUpdated(pending);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const bool success = reportedSuccess(pending[i]);
        result.verdicts[pending[i]->dev().get()] = success;
        if (success)
            result.toWatch.push_back(recorded[i]);
    }
    result.waitFollows = running.load() && rebootWaitLimit().count() > 0 && !result.toWatch.empty();
    if (pool.halted()) {
        frontEnd->error(
            QStringLiteral("Обновление остановлено"),
            QStringLiteral("Ошибок: %1 из %2 завершённых обновлений. Не обновлялись: %3.")
                .arg(pool.failed())
                .arg(pool.finished())
                .arg(pool.notStarted()));
    } else if (!result.waitFollows && (!passed || updated < meant)) {
        frontEnd->error(kUpdateTitle,
                        QStringLiteral("Обновлено %1 из %2. Не обновлено: %3 (причина в "
                                       "таблице).")
                            .arg(updated)
                            .arg(meant)
                            .arg(meant - updated));
    }
    return result;
}
