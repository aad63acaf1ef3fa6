#include "bridge/tcp_sender.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/ipv4_text.h"

namespace {

std::string errnoText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// Rounds down to whole milliseconds, so 0.6 ms left already counts as 0, which the callers take as
// run out. The upper bound keeps a distant deadline within the int that poll takes.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE on the
// sending thread. Block it for the call and swallow one that the call left
// pending, so that the program's own handling of SIGPIPE is not disturbed.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Remembered so that the destructor leaves alone a SIGPIPE that was waiting before this
        // object existed.
        _wasPending = sigismember(&pending, SIGPIPE) == 1;
        _active = pthread_sigmask(SIG_BLOCK, &pipeSet, &_old) == 0;
    }
    ~SigpipeBlock() {
        if (!_active)
            return;
        if (!_wasPending) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            const timespec zero{0, 0};
            // The zero timeout makes this a look, not a wait: it takes a pending SIGPIPE or fails
            // at once, and only an interruption repeats it. It has to come before the old mask
            // returns, or the signal would be delivered at that moment.
            while (sigtimedwait(&pipeSet, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t _old{};
    bool _wasPending = false;
    bool _active = false;
};

} // namespace

TcpSender::~TcpSender() {
    if (_socket >= 0)
        ::close(_socket);
}

bool TcpSender::connect(const std::string& ip, int port, std::chrono::milliseconds limit,
                        std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const auto parsed = parseIpv4(ip);
    if (port <= 0 || port > 65535 || !parsed) {
        error = "bad address " + ip + ":" + std::to_string(port);
        return false;
    }
    address.sin_addr = *parsed;
    _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_socket < 0) {
        error = errnoText("socket", errno);
        return false;
    }
    if (::connect(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS) {
        error = errnoText("connect", errno);
        return false;
    }
    if (!waitFor(POLLOUT, std::chrono::steady_clock::now() + limit, "connect", error))
        return false;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(_socket, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        soError = errno;
    if (soError != 0) {
        error = errnoText("connect", soError);
        return false;
    }
    return true;
}

void TcpSender::watchStop(const std::atomic<bool>* stop, std::chrono::milliseconds grace) {
    _stop = stop;
    _grace = grace;
}

bool TcpSender::waitFor(short events, Clock::time_point deadline, const char* what,
                        std::string& error) {
    // The stop flag has no descriptor of its own: the wait is cut into
    // slices and the flag looked at between them, so that a peer that takes
    // nothing cannot hold a stopped sender for the whole deadline.
    constexpr int kSliceMs = 50;
    for (;;) {
        int slice = kSliceMs;
        if (_stop && _stop->load()) {
            if (_stopSeen == Clock::time_point{})
                _stopSeen = Clock::now();
            const int graceLeft = millisLeft(_stopSeen + _grace);
            if (graceLeft == 0) {
                _stopped = true;
                error = std::string(what) + ": stopped";
                return false;
            }
            slice = std::min(slice, graceLeft);
        }
        const int left = millisLeft(deadline);
        if (left == 0) {
            error = std::string(what) + ": timed out";
            return false;
        }
        pollfd p{_socket, events, 0};
        const int ready = ::poll(&p, 1, std::min(left, slice));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            error = errnoText("poll", errno);
            return false;
        }
        if (ready > 0)
            return true; // errors show up in the next call on the socket
    }
}

bool TcpSender::waitDelivered(std::chrono::steady_clock::time_point deadline,
                              const std::atomic<bool>& stop, std::string& error) {
    // Nothing signals an empty send queue, so it is looked at every few
    // milliseconds; a reset shows up at once as an error on the socket.
    constexpr int kLookMs = 5;
    for (;;) {
        // No events are asked for, because poll reports POLLERR and POLLHUP regardless; asking for
        // POLLOUT would add nothing here.
        pollfd p{_socket, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) {
            int soError = 0;
            socklen_t len = sizeof soError;
            getsockopt(_socket, SOL_SOCKET, SO_ERROR, &soError, &len);
            error = errnoText("send", soError != 0 ? soError : EPIPE);
            return false;
        }
        int unacknowledged = 0;
        // SIOCOUTQ counts bytes not yet acknowledged, both those still unsent and those in flight.
        if (::ioctl(_socket, SIOCOUTQ, &unacknowledged) != 0) {
            error = errnoText("SIOCOUTQ", errno);
            return false;
        }
        // A stop also returns true, with bytes possibly still outstanding, so a caller that must
        // know the difference looks at the flag itself.
        if (unacknowledged == 0 || stop.load())
            return true;
        const int left = millisLeft(deadline);
        if (left == 0) {
            error = "send: timed out";
            return false;
        }
        ::poll(nullptr, 0, std::min(left, kLookMs));
    }
}

bool TcpSender::sendAll(const char* data, std::size_t size,
                        std::chrono::steady_clock::time_point deadline, std::string& error) {
    std::size_t done = 0;
    while (done < size) {
        pace();
        const ssize_t n = ::send(_socket, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadline, "send", error))
                return false;
            continue;
        }
        error = errnoText("send", n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

void TcpSender::pace() {
    if (!_pacing)
        return;
    const std::int64_t wanted = _pacing->load();
    // Saves a system call on every send while the rate is unchanged. Both values start at 0, so a
    // connection that was never capped sets no option.
    if (wanted == _paced)
        return;
    _paced = wanted;
    // The option takes an unsigned 32-bit rate (bytes a second, ~0U: none);
    // 4 GiB/s is beyond any camera. Without it the upload is simply not
    // paced, as before the cap.
    const unsigned int rate =
        wanted <= 0 || wanted >= 0xffffffffLL ? ~0U : static_cast<unsigned int>(wanted);
    ::setsockopt(_socket, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
}

bool TcpSender::sendFile(int fd, std::int64_t* offset, std::size_t count,
                         std::chrono::steady_clock::time_point deadline, std::size_t& sent,
                         bool& unsupported, std::string& error) {
    SigpipeBlock noSigpipe;
    sent = 0;
    unsupported = false;
    while (sent < count) {
        pace();
        off_t position = static_cast<off_t>(*offset);
        const ssize_t n = ::sendfile(_socket, fd, &position, count - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            *offset = position;
            continue;
        }
        if (n == 0)
            return true; // end of the file
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(POLLOUT, deadline, "send", error))
                return false;
            continue;
        }
        if ((errno == EINVAL || errno == ENOSYS) && sent == 0) {
            unsupported = true;
            error = errnoText("sendfile", errno);
            return false;
        }
        error = errnoText("send", errno);
        return false;
    }
    return true;
}
