#pragma once

#include <cstdint>
#include <functional>

struct ifaddrs;
struct sockaddr;

namespace discovery {

// Calls `visit` for every address of this host's interfaces, as the kernel
// lists them. Throws std::runtime_error when they cannot be listed.
void forEachInterfaceAddress(const std::function<void(const ifaddrs&)>& visit);

bool isIpv4(const sockaddr* address);
// An IPv4 address (isIpv4) in host byte order.
std::uint32_t hostOrder(const sockaddr* address);

} // namespace discovery
