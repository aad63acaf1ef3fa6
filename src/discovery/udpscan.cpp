#include "udpscan.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Owns one probe socket; closes it on every way out of the scan, the
// progress callback throwing included.
class ProbeSocket {
public:
    explicit ProbeSocket(int fd)
        : fd_(fd) {}
    ProbeSocket(ProbeSocket&& other) noexcept
        : fd_(other.fd_) {
        other.fd_ = -1;
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    ProbeSocket& operator=(ProbeSocket&&) = delete;
    ~ProbeSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens a broadcast-enabled, non-blocking socket and sends the probe three
// times to `address`. Any failure leaves the address out without a word.
std::optional<ProbeSocket> probe(const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(discovery::kPort);
    if (inet_aton(address.c_str(), &to.sin_addr) == 0)
        return std::nullopt;
    ProbeSocket sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0)
        return std::nullopt;
    const int on = 1;
    if (setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        const ssize_t sent = sendto(sock.fd(), discovery::kProbe.data(), discovery::kProbe.size(),
                                    0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent != static_cast<ssize_t>(discovery::kProbe.size()))
            return std::nullopt;
    }
    return sock;
}

// Reads the answers queued on one socket until the first failure: nothing
// left, a datagram over the size limit, or one that is not a JSON value.
// What is queued behind a bad datagram is dropped with the socket.
void collect(const ProbeSocket& sock, ScanResult& result) {
    for (;;) {
        char buffer[discovery::kMaxAnswerBytes];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC makes the call return the datagram's real length, so an
        // oversized answer is told apart from one that fills the room exactly.
        const ssize_t length = recvfrom(sock.fd(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (length < 0 || static_cast<std::size_t>(length) > sizeof buffer)
            return;
        if (from.sin_family != AF_INET || fromLen < sizeof from)
            return;
        auto value =
            discovery::parseAnswer(std::string_view(buffer, static_cast<std::size_t>(length)));
        if (!value)
            return;
        char sender[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender))
            return;
        discovery::storeAnswer(result, sender, std::move(*value));
    }
}

} // namespace

namespace discovery {

void storeAnswer(ScanResult& result, std::string sender, Json value) {
    auto it = std::find_if(result.begin(), result.end(),
                           [&](const auto& entry) { return entry.first == sender; });
    if (it != result.end())
        it->second = std::move(value);
    else
        result.emplace_back(std::move(sender), std::move(value));
}

} // namespace discovery

ScanResult udpScan(const std::function<void(int)>& progress) {
    const std::vector<std::string> addresses = broadcastAddresses();

    std::vector<ProbeSocket> sockets;
    sockets.reserve(addresses.size());
    for (const std::string& address : addresses) {
        if (auto sock = probe(address))
            sockets.push_back(std::move(*sock));
    }

    // The answers wait in the sockets' receive queues meanwhile; this gives
    // the cameras about two seconds.
    for (int percent = 0; percent <= 100; ++percent) {
        if (progress)
            progress(percent);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ScanResult result;
    for (const ProbeSocket& sock : sockets)
        collect(sock, result);
    return result;
}
