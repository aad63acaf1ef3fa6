#include "registry/ip_address.h"

#include <algorithm>

#include <arpa/inet.h>

bool ip_address_is_valid(const std::string& text) {
    // inet_aton stops at the first NUL; a text with an embedded NUL is not an address.
    if (text.find('\0') != std::string::npos)
        return false;
    in_addr addr{};
    if (inet_aton(text.c_str(), &addr) == 0)
        return false;
    return std::count(text.begin(), text.end(), '.') == 3;
}
