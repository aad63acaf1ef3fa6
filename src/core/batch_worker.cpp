#include "core/batch_worker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <QFileInfo>
#include <QString>

#include "base/timing.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/firmware_image.h"
#include "core/link_budget.h"
#include "core/reboot_watch.h"
#include "registry/batch_record.h"
#include "registry/devices.h"

namespace {

using namespace std::chrono_literals;
using LinkPtr = std::shared_ptr<QUELTLink>;
using Links = std::vector<LinkPtr>;

std::atomic<int> parallelUploads{0};

const QString kPollText = QStringLiteral("Опрос");
const QString kUploadText = QStringLiteral("Загрузка прошивки");
const QString kDoneText = QStringLiteral("Ок!");
const QString kConnectTitle = QStringLiteral("Ошибка подключения");
const QString kUpdateTitle = QStringLiteral("Ошибка обновления");

// Opens a link for every selected entry and files it under `batchId`.
Links openSelectedLinks(const std::shared_ptr<LinkEvents>& events, int batchId,
                        LinkAdmission& admission) {
    Links links;
    for (const DevicePtr& dev : d.entries()) {
        const bool selected = dev->edit([&](DeviceFields& f) {
            if (f.selected) {
                f.batchId = batchId;
                f.batchReached = false;
            }
            return f.selected;
        });
        if (selected)
            links.push_back(admission.open(dev, events));
    }
    return links;
}

// Notes for every link whether its entry reached the batch's goal: the poll
// ("Авторизован", a Ready link) or the update (the camera reported success).
void recordOutcomes(const Links& links, bool update) {
    for (const LinkPtr& link : links) {
        const bool reached = update ? link->updateDone() : link->state() == LinkStatus::Ready;
        link->dev()->edit([&](DeviceFields& f) { f.batchReached = reached; });
    }
}

// The image's name and platform, as the batch's record keeps them.
std::pair<std::string, std::string> imageOf(const std::string& path) {
    if (path.empty())
        return {};
    const QString file = QString::fromStdString(path);
    QString platform;
    try {
        platform = getPlatformName(getFwBinaryPlatformCode(file));
    } catch (const std::exception&) {
        // Gone since it was chosen; the update will say so.
    }
    return {QFileInfo(file).fileName().toStdString(), platform.toStdString()};
}

int countIn(const Links& links, LinkStatus state) {
    return static_cast<int>(std::count_if(
        links.begin(), links.end(), [state](const LinkPtr& l) { return l->state() == state; }));
}

// Waits for every link to leave Connecting, within the budget.
PollBudget pollPhase(const Links& links, LinkAdmission& admission) {
    const int n = static_cast<int>(links.size());
    PollBudget budget;
    int connecting = 0;
    do {
        std::this_thread::sleep_for(timing().tick);
        budget.tick();
        admission.tick(links);
        connecting = countIn(links, LinkStatus::Connecting);
        frontEnd->progress(admission.percent(connecting, n, budget), kPollText);
    } while (connecting > 0 && admission.goesOn(budget));
    return budget;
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
// well: the operator learns that nothing was updated, and why.
void timeOut(const Links& links, bool update) {
    int late = 0;
    recordOutcomes(links, update);
    for (const LinkPtr& link : links) {
        if (link->state() == LinkStatus::Connecting) {
            link->dev()->setStatus("Timeout");
            ++late;
        }
        link->kill();
    }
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

// The image may have been removed or emptied since it was chosen; an empty
// one would give every link nothing to send and the progress nothing to
// divide by.
bool imageUsable(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0)
        return false;
    std::ifstream probe(path, std::ios::binary);
    return probe.good();
}

void update(const Links& links, const std::string& path, LinkEvents& events) {
    if (!imageUsable(path)) {
        frontEnd->error(kUpdateTitle, QStringLiteral("Не удалось открыть файл прошивки %1. "
                                                     "Обновление невозможно.")
                                          .arg(QString::fromStdString(path)));
        return;
    }
    // Success is judged over the cameras the update was meant for: those
    // still connected when it starts.
    const int meant = static_cast<int>(links.size()) - countIn(links, LinkStatus::Dead);
    UploadPool pool(links, path, maxParallelUploads(), updateWaitLimits());
    auto now = UploadWatch::Clock::now();
    pool.step(now);

    // The pool is stepped whenever a link reports a change, so that a freed
    // slot is taken at once; the window hears of it every half second.
    bool passed = false;
    bool allDone = false;
    bool anyReady = false;
    const auto passPause = timing().pass;
    auto nextPass = now + passPause;
    while (running.load() && (!passed || anyReady)) {
        events.waitUntil(nextPass);
        now = UploadWatch::Clock::now();
        pool.step(now);
        if (now < nextPass)
            continue;
        nextPass += passPause;
        passed = true;
        std::int64_t parts = 0;
        allDone = true;
        anyReady = false;
        for (const LinkPtr& link : links) {
            parts += link->part();
            allDone = allDone && link->updateDone();
            anyReady = anyReady || link->state() == LinkStatus::Ready;
        }
        frontEnd->progress(uploadPercent(parts, pool.expectedChunks()), kUploadText);
        frontEnd->redraw();
        if (allDone)
            break;
    }
    const int updated = static_cast<int>(std::count_if(
        links.begin(), links.end(), [](const LinkPtr& link) { return link->updateDone(); }));
    if (!passed || updated < meant)
        frontEnd->error(kUpdateTitle,
                        QStringLiteral("Обновлено %1 из %2. Не обновлено: %3 (причина в "
                                       "таблице).")
                            .arg(updated)
                            .arg(meant)
                            .arg(meant - updated));
}

// The cameras that reported success now reboot; the watch proves that they
// come back, while the controls are free again.
void watchReboots(const Links& links) {
    if (!running.load() || rebootWaitLimit().count() <= 0)
        return;
    std::vector<DevicePtr> updated;
    for (const LinkPtr& link : links) {
        if (link->updateDone())
            updated.push_back(link->dev());
    }
    rebootWatch().start(std::move(updated), rebootWaitLimit(),
                        [](int awaited, int total) { frontEnd->rebootsAwaited(awaited, total); });
}

} // namespace

int pollPercent(int connecting, int links, double budget) {
    const double share = std::min(100.0, 100.0 * (connecting + 1) / links);
    const double r = share * budget / PollBudget::kStart;
    return static_cast<int>(std::floor(100.0 - r));
}

int uploadPercent(std::int64_t parts, std::int64_t partCounts) {
    if (partCounts <= 0)
        return 0;
    return static_cast<int>(100 * parts / partCounts);
}

int maxParallelUploads() {
    return parallelUploads.load();
}

void setMaxParallelUploads(int uploads) {
    parallelUploads.store(std::max(0, uploads));
}

void runBatch(const std::string& path) {
    // A new batch ends the wait for the cameras of the last update.
    rebootWatch().stop();
    const bool updating = !path.empty();
    const auto [image, platform] = imageOf(path);
    const int batchId = beginBatchRecord(updating, image, platform);
    // Within the open-file limit, or not at all: no camera is to be blamed
    // for this workstation's limits.
    LinkAdmission admission(updating);
    if (!admission.admitsSelected(batchId)) {
        finishBatchRecord(batchId);
        frontEnd->lock(false);
        return;
    }

    frontEnd->redraw();
    frontEnd->progress(0, kPollText);
    std::this_thread::sleep_for(timing().tick);

    const auto events = std::make_shared<LinkEvents>();
    const Links links = openSelectedLinks(events, batchId, admission);
    if (links.empty()) {
        finishBatchRecord(batchId);
        frontEnd->lock(false);
        return;
    }

    if (pollPhase(links, admission).ranOut()) {
        timeOut(links, updating);
        finishBatchRecord(batchId);
        return;
    }

    if (updating && decideUpdate(links))
        update(links, path, *events);

    recordOutcomes(links, updating);
    closeLinks(links);
    finishBatchRecord(batchId);
    finish();
    if (updating)
        watchReboots(links);
}
