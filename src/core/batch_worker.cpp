#include "batch_worker.h"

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

#include <QMessageBox>
#include <QString>

#include "app_state.h"
#include "devices.h"
#include "form.h"
#include "quelt_link.h"

namespace {

using namespace std::chrono_literals;
using LinkPtr = std::shared_ptr<QUELTLink>;
using Links = std::vector<LinkPtr>;

constexpr auto kTickPause = 100ms;
constexpr auto kPassPause = 500ms;
// The question box is shown by the event loop; once that loop has returned
// no answer will ever come, so the wait for one also watches `running`.
constexpr auto kAnswerCheck = 100ms;

std::atomic<std::int64_t> chunkStallMs{kChunkStallLimit.count()};
std::atomic<std::int64_t> flashingMs{kFlashingLimit.count()};

const QString kPollText = QStringLiteral("Опрос");
const QString kUploadText = QStringLiteral("Загрузка прошивки");
const QString kDoneText = QStringLiteral("Ок!");
const QString kConnectTitle = QStringLiteral("Ошибка подключения");
const QString kUpdateTitle = QStringLiteral("Ошибка обновления");

Links openSelectedLinks() {
    Links links;
    for (const DevicePtr& dev : d.entries()) {
        if (dev->selected())
            links.push_back(QUELTLink::create(dev));
    }
    return links;
}

int countIn(const Links& links, LinkStatus state) {
    return static_cast<int>(std::count_if(
        links.begin(), links.end(), [state](const LinkPtr& l) { return l->state() == state; }));
}

// Waits for every link to leave Connecting, within the budget.
PollBudget pollPhase(const Links& links) {
    const int n = static_cast<int>(links.size());
    PollBudget budget;
    int connecting = 0;
    do {
        std::this_thread::sleep_for(kTickPause);
        budget.tick();
        connecting = countIn(links, LinkStatus::Connecting);
        emit form->barUpdated(pollPercent(connecting, n, budget.left()), kPollText);
    } while (connecting > 0 && budget.hasTime());
    return budget;
}

void closeLinks(const Links& links) {
    for (const LinkPtr& link : links)
        link->kill();
}

void finish() {
    emit form->redrawTable();
    emit form->barUpdated(100, kDoneText);
    emit form->setLock(false);
}

void timeOut(const Links& links) {
    for (const LinkPtr& link : links) {
        if (link->state() == LinkStatus::Connecting)
            link->dev()->setStatus("Timeout");
        link->kill();
    }
    finish();
}

// The operator's answer to the question; a stop counts as No.
bool operatorSaysYes() {
    for (;;) {
        if (const auto answer = form->queueYN.takeFor(kAnswerCheck))
            return *answer == QMessageBox::Yes;
        if (!running.load())
            return false;
    }
}

bool decideUpdate(const Links& links) {
    // Nobody is left to answer or to watch an upload once the program stops.
    if (!running.load())
        return false;
    const int n = static_cast<int>(links.size());
    const int errs = countIn(links, LinkStatus::Dead);
    if (errs == n) {
        emit form->criticalError(
            kConnectTitle,
            QStringLiteral("Ко всем устройствам не получилось подключиться. Причина в таблице."));
        return false;
    }
    if (errs > 0) {
        emit form->askYN(kConnectTitle,
                         QStringLiteral("На %1 из %2 устройств произошла ошибка во время "
                                        "подключения. Обновить остальные %3 устройств?.")
                             .arg(errs)
                             .arg(n)
                             .arg(n - errs));
        return operatorSaysYes();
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

void startUploads(const Links& links, const std::string& path) {
    for (const LinkPtr& link : links) {
        if (!link->startFirmwareUpdate(path)) {
            // The file went away between the check and this link; the link
            // cannot be updated and must not hold up the wait.
            std::cout << "Batch: cannot start the upload to " << link->dev()->ip() << std::endl;
            link->kill();
        }
    }
}

// Gives up on Ready links that have waited past their limit.
void dropOverdue(const Links& links, std::vector<UploadWatch>& watches) {
    const auto now = UploadWatch::Clock::now();
    for (std::size_t i = 0; i < links.size(); ++i) {
        const LinkPtr& link = links[i];
        if (link->state() != LinkStatus::Ready)
            continue;
        if (!watches[i].overdue(link->part(), link->partCount(), now))
            continue;
        std::cout << "Batch: no update result from " << link->dev()->ip() << " in time"
                  << std::endl;
        link->dev()->setStatus("Timeout");
        link->kill();
    }
}

void update(const Links& links, const std::string& path) {
    if (!imageUsable(path)) {
        emit form->criticalError(kUpdateTitle,
                                 QStringLiteral("Не удалось открыть файл прошивки %1. "
                                                "Обновление невозможно.")
                                     .arg(QString::fromStdString(path)));
        return;
    }
    startUploads(links, path);
    std::vector<UploadWatch> watches(links.size(),
                                     UploadWatch(updateWaitLimits(), UploadWatch::Clock::now()));

    bool passed = false;
    bool allDone = false;
    bool anyReady = false;
    while (running.load() && (!passed || anyReady)) {
        std::this_thread::sleep_for(kPassPause);
        passed = true;
        dropOverdue(links, watches);
        std::int64_t parts = 0;
        std::int64_t partCounts = 0;
        allDone = true;
        anyReady = false;
        for (const LinkPtr& link : links) {
            parts += link->part();
            partCounts += link->partCount();
            allDone = allDone && link->updateDone();
            anyReady = anyReady || link->state() == LinkStatus::Ready;
        }
        emit form->barUpdated(uploadPercent(parts, partCounts), kUploadText);
        emit form->redrawTable();
        if (allDone)
            break;
    }
    if (!passed || !allDone)
        emit form->criticalError(kUpdateTitle,
                                 QStringLiteral("Во время обновления была потеряна связь с "
                                                "устройством или произошла ошибка обновления"));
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

UpdateWaitLimits updateWaitLimits() {
    return {std::chrono::milliseconds(chunkStallMs.load()),
            std::chrono::milliseconds(flashingMs.load())};
}

void setUpdateWaitLimits(const UpdateWaitLimits& limits) {
    chunkStallMs.store(limits.chunkStall.count());
    flashingMs.store(limits.flashing.count());
}

UploadWatch::UploadWatch(const UpdateWaitLimits& limits, Clock::time_point started)
    : limits_(limits)
    , lastMove_(started) {}

bool UploadWatch::overdue(int part, int partCount, Clock::time_point now) {
    if (part != lastPart_) {
        lastPart_ = part;
        lastMove_ = now;
    }
    if (part < partCount)
        return now - lastMove_ >= limits_.chunkStall;
    if (!allAcked_) {
        allAcked_ = true;
        ackedAt_ = now;
    }
    return now - ackedAt_ >= limits_.flashing;
}

void runBatch(const std::string& path) {
    emit form->redrawTable();
    emit form->barUpdated(0, kPollText);
    std::this_thread::sleep_for(kTickPause);

    const Links links = openSelectedLinks();
    if (links.empty()) {
        emit form->setLock(false);
        return;
    }

    if (pollPhase(links).ranOut()) {
        timeOut(links);
        return;
    }

    if (!path.empty() && decideUpdate(links))
        update(links, path);

    closeLinks(links);
    finish();
}
