#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel_upload_limit.h"

class PinnedImage;
class QUELTLink;
class RateLimiter;

// Bounds of the update wait. A camera link stays Ready while its camera keeps
// the bridge open, also when the upload has failed or the camera never sends
// its result, so the batch gives up on a link by these rules:
//  - chunkStall: chunks are still expected, but the link's chunk count has not
//    moved for this long since its own upload started;
//  - flashing: every chunk has been acknowledged, but no result came for this
//    long.
// A link given up on counts as not updated: its entry shows "Timeout" and it
// is closed. The values are the timing's (base/timing.h).
struct UpdateWaitLimits {
    std::chrono::milliseconds chunkStall;
    std::chrono::milliseconds flashing;
};

// The limits in force.
UpdateWaitLimits updateWaitLimits();

// Applies the limits to one link of an update, fed with the link's chunk
// counts at each look. Not thread-safe; the pool owns one per started upload.
class UploadWatch {
public:
    using Clock = std::chrono::steady_clock;

    UploadWatch(const UpdateWaitLimits& limits, Clock::time_point started);

    // True once the link has waited past its limit as of `now`.
    bool overdue(int part, int partCount, Clock::time_point now);

private:
    UpdateWaitLimits limits_;
    int lastPart_ = 0;
    Clock::time_point lastMove_;
    bool allAcked_ = false;
    Clock::time_point ackedAt_;
};

// When a batch stops starting uploads: once at least `minFinished` uploads
// have ended (reported their result, or failed) and at least
// `failedPercent` of those failed. 0 percent: never.
struct HaltRule {
    int minFinished = 5;
    int failedPercent = 0;
};

// Upload progress: the whole part of 100 * parts / partCounts; 0 while no
// chunk is expected at all.
int uploadPercent(std::int64_t parts, std::int64_t partCounts);

// The uploads of one update batch, started a limited number at a time.
//
// Sending the image to every camera at once divides the workstation's link
// among all of them; behind a slow or shared link each upload then gets too
// little to meet the camera's limits, and all of them fail together. The
// pool starts the uploads in the order of its links and starts the next one
// as soon as a camera has taken in its whole image or its upload has ended
// otherwise. Until the halt rule has the results it waits for, a camera that
// is writing the image to flash still holds its slot, so that however long
// flashing takes, an image that every camera refuses reaches at most the
// pool's size plus the rule's minimum before the rule stops the batch; once
// the image has shown itself, flashing cameras leave the link to the next
// uploads. Links already Dead start at once: they send nothing and need no
// slot. A link waiting for its turn shows "Ожидание загрузки"; its stall
// watch starts with its own upload.
//
// With a rate cap, the uploads share one limiter that holds their sum at
// the cap, and each connection is paced by the kernel to the cap divided by
// the uploads sending, which smooths what the limiter lets through.
//
// The batch worker's thread only.
class UploadPool {
public:
    using Clock = std::chrono::steady_clock;
    using LinkPtr = std::shared_ptr<QUELTLink>;

    UploadPool(std::vector<LinkPtr> links, std::shared_ptr<const PinnedImage> image, int fixedLimit,
               const UpdateWaitLimits& limits, HaltRule halt = {}, double maxRateMbit = 0);

    // Starts what may start now and gives up on uploads past their limits.
    void step(Clock::time_point now);

    // Every link's chunks as the progress counts them: the image's chunks
    // for a link whose upload has not started yet.
    std::int64_t expectedChunks() const;
    int limit() const { return limit_.limit(); }
    int running() const;
    int waiting() const;

    // Set before the first step. `hook` runs just before each upload
    // starts, on this thread (the journal's line goes first).
    void setBeforeUpload(std::function<void(const LinkPtr&)> hook) {
        beforeUpload_ = std::move(hook);
    }
    // Uploads of earlier waves of the same update: the halt rule counts them.
    void countEarlierEnds(int finished, int failed);
    // No upload starts at or after `at` (the end of a maintenance window);
    // those not started then are closed and show "Не обновлялось".
    void setStopStartingAt(Clock::time_point at) { stopAt_ = at; }

    // The halt rule stopped the batch: the links that had not started were
    // closed, their rows show "Не обновлялось".
    bool halted() const { return halted_; }
    // The time to stop starting came with links not started.
    bool timeUp() const { return timeUp_; }
    int finished() const { return finished_; }
    int failed() const { return failed_; }
    int notStarted() const { return notStarted_; }

private:
    struct Slot {
        LinkPtr link;
        bool started = false;
        bool live = false;      // its link was connected when its upload started
        bool counted = false;   // its end is in finished_
        bool announced = false; // told the operator it waits for its turn
        std::int64_t paced = 0; // the rate it was last given, bytes a second
        std::optional<UploadWatch> watch;
    };

    bool holdsSlot(const Slot& slot) const;
    void start(Slot& slot, Clock::time_point now);
    void dropOverdue(Clock::time_point now);
    void countEnds();
    void haltIfDue();
    void stopStartingIfDue(Clock::time_point now);
    // Closes every link not started yet; its row shows "Не обновлялось".
    void leaveTheRest();
    void pace();
    int sending() const; // uploads whose camera has not taken the whole image yet

    std::vector<Slot> slots_;
    const std::shared_ptr<const PinnedImage> image_;
    const UpdateWaitLimits limits_;
    const HaltRule halt_;
    const std::int64_t maxBytesPerSecond_;
    const std::shared_ptr<RateLimiter> limiter_; // null without a cap
    const int imageChunks_;
    ParallelUploadLimit limit_;
    std::size_t next_ = 0; // first slot not started yet
    bool halted_ = false;
    bool timeUp_ = false;
    std::optional<Clock::time_point> stopAt_;
    std::function<void(const LinkPtr&)> beforeUpload_;
    int finished_ = 0;
    int failed_ = 0;
    int notStarted_ = 0;
    int sendingAfterStep_ = 1;
};
