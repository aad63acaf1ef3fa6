#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

// What a scan probes, how it takes an answer and what it reports. Apart from
// udpscan.h so that ProbeGroup, which the scan drives, needs nothing of the
// scan itself.

// Sender address -> value of its last accepted answer, in the order in which
// the addresses first answered.
using ScanResult = std::vector<std::pair<std::string, Json>>;

namespace discovery {

// UDP port on which cameras wait for the probe.
inline constexpr unsigned short kPort = 43719;
// The probe, sent without terminator.
inline constexpr std::string_view kProbe = "QUELT-DETECT";
// Longest answer a camera may send; anything longer is a bad datagram.
inline constexpr std::size_t kMaxAnswerBytes = 200;

// Acceptance of one received datagram: at most kMaxAnswerBytes of valid
// UTF-8 holding exactly one JSON value. Never throws.
std::optional<Json> parseAnswer(std::string_view datagram);

// Files accepted answers: a sender already stored gets the new value in its
// old place, a new sender goes to the end. Thousands of cameras answer each
// probe, so the sender is found through an index, not by a search.
class AnswerStore {
public:
    void store(std::string sender, Json value);
    const ScanResult& result() const { return result_; }
    ScanResult take();

private:
    ScanResult result_;
    std::unordered_map<std::string, std::size_t> index_;
};

// An IPv4 network of one of the host's interfaces, in host byte order.
struct Network {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    bool operator==(const Network& other) const {
        return address == other.address && mask == other.mask;
    }
};

// One address the scan probes, and the networks an answer to that probe may
// come from: the interface's own for a directed broadcast; every probed
// interface's for the limited broadcast, which leaves by whichever the
// routes say.
struct ProbeTarget {
    std::string address;
    std::vector<Network> networks;
};

// Whether an answer from `sender` (host byte order) counts for a probe of
// `target`. A camera answers from the address it is reached at: a sender
// outside the probed networks (a spoofed source routed in through a gateway,
// another local user's socket on loopback) would receive the password the
// poll that follows sends, so it is not taken; nor are 0.0.0.0, broadcast
// and multicast sources, nor a network's own address and its broadcast
// address, which no camera has. Both addresses of a /31 are hosts.
bool answerCounts(const ProbeTarget& target, std::uint32_t sender);

// What a scan asks of the kernel, and how long it listens.
struct ScanOptions {
    // Receive buffer asked for on each probe socket: as much as the kernel
    // allows, up to this. It grants at most net.core.rmem_max (212992 bytes
    // on a stock Debian) without privileges; the scan reads while it waits
    // and spreads the answers over several sockets, so it does not count on
    // more than that.
    int receiveBufferBytes = 16 * 1024 * 1024;
    // Sockets sharing each probe's port, each with a queue of its own.
    int socketsPerAddress = 8;
    // One progress step; 101 steps make the time the cameras get to answer.
    std::chrono::milliseconds step{20};
};

// What a scan saw, for benchmarks and diagnosis.
struct ScanStats {
    int sockets = 0;             // probe sockets that sent their three probes
    int receiveBufferBytes = 0;  // the smallest buffer the kernel granted (as getsockopt says)
    std::uint64_t datagrams = 0; // datagrams read
    std::uint64_t dropped = 0;   // datagrams the kernel dropped for want of room
    std::uint64_t foreign = 0;   // datagrams from senders outside the probed networks
};

} // namespace discovery
