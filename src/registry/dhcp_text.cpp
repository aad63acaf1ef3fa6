#include "registry/dhcp_text.h"

std::string dhcpText(const std::optional<bool>& dhcp) {
    if (!dhcp)
        return "?";
    return *dhcp ? "ON" : "OFF";
}
