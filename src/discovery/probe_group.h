#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

#include "discovery/scan_types.h"

namespace discovery {

// The sockets that probe one broadcast address and take its answers.
//
// A fleet of thousands answers each probe within milliseconds, and the
// kernel drops whatever does not fit a socket's receive queue; an ordinary
// user's queue holds a few hundred answers, filled in about a millisecond.
// So the probe goes out of one socket whose local port is shared, through
// SO_REUSEPORT, by a few more sockets: the kernel spreads the answers over
// them by sender, which multiplies the room, and the scan copies the answers
// out as they arrive. Each answer keeps the kernel's arrival time, so that
// `takeAnswers` can still replay them in the order they reached the port:
// one sender's answers in arrival order, the first bad datagram ending the
// reading (what arrived after it is dropped).
//
// One thread only; the sockets close with the object.
class ProbeGroup {
public:
    ~ProbeGroup();
    ProbeGroup(const ProbeGroup&) = delete;
    ProbeGroup& operator=(const ProbeGroup&) = delete;

    // Opens the sockets for the target's address. Null when any step fails:
    // the address is then left out without a word.
    static std::unique_ptr<ProbeGroup> open(const ProbeTarget& target, const ScanOptions& options,
                                            ScanStats& stats);
    // Sends the probe three times; false when a send fails.
    bool sendProbes();

    // The kernel switches receive timestamps on by deferred work when the
    // first socket of the host asks for them; until then datagrams are
    // stamped when they are read, not when they arrive. Call once the groups
    // are open and before they probe: waits, bounded, until the stamps hold.
    static void awaitArrivalTimes();

    // Descriptors to wait on for answers; fewer once a member has met a
    // datagram that ends its reading.
    void appendWatched(std::vector<int>& fds) const;
    // Copies out, unparsed, what the member `fd` has queued.
    void drain(int fd, ScanStats& stats);
    void drainAll(ScanStats& stats);

    // The answers in arrival order, up to the first bad datagram.
    ScanResult takeAnswers();

private:
    struct Datagram {
        std::int64_t arrivalNs;
        std::uint32_t sequence; // read order, which breaks ties of arrivalNs
        in_addr sender;
        bool bad; // already known bad: oversized, or not from an IPv4 sender
        std::string text;
    };
    // What one member keeps of one sender: its datagrams in arrival order,
    // by index into the member's list.
    struct Sender {
        std::uint32_t last = 0;
        std::uint32_t kept = 0;
    };
    struct Member {
        explicit Member(int socket)
            : fd(socket) {}
        int fd;
        bool ended = false;
        std::uint32_t dropped = 0; // the kernel's count, as last told
        std::vector<Datagram> datagrams;
        std::unordered_map<std::uint32_t, Sender> senders;
    };

    ProbeGroup() = default;
    Member* member(int fd);
    void keep(Member& m, Datagram d);

    ProbeTarget probed_;
    sockaddr_in target_{};
    std::vector<Member> members_;
    std::uint32_t sequence_ = 0;
    bool unstamped_ = false; // some datagram came without the kernel's arrival time
    std::size_t senders_ = 0;
};

} // namespace discovery
