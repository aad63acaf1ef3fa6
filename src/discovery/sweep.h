#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/address_ranges.h"
#include "discovery/scan_types.h"
#include "discovery/sweep_plan.h"

// The address sweep: the probe sent by unicast to every address of the
// ranges the operator named, for cameras behind a router that no broadcast
// reaches. A camera answers a probe sent to its own address as it answers a
// broadcast, from that address.
namespace discovery {

struct SweepOptions {
    SweepTiming timing;
    // Sockets the probes go out of, each from a port of its own: address i
    // of the sweep (ascending) goes out of socket i % sockets, and its
    // answer counts only on that one.
    int sockets = 4;
    // Asked for on each socket; the kernel grants at most its rmem_max.
    int receiveBufferBytes = 4 * 1024 * 1024;
};

// What a sweep did, for the log and for benchmarks.
struct SweepStats {
    std::uint64_t addresses = 0;   // addresses it had to probe
    std::uint64_t ownLeftOut = 0;  // the workstation's own addresses the ranges held
    double rate = 0;               // its cap, probes a second
    int sockets = 0;               // sockets it probed from
    int rounds = 0;                // rounds begun
    std::uint64_t probes = 0;      // probes sent
    std::uint64_t sendFailed = 0;  // probes the system refused to send (no route, ...)
    std::uint64_t answered = 0;    // addresses whose answer counts
    std::uint64_t datagrams = 0;   // datagrams read
    std::uint64_t notProbed = 0;   // passed over: from an address it had not probed
    std::uint64_t otherSocket = 0; // passed over: on another socket than the one that probed it
    std::uint64_t bad = 0;         // passed over: too long, not UTF-8, not one JSON value
    std::uint64_t afterBad = 0;    // passed over: from a sender whose earlier datagram was bad
    std::uint64_t overCap = 0;     // passed over: past a sender's first few different answers
    std::uint64_t repeats = 0;     // the same answer again: folded into the first
    std::uint64_t dropped = 0;     // datagrams the kernel dropped for want of room
    bool stopped = false;          // ended early by `stop`
    std::chrono::milliseconds elapsed{0};
};

// Sweeps the ranges, the workstation's own addresses left out, and returns
// every counted answer (sender -> value of its last accepted answer, in the
// order the senders first answered). Blocks its caller for the sweep's time
// (SweepTiming); `progress` runs on the calling thread with 0 .. 100, each
// value once at most; `stop` is looked at at least every tenth of a second
// and ends the sweep with what it has.
//
// An answer counts only when it comes from an address the sweep has
// already probed, on the socket that probed it, and is at most 200 bytes of
// UTF-8 holding one JSON value. The broadcast scan's limits on one sender
// hold too: repeats fold, a sender's first eight different answers stand
// (the last of them is kept), and a bad datagram ends its sender's answers,
// not the socket's, since one socket here serves thousands of addresses.
//
// Throws std::runtime_error when the interfaces cannot be listed or no
// socket can be opened; single failed sends are counted and retried in the
// next round.
ScanResult sweepAddresses(const std::vector<AddressRange>& ranges,
                          const std::function<void(int)>& progress,
                          const std::function<bool()>& stop, const SweepOptions& options = {},
                          SweepStats* stats = nullptr);

// Every IPv4 address of the workstation's interfaces. Throws
// std::runtime_error when the interfaces cannot be listed.
std::vector<std::uint32_t> ownAddresses();

// The sweep's figures in one line for the log.
std::string sweepSummary(const SweepStats& stats);

} // namespace discovery
