#include "core/reboot_watch.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "base/background_threads.h"
#include "base/log.h"
#include "base/timing.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"
#include "discovery/udpscan.h"
#include "registry/devices.h"
#include "registry/dhcp_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kRebooting = "Перезагрузка…";
const char* const kBack = "Обновлено, связь есть";
const char* const kNotBack = "Нет связи после обновления";
const char* const kUpdated = "Обновлено";

// How often a look notices a stop while it waits for the cameras.
constexpr auto kStopCheck = 100ms;

std::atomic<std::int64_t> waitLimitSeconds{300};

bool answered(const QUELTLink& link) {
    return link.state() == LinkStatus::Ready && link.infoReceived();
}

bool onDhcp(const DevicePtr& dev) {
    return dev->read([](const DeviceFields& f) { return dhcpEnabled(f.lan).value_or(false); });
}

} // namespace

RebootWatch::~RebootWatch() {
    stop();
}

void RebootWatch::start(std::vector<DevicePtr> updated, std::chrono::milliseconds limit,
                        Progress progress) {
    stop();
    if (updated.empty())
        return;
    running_ = true;
    const bool started =
        startBackgroundThread([this, updated = std::move(updated), deadline = Clock::now() + limit,
                               progress = std::move(progress)]() mutable {
            run(std::move(updated), deadline, std::move(progress));
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            stopped_.notify_all();
        });
    if (!started)
        running_ = false;
}

void RebootWatch::stop() {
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

void RebootWatch::run(std::vector<DevicePtr> awaited, Clock::time_point deadline,
                      Progress progress) {
    const int total = static_cast<int>(awaited.size());
    for (const DevicePtr& dev : awaited)
        dev->setStatus(kRebooting);
    auto report = [&] {
        if (progress)
            progress(static_cast<int>(awaited.size()), total);
    };
    report();
    const Timing t = timing();
    bool going = rest(std::min<std::chrono::milliseconds>(
        t.rebootSettle,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
    while (going && !awaited.empty() && Clock::now() < deadline) {
        look(awaited);
        report();
        if (awaited.empty())
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            break;
        going = rest(std::min(t.rebootPause, left));
    }
    if (going && !awaited.empty() && !stop_) {
        // The last chance: cameras on DHCP may have come back elsewhere.
        const bool anyOnDhcp = std::any_of(awaited.begin(), awaited.end(), onDhcp);
        if (anyOnDhcp) {
            findMoved(awaited);
            look(awaited);
        }
    }
    const bool gaveUp = !stop_;
    for (const DevicePtr& dev : awaited) {
        dev->edit([&](DeviceFields& f) {
            // A row the operator or a new batch has taken over keeps its text.
            if (f.status != kRebooting)
                return;
            f.status = gaveUp ? kNotBack : kUpdated;
            if (gaveUp)
                f.batchReached = false;
        });
    }
    awaited.clear();
    if (progress)
        progress(0, total);
}

void RebootWatch::look(std::vector<DevicePtr>& awaited) {
    auto events = std::make_shared<LinkEvents>();
    std::vector<std::shared_ptr<QUELTLink>> links;
    links.reserve(awaited.size());
    for (const DevicePtr& dev : awaited)
        links.push_back(QUELTLink::create(dev, events, false));
    const auto until = Clock::now() + timing().rebootLook;
    while (!stop_ && Clock::now() < until) {
        const bool decided = std::all_of(links.begin(), links.end(), [](const auto& link) {
            return link->state() == LinkStatus::Dead || answered(*link);
        });
        if (decided)
            break;
        events->waitUntil(std::min(until, Clock::now() + kStopCheck));
    }
    std::vector<DevicePtr> still;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (answered(*links[i])) {
            awaited[i]->edit([](DeviceFields& f) {
                f.status = kBack;
                f.batchReached = true;
            });
        } else {
            still.push_back(awaited[i]);
        }
        links[i]->kill();
    }
    awaited = std::move(still);
}

void RebootWatch::findMoved(const std::vector<DevicePtr>& awaited) {
    ScanResult result;
    try {
        result = udpScan([](int) {});
    } catch (const std::exception& e) {
        logLine(std::string("Reboot check: UDP scan failed: ") + e.what());
        return;
    }
    for (const DevicePtr& dev : awaited) {
        if (!onDhcp(dev))
            continue;
        const auto [ip, sn] =
            dev->read([](const DeviceFields& f) { return std::pair(f.ip, f.sn); });
        for (const auto& [sender, answer] : result) {
            const auto serial = answer.is_object() ? answer.find("serial") : answer.end();
            if (sn.empty() || serial == answer.end() || !serial->is_string() ||
                serial->get<std::string>() != sn || sender == ip)
                continue;
            if (d.changeIp(dev, sender))
                logLine(std::string("Reboot check: ") + sn + " came back at " + sender + " (was " +
                        ip + ")");
            break;
        }
    }
}

std::chrono::seconds rebootWaitLimit() {
    return std::chrono::seconds(waitLimitSeconds.load());
}

void setRebootWaitLimit(std::chrono::seconds limit) {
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
