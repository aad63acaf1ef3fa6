#pragma once

#include <chrono>

// The pauses and limits of the batch and the checks after it, in one place,
// so that tests can shorten them (no real 16 s waits in the suite). The
// product never changes them.
struct Timing {
    // The worker's look at its request flag, the pause before a batch opens
    // its links, and one tick of the poll phase; the poll budget counts
    // 0.1 s per tick whatever this is, so the phase has its 161 ticks.
    std::chrono::milliseconds tick{100};
    // One pass of the update wait, with its progress report.
    std::chrono::milliseconds pass{500};
    // How long an upload may go without a new chunk acknowledged, and how
    // long a camera that took the whole image may take to report. A camera
    // answers about every 64 KiB and the uploader allows each 1 MiB block
    // 60 s, so twice the block limit leaves room for a slow link; cameras
    // write the image to flash before they answer, which takes minutes on
    // the slow ones.
    std::chrono::milliseconds chunkStall{std::chrono::minutes(2)};
    std::chrono::milliseconds flashing{std::chrono::minutes(10)};
    // After an update: the pause before the first look at a rebooting
    // camera (it is still up for a moment after it reported success), how
    // long one look waits, and the pause between looks.
    std::chrono::milliseconds rebootSettle{std::chrono::seconds(10)};
    std::chrono::milliseconds rebootLook{std::chrono::seconds(16)};
    std::chrono::milliseconds rebootPause{std::chrono::seconds(5)};
    // How long a camera is given to apply LAN settings written back to it
    // before they are read back.
    std::chrono::milliseconds restoreSettle{std::chrono::seconds(3)};
    // How long the exit waits for the background threads once the worker
    // has ended: the closed links' threads end after at most one request or
    // one block.
    std::chrono::milliseconds threadsAtExit{std::chrono::seconds(5)};
};

// The timing in force; any thread.
Timing timing();
void setTiming(const Timing& timing);

// Sets a timing for as long as it lives (tests).
class TimingOverride {
public:
    explicit TimingOverride(const Timing& timing);
    ~TimingOverride();
    TimingOverride(const TimingOverride&) = delete;
    TimingOverride& operator=(const TimingOverride&) = delete;

private:
    Timing before_;
};
