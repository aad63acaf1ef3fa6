#pragma once

#include <optional>
#include <string>

#include "registry/device_entry.h"

// The LAN object's "dhcpEnabled", by its truth: cameras of older firmware
// send 0/1 or "" for the flag, and any such value counts. None when there is
// no LAN object or no such key.
std::optional<bool> dhcpEnabled(const std::optional<Json>& lan);

// What the DHCP column shows for an entry's LAN object: "ON", "OFF", or "?"
// when dhcpEnabled() has no answer.
std::string dhcpText(const std::optional<Json>& lan);
