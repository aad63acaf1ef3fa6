#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QUELTLink;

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

// How many uploads may run at once.
//
// Fixed when the operator set a number. Otherwise it adapts to the link, the
// way a delay-based congestion control or a gradient concurrency limiter
// does: start a few; while every slot is busy, measure the rate at which the
// cameras acknowledge chunks over an epoch (at least 2 s and 32 chunks, at
// most 10 s); while that rate still grows by a tenth or more from one epoch
// to the next, allow half as many uploads again; once it no longer grows,
// hold. Whatever the growth says, each upload must keep at least
// kSafeChunksPerSecond, eight times what the 60 s limit on a 1 MiB block
// needs: when the rate per upload falls below it, the limit drops to what
// the measured rate can feed at that pace.
class ParallelUploadLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kStart = 4;
    static constexpr double kGrowth = 1.1;
    static constexpr double kStep = 1.5;
    static constexpr double kSafeChunksPerSecond = 8.0 * 16 / 60;
    static constexpr auto kEpochMin = std::chrono::seconds(2);
    static constexpr auto kEpochMax = std::chrono::seconds(10);
    static constexpr std::int64_t kEpochChunks = 32;

    // `fixed` above 0 pins the limit; 0 adapts. `uploads` caps it.
    ParallelUploadLimit(int fixed, int uploads);

    int limit() const { return limit_; }
    bool adaptive() const { return fixed_ <= 0; }

    // Told at every look: the chunks acknowledged so far over all uploads,
    // how many uploads hold a slot, and whether more wait for one.
    void observe(Clock::time_point now, std::int64_t ackedChunks, int running, bool waiting);

private:
    void startEpoch(Clock::time_point now, std::int64_t ackedChunks);

    const int fixed_;
    const int uploads_;
    int limit_;
    bool epochOpen_ = false;
    Clock::time_point epochStart_{};
    std::int64_t epochChunks_ = 0;
    bool saturated_ = true; // every slot was busy all through the epoch
    double previousRate_ = 0;
    bool settled_ = false;
};

// The uploads of one update batch, started a limited number at a time.
//
// Sending the image to every camera at once divides the workstation's link
// among all of them; behind a slow or shared link each upload then gets too
// little to meet the camera's limits, and all of them fail together. The
// pool starts the uploads in the order of its links and starts the next one
// as soon as a camera has taken in its whole image or its upload has ended
// otherwise. Links already Dead start at once: they send nothing and need no
// slot. A link waiting for its turn shows "Ожидание загрузки"; its stall
// watch starts with its own upload.
//
// The batch worker's thread only.
class UploadPool {
public:
    using Clock = std::chrono::steady_clock;
    using LinkPtr = std::shared_ptr<QUELTLink>;

    UploadPool(std::vector<LinkPtr> links, std::string path, int fixedLimit,
               const UpdateWaitLimits& limits);

    // Starts what may start now and gives up on uploads past their limits.
    void step(Clock::time_point now);

    // Every link's chunks as the progress counts them: the image's chunks
    // for a link whose upload has not started yet.
    std::int64_t expectedChunks() const;
    int limit() const { return limit_.limit(); }
    int running() const;
    int waiting() const;

private:
    struct Slot {
        LinkPtr link;
        bool started = false;
        bool announced = false; // told the operator it waits for its turn
        std::optional<UploadWatch> watch;
    };

    bool holdsSlot(const Slot& slot) const;
    void start(Slot& slot, Clock::time_point now);
    void dropOverdue(Clock::time_point now);

    std::vector<Slot> slots_;
    const std::string path_;
    const UpdateWaitLimits limits_;
    const int imageChunks_;
    ParallelUploadLimit limit_;
    std::size_t next_ = 0; // first slot not started yet
};
