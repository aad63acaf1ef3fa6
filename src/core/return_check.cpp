#include "core/return_check.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/timing.h"
#include "camera/camera_objects.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"
#include "discovery/udpscan.h"
#include "registry/devices.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a look notices a stop while it waits for the cameras.
constexpr auto kStopCheck = 100ms;

// What answered at one address during a look.
struct Seen {
    bool answered = false; // its device info arrived
    DeviceFields fields;   // what it reported
};

// An entry of the look's own for `row`'s camera at `ip`: what answers there
// reaches the row only once it has shown who it is.
DevicePtr lookEntry(const DevicePtr& row, const std::string& ip) {
    auto entry = std::make_shared<DeviceEntry>(ip);
    const auto credentials = row->credentials();
    entry->edit([&](DeviceFields& f) {
        f.login = credentials.first;
        f.passw = credentials.second;
    });
    return entry;
}

// Looks at every (row, address) at once, for at most one reboot look.
std::vector<Seen> lookAt(const std::vector<std::pair<DevicePtr, std::string>>& targets,
                         const ReturnCheck::Stopped& stopped) {
    auto events = std::make_shared<LinkEvents>();
    std::vector<DevicePtr> entries;
    std::vector<std::shared_ptr<QUELTLink>> links;
    entries.reserve(targets.size());
    links.reserve(targets.size());
    for (const auto& [row, ip] : targets) {
        entries.push_back(lookEntry(row, ip));
        links.push_back(QUELTLink::create(entries.back(), events, false));
    }
    // Each camera's time counts from when its log-in goes out: among many
    // silent addresses a camera's log-in may wait its turn in the bridge
    // loops for longer than a look lasts.
    const auto limit = timing().rebootLook;
    std::vector<std::optional<Clock::time_point>> began(links.size());
    while (!stopped()) {
        const auto now = Clock::now();
        bool undecided = false;
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (links[i]->state() != LinkStatus::Connecting)
                continue;
            if (!began[i] && !links[i]->waitingForTurn())
                began[i] = now;
            if (began[i] && now - *began[i] >= limit) {
                links[i]->kill();
                continue;
            }
            undecided = true;
        }
        if (!undecided)
            break;
        events->waitUntil(now + kStopCheck);
    }
    std::vector<Seen> seen(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        links[i]->kill();
        seen[i].answered = links[i]->infoReceived();
        if (seen[i].answered)
            seen[i].fields = entries[i]->snapshot();
    }
    return seen;
}

bool sameCamera(const UpdatedCamera& camera, const DeviceFields& answer) {
    return answer.sn == camera.sn && answer.mac == camera.mac;
}

bool onDhcp(const DevicePtr& dev) {
    return dev->read([](const DeviceFields& f) { return f.dhcp.value_or(false); });
}

std::string serialOf(const Json& answer) {
    return readDiscoveryAnswer(answer).serial.value_or(std::string());
}

// What the camera itself reported reaches its row, which shows `status`.
// False when the row was taken over meanwhile (a new batch, the operator).
bool showAnswer(const UpdatedCamera& camera, const DeviceFields& answer, DeviceStatus status,
                bool reached) {
    return camera.dev->edit([&](DeviceFields& row) {
        if (row.status != DeviceState::Rebooting)
            return false;
        row.info = answer.info;
        if (answer.lan)
            storeLan(row, *answer.lan);
        row.sn = answer.sn;
        row.model = answer.model;
        row.fw_ver = answer.fw_ver;
        row.mac = answer.mac;
        row.platform_code = answer.platform_code;
        row.status = status;
        row.batchReached = reached;
        return true;
    });
}

// Files what answered for `camera`; only its own answer reaches its row, at
// once when it shows the new firmware, at the end otherwise (`own` keeps it).
void judge(const UpdatedCamera& camera, ReturnState& state, std::optional<DeviceFields>& own,
           const Seen& seen) {
    if (!seen.answered)
        return; // what it answered last still stands
    const DeviceFields& answer = seen.fields;
    if (!sameCamera(camera, answer)) {
        state = ReturnState::OtherDevice;
        return;
    }
    own = answer;
    if (answer.fw_ver == camera.version) {
        state = ReturnState::OldVersion;
        return;
    }
    if (!camera.expected.empty() && answer.fw_ver != camera.expected) {
        state = ReturnState::WrongVersion;
        return;
    }
    state = ReturnState::Back;
    showAnswer(camera, answer, DeviceState::Back, true);
}

} // namespace

ReturnCheck::ReturnCheck(std::vector<UpdatedCamera> cameras)
    : cameras_(std::move(cameras))
    , states_(cameras_.size(), ReturnState::Awaited)
    , own_(cameras_.size()) {}

void ReturnCheck::begin() {
    for (const UpdatedCamera& camera : cameras_)
        camera.dev->setStatus(DeviceState::Rebooting);
}

int ReturnCheck::awaited() const {
    return static_cast<int>(std::count_if(states_.begin(), states_.end(),
                                          [](ReturnState s) { return s != ReturnState::Back; }));
}

bool ReturnCheck::anyOnDhcpAwaited() const {
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        if (states_[i] != ReturnState::Back && onDhcp(cameras_[i].dev))
            return true;
    }
    return false;
}

