#include "discovery/probe_group.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery/receive_batch.h"
#include "discovery/udp_socket.h"

namespace discovery {
namespace {

// Datagrams taken from the kernel per call.
constexpr std::size_t kBatch = 64;
// Room for one byte more than an answer may hold: a datagram that fills it,
// or that the kernel had to cut, is oversized.
constexpr std::size_t kRoom = kMaxAnswerBytes + 1;
// A camera answers each probe alike; a sender whose answers keep changing
// is flooding. Beyond this many datagrams of one sender the others are
// dropped, save a bad one, which ends the reading where it arrived.
constexpr std::uint32_t kMaxKeptPerSender = 8;
// Senders a group keeps answers of: far above any fleet on one network; it
// bounds what a flood from ever new addresses costs.
constexpr std::size_t kMaxSenders = 65536;

std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Socket options that help but are not needed: the kernel caps the buffer
// at what it allows, and the arrival time and drop count have fallbacks.
void tune(int fd, const ScanOptions& options, ScanStats& stats) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
               sizeof options.receiveBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 &&
        (stats.receiveBufferBytes == 0 || granted < stats.receiveBufferBytes))
        stats.receiveBufferBytes = granted;
}

bool sharePort(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

// The arrival time and the kernel's running drop count of one datagram;
// false when the kernel gave no arrival time.
bool readControl(const msghdr& h, std::int64_t& arrivalNs, std::uint32_t& dropped) {
    bool stamped = false;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrivalNs = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            stamped = true;
        } else if (c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        }
    }
    return stamped;
}

} // namespace

ProbeGroup::~ProbeGroup() {
    for (Member& m : members_)
        close(m.fd);
}

std::unique_ptr<ProbeGroup> ProbeGroup::open(const ProbeTarget& target, const ScanOptions& options,
                                             ScanStats& stats) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    if (inet_aton(target.address.c_str(), &to.sin_addr) == 0)
        return nullptr;

    std::unique_ptr<ProbeGroup> group(new ProbeGroup);
    const int first = openUdpSocket();
    if (first < 0)
        return nullptr;
    group->members_.emplace_back(first);
    const int on = 1;
    if (setsockopt(first, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return nullptr;
    tune(first, options, stats);

    // The first member takes a port of its own from the system with a plain
    // bind, as an unbound socket would at its first send: asked with
    // SO_REUSEPORT, the system may hand out a port that another scan's
    // sockets already share (the check after an update next to a scan of
    // the operator's, the command next to the window), and the two would
    // read each other's answers. Only then may the others join it there.
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (options.socketsPerAddress > 1 && bindPort(first, 0) &&
        getsockname(first, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        sharePort(first)) {
        for (int i = 1; i < options.socketsPerAddress; ++i) {
            const int fd = openUdpSocket();
            if (fd < 0)
                break;
            if (!sharePort(fd) || !bindPort(fd, local.sin_port)) {
                close(fd);
                break;
            }
            group->members_.emplace_back(fd);
            tune(fd, options, stats);
        }
    }

    group->probed_ = target;
    group->target_ = to;
    return group;
}

bool ProbeGroup::sendProbes() {
    for (int i = 0; i < 3; ++i) {
        const ssize_t sent = sendto(members_.front().fd, kProbe.data(), kProbe.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
        if (sent != static_cast<ssize_t>(kProbe.size()))
            return false;
    }
    return true;
}

void ProbeGroup::awaitArrivalTimes() {
    // A datagram to ourselves over the loopback network, read a millisecond
    // after it was sent: stamped on arrival, its time lies well before the
    // read; stamped at the read, it does not.
    constexpr auto kPause = std::chrono::milliseconds(1);
    constexpr std::int64_t kArrivedBeforeReadNs = 500000;
    constexpr int kAttempts = 20;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int on = 1;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t selfLength = sizeof self;
    const timeval readLimit{0, 100000};
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0) {
        close(fd);
        return;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const char mark = 't';
        if (sendto(fd, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 1)
            break;
        std::this_thread::sleep_for(kPause);
        char data[8];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        if (recvmsg(fd, &h, 0) < 0)
            break;
        std::int64_t arrivalNs = 0;
        std::uint32_t unused = 0;
        readControl(h, arrivalNs, unused);
        if (arrivalNs != 0 && nowNs() - arrivalNs >= kArrivedBeforeReadNs)
            break;
    }
    close(fd);
}

void ProbeGroup::appendWatched(std::vector<int>& fds) const {
    for (const Member& m : members_) {
        if (!m.ended)
            fds.push_back(m.fd);
    }
}

ProbeGroup::Member* ProbeGroup::member(int fd) {
    for (Member& m : members_) {
        if (m.fd == fd)
            return &m;
    }
    return nullptr;
}

void ProbeGroup::drainAll(ScanStats& stats) {
    for (const Member& m : members_)
        drain(m.fd, stats);
}

void ProbeGroup::drain(int fd, ScanStats& stats) {
    Member* m = member(fd);
    if (!m)
        return;
    constexpr std::size_t kControl =
        CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t));
    ReceiveBatch<kBatch, kRoom, kControl> batch;
    const auto& buffers = batch.buffers;
    const auto& senders = batch.senders;
    const auto& messages = batch.messages;
    std::uint32_t droppedNow = 0;
    bool droppedKnown = false;
    while (!m->ended) {
        const int got = batch.receive(fd);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Nothing queued, or a socket that cannot be read any more.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                m->ended = true;
            break;
        }
        const std::int64_t fallbackNs = nowNs();
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) && !m->ended; ++i) {
            const msghdr& h = messages[i].msg_hdr;
            ++stats.datagrams;
            Datagram d{};
            d.arrivalNs = fallbackNs;
            std::uint32_t dropped = 0;
            if (!readControl(h, d.arrivalNs, dropped))
                unstamped_ = true;
            droppedKnown = true;
            droppedNow = std::max(droppedNow, dropped);
            d.sequence = sequence_++;
            const std::size_t length = messages[i].msg_len;
            const bool ipv4 =
                senders[i].sin_family == AF_INET && h.msg_namelen >= sizeof senders[i];
            // Answers from outside the probed networks are not the cameras'
            // and do not end the reading either: they are passed over.
            if (ipv4 && !answerCounts(probed_, ntohl(senders[i].sin_addr.s_addr))) {
                ++stats.foreign;
                continue;
            }
            d.sender = ipv4 ? senders[i].sin_addr : in_addr{};
            d.bad = !ipv4 || (h.msg_flags & MSG_TRUNC) || length > kMaxAnswerBytes;
            if (!d.bad)
                d.text.assign(buffers[i].data(), length);
            // Whatever this member gets after a bad datagram arrived later
            // than it, and counts no more.
            if (d.bad)
                m->ended = true;
            keep(*m, std::move(d));
        }
        if (static_cast<std::size_t>(got) < kBatch)
            break;
    }
    // The kernel counts a socket's drops over its life and tells the count
    // with each datagram.
    if (droppedKnown && droppedNow > m->dropped) {
        stats.dropped += droppedNow - m->dropped;
        m->dropped = droppedNow;
    }
}

