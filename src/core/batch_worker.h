#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/upload_pool.h"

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

// Uploads that may run at once in an update batch: 0 (the default) lets the
// batch adapt it to the link, a positive number fixes it. Any thread.
int maxParallelUploads();
void setMaxParallelUploads(int uploads);
