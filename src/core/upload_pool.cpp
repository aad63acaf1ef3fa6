#include "core/upload_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/log.h"
#include "base/rate_limiter.h"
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
                       int fixedLimit, const UpdateWaitLimits& limits, HaltRule halt,
                       double maxRateMbit)
    : image_(std::move(image))
    , limits_(limits)
    , halt_(halt)
    , maxBytesPerSecond_(static_cast<std::int64_t>(maxRateMbit * 1e6 / 8))
    , limiter_(maxBytesPerSecond_ > 0 ? std::make_shared<RateLimiter>(maxBytesPerSecond_) : nullptr)
    , imageChunks_(chunksOf(image_->size()))
    , limit_(fixedLimit, static_cast<int>(links.size())) {
    slots_.reserve(links.size());
    for (LinkPtr& link : links) {
        Slot slot;
        slot.link = std::move(link);
        slots_.push_back(std::move(slot));
    }
}

// While its camera takes the image in; and while it writes the image to
// flash too, until the halt rule has the results it waits for: an image that
// every camera refuses then reaches no more cameras than the pool's size and
// the rule's minimum, however long flashing takes. Once that many uploads
// ended and too few failed to halt, the image has shown itself, and a camera
// that is flashing lets the next upload use the link.
bool UploadPool::holdsSlot(const Slot& slot) const {
    const QUELTLink& link = *slot.link;
    if (!slot.started || link.state() == LinkStatus::Dead || link.uploadFailed())
        return false;
    const bool onProbation = halt_.failedPercent > 0 && finished_ < halt_.minFinished;
    return link.part() < link.partCount() || onProbation;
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
    slot.live = slot.link->state() != LinkStatus::Dead;
    if (limiter_ && slot.live) {
        slot.link->setUploadLimiter(limiter_);
        // Its share among the uploads sending once this look has started
        // what it may; the look's end divides the cap anew all the same.
        slot.paced = maxBytesPerSecond_ / std::max(1, sendingAfterStep_);
        slot.link->setUploadRate(slot.paced);
    }
    if (beforeUpload_ && slot.live)
        beforeUpload_(slot.link);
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
    countEnds();
    haltIfDue();
    stopStartingIfDue(now);
    int busy = running();
    sendingAfterStep_ = sending() + std::min(waiting(), std::max(0, limit_.limit() - busy));
    for (std::size_t i = next_; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.started || halted_ || timeUp_)
            continue;
        // A Dead link sends nothing and takes no slot; it only says so.
        if (slot.link->state() == LinkStatus::Dead) {
            start(slot, now);
        } else if (busy < limit_.limit()) {
            start(slot, now);
            ++busy;
        } else if (!slot.announced) {
            slot.announced = true;
            slot.link->dev()->setStatus(DeviceState::Waiting);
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
        // A camera writing its flash holds a slot but takes nothing in.
        if (part > 0 && part < slot.link->partCount() && holdsSlot(slot))
            ++flow.flowing;
    }
    flow.running = busy;
    flow.waiting = next_ < slots_.size() && !halted_ && !timeUp_;
    limit_.observe(now, flow);
    pace();
}

void UploadPool::countEnds() {
    for (std::size_t i = 0; i < next_; ++i) {
        Slot& slot = slots_[i];
        // Ended: its camera reported (the link dies with the result), or the
        // upload failed. A camera still writing its flash has not.
        const bool ended = slot.link->state() == LinkStatus::Dead || slot.link->uploadFailed();
        if (!slot.live || slot.counted || !ended)
            continue;
        slot.counted = true;
        ++finished_;
        failed_ += slot.link->updateDone() ? 0 : 1;
    }
}

void UploadPool::haltIfDue() {
    if (halted_ || halt_.failedPercent <= 0 || finished_ < halt_.minFinished ||
        100 * failed_ < halt_.failedPercent * finished_)
        return;
    halted_ = true;
    leaveTheRest();
    logLine("Batch: " + std::to_string(failed_) + " of " + std::to_string(finished_) +
            " finished uploads failed; no further upload starts");
}

void UploadPool::countEarlierEnds(int finished, int failed) {
    finished_ += finished;
    failed_ += failed;
}

void UploadPool::stopStartingIfDue(Clock::time_point now) {
    if (halted_ || timeUp_ || !stopAt_ || now < *stopAt_)
        return;
    const int before = notStarted_;
    leaveTheRest();
    if (notStarted_ == before)
        return; // every upload started in time
    timeUp_ = true;
    logLine("Batch: the time to start uploads is over; " + std::to_string(notStarted_ - before) +
            " cameras are not updated");
}

void UploadPool::leaveTheRest() {
    for (Slot& slot : slots_) {
        if (slot.started || slot.link->state() == LinkStatus::Dead)
            continue;
        slot.link->kill();
        slot.link->dev()->setStatus(DeviceState::NotUpdated);
        ++notStarted_;
    }
}

int UploadPool::sending() const {
    int count = 0;
    for (std::size_t i = 0; i < next_; ++i) {
        const Slot& slot = slots_[i];
        count += holdsSlot(slot) && slot.link->part() < slot.link->partCount() ? 1 : 0;
    }
    return count;
}

void UploadPool::pace() {
    if (maxBytesPerSecond_ <= 0)
        return;
    const std::int64_t share = maxBytesPerSecond_ / std::max(1, sending());
    for (std::size_t i = 0; i < next_; ++i) {
        Slot& slot = slots_[i];
        if (!holdsSlot(slot) || slot.paced == share)
            continue;
        slot.paced = share;
        slot.link->setUploadRate(share);
    }
}

void UploadPool::dropOverdue(Clock::time_point now) {
    for (Slot& slot : slots_) {
        QUELTLink& link = *slot.link;
        if (!slot.watch || link.state() != LinkStatus::Ready)
            continue;
        if (!slot.watch->overdue(link.part(), link.partCount(), now))
            continue;
        logLine(std::string("Batch: no update result from ") + link.dev()->ip() + " in time");
        link.dev()->setStatus(DeviceState::Timeout);
        link.kill();
    }
}

int uploadPercent(std::int64_t parts, std::int64_t partCounts) {
    if (partCounts <= 0)
        return 0;
    return static_cast<int>(100 * parts / partCounts);
}
