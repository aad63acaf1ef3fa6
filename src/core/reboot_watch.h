#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>

#include "registry/device_entry.h"

// After an update the cameras reboot into the new firmware. The watch proves
// that each one came back: its row shows "Перезагрузка…" while the program
// waits, then what the camera reports (identity and version) with the status
// "Обновлено, связь есть"; a camera that has not answered within the wait
// gets "Нет связи после обновления" and counts as failed. A camera on DHCP
// may come back at another address: before giving up on such cameras, one
// discovery scan looks for their serials, and a row whose camera answered
// from elsewhere takes the new address.
//
// It looks at all awaited cameras at once, first after a settling pause (a
// camera that reported success is still up for a moment before it goes
// down), then again after each pause, each look bounded like a poll; the
// pauses are the timing's (base/timing.h). It runs on a background thread.
//
// The worker thread starts it after an update batch and stops it before the
// next batch; the exit stops it too. Stopping ends the wait cleanly: the
// links are closed, the thread has ended, and rows still awaited show
// "Обновлено" again (their update worked; only the proof is missing).
class RebootWatch {
public:
    // Called on the watch's thread: how many cameras are still awaited, of
    // how many, whenever that changes, and 0 when the wait is over.
    using Progress = std::function<void(int awaited, int total)>;

    RebootWatch() = default;
    ~RebootWatch();
    RebootWatch(const RebootWatch&) = delete;
    RebootWatch& operator=(const RebootWatch&) = delete;

    // Starts waiting for `updated` (a running wait is stopped first), for at
    // most `limit`.
    void start(std::vector<DevicePtr> updated, std::chrono::milliseconds limit, Progress progress);
    // Ends the wait and waits for its thread to end; does nothing when none
    // runs.
    void stop();
    bool running() const { return running_.load(); }

private:
    void run(std::vector<DevicePtr> awaited, std::chrono::steady_clock::time_point deadline,
             Progress progress);
    // One look at `awaited` at their present addresses; removes the ones
    // that answered.
    void look(std::vector<DevicePtr>& awaited);
    // One scan for the DHCP cameras among `awaited`; moves each one found at
    // another address there.
    void findMoved(const std::vector<DevicePtr>& awaited);
    // Sleeps `pause`; false when stopped meanwhile.
    bool rest(std::chrono::milliseconds pause);

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable stopped_;
};

// How long the watch waits for the cameras of one update, from the setting
// update/rebootWaitSeconds (300 s by default).
std::chrono::seconds rebootWaitLimit();
void setRebootWaitLimit(std::chrono::seconds limit);

// What the front ends show while the watch runs: "Ожидание камер после
// перезагрузки: 3 из 10"; "Ок!" once the wait is over (awaited 0).
QString rebootWaitText(int awaited, int total);

// The process's one watch, owned by the worker's side of the program.
RebootWatch& rebootWatch();
