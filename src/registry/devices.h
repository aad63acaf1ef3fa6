#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/device_entry.h"

// True for the whole of a table redraw, so that check boxes the redraw sets do
// not feed back into the selection. UI thread only.
extern bool inRedraw;

// The registry: entries keyed by their exact IP text, in insertion order, with
// tableid values always 0..n-1. Every operation takes the registry lock.
class Devices {
public:
    Devices() = default;
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // Adds a new entry at the end, or merges sn/model (when not empty) into
    // the entry that already has this IP text. Invalid IP texts are ignored.
    void insert(const DevicePtr& dev);

    // The operator's tick in row `tableid`; `state` is a Qt::CheckState value.
    // Returns false (and changes nothing) while inRedraw is set; the caller
    // then asks for a redraw only when this returned true.
    bool checkClick(int tableid, int state);

    // First entry in insertion order whose tableid matches, or null.
    DevicePtr getDev(int tableid) const;

    void reset();
    // Clears every selection when all are selected (an empty registry
    // included), otherwise selects all.
    void selectAllCheckboxes();
    // The same over `among` alone (the rows a filter shows): when every one
    // of them is selected they become unselected, otherwise all selected.
    void selectAllCheckboxes(const std::vector<DevicePtr>& among);
    // Removes the selected entries and renumbers the rest in insertion order.
    void deleteSelected();
    // Keeps an entry selected only when its platform code equals pc.
    void unselectByPlatformCode(int64_t pc);
    // The narrowing of a run that polls first and updates at once: keeps
    // selected the entries of platform pc and those whose platform is still
    // unknown (they did not answer; the update's own poll tries them again).
    // Returns the number of selected entries of platform pc.
    int narrowToPlatform(int64_t pc);
    // Selects exactly the entries that took part in batch `batchId` and did
    // not reach its goal; returns how many.
    int selectFailed(int batchId);
    // Clears every selection.
    void unselectAll();
    // Gives `dev` the address `ip`, keeping its row and place: a camera on
    // DHCP came back elsewhere. False, with nothing changed, when `dev` is
    // not in the registry, `ip` is not valid or another entry has it.
    bool changeIp(const DevicePtr& dev, const std::string& ip);

    // Gives the entries, listed in their new row order, tableid 0, 1, 2...
    // `order` must hold every entry exactly once.
    void assignTableIds(const std::vector<DevicePtr>& order);

    std::vector<DevicePtr> entries() const;         // insertion order
    std::vector<DevicePtr> selectedEntries() const; // the ticked ones, in that order
    // Calls f with the fields of every entry, in insertion order, under one
    // hold of the lock: a consistent picture of the whole registry for one
    // acquisition instead of one per field, which counts while thousands of
    // link threads write their entries. f must not block.
    void readAll(const std::function<void(const DeviceFields&)>& f) const;
    DevicePtr find(const std::string& ip) const;
    std::size_t size() const;

private:
    void renumberLocked();
    void selectAllLocked(const std::vector<DevicePtr>& among);

    std::vector<DevicePtr> order_;
    std::unordered_map<std::string, DevicePtr> byIp_;
};

// The process's one registry.
extern Devices d;

// Took part in batch `batchId` (0: none has run yet) and did not reach its goal.
bool failedIn(const DeviceFields& f, int batchId);
// Ticked, its settings changed by the last update and those from before kept:
// what "Восстановить настройки" writes back to.
bool tickedForRestore(const DeviceFields& f);
