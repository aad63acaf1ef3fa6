#include "core/camera_look.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/timing.h"
#include "camera/link_events.h"
#include "camera/quelt_link.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a look notices a stop while it waits for the cameras.
constexpr auto kStopCheck = 100ms;
// Lets a written object go out before the links close, as the LAN dialog
// does.
constexpr auto kAfterWrite = 200ms;

// An entry of the look's own for `row`'s camera at `ip`.
DevicePtr lookEntry(const DevicePtr& row, const std::string& ip) {
    auto entry = std::make_shared<DeviceEntry>(ip);
    const auto credentials = row->credentials();
    entry->edit([&](DeviceFields& f) {
        f.login = credentials.first;
        f.passw = credentials.second;
    });
    return entry;
}

// The camera that answers is the one the write is for.
bool shownToBe(const DevicePtr& entry, const LookTarget& target) {
    return entry->read(
        [&](const DeviceFields& f) { return f.sn == target.sn && f.mac == target.mac; });
}

} // namespace

std::vector<Seen> lookAt(const std::vector<LookTarget>& targets,
                         const std::function<bool()>& stopped) {
    auto events = std::make_shared<LinkEvents>();
    std::vector<DevicePtr> entries;
    std::vector<std::shared_ptr<QUELTLink>> links;
    entries.reserve(targets.size());
    links.reserve(targets.size());
    for (const LookTarget& target : targets) {
        entries.push_back(lookEntry(target.row, target.ip));
        links.push_back(QUELTLink::create(entries.back(), events, false));
    }
    std::vector<Seen> seen(links.size());
    // Each camera's time counts from when its log-in goes out: among many
    // silent addresses a camera's log-in may wait its turn in the bridge
    // loops for longer than a look lasts.
    const auto limit = timing().rebootLook;
    std::vector<std::optional<Clock::time_point>> began(links.size());
    bool wrote = false;
    while (!stopped()) {
        const auto now = Clock::now();
        bool undecided = false;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const LinkStatus state = links[i]->state();
            if (state == LinkStatus::Ready && targets[i].write && !seen[i].written &&
                shownToBe(entries[i], targets[i])) {
                seen[i].written = links[i]->writeLanSettings(*targets[i].write);
                wrote = wrote || seen[i].written;
            }
            if (state != LinkStatus::Connecting)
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
    if (wrote && !stopped())
        std::this_thread::sleep_for(kAfterWrite);
    for (std::size_t i = 0; i < links.size(); ++i) {
        links[i]->kill();
        seen[i].answered = links[i]->infoReceived();
        if (seen[i].answered)
            seen[i].fields = entries[i]->snapshot();
    }
    return seen;
}
