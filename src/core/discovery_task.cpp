#include "core/discovery_task.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "camera/camera_objects.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/discovery_settings.h"
#include "discovery/sweep.h"
#include "discovery/udpscan.h"
#include "registry/devices.h"

namespace {

// The entry's fields are text; an answer whose identity is not text is a
// camera we cannot describe, so it is passed over rather than guessed at.
bool readText(const std::string& ip, const Known<std::string>& value, const char* key,
              std::string& out) {
    if (!value) {
        logLine(std::string("Discovery answer from ") + ip + ": \"" + key +
                "\" is missing or not a string");
        return false;
    }
    out = *value;
    return true;
}

// What the broadcast scan takes (its 101 steps), against which a sweep's
// share of the bar is weighed.
const double kBroadcastSeconds =
    std::chrono::duration<double>(discovery::ScanOptions{}.step * 101).count();

// The bar under "UDP сканирование" for the broadcast scan and the sweep
// together: each percent once, never back.
class ScanBar {
public:
    explicit ScanBar(BatchFrontEnd& frontEnd)
        : frontEnd_(frontEnd) {}
    void show(double percent) {
        const int whole = std::clamp(static_cast<int>(percent + 1e-9), 0, 100);
        if (whole <= shown_)
            return;
        shown_ = whole;
        frontEnd_.progress(whole, QStringLiteral("UDP сканирование"));
    }

private:
    BatchFrontEnd& frontEnd_;
    int shown_ = -1;
};

} // namespace

int addScanResult(const ScanResult& result, Devices& registry) {
    struct Answer {
        const std::string* ip;
        std::string sn;
        std::string model;
    };
    std::vector<Answer> answers;
    std::unordered_map<std::string, int> claims; // serial -> senders claiming it
    for (const auto& [ip, answer] : result) {
        if (!answer.is_object()) {
            logLine(std::string("Discovery answer from ") + ip + " is not a JSON object");
            continue;
        }
        Answer a{&ip, {}, {}};
        const DiscoveryAnswer values = readDiscoveryAnswer(answer);
        if (!readText(ip, values.serial, "serial", a.sn) ||
            !readText(ip, values.model, "model", a.model))
            continue;
        // A row without a serial cannot be told from any other, nor checked
        // against the rows that claim one.
        if (a.sn.empty()) {
            logLine(std::string("Discovery answer from ") + ip + " has an empty \"serial\"");
            continue;
        }
        ++claims[a.sn];
        answers.push_back(std::move(a));
    }
    // The serials the table held before this scan, each with the first row
    // that holds it, in one look under the registry lock. While a discovery
    // runs the controls are locked, so no other change to the rows meets
    // this one.
    std::unordered_map<std::string, std::string> held; // serial -> address
    registry.readAll([&held](const DeviceFields& f) {
        if (!f.sn.empty())
            held.emplace(f.sn, f.ip);
    });
    for (const Answer& a : answers) {
        // Anyone can learn a camera's serial by probing: of two senders that
        // claim one, at most one is the camera, and the poll would send the
        // password to both. The operator decides which to tick. A row that
        // is already in the table keeps what the operator set (the registry
        // keeps its entry), so only new rows are held back.
        const bool known = registry.find(*a.ip) != nullptr;
        const auto holder = held.find(a.sn);
        const bool heldElsewhere = holder != held.end() && holder->second != *a.ip;
        const bool repeated = claims[a.sn] > 1 || heldElsewhere;
        if (claims[a.sn] > 1)
            logLine("Discovery: serial " + a.sn + " is claimed by " + std::to_string(claims[a.sn]) +
                    " senders, among them " + *a.ip);
        if (heldElsewhere)
            logLine("Discovery: " + *a.ip + " claims serial " + a.sn + ", which the row of " +
                    holder->second + " already holds; " +
                    (known ? "its row keeps its tick and status" : "its new row is unticked"));
        auto dev = std::make_shared<DeviceEntry>(*a.ip);
        dev->edit([&](DeviceFields& f) {
            f.sn = a.sn;
            f.model = a.model;
            f.status = repeated ? DeviceState::RepeatedSerial : DeviceState::Found;
            f.selected = !repeated;
        });
        registry.insert(dev);
    }
    return static_cast<int>(answers.size());
}

void scanIntoRegistry(BatchFrontEnd& frontEnd) {
    const DiscoverySettings settings = discoverySettings();
    const RangesCheck ranges = checkRanges(settings.ranges);
    if (!ranges.mistake.isEmpty()) {
        // A hand-edited settings file: the broadcast scan still runs.
        logLine("Address sweep left out: discovery/ranges holds a bad range (" +
                ranges.mistake.toStdString() + ")");
        frontEnd.error(QStringLiteral("Диапазоны сканирования"), ranges.mistake);
    }
    const bool sweeping = !ranges.ranges.empty();
    const bool broadcasting = settings.broadcast || !sweeping;
    discovery::SweepOptions sweepOptions;
    sweepOptions.timing.probesPerSecond = settings.probeRate;
    // The bar runs once over both, each part weighed by its time.
    double broadcastShare = 1;
    if (sweeping) {
        const double sweepSeconds =
            std::chrono::duration<double>(
                discovery::SweepPlan::estimate(ranges.addresses, sweepOptions.timing))
                .count();
        broadcastShare = broadcasting ? kBroadcastSeconds / (kBroadcastSeconds + sweepSeconds) : 0;
    }
    ScanBar bar(frontEnd);

    discovery::AnswerStore found;
    if (broadcasting) {
        ScanResult result;
        discovery::ScanStats stats;
        try {
            result = udpScan([&](int percent) { bar.show(percent * broadcastShare); },
                             discovery::ScanOptions{}, &stats);
        } catch (const std::exception& e) {
            logLine(std::string("UDP scan failed: ") + e.what());
        }
        if (stats.foreign > 0)
            logLine("UDP scan: " + std::to_string(stats.foreign) +
                    " answers from outside the probed networks passed over");
        for (auto& [sender, answer] : result)
            found.store(std::move(sender), std::move(answer));
    }
    // Closing the window during the broadcast scan: no sweep begins.
    if (sweeping && running.load()) {
        discovery::SweepStats stats;
        try {
            ScanResult result = discovery::sweepAddresses(
                ranges.ranges,
                [&](int percent) {
                    bar.show(100 * broadcastShare + percent * (1 - broadcastShare));
                },
                [] { return !running.load(); }, sweepOptions, &stats);
            // A camera the broadcast found too keeps its row's place.
            for (auto& [sender, answer] : result)
                found.store(std::move(sender), std::move(answer));
            logLine(discovery::sweepSummary(stats));
        } catch (const std::exception& e) {
            logLine(std::string("Address sweep failed: ") + e.what());
        }
    }
    addScanResult(found.result(), d);
    frontEnd.progress(100, "Ок!");
    frontEnd.redraw();
}

void discoveryTask(BatchFrontEnd& frontEnd) {
    frontEnd.lock(true);
    scanIntoRegistry(frontEnd);
    // The poll request of "Опрос версии", without touching a widget here: the
    // window's queued lock runs after the redraw above, so the new rows are
    // locked too.
    frontEnd.lock(true);
    requestBatch(std::string());
}
