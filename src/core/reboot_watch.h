#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>

#include "core/return_check.h"

// After an update the cameras reboot; the watch proves, while the controls
// are free again, that each one came back running the new firmware (see
// ReturnCheck): its row shows "Перезагрузка…" while the program waits, then
// "Обновлено, связь есть" with what the camera reports, or why it is not
// back. It runs on a background thread.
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
    // Called on the watch's thread once the rows show their end, before the
    // watch counts as ended: true when the wait ended by itself (every
    // camera back, or its time up), false when it was stopped.
    using Ended = std::function<void(bool byItself)>;

    RebootWatch() = default;
    ~RebootWatch();
    RebootWatch(const RebootWatch&) = delete;
    RebootWatch& operator=(const RebootWatch&) = delete;

    // Starts waiting for `updated` (a running wait is stopped first), for at
    // most `limit`.
    // With `restoreSettings`, cameras back with their LAN settings changed
    // get them back at once (ReturnCheck).
    void start(std::vector<UpdatedCamera> updated, std::chrono::milliseconds limit,
               Progress progress, Ended ended = {}, bool restoreSettings = false);
    // Ends the wait and waits for its thread to end; does nothing when none
    // runs.
    void stop();
    bool running() const { return running_.load(); }

private:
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
