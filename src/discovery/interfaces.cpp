#include "discovery/interfaces.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <ifaddrs.h>
#include <netinet/in.h>

namespace discovery {

void forEachInterfaceAddress(const std::function<void(const ifaddrs&)>& visit) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw std::runtime_error(std::string("cannot list network interfaces: ") +
                                 std::strerror(errno));
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
    for (const ifaddrs* it = list; it; it = it->ifa_next)
        visit(*it);
}

bool isIpv4(const sockaddr* address) {
    return address && address->sa_family == AF_INET;
}

std::uint32_t hostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

} // namespace discovery
