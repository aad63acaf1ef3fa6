#include "core/return_check.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/timing.h"
#include "camera/camera_objects.h"
#include "camera/lan_compare.h"
#include "core/camera_look.h"
#include "core/settings_restore.h"
#include "discovery/udpscan.h"
#include "registry/devices.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both must match: a device with the right serial but another MAC counts as another device.
bool sameCamera(const UpdatedCamera& camera, const DeviceFields& answer) {
    return answer.sn == camera.sn && answer.mac == camera.mac;
}

bool onDhcp(const DevicePtr& dev) {
    return dev->read([](const DeviceFields& f) { return f.dhcp.value_or(false); });
}

std::string serialOf(const Json& answer) {
    return readDiscoveryAnswer(answer).serial.value_or(std::string());
}

// What the camera itself reported reaches its row, which shows `status`
// (and the LAN settings it came back with changed, if any). False when the
// row was taken over meanwhile (a new batch, the operator).
bool showAnswer(const UpdatedCamera& camera, const DeviceFields& answer, DeviceStatus status,
                bool reached, std::vector<std::string> changedKeys = {}) {
    return camera.dev->edit([&](DeviceFields& row) {
        if (row.status != DeviceState::Rebooting)
            return false;
        row.settingsChanged = std::move(changedKeys);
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
    // Back on the new firmware; the settings it had must have come with it.
    if (camera.lanBefore && answer.lan) {
        const LanComparison comparison = compareLan(*camera.lanBefore, *answer.lan);
        std::string added;
        for (const std::string& key : comparison.added)
            added += (added.empty() ? "" : " ") + key;
        if (!added.empty())
            logLine("Reboot check: " + camera.sn + " at " + answer.ip +
                    " came back with LAN settings it did not have: " + added);
        if (!comparison.kept()) {
            logLine("Reboot check: " + camera.sn + " at " + answer.ip +
                    " came back with its LAN settings changed: " + comparison.describeChanges());
            state = ReturnState::SettingsChanged;
            showAnswer(camera, answer, DeviceState::SettingsChanged, false,
                       comparison.changedKeys());
            return;
        }
    }
    state = ReturnState::Back;
    showAnswer(camera, answer, DeviceState::Back, true);
}

} // namespace

ReturnCheck::ReturnCheck(std::vector<UpdatedCamera> cameras, bool restoreChanged)
    : cameras_(std::move(cameras))
    , restore_(restoreChanged)
    , states_(cameras_.size(), ReturnState::Awaited)
    , own_(cameras_.size()) {}

void ReturnCheck::begin() {
    for (const UpdatedCamera& camera : cameras_)
        camera.dev->setStatus(DeviceState::Rebooting);
}

// Back on the new firmware, whatever became of its settings: nothing more
// to look for.
bool ReturnCheck::settled(std::size_t index) const {
    switch (states_.at(index)) {
    case ReturnState::Back:
    case ReturnState::SettingsChanged:
    case ReturnState::Restored:
    case ReturnState::RestoreFailed:
        return true;
    default:
        return false;
    }
}

bool ReturnCheck::proven(std::size_t index) const {
    const ReturnState state = states_.at(index);
    return state == ReturnState::Back || state == ReturnState::Restored;
}

int ReturnCheck::awaited() const {
    int count = 0;
    for (std::size_t i = 0; i < states_.size(); ++i)
        count += settled(i) ? 0 : 1;
    return count;
}

bool ReturnCheck::anyOnDhcpAwaited() const {
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        if (!settled(i) && onDhcp(cameras_[i].dev))
            return true;
    }
    return false;
}

void ReturnCheck::restoreChanged(const Stopped& stopped) {
    if (!restore_)
        return;
    std::vector<std::size_t> which;
    std::vector<RestoreJob> jobs;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        if (states_[i] != ReturnState::SettingsChanged)
            continue;
        which.push_back(i);
        jobs.push_back({cameras_[i].dev, *cameras_[i].lanBefore, cameras_[i].sn, cameras_[i].mac});
    }
    if (jobs.empty())
        return;
    const auto rest = [&](std::chrono::milliseconds pause) {
        const auto until = Clock::now() + pause;
        while (!stopped() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
        return !stopped();
    };
    const std::vector<bool> restored = restoreSettings(jobs, stopped, rest);
    for (std::size_t k = 0; k < which.size(); ++k)
        states_[which[k]] = restored[k] ? ReturnState::Restored : ReturnState::RestoreFailed;
}

void ReturnCheck::look(const Stopped& stopped) {
    std::vector<std::size_t> which;
    std::vector<LookTarget> targets;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        if (settled(i))
            continue;
        which.push_back(i);
        targets.push_back({cameras_[i].dev, cameras_[i].dev->ip(), std::nullopt, {}, {}});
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
    std::vector<LookTarget> targets;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        const UpdatedCamera& camera = cameras_[i];
        if (settled(i) || camera.sn.empty() || !onDhcp(camera.dev))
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
        targets.push_back({camera.dev, candidate, std::nullopt, {}, {}});
    }
    if (targets.empty())
        return;
    const std::vector<Seen> seen = lookAt(targets, stopped);
    for (std::size_t k = 0; k < which.size(); ++k) {
        const UpdatedCamera& camera = cameras_[which[k]];
        const std::string& candidate = targets[k].ip;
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
        if (settled(i))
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
        check.restoreChanged(stopped);
        report();
        if (check.awaited() == 0 || left() <= 0ms)
            break;
        going = rest(std::min(t.rebootPause, left()));
    }
    if (going && check.awaited() > 0 && !stopped() && check.anyOnDhcpAwaited()) {
        // The last chance: cameras on DHCP may have come back elsewhere.
        check.findMoved(stopped);
        check.look(stopped);
        check.restoreChanged(stopped);
    }
    check.finish(!stopped());
    if (progress)
        progress(0, check.total());
}
