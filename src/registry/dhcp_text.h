#pragma once

#include <optional>
#include <string>

// What the DHCP column shows for an entry's DHCP flag (DeviceFields::dhcp,
// as the camera reader reads the LAN object): "ON", "OFF", or "?" when it is
// unknown.
std::string dhcpText(const std::optional<bool>& dhcp);
