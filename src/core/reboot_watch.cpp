#include "core/reboot_watch.h"

#include <algorithm>

#include "base/background_threads.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> waitLimitSeconds{300};

} // namespace

RebootWatch::~RebootWatch() {
    stop();
}

void RebootWatch::start(std::vector<UpdatedCamera> updated, std::chrono::milliseconds limit,
                        Progress progress, Ended ended, bool restoreSettings) {
    stop();
    if (updated.empty())
        return;
    running_ = true;
    const bool started = startBackgroundThread(
        [this, updated = std::move(updated), deadline = Clock::now() + limit,
         progress = std::move(progress), ended = std::move(ended), restoreSettings]() mutable {
            ReturnCheck check(std::move(updated), restoreSettings);
            runReturnCheck(
                check, deadline, [this](std::chrono::milliseconds pause) { return rest(pause); },
                [this] { return stop_.load(); }, progress);
            if (ended)
                ended(!stop_.load());
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            stopped_.notify_all();
        });
    if (!started)
        running_ = false;
}

void RebootWatch::stop() {
    // stop_ changes under the mutex, so rest() cannot miss it between testing it and falling
    // asleep.
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    stopped_.notify_all();
    // The thread ends within a look's stop check, or a scan's two seconds.
    stopped_.wait(lock, [this] { return !running_.load(); });
    stop_ = false;
}

bool RebootWatch::rest(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait_for(lock, pause, [this] { return stop_.load(); });
    return !stop_.load();
}

std::chrono::seconds rebootWaitLimit() {
    return std::chrono::seconds(waitLimitSeconds.load());
}

void setRebootWaitLimit(std::chrono::seconds limit) {
    // A negative limit becomes 0, which still leaves time for one look.
    waitLimitSeconds.store(std::max<std::int64_t>(0, limit.count()));
}

RebootWatch& rebootWatch() {
    static RebootWatch watch;
    return watch;
}

QString rebootWaitText(int awaited, int total) {
    if (awaited <= 0)
        return QStringLiteral("Ок!");
    return QStringLiteral("Ожидание камер после перезагрузки: %1 из %2").arg(awaited).arg(total);
}
