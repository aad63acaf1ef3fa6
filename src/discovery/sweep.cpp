#include "discovery/sweep.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery/interfaces.h"
#include "discovery/receive_batch.h"
#include "discovery/udp_socket.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

// Datagrams taken from the kernel per call.
constexpr std::size_t kBatch = 64;
// One byte more than an answer may hold: a datagram that fills it is too long.
constexpr std::size_t kRoom = kMaxAnswerBytes + 1;
// As the broadcast scan: a camera answers each probe alike, so a sender whose
// answers keep changing is flooding; its first few stand.
constexpr std::uint8_t kMaxKeptPerSender = 8;
// The longest wait between two looks at `stop`.
constexpr auto kStopLook = 100ms;
// Probes sent before the sockets are read again.
constexpr int kSendsPerTurn = 256;
// A send that finds no room waits for it this long at most before the probe
// counts as failed (the next round tries the address again).
constexpr auto kRoomWait = 100ms;
constexpr std::uint32_t kNoSlot = 0xffffffffu;

class Sweep {
public:
    Sweep(const std::vector<std::uint32_t>& addresses, const SweepOptions& options,
          SweepStats& stats)
        : addresses_(addresses)
        , options_(options)
        , stats_(stats)
        , plan_(addresses.size(), options.timing, SweepClock::now())
        , slotOf_(addresses.size(), kNoSlot) {}
    ~Sweep() {
        for (int fd : fds_)
            close(fd);
    }
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    void open();
    void run(const std::function<void(int)>& progress, const std::function<bool()>& stop);
    ScanResult result() const;

private:
    struct Kept {
        std::uint32_t index;
        std::uint8_t kept = 0; // different answers taken
        bool ended = false;    // a bad datagram came: nothing more counts
        std::string text;
    };

    // Sends what the plan and the cap allow now; false when a socket had
    // no room for the due probe.
    bool sendDue(SweepClock::time_point now);
    void drain(std::size_t socket);
    void drainAll();
    void take(std::size_t socket, const sockaddr_in& from, socklen_t fromLength,
              std::string_view data, bool truncated);

    const std::vector<std::uint32_t>& addresses_;
    const SweepOptions& options_;
    SweepStats& stats_;
    SweepPlan plan_;
    std::vector<int> fds_;
    std::vector<std::uint32_t> dropped_; // the kernel's count per socket, as last told
    std::vector<std::uint32_t> slotOf_;  // address index -> kept_, for those that sent
    std::vector<Kept> kept_;
    std::optional<SweepClock::time_point> roomSince_;
};

void Sweep::open() {
    const std::size_t wanted = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max(1, options_.sockets)), 1, addresses_.size());
    const int on = 1;
    for (std::size_t i = 0; i < wanted; ++i) {
        const int fd = openUdpSocket();
        if (fd < 0)
            break;
        // A port of its own, taken before the first probe: answers to it
        // are this socket's alone.
        if (!bindPort(fd, 0)) {
            close(fd);
            break;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receiveBufferBytes,
                   sizeof options_.receiveBufferBytes);
        setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        fds_.push_back(fd);
    }
    if (fds_.empty())
        throw std::runtime_error(std::string("cannot open a socket for the address sweep: ") +
                                 std::strerror(errno));
    dropped_.assign(fds_.size(), 0);
    stats_.sockets = static_cast<int>(fds_.size());
}

bool Sweep::sendDue(SweepClock::time_point now) {
    for (int sends = 0; sends < kSendsPerTurn; ++sends) {
        const std::optional<std::size_t> index = plan_.due(now);
        if (!index)
            return true;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(addresses_[*index]);
        const ssize_t sent = sendto(fds_[*index % fds_.size()], kProbe.data(), kProbe.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            // The socket's queue is full: the same probe goes once there is
            // room, unless none comes.
            if (!roomSince_)
                roomSince_ = now;
            if (now - *roomSince_ < kRoomWait)
                return false;
        }
        roomSince_.reset();
        if (sent == static_cast<ssize_t>(kProbe.size()))
            ++stats_.probes;
        else
            ++stats_.sendFailed;
        plan_.sent(now);
        now = SweepClock::now();
    }
    return true;
}

void Sweep::drainAll() {
    for (std::size_t s = 0; s < fds_.size(); ++s)
        drain(s);
}

void Sweep::drain(std::size_t socket) {
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint32_t));
    ReceiveBatch<kBatch, kRoom, kControl> batch;
    const auto& buffers = batch.buffers;
    const auto& senders = batch.senders;
    const auto& messages = batch.messages;
    for (;;) {
        const int got = batch.receive(fds_[socket]);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            const msghdr& h = messages[i].msg_hdr;
            for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c;
                 c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL)
                    continue;
                std::uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                // The kernel counts a socket's drops over its life.
                if (count > dropped_[socket]) {
                    stats_.dropped += count - dropped_[socket];
                    dropped_[socket] = count;
                }
            }
            take(socket, senders[i], h.msg_namelen,
                 std::string_view(buffers[i].data(), messages[i].msg_len),
                 (h.msg_flags & MSG_TRUNC) != 0);
        }
        if (static_cast<std::size_t>(got) < kBatch)
            return;
    }
}

