#include "discovery/udpscan.h"

#include <cerrno>
#include <memory>

#include <poll.h>

#include "discovery/probe_group.h"

namespace {

using Clock = std::chrono::steady_clock;
using Groups = std::vector<std::unique_ptr<discovery::ProbeGroup>>;

// Waits until `until`, copying out every answer as soon as it arrives.
void drainUntil(Groups& groups, Clock::time_point until, discovery::ScanStats& stats) {
    std::vector<int> fds;
    std::vector<pollfd> watched;
    std::vector<discovery::ProbeGroup*> owners;
    for (;;) {
        watched.clear();
        owners.clear();
        for (const auto& group : groups) {
            fds.clear();
            group->appendWatched(fds);
            for (int fd : fds) {
                watched.push_back({fd, POLLIN, 0});
                owners.push_back(group.get());
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return;
        const int ready = poll(watched.data(), watched.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return; // cannot wait on the sockets; the final read still comes
        for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i) {
            if (watched[i].revents != 0)
                owners[i]->drain(watched[i].fd, stats);
        }
    }
}

} // namespace

namespace discovery {

void AnswerStore::store(std::string sender, Json value) {
    const auto [it, isNew] = index_.try_emplace(sender, result_.size());
    if (isNew)
        result_.emplace_back(std::move(sender), std::move(value));
    else
        result_[it->second].second = std::move(value);
}

ScanResult AnswerStore::take() {
    index_.clear();
    return std::move(result_);
}

} // namespace discovery

ScanResult udpScan(const std::function<void(int)>& progress) {
    return udpScan(progress, discovery::ScanOptions{}, nullptr);
}

ScanResult udpScan(const std::function<void(int)>& progress, const discovery::ScanOptions& options,
                   discovery::ScanStats* stats) {
    const std::vector<discovery::ProbeTarget> targets = probeTargets();
    discovery::ScanStats seen;

    Groups groups;
    groups.reserve(targets.size());
    for (const discovery::ProbeTarget& target : targets) {
        if (auto group = discovery::ProbeGroup::open(target, options, seen))
            groups.push_back(std::move(group));
    }
    discovery::ProbeGroup::awaitArrivalTimes();
    // A group whose probe cannot be sent is left out, as one that cannot be
    // opened.
    Groups probed;
    for (auto& group : groups) {
        if (group->sendProbes())
            probed.push_back(std::move(group));
    }
    groups = std::move(probed);
    seen.sockets = static_cast<int>(groups.size());

    // The steps keep their pace against the start, so reading answers does
    // not stretch the time the cameras get.
    const auto start = Clock::now();
    for (int percent = 0; percent <= 100; ++percent) {
        if (progress)
            progress(percent);
        drainUntil(groups, start + options.step * (percent + 1), seen);
    }

    // Socket by socket in list order, each socket's answers in arrival order.
    discovery::AnswerStore result;
    for (const auto& group : groups) {
        group->drainAll(seen);
        for (auto& [sender, value] : group->takeAnswers())
            result.store(std::move(sender), std::move(value));
    }
    if (stats)
        *stats = seen;
    return result.take();
}