void ProbeGroup::keep(Member& m, Datagram d) {
    auto found = m.senders.find(d.sender.s_addr);
    if (found == m.senders.end()) {
        if (senders_ >= kMaxSenders)
            return;
        ++senders_;
        found = m.senders.emplace(d.sender.s_addr, Sender{}).first;
    }
    Sender& sender = found->second;
    if (sender.kept > 0) {
        const Datagram& last = m.datagrams[sender.last];
        // A repeat changes neither the value nor the place.
        if (!d.bad && !last.bad && last.text == d.text)
            return;
        // A flood: its first answers stand. A bad datagram ends the member's
        // reading, so it is always the last one kept, and never replaced.
        if (sender.kept >= kMaxKeptPerSender && !d.bad)
            return;
    }
    sender.last = static_cast<std::uint32_t>(m.datagrams.size());
    ++sender.kept;
    m.datagrams.push_back(std::move(d));
}

ScanResult ProbeGroup::takeAnswers() {
    std::vector<const Datagram*> arrivals;
    for (const Member& m : members_) {
        for (const Datagram& d : m.datagrams)
            arrivals.push_back(&d);
    }
    // Without the kernel's arrival time for every datagram, times taken at
    // the read would put one member's answers after everything read before:
    // read order is the better guess then.
    const bool byArrival = !unstamped_;
    std::sort(arrivals.begin(), arrivals.end(), [byArrival](const Datagram* a, const Datagram* b) {
        if (byArrival && a->arrivalNs != b->arrivalNs)
            return a->arrivalNs < b->arrivalNs;
        return a->sequence < b->sequence;
    });
    AnswerStore answers;
    for (const Datagram* d : arrivals) {
        if (d->bad)
            break;
        auto value = parseAnswer(d->text);
        char sender[INET_ADDRSTRLEN] = {};
        if (!value || !inet_ntop(AF_INET, &d->sender, sender, sizeof sender))
            break;
        answers.store(sender, std::move(*value));
    }
    return answers.take();
}

} // namespace discovery
