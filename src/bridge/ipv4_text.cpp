/*
 * Turns address text into a network-order in_addr with inet_aton, and spells it back in plain
 * decimal with inet_ntop.
 */
#include "bridge/ipv4_text.h"

#include <arpa/inet.h>

std::optional<in_addr> parseIpv4(const std::string& text) {
    in_addr address{};
    if (text.empty() || inet_aton(text.c_str(), &address) == 0)
        return std::nullopt;
    return address;
}

std::string dottedDecimal(const std::string& text) {
    const auto address = parseIpv4(text);
    if (!address)
        return text;
    char out[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &*address, out, sizeof out))
        return text;
    return out;
}
