/*
 * Splits a batch of camera links into those to update and those to leave alone, drives the
 * uploads, and proves that updated cameras return. The selection steps settle a camera by closing
 * its link, setting its row's state and storing a verdict, and hand on the remaining links. What a
 * camera ran must be recorded before its upload, because the return check and the operator's
 * question compare against that record. The waits run on the calling thread and poll the shared
 * `running` flag, so a program stop ends them early.
 */
#include "core/update_stage.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <QStringList>

#include "base/timing.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/pinned_image.h"
#include "core/reboot_watch.h"
#include "core/update_journal.h"
#include "core/update_types.h"
#include "core/upload_pool.h"
#include "journal/journal_history.h"

namespace update_stage {

namespace {

using Clock = std::chrono::steady_clock;

// Kept at file scope because waitForUploads passes it with each progress report.
const QString kUploadText = QStringLiteral("Загрузка прошивки");
// A wave, or a camera a lost run left in the middle of its update, must
// prove its return even where the window waits for no camera after an
// update.
constexpr auto kWaitWhenNone = std::chrono::seconds(300);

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

} // namespace

bool live(const LinkPtr& link) {
    return link->state() != LinkStatus::Dead;
}

bool reportedSuccess(const LinkPtr& link) {
    return link->uploadStarted() && link->updateDone();
}

int countLive(const Links& links) {
    return static_cast<int>(std::count_if(links.begin(), links.end(), live));
}

int countUpdated(const Links& links) {
    return static_cast<int>(std::count_if(links.begin(), links.end(), reportedSuccess));
}

// Rounds up, so a partly filled last chunk counts as one: 65536 bytes give 1 chunk, 65537 give 2,
// and an empty image gives 0.
std::int64_t chunksOf(const PinnedImage& image) {
    constexpr std::int64_t kChunk = 65536;
    return (image.size() + kChunk - 1) / kChunk;
}

std::vector<UpdatedCamera> recordBeforeUpload(const Links& links, const std::string& expected) {
    std::vector<UpdatedCamera> recorded;
    recorded.reserve(links.size());
    for (const LinkPtr& link : links) {
        const DevicePtr& dev = link->dev();
        // The row is changed and copied inside one edit, so the record and `lanBefore` hold the
        // same LAN settings. Changes noted by an earlier update are cleared, so they can't be
        // taken for this one's.
        recorded.push_back(dev->edit([&](DeviceFields& f) {
            f.lanBefore = f.lan;
            f.settingsChanged.clear();
            return UpdatedCamera{dev, f.sn, f.mac, f.fw_ver, expected, f.lan};
        }));
    }
    return recorded;
}

namespace {

// Leaves alone the live links whose row `done` holds for: their rows show
// `state`, reached; returns the others.
Links leaveAlone(const Links& links, const std::function<bool(const DeviceFields&)>& done,
                 DeviceState state, UpdateResult& result, JournalWriter* journal) {
    Links others;
    for (const LinkPtr& link : links) {
        // Links that are not live are passed on without reading their row, so they get no verdict
        // here.
        if (!live(link) || !link->dev()->read(done)) {
            others.push_back(link);
            continue;
        }
        link->kill();
        // The state is set before the journal call, which is given only the device and so has to
        // find the new state in its row.
        link->dev()->setStatus(state);
        result.verdicts[link->dev().get()] = true;
        journalVerdict(journal, link->dev());
    }
    return others;
}

} // namespace

Links leaveCurrent(const Links& links, const std::string& version, UpdateResult& result,
                   JournalWriter* journal) {
    // Without this test an empty version would match a camera whose firmware version is not known,
    // and it would be skipped as current.
    if (version.empty())
        return links;
    return leaveAlone(
        links, [&](const DeviceFields& f) { return f.fw_ver == version; }, DeviceState::Current,
        result, journal);
}

Links leaveAlreadyUpdated(const Links& links, const JournalHistory* history, UpdateResult& result,
                          JournalWriter* journal) {
    if (!history || history->cameras.empty())
        return links;
    return leaveAlone(
        links,
        [&](const DeviceFields& f) {
            // Being proven once is not enough: a camera that now reports another version than the
            // one it came back on is handed on for the image again.
            const CameraHistory* known = history->find(f.sn, f.mac);
            return known && known->stand == CameraHistory::Stand::Proven &&
                   known->version == f.fw_ver;
        },
        DeviceState::AlreadyUpdated, result, journal);
}

// Dead links never count towards `count`, but they do stay among the others, so the two lists
// together still hold the whole batch.
std::pair<Links, Links> takeFirst(const Links& links, int count) {
    Links byRow;
    for (const LinkPtr& link : links) {
        if (live(link))
            byRow.push_back(link);
    }
    std::stable_sort(byRow.begin(), byRow.end(), [](const LinkPtr& a, const LinkPtr& b) {
        return a->dev()->tableid() < b->dev()->tableid();
    });
    // Clamped at both ends: a negative count takes none, and a count of 5 with 3 live links takes
    // 3. The cast to an unsigned size is sound only after the max with 0.
    byRow.resize(std::min<std::size_t>(byRow.size(), static_cast<std::size_t>(std::max(0, count))));
    Links others;
    for (const LinkPtr& link : links) {
        if (std::find(byRow.begin(), byRow.end(), link) == byRow.end())
            others.push_back(link);
    }
    return {byRow, others};
}

// Stores false for live links only; the entry of a link that is already dead is not touched, so an
// earlier verdict survives.
void leaveUntouched(const Links& links, UpdateResult& result, JournalWriter* journal) {
    for (const LinkPtr& link : links) {
        if (!live(link))
            continue;
        link->kill();
        link->dev()->setStatus(DeviceState::NotUpdated);
        result.verdicts[link->dev().get()] = false;
        journalVerdict(journal, link->dev());
    }
}

// The pool is stepped at every wake-up, but links are examined and progress is drawn only once per
// pass interval. An event can therefore advance an upload at once without a redraw for each event.
bool waitForUploads(UploadPool& pool, const Links& stage, const Links& all,
                    std::int64_t chunksPerImage, LinkEvents& events) {
    auto now = Clock::now();
    pool.step(now);
    bool passed = false;
    bool anyReady = false;
    const auto passPause = timing().pass;
    auto nextPass = now + passPause;
    // `anyReady` means nothing until a pass has set it, so the first pass is waited for
    // regardless. After that the loop lasts while some link of the stage is still Ready.
    while (running.load() && (!passed || anyReady)) {
        events.waitUntil(nextPass);
        now = Clock::now();
        pool.step(now);
        if (now < nextPass)
            continue;
        // Advancing from the planned time rather than from `now` keeps a late pass from shifting
        // the later ones.
        nextPass += passPause;
        passed = true;
        bool allDone = true;
        anyReady = false;
        for (const LinkPtr& link : stage) {
            allDone = allDone && reportedSuccess(link);
            anyReady = anyReady || link->state() == LinkStatus::Ready;
        }
        // Progress is measured over the whole batch, not the stage: with 10 links and 100 chunks
        // per image the full amount is 1000, so the bar doesn't start again at each wave.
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

void awaitReturn(ReturnCheck& check) {
    const auto wait = rebootWaitLimit().count() > 0 ? rebootWaitLimit() : kWaitWhenNone;
    auto stopped = [] { return !running.load(); };
    // Sleeps in slices of at most one tick, so a stop is noticed within about a tick even during a
    // long pause. The result tells the check whether to go on.
    auto rest = [&](std::chrono::milliseconds pause) {
        const auto until = Clock::now() + pause;
        while (running.load() && Clock::now() < until)
            std::this_thread::sleep_for(
                std::min<Clock::duration>(timing().tick, until - Clock::now()));
        return running.load();
    };
    runReturnCheck(check, Clock::now() + wait, rest, stopped,
                   [](int awaited, int total) { frontEnd->rebootsAwaited(awaited, total); });
}

bool proveWave(const std::vector<UpdatedCamera>& wave, bool restoreSettings, UpdateResult& result) {
    ReturnCheck check(wave, restoreSettings);
    awaitReturn(check);
    bool allBack = true;
    // No early exit on a failure: each camera of the wave needs its own verdict, even when the
    // wave has already failed.
    for (std::size_t i = 0; i < wave.size(); ++i) {
        const bool back = check.proven(i);
        result.verdicts[wave[i].dev.get()] = back;
        allBack = allBack && back;
    }
    // A stop also fails the wave, so the caller doesn't go on to the next one while the program is
    // closing.
    return allBack && running.load();
}

int countProven(const std::vector<UpdatedCamera>& wave, const UpdateResult& result) {
    int proven = 0;
    for (const UpdatedCamera& camera : wave) {
        // Both the verdict and the row's present state must agree, so a true verdict stored for a
        // mere upload success does not count as proven.
        const DeviceState state = camera.dev->status().state();
        const auto verdict = result.verdicts.find(camera.dev.get());
        const bool back = state == DeviceState::Back || state == DeviceState::SettingsRestored;
        proven += verdict != result.verdicts.end() && verdict->second && back ? 1 : 0;
    }
    return proven;
}

// Three outcomes must be kept apart: no value means the operator declined, an empty string means
// go on without an expected version, and other text is the version to expect.
std::optional<std::string> confirmVersion(const std::vector<UpdatedCamera>& wave, int rest) {
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const UpdatedCamera& camera : wave) {
        before.push_back(camera.version);
        after.push_back(camera.dev->read([](const DeviceFields& f) { return f.fw_ver; }));
    }
    if (after.empty())
        return std::string();
    // With no cameras left to update there is nothing to ask, and the version is returned
    // directly.
    if (rest > 0 &&
        !frontEnd->question(QStringLiteral("Пробное обновление"),
                            QStringLiteral("Пробные устройства вернулись с версией %1 (была %2). "
                                           "Обновить остальные %3 устройств?")
                                .arg(joinDistinct(after), joinDistinct(before))
                                .arg(rest)))
        return std::nullopt;
    // Returned versions of A, A and B give an empty string even after the operator agreed, since
    // no single version can be demanded of the others.
    const bool agree = std::all_of(after.begin(), after.end(),
                                   [&](const std::string& v) { return v == after.front(); });
    return agree ? after.front() : std::string();
}

void journalVerdicts(JournalWriter* journal, const Links& links) {
    if (!journal)
        return;
    for (const LinkPtr& link : links)
        journalVerdict(journal, link->dev());
}

} // namespace update_stage
