#include "core/update_run.h"

#include <chrono>
#include <optional>

#include <QDateTime>
#include <QString>

#include "camera/quelt_link.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/not_after.h"
#include "core/reboot_watch.h"
#include "core/update_journal.h"
#include "core/update_stage.h"
#include "core/upload_pool.h"
#include "journal/journal_writer.h"

using namespace update_stage;

namespace {

using Clock = std::chrono::steady_clock;

const QString kUpdateTitle = QStringLiteral("Ошибка обновления");

// The time to stop starting uploads, on this process's steady clock; none
// without one.
std::optional<Clock::time_point> stopStartingAt(const RolloutSettings& settings,
                                                std::optional<std::string>& shown) {
    if (settings.notAfter.empty())
        return std::nullopt;
    const QDateTime now = QDateTime::currentDateTime();
    const auto at = parseNotAfter(QString::fromStdString(settings.notAfter), now);
    if (!at)
        return std::nullopt;
    shown = notAfterText(*at, now).toStdString();
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(*at - std::chrono::system_clock::now());
}

// What shapes every wave's pool: the halt rule counted across waves, the
// time to stop starting, and the journal's line before each upload.
struct PoolShape {
    const UpdateRequest& request;
    std::optional<Clock::time_point> stopAt;
    int finished = 0; // uploads of earlier waves that ended
    int failed = 0;

    void apply(UploadPool& pool) const {
        pool.countEarlierEnds(finished, failed);
        if (stopAt)
            pool.setStopStartingAt(*stopAt);
        if (JournalWriter* journal = request.journal.get())
            pool.setBeforeUpload(
                [journal](const LinkPtr& link) { journal->upload(journalCamera(link->dev())); });
    }
    void counted(const UploadPool& pool) {
        finished = pool.finished();
        failed = pool.failed();
    }
};

void sayHalted(const UploadPool& pool) {
    frontEnd->error(QStringLiteral("Обновление остановлено"),
                    QStringLiteral("Ошибок: %1 из %2 завершённых обновлений. Не обновлялись: %3.")
                        .arg(pool.failed())
                        .arg(pool.finished())
                        .arg(pool.notStarted()));
}

void sayWaveFailed(std::size_t wave, int failed, int size, int rest) {
    if (wave == 0)
        frontEnd->error(QStringLiteral("Пробное обновление не удалось"),
                        QStringLiteral("%1 из %2 пробных устройств не обновились. Остальные %3 "
                                       "не обновлялись.")
                            .arg(failed)
                            .arg(size)
                            .arg(rest));
    else
        frontEnd->error(QStringLiteral("Волна обновления не удалась"),
                        QStringLiteral("Волна %1: %2 из %3 устройств не обновились. Остальные %4 "
                                       "не обновлялись.")
                            .arg(wave + 1)
                            .arg(failed)
                            .arg(size)
                            .arg(rest));
}

QString timeUpLine(const std::string& shown, int notStarted) {
    return QStringLiteral("После %1 новые загрузки не начинались: не обновлялись %2.")
        .arg(QString::fromStdString(shown))
        .arg(notStarted);
}

} // namespace

UpdateResult runUpdate(const Links& links, const UpdateRequest& request, LinkEvents& events) {
    UpdateResult result;
    const RolloutSettings& settings = request.settings;
    JournalWriter* journal = request.journal.get();
    const std::int64_t chunks = chunksOf(*request.image);
    std::string expected = request.expectVersion;
    for (const LinkPtr& link : links) {
        if (live(link))
            result.meant.push_back(link->dev());
    }
    Links pending = leaveCurrent(links, expected, result, journal);
    pending = leaveAlreadyUpdated(pending, request.history, result, journal);
    const Links all = pending;
    int meant = countLive(pending);
    int updated = 0;

    std::optional<std::string> stopShown;
    PoolShape shape{request, stopStartingAt(settings, stopShown)};
    const HaltRule halt{settings.haltMinFinished, settings.haltFailedPercent};
    const std::vector<int> sizes = waveSizes(settings.waves, settings.canaryCount, meant);

    // Every wave but the last: updated, then proven back, before the next.
    for (std::size_t w = 0; w + 1 < sizes.size(); ++w) {
        auto [wave, rest] = takeFirst(pending, sizes[w]);
        const std::vector<UpdatedCamera> recorded = recordBeforeUpload(wave, expected);
        UploadPool pool(wave, request.image, settings.maxParallelUploads, updateWaitLimits(), halt,
                        settings.maxRateMbit);
        shape.apply(pool);
        waitForUploads(pool, wave, all, chunks, events);
        shape.counted(pool);
        updated += countUpdated(wave);
        bool good = running.load() && !pool.halted() && !pool.timeUp() &&
                    countUpdated(wave) == static_cast<int>(wave.size());
        if (good) {
            good = proveWave(recorded, settings.restoreSettings, result);
        } else {
            // Not proven, since the others are not sent the image anyway; a
            // camera that took it is updated as far as anyone can tell.
            for (std::size_t i = 0; i < wave.size(); ++i)
                result.verdicts[recorded[i].dev.get()] = reportedSuccess(wave[i]);
        }
        journalVerdicts(journal, wave);
        if (!running.load())
            return result;
        const int others = countLive(rest);
        if (pool.halted() || pool.timeUp()) {
            leaveUntouched(rest, result, journal);
            if (pool.halted())
                sayHalted(pool);
            else
                frontEnd->error(kUpdateTitle, timeUpLine(stopShown.value_or(std::string()),
                                                         pool.notStarted() + others));
            return result;
        }
        if (!good) {
            const int failed = static_cast<int>(wave.size()) - countProven(recorded, result);
            leaveUntouched(rest, result, journal);
            sayWaveFailed(w, failed, static_cast<int>(wave.size()), others);
            return result;
        }
        // The others are to run what the first wave came back with.
        if (expected.empty()) {
            const std::optional<std::string> confirmed = confirmVersion(recorded, others);
            if (!confirmed || !running.load()) {
                leaveUntouched(rest, result, journal);
                return result;
            }
            expected = *confirmed;
        }
        pending = leaveCurrent(rest, expected, result, journal);
        meant -= others - countLive(pending);
    }

    // The last wave: its return is the watch's, after the batch.
    const std::vector<UpdatedCamera> recorded = recordBeforeUpload(pending, expected);
    UploadPool pool(pending, request.image, settings.maxParallelUploads, updateWaitLimits(), halt,
                    settings.maxRateMbit);
    shape.apply(pool);
    const bool passed = waitForUploads(pool, pending, all, chunks, events);
    updated += countUpdated(pending);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const bool success = reportedSuccess(pending[i]);
        result.verdicts[pending[i]->dev().get()] = success;
        if (success)
            result.toWatch.push_back(recorded[i]);
    }
    journalVerdicts(journal, pending);
    if (pool.timeUp())
        result.timeUpLine = timeUpLine(stopShown.value_or(std::string()), pool.notStarted());
    result.waitFollows = running.load() && rebootWaitLimit().count() > 0 && !result.toWatch.empty();
    if (pool.halted()) {
        sayHalted(pool);
    } else if (!result.waitFollows && (!passed || updated < meant)) {
        QString text = notUpdatedLine(updated, meant);
        if (!result.timeUpLine.isEmpty())
            text += '\n' + result.timeUpLine;
        frontEnd->error(kUpdateTitle, text);
    }
    return result;
}

QString notUpdatedLine(int updated, int meant) {
    return QStringLiteral("Обновлено %1 из %2. Не обновлено: %3 (причина в таблице).")
        .arg(updated)
        .arg(meant)
        .arg(meant - updated);
}