void ReturnCheck::look(const Stopped& stopped) {
    std::vector<std::size_t> which;
    std::vector<std::pair<DevicePtr, std::string>> targets;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        if (states_[i] == ReturnState::Back)
            continue;
        which.push_back(i);
        targets.emplace_back(cameras_[i].dev, cameras_[i].dev->ip());
    }
    if (targets.empty())
        return;
    const std::vector<Seen> seen = lookAt(targets, stopped);
    for (std::size_t k = 0; k < which.size(); ++k)
        judge(cameras_[which[k]], states_[which[k]], own_[which[k]], seen[k]);
}

void ReturnCheck::findMoved(const Stopped& stopped) {
    ScanResult result;
    try {
        result = udpScan([](int) {});
    } catch (const std::exception& e) {
        logLine(std::string("Reboot check: UDP scan failed: ") + e.what());
        return;
    }
    std::map<std::string, std::vector<std::string>> claims; // serial -> senders
    for (const auto& [sender, answer] : result) {
        const std::string serial = serialOf(answer);
        if (!serial.empty())
            claims[serial].push_back(sender);
    }
    std::vector<std::size_t> which;
    std::vector<std::pair<DevicePtr, std::string>> targets;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        const UpdatedCamera& camera = cameras_[i];
        if (states_[i] == ReturnState::Back || camera.sn.empty() || !onDhcp(camera.dev))
            continue;
        const auto found = claims.find(camera.sn);
        if (found == claims.end())
            continue;
        const std::string ip = camera.dev->ip();
        const std::vector<std::string>& senders = found->second;
        if (senders.size() > 1) {
            logLine("Reboot check: " + std::to_string(senders.size()) + " senders claim " +
                    camera.sn + "; its row keeps " + ip);
            continue;
        }
        const std::string& candidate = senders.front();
        if (candidate == ip)
            continue;
        if (d.find(candidate)) {
            logLine("Reboot check: " + camera.sn + " answers at " + candidate +
                    ", which another row holds; its row keeps " + ip);
            continue;
        }
        which.push_back(i);
        targets.emplace_back(camera.dev, candidate);
    }
    if (targets.empty())
        return;
    const std::vector<Seen> seen = lookAt(targets, stopped);
    for (std::size_t k = 0; k < which.size(); ++k) {
        const UpdatedCamera& camera = cameras_[which[k]];
        const std::string& candidate = targets[k].second;
        const std::string ip = camera.dev->ip();
        if (!seen[k].answered || !sameCamera(camera, seen[k].fields)) {
            logLine("Reboot check: the device at " + candidate + " did not show itself to be " +
                    camera.sn + "; its row keeps " + ip);
            continue;
        }
        if (!d.changeIp(camera.dev, candidate)) {
            logLine("Reboot check: " + camera.sn + " came back at " + candidate +
                    ", which its row cannot take; its row keeps " + ip);
            continue;
        }
        logLine("Reboot check: " + camera.sn + " came back at " + candidate + " (was " + ip + ")");
        judge(camera, states_[which[k]], own_[which[k]], seen[k]);
    }
}

void ReturnCheck::finish(bool gaveUp) {
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        const ReturnState state = states_[i];
        if (state == ReturnState::Back)
            continue;
        // Back on another firmware than expected: the row shows what it runs.
        if (gaveUp && state == ReturnState::WrongVersion && own_[i] &&
            showAnswer(cameras_[i], *own_[i], DeviceState::UnexpectedVersion, false))
            continue;
        cameras_[i].dev->edit([&](DeviceFields& f) {
            if (f.status != DeviceState::Rebooting)
                return;
            if (!gaveUp) {
                f.status = DeviceState::Updated;
                return;
            }
            f.status = state == ReturnState::OldVersion     ? DeviceState::VersionUnchanged
                       : state == ReturnState::WrongVersion ? DeviceState::UnexpectedVersion
                       : state == ReturnState::OtherDevice  ? DeviceState::OtherDevice
                                                            : DeviceState::NotBack;
            f.batchReached = false;
        });
    }
}

void runReturnCheck(ReturnCheck& check, Clock::time_point deadline,
                    const std::function<bool(std::chrono::milliseconds)>& rest,
                    const ReturnCheck::Stopped& stopped,
                    const std::function<void(int awaited, int total)>& progress) {
    auto report = [&] {
        if (progress)
            progress(check.awaited(), check.total());
    };
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    check.begin();
    report();
    const Timing t = timing();
    // However short the wait, the settling pause leaves room for one look.
    bool going = rest(std::max(0ms, std::min(t.rebootSettle, left())));
    while (going && check.awaited() > 0) {
        check.look(stopped);
        report();
        if (check.awaited() == 0 || left() <= 0ms)
            break;
        going = rest(std::min(t.rebootPause, left()));
    }
    if (going && check.awaited() > 0 && !stopped() && check.anyOnDhcpAwaited()) {
        // The last chance: cameras on DHCP may have come back elsewhere.
        check.findMoved(stopped);
        check.look(stopped);
    }
    check.finish(!stopped());
    if (progress)
        progress(0, check.total());
}
