#include "core/upload_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/log.h"
#include "base/timing.h"
#include "camera/quelt_link.h"
#include "core/pinned_image.h"

namespace {

constexpr std::int64_t kChunkBytes = 65536;

int chunksOf(std::int64_t size) {
    return static_cast<int>((size + kChunkBytes - 1) / kChunkBytes);
}

} // namespace

UpdateWaitLimits updateWaitLimits() {
    const Timing t = timing();
    return {t.chunkStall, t.flashing};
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

UploadPool::UploadPool(std::vector<LinkPtr> links, std::shared_ptr<const PinnedImage> image,
                       int fixedLimit, const UpdateWaitLimits& limits)
    : image_(std::move(image))
    , limits_(limits)
    , imageChunks_(chunksOf(image_->size()))
    , limit_(fixedLimit, static_cast<int>(links.size())) {
    slots_.reserve(links.size());
    for (LinkPtr& link : links)
        slots_.push_back({std::move(link), false, false, std::nullopt});
}

bool UploadPool::holdsSlot(const Slot& slot) const {
    const QUELTLink& link = *slot.link;
    return slot.started && link.state() != LinkStatus::Dead && !link.uploadFailed() &&
           link.part() < link.partCount();
}

int UploadPool::running() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.begin() + next_,
                                          [this](const Slot& s) { return holdsSlot(s); }));
}

int UploadPool::waiting() const {
    return static_cast<int>(std::count_if(slots_.begin() + next_, slots_.end(), [](const Slot& s) {
        return !s.started && s.link->state() != LinkStatus::Dead;
    }));
}

std::int64_t UploadPool::expectedChunks() const {
    std::int64_t total = 0;
    for (const Slot& slot : slots_)
        total += slot.started ? slot.link->partCount() : imageChunks_;
    return total;
}

void UploadPool::start(Slot& slot, Clock::time_point now) {
    slot.started = true;
    if (!slot.link->startFirmwareUpdate(image_->openForUpload())) {
        // No descriptor left for this upload; this link cannot be updated
        // and must not hold up the wait.
        logLine(std::string("Batch: cannot start the upload to ") + slot.link->dev()->ip());
        slot.link->kill();
        return;
    }
    slot.watch.emplace(limits_, now);
}

void UploadPool::step(Clock::time_point now) {
    dropOverdue(now);
    int busy = running();
    for (std::size_t i = next_; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.started)
            continue;
        // A Dead link sends nothing and takes no slot; it only says so.
        if (slot.link->state() == LinkStatus::Dead) {
            start(slot, now);
        } else if (busy < limit_.limit()) {
            start(slot, now);
            ++busy;
        } else if (!slot.announced) {
            slot.announced = true;
            slot.link->dev()->setStatus("Ожидание загрузки");
        }
    }
    while (next_ < slots_.size() && slots_[next_].started)
        ++next_;

    UploadFlow flow;
    for (std::size_t i = 0; i < next_; ++i) {
        const Slot& slot = slots_[i];
        const int part = slot.link->part();
        flow.acked += part;
        flow.answered += std::max(0, part - 1);
        if (part > 0 && holdsSlot(slot))
            ++flow.flowing;
    }
    flow.running = busy;
    flow.waiting = next_ < slots_.size();
    limit_.observe(now, flow);
}

void UploadPool::dropOverdue(Clock::time_point now) {
    for (Slot& slot : slots_) {
        QUELTLink& link = *slot.link;
        if (!slot.watch || link.state() != LinkStatus::Ready)
            continue;
        if (!slot.watch->overdue(link.part(), link.partCount(), now))
            continue;
        logLine(std::string("Batch: no update result from ") + link.dev()->ip() + " in time");
        link.dev()->setStatus("Timeout");
        link.kill();
    }
}
