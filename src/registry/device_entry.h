#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "registry/device_status.h"

// The one lock that serialises the registry and every field of every entry.
// Recursive so that code iterating the registry may call entry accessors.
std::recursive_mutex& registryMutex();

// Values of one device, copied out or edited under the registry lock.
struct DeviceFields {
    std::string ip;
    int tableid = 0;
    std::string sn;
    std::string fw_ver;
    bool selected = true;
    DeviceStatus status;
    std::string model;
    std::string login;
    std::string passw;
    // Where login and passw came from: 0 the row's own (the defaults, typed,
    // set for many rows), n the n-th pair of the credential list, written by
    // a link to which the camera answered it. And whether a camera accepted
    // them since they were set.
    int credential = 0;
    bool credentialWorked = false;
    std::optional<Json> lan;
    // The LAN object's DHCP flag as the camera reader reads it (storeLan
    // sets both); unknown without an object or a readable flag.
    std::optional<bool> dhcp;
    std::optional<Json> info;
    std::string mac;
    int64_t platform_code = -1; // -1: none; otherwise an unsigned 32-bit code
    int batchId = 0;            // the last batch the entry took part in (BatchRecord)
    bool batchReached = false;  // whether it reached that batch's goal
    bool batchSkipped = false;  // that batch left it out (another platform than the image's)
    // The LAN object the last update recorded before it sent the image, and
    // the keys that its camera came back with changed (empty: kept, or not
    // compared); what "Восстановить настройки" writes back.
    std::optional<Json> lanBefore;
    std::vector<std::string> settingsChanged;

    // The row's pair is now the operator's own, not yet known to work.
    void markOwnPair() {
        credential = 0;
        credentialWorked = false;
    }
};

// One device and one table row. Shared (std::shared_ptr) by the registry and
// every link or dialog working on it, so it outlives its removal from the
// registry while someone still holds it.
class DeviceEntry {
public:
    // A new entry takes the current default credentials.
    explicit DeviceEntry(std::string ip = {});
    DeviceEntry(const DeviceEntry&) = delete;
    DeviceEntry& operator=(const DeviceEntry&) = delete;

    DeviceFields snapshot() const;

    // Runs f(DeviceFields&) under the registry lock and returns its result.
    template <class F>
    auto edit(F&& f) {
        std::lock_guard<std::recursive_mutex> lock(registryMutex());
        return f(fields_);
    }
    template <class F>
    auto read(F&& f) const {
        std::lock_guard<std::recursive_mutex> lock(registryMutex());
        return f(static_cast<const DeviceFields&>(fields_));
    }

    std::string ip() const;
    int tableid() const;
    bool selected() const;
    DeviceStatus status() const;
    void setStatus(DeviceStatus status);
    std::pair<std::string, std::string> credentials() const; // login, passw

private:
    DeviceFields fields_;
};

using DevicePtr = std::shared_ptr<DeviceEntry>;

// Default credentials given to every new entry. The application sets them
// from its settings at start; until then they are "admin" / "bexun".
void setDefaultCredentials(std::string login, std::string passw);
std::pair<std::string, std::string> defaultCredentials();
