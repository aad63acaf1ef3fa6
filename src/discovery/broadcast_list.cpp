
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "discovery/udpscan.h"

namespace {

std::string ipv4Text(const sockaddr* sa) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
        throw std::runtime_error("cannot write an interface address as text");
    return text;
}

bool isIpv4(const sockaddr* sa) {
    return sa && sa->sa_family == AF_INET;
}

} // namespace

std::string broadcastGen(const std::string& address, const std::string& netmask) {
    in_addr addr{};
    in_addr mask{};
    // The classic parser, as for every address the operator types: it also
    // takes the short and octal forms.
    if (inet_aton(address.c_str(), &addr) == 0)
        throw std::invalid_argument("not an IPv4 address: " + address);
    if (inet_aton(netmask.c_str(), &mask) == 0)
        throw std::invalid_argument("not an IPv4 netmask: " + netmask);
    in_addr bcast{};
    bcast.s_addr = addr.s_addr | ~mask.s_addr;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bcast, text, sizeof text);
    return text;
}

std::vector<std::string> broadcastAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw std::runtime_error(std::string("cannot list network interfaces: ") +
                                 std::strerror(errno));
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);

    std::vector<std::string> result{"255.255.255.255"};
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!isIpv4(it->ifa_addr))
            continue;
        // ifa_broadaddr shares its storage with the point-to-point peer
        // address; only IFF_BROADCAST makes it a broadcast address.
        if ((it->ifa_flags & IFF_BROADCAST) && isIpv4(it->ifa_broadaddr)) {
            result.push_back(ipv4Text(it->ifa_broadaddr));
            continue;
        }
        if (!isIpv4(it->ifa_netmask))
            continue;
        const std::string address = ipv4Text(it->ifa_addr);
        if (address == "127.0.0.1")
            continue;
        try {
            result.push_back(broadcastGen(address, ipv4Text(it->ifa_netmask)));
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(e.what());
        }
    }
    return result;
}
