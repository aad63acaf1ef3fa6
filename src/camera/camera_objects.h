#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "registry/device_entry.h"

// The camera's objects as this program reads them, each key in this one
// place with one rule: a text holds a JSON string; a flag holds true or
// false, or 1 or 0 as older firmware sends it; a key that is missing or
// holds anything else is unknown, never a default. Everything else reads
// these values, not the objects' keys. The entry keeps the objects whole
// besides (the LAN object goes back to the camera with every key it has).

template <class T>
using Known = std::optional<T>;

// "device/info".
struct DeviceInfo {
    Known<std::string> serial;  // "serial_number"
    Known<std::string> model;   // "product"
    Known<std::string> version; // "camera_sw"
    Known<std::string> mac;     // "mac"
    // "platform_code": 0 when the key is absent (cameras of the first
    // platform never sent one), unknown when it is not an unsigned 32-bit
    // integer.
    Known<std::int64_t> platformCode;
    Known<std::string> uuid;    // "uuid"
    Known<std::string> ip;      // "ip": the address the camera uses now
    Known<std::string> netmask; // "netmask"
    Known<std::string> gateway; // "gateway"
};
DeviceInfo readDeviceInfo(const Json& info);

// "settings/lan/get": the seven settings of the LAN dialog.
struct LanSettings {
    Known<bool> dhcp;              // "dhcpEnabled"
    Known<std::string> ip;         // "ip": the configured static address
    Known<std::string> netmask;    // "netmask"
    Known<std::string> gateway;    // "gateway"
    Known<bool> aux;               // "auxEnabled"
    Known<std::string> auxIp;      // "auxIp"
    Known<std::string> auxNetmask; // "auxNetmask"
};
LanSettings readLanSettings(const Json& lan);

// The keys of the seven settings, in the order a write sets them.
inline constexpr const char* kLanSettingKeys[] = {
    "gateway", "netmask", "ip", "dhcpEnabled", "auxEnabled", "auxIp", "auxNetmask"};
// Whether `key` is one of them.
bool isLanSettingKey(const std::string& key);
// Two values of the LAN object's `key` mean the same setting: for the seven,
// as their rule reads them (1 and true are one setting); for any other key,
// the same JSON value, the order of an object's members aside.
bool sameSetting(const std::string& key, const Json& a, const Json& b);

// Puts the seven settings into `lan` as the LAN dialog's "Запись" does: a
// key the object has keeps its place, a missing one goes to the end, in the
// order of kLanSettingKeys. Unknown values are left out.
void putLanSettings(Json& lan, const LanSettings& settings);

// The answer to a discovery probe: {"serial": ..., "model": ...}.
struct DiscoveryAnswer {
    Known<std::string> serial;
    Known<std::string> model;
};
DiscoveryAnswer readDiscoveryAnswer(const Json& answer);

// Stores a LAN object in an entry together with what the table reads of
// it, so that the two never disagree. The one way a LAN object reaches an
// entry.
void storeLan(DeviceFields& fields, Json lan);