void Sweep::take(std::size_t socket, const sockaddr_in& from, socklen_t fromLength,
                 std::string_view data, bool truncated) {
    ++stats_.datagrams;
    if (from.sin_family != AF_INET || fromLength < sizeof from) {
        ++stats_.notProbed;
        return;
    }
    const std::uint32_t sender = ntohl(from.sin_addr.s_addr);
    const auto found = std::lower_bound(addresses_.begin(), addresses_.end(), sender);
    if (found == addresses_.end() || *found != sender) {
        ++stats_.notProbed;
        return;
    }
    const auto index = static_cast<std::size_t>(found - addresses_.begin());
    // Anyone may send to the sweep's ports with any source: an answer in
    // advance of the probe, or on a socket that never probed that address,
    // is not that address answering.
    if (!plan_.probed(index)) {
        ++stats_.notProbed;
        return;
    }
    if (index % fds_.size() != socket) {
        ++stats_.otherSocket;
        return;
    }
    if (slotOf_[index] == kNoSlot) {
        slotOf_[index] = static_cast<std::uint32_t>(kept_.size());
        kept_.push_back(Kept{static_cast<std::uint32_t>(index), 0, false, {}});
    }
    Kept& k = kept_[slotOf_[index]];
    if (k.ended) {
        ++stats_.afterBad;
        return;
    }
    if (truncated || !parseAnswer(data)) {
        ++stats_.bad;
        k.ended = true;
        // What it sent before still stands; a sender of nothing but bad
        // datagrams is no camera to probe again.
        if (k.kept == 0)
            plan_.refused(index);
        return;
    }
    if (k.kept > 0 && k.text == data) {
        ++stats_.repeats;
        return;
    }
    if (k.kept >= kMaxKeptPerSender) {
        ++stats_.overCap;
        return;
    }
    k.text.assign(data.data(), data.size());
    if (k.kept++ == 0) {
        plan_.answered(index);
        ++stats_.answered;
    }
}

void Sweep::run(const std::function<void(int)>& progress, const std::function<bool()>& stop) {
    const auto start = SweepClock::now();
    int shown = -1;
    std::vector<pollfd> watched(fds_.size());
    for (;;) {
        if (stop && stop()) {
            stats_.stopped = true;
            break;
        }
        auto now = SweepClock::now();
        const bool room = sendDue(now);
        drainAll();
        now = SweepClock::now();
        const int percent = plan_.percent(now);
        if (progress && percent != shown) {
            shown = percent;
            progress(percent);
        }
        if (plan_.done(now))
            break;
        // Until the next probe is due (or there may be room again), the
        // listening ends, or it is time to look at `stop`.
        const SweepClock::time_point until = room ? plan_.wakeAt() : now + 1ms;
        const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until - now), 0ms,
                                     std::chrono::milliseconds(kStopLook));
        for (std::size_t s = 0; s < fds_.size(); ++s)
            watched[s] = {fds_[s], POLLIN, 0};
        if (poll(watched.data(), watched.size(), static_cast<int>(wait.count())) > 0) {
            for (std::size_t s = 0; s < fds_.size(); ++s) {
                if (watched[s].revents != 0)
                    drain(s);
            }
        }
    }
    drainAll();
    stats_.rounds = plan_.round();
    stats_.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(SweepClock::now() - start);
}

ScanResult Sweep::result() const {
    ScanResult result;
    result.reserve(
        std::count_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.kept > 0; }));
    for (const Kept& k : kept_) {
        if (k.kept == 0)
            continue;
        if (auto value = parseAnswer(k.text))
            result.emplace_back(addressText(addresses_[k.index]), std::move(*value));
    }
    return result;
}

ScanResult runSweep(const std::vector<std::uint32_t>& addresses,
                    const std::function<void(int)>& progress, const std::function<bool()>& stop,
                    const SweepOptions& options, SweepStats& stats) {
    stats.addresses = addresses.size();
    stats.rate = options.timing.probesPerSecond;
    if (addresses.empty()) {
        if (progress)
            progress(100);
        return {};
    }
    Sweep sweep(addresses, options, stats);
    sweep.open();
    sweep.run(progress, stop);
    return sweep.result();
}

} // namespace

ScanResult sweepAddresses(const std::vector<AddressRange>& ranges,
                          const std::function<void(int)>& progress,
                          const std::function<bool()>& stop, const SweepOptions& options,
                          SweepStats* stats) {
    std::size_t own = 0;
    const std::vector<std::uint32_t> addresses = expandRanges(ranges, ownAddresses(), &own);
    SweepStats seen;
    seen.ownLeftOut = own;
    ScanResult result = runSweep(addresses, progress, stop, options, seen);
    if (stats)
        *stats = seen;
    return result;
}

std::vector<std::uint32_t> ownAddresses() {
    std::vector<std::uint32_t> own;
    forEachInterfaceAddress([&own](const ifaddrs& a) {
        if (isIpv4(a.ifa_addr))
            own.push_back(hostOrder(a.ifa_addr));
    });
    return own;
}

std::string sweepSummary(const SweepStats& s) {
    auto n = [](std::uint64_t value) { return std::to_string(value); };
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", s.elapsed.count() / 1000.0);
    std::string line =
        "Address sweep: " + n(s.addresses) + " addresses (" + n(s.ownLeftOut) +
        " of this workstation's own left out), " + std::to_string(s.rounds) + " rounds, " +
        n(s.probes) + " probes sent at " + n(static_cast<std::uint64_t>(s.rate)) + " a second (" +
        n(s.sendFailed) + " refused by the system), " + n(s.answered) +
        " answers counted; passed over: " + n(s.notProbed) + " from addresses not probed, " +
        n(s.otherSocket) + " on another socket than the one that probed, " + n(s.bad) +
        " bad datagrams, " + n(s.afterBad) + " after a bad one, " + n(s.overCap) +
        " over the flood cap; " + n(s.repeats) + " repeats folded, " + n(s.dropped) +
        " dropped for want of room; " + seconds;
    if (s.stopped)
        line += "; stopped before its end";
    return line;
}

} // namespace discovery
