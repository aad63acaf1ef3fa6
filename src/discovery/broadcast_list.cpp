
#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "discovery/interfaces.h"
#include "discovery/udpscan.h"

namespace {

std::string ipv4Text(const sockaddr* sa) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
        throw std::runtime_error("cannot write an interface address as text");
    return text;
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

std::vector<discovery::ProbeTarget> probeTargets() {
    using discovery::hostOrder;
    using discovery::isIpv4;
    std::vector<discovery::ProbeTarget> result{{"255.255.255.255", {}}};
    discovery::forEachInterfaceAddress([&result](const ifaddrs& a) {
        if (!isIpv4(a.ifa_addr))
            return;
        // The interface's own network; an address without a netmask is a
        // network of one.
        const discovery::Network network{
            hostOrder(a.ifa_addr), isIpv4(a.ifa_netmask) ? hostOrder(a.ifa_netmask) : 0xffffffffu};
        // ifa_broadaddr shares its storage with the point-to-point peer
        // address; only IFF_BROADCAST makes it a broadcast address.
        if ((a.ifa_flags & IFF_BROADCAST) && isIpv4(a.ifa_broadaddr)) {
            result.push_back({ipv4Text(a.ifa_broadaddr), {network}});
            return;
        }
        if (!isIpv4(a.ifa_netmask))
            return;
        const std::string address = ipv4Text(a.ifa_addr);
        if (address == "127.0.0.1")
            return;
        try {
            result.push_back({broadcastGen(address, ipv4Text(a.ifa_netmask)), {network}});
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(e.what());
        }
    });
    std::vector<discovery::Network>& everyProbed = result.front().networks;
    for (std::size_t i = 1; i < result.size(); ++i) {
        const discovery::Network& network = result[i].networks.front();
        if (std::find(everyProbed.begin(), everyProbed.end(), network) == everyProbed.end())
            everyProbed.push_back(network);
    }
    return result;
}

std::vector<std::string> broadcastAddresses() {
    std::vector<std::string> addresses;
    for (const discovery::ProbeTarget& target : probeTargets())
        addresses.push_back(target.address);
    return addresses;
}

namespace discovery {

bool answerCounts(const ProbeTarget& target, std::uint32_t sender) {
    const bool special = sender == 0 || sender == 0xffffffffu || (sender >> 28) == 0xe;
    if (special)
        return false;
    for (const Network& network : target.networks) {
        if ((sender & network.mask) != (network.address & network.mask))
            continue;
        // A /31 is a point-to-point link with no network or broadcast
        // address (RFC 3021): both of its addresses are hosts, and a /32 is
        // its one address. Wider networks keep their all-zeros and all-ones
        // host parts for the network itself and its broadcast, which no
        // camera answers from.
        const std::uint32_t hostPart = ~network.mask;
        const std::uint32_t host = sender & hostPart;
        if (hostPart > 1 && (host == 0 || host == hostPart))
            continue;
        return true;
    }
    return false;
}

} // namespace discovery
