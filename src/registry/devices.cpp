#include "registry/devices.h"

#include <algorithm>
#include <mutex>

#include "registry/ip_address.h"

bool inRedraw = false;
Devices d;

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}

void Devices::insert(const DevicePtr& dev) {
    Lock lock(registryMutex());
    const DeviceFields incoming = dev->snapshot();
    if (!ip_address_is_valid(incoming.ip))
        return;
    auto found = byIp_.find(incoming.ip);
    if (found == byIp_.end()) {
        // The size before the push is the new row's number: with three entries present, the fourth
        // gets 3.
        dev->edit([&](DeviceFields& f) { f.tableid = static_cast<int>(order_.size()); });
        order_.push_back(dev);
        byIp_.emplace(incoming.ip, dev);
        return;
    }
    // The address is already known, so the old entry stays and `dev` is not stored. Empty values
    // do not erase known ones, and login, status and selection are kept.
    found->second->edit([&](DeviceFields& existing) {
        if (!incoming.sn.empty())
            existing.sn = incoming.sn;
        if (!incoming.model.empty())
            existing.model = incoming.model;
    });
}

bool Devices::checkClick(int tableid, int state) {
    if (inRedraw)
        return false;
    Lock lock(registryMutex());
    for (const auto& dev : order_) {
        dev->edit([&](DeviceFields& f) {
            if (f.tableid == tableid)
                f.selected = state != 0;
        });
    }
    return true;
}

DevicePtr Devices::getDev(int tableid) const {
    Lock lock(registryMutex());
    for (const auto& dev : order_) {
        if (dev->tableid() == tableid)
            return dev;
    }
    return nullptr;
}

void Devices::reset() {
    Lock lock(registryMutex());
    order_.clear();
    byIp_.clear();
}

void Devices::selectAllCheckboxes() {
    Lock lock(registryMutex());
    selectAllLocked(order_);
}

void Devices::selectAllCheckboxes(const std::vector<DevicePtr>& among) {
    Lock lock(registryMutex());
    selectAllLocked(among);
}

void Devices::selectAllLocked(const std::vector<DevicePtr>& among) {
    const bool allSelected =
        std::all_of(among.begin(), among.end(), [](const DevicePtr& e) { return e->selected(); });
    for (const auto& dev : among)
        dev->edit([&](DeviceFields& f) { f.selected = !allSelected; });
}

void Devices::deleteSelected() {
    Lock lock(registryMutex());
    std::vector<DevicePtr> kept;
    kept.reserve(order_.size());
    for (const auto& dev : order_) {
        if (dev->selected())
            byIp_.erase(dev->ip());
        else
            kept.push_back(dev);
    }
    order_ = std::move(kept);
    // Closes the gaps: after row 1 of 0, 1, 2 goes, the rest become 0 and 1. This follows order_,
    // replacing numbers given by assignTableIds.
    renumberLocked();
}

void Devices::unselectByPlatformCode(int64_t pc) {
    Lock lock(registryMutex());
    for (const auto& dev : order_) {
        dev->edit([&](DeviceFields& f) { f.selected = f.selected && f.platform_code == pc; });
    }
}

int Devices::narrowToPlatform(int64_t pc) {
    Lock lock(registryMutex());
    int matching = 0;
    for (const auto& dev : order_) {
        dev->edit([&](DeviceFields& f) {
            // Entries with no known platform (-1) stay selected but are not counted. For pc 5 and
            // selected codes 5, -1 and 7, the first two stay and the result is 1.
            f.selected = f.selected && (f.platform_code == pc || f.platform_code < 0);
            matching += f.selected && f.platform_code == pc ? 1 : 0;
        });
    }
    return matching;
}

int Devices::selectFailed(int batchId) {
    Lock lock(registryMutex());
    int failed = 0;
    for (const auto& dev : order_) {
        dev->edit([&](DeviceFields& f) {
            f.selected = failedIn(f, batchId);
            failed += f.selected ? 1 : 0;
        });
    }
    return failed;
}

void Devices::unselectAll() {
    Lock lock(registryMutex());
    for (const auto& dev : order_)
        dev->edit([](DeviceFields& f) { f.selected = false; });
}

bool Devices::changeIp(const DevicePtr& dev, const std::string& ip) {
    Lock lock(registryMutex());
    const std::string old = dev->ip();
    const auto found = byIp_.find(old);
    // `dev` must itself be the entry registered at its address, not a removed one. The new address
    // must be free, so changing to the current address also fails.
    if (found == byIp_.end() || found->second != dev || !ip_address_is_valid(ip) ||
        byIp_.count(ip) > 0)
        return false;
    byIp_.erase(found);
    dev->edit([&](DeviceFields& f) { f.ip = ip; });
    byIp_.emplace(ip, dev);
    return true;
}

void Devices::assignTableIds(const std::vector<DevicePtr>& order) {
    Lock lock(registryMutex());
    int row = 0;
    for (const auto& dev : order)
        dev->edit([&](DeviceFields& f) { f.tableid = row++; });
}

std::vector<DevicePtr> Devices::entries() const {
    Lock lock(registryMutex());
    // A copy of the pointers, so callers can iterate without the lock while the entries stay
    // alive.
    return order_;
}

std::vector<DevicePtr> Devices::selectedEntries() const {
    Lock lock(registryMutex());
    std::vector<DevicePtr> selected;
    for (const DevicePtr& dev : order_) {
        if (dev->selected())
            selected.push_back(dev);
    }
    return selected;
}

void Devices::readAll(const std::function<void(const DeviceFields&)>& f) const {
    Lock lock(registryMutex());
    // `f` runs under the lock and must not add or remove entries, which would invalidate this
    // loop.
    for (const auto& dev : order_)
        dev->read(f);
}

DevicePtr Devices::find(const std::string& ip) const {
    Lock lock(registryMutex());
    auto found = byIp_.find(ip);
    return found == byIp_.end() ? nullptr : found->second;
}

std::size_t Devices::size() const {
    Lock lock(registryMutex());
    return order_.size();
}

void Devices::renumberLocked() {
    int row = 0;
    for (const auto& dev : order_)
        dev->edit([&](DeviceFields& f) { f.tableid = row++; });
}

bool failedIn(const DeviceFields& f, int batchId) {
    return batchId > 0 && f.batchId == batchId && !f.batchReached;
}

bool tickedForRestore(const DeviceFields& f) {
    return f.selected && f.lanBefore && awaitsRestore(f.status.state());
}
