#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// One batch over the selected entries, run on the worker thread once it has
// taken a request; `path` empty: a poll batch, otherwise the firmware image to
// upload. Reaches the window only through the signals of `form` and takes the
// operator's answer from its queueYN. Ends by unlocking the controls exactly
// once on every path, and holds no camera link afterwards.
void runBatch(const std::string& path);

// The poll phase's time: 16 s, lowered by 0.1 s per tick in double precision.
// 0.1 has no exact binary form, so after 160 ticks a sliver is left and a
// phase in which a link stays Connecting runs 161 ticks.
class PollBudget {
public:
    static constexpr double kStart = 16.0;
    static constexpr double kTick = 0.1;

    void tick() { left_ -= kTick; }
    double left() const { return left_; }
    // The phase goes on while some time is left...
    bool hasTime() const { return left_ > 0.0; }
    // ...and counts as timed out when less than this is left at its end, even
    // if the last links connected on that very tick.
    bool ranOut() const { return left_ < 0.01; }

private:
    double left_ = kStart;
};

// Poll progress for `connecting` of `links` links with `budget` seconds left:
// the whole part of 100 - min(100, 100 (c + 1) / n) * budget / 16.
int pollPercent(int connecting, int links, double budget);

// Upload progress: the whole part of 100 * parts / partCounts; 0 while no
// chunk is expected at all.
int uploadPercent(std::int64_t parts, std::int64_t partCounts);

// Bounds of the update wait. A camera link stays Ready while its camera keeps
// the bridge open, also when the upload has failed or the camera never sends
// its result, so the batch gives up on a link by these rules:
//  - chunkStall: chunks are still expected, but the link's chunk count has not
//    moved for this long. A camera answers about every 64 KiB it takes in, and
//    the uploader allows each 1 MiB block 60 s, so a live upload moves well
//    within that; twice the block limit leaves room for a slow link.
//  - flashing: every chunk has been acknowledged, but no result came for this
//    long. Cameras write the image to flash before they answer, which takes
//    minutes on the slow ones.
// A link given up on counts as not updated: its entry shows "Timeout" and it
// is closed.
struct UpdateWaitLimits {
    std::chrono::milliseconds chunkStall;
    std::chrono::milliseconds flashing;
};
constexpr std::chrono::milliseconds kChunkStallLimit = std::chrono::minutes(2);
constexpr std::chrono::milliseconds kFlashingLimit = std::chrono::minutes(10);

// The limits in force; the product never changes them, tests shorten them.
UpdateWaitLimits updateWaitLimits();
void setUpdateWaitLimits(const UpdateWaitLimits& limits);

// Applies the limits to one link of an update, fed with the link's chunk
// counts at each look. Not thread-safe; the batch owns one per link.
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
