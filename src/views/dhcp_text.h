#pragma once

#include <optional>

#include <QString>

#include "device_entry.h"

// What the DHCP column shows for an entry's LAN object: "ON" when
// "dhcpEnabled" holds a true value, "OFF" when it holds a false one (false,
// null, zero, empty), "?" when there is no LAN object or no such key.
QString dhcpText(const std::optional<Json>& lan);
