/*
 * Plays a web server on port 80 that is slow to accept a connection and then slow to answer, each
 * by its own delay. The constructor fills the accept queue with a connection of its own, so a
 * client's handshake goes unanswered until the background thread empties the queue. That thread
 * then accepts one client, reads its request, waits and sends a fixed reply. Its waits are cut
 * into short slices that watch a stop flag, which lets the destructor join it promptly.
 */
#include "slow_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quelt::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `fd` to be readable while the test lets it; false on time-out
// or stop.
bool waitReadable(int fd, Clock::time_point until, const std::atomic<bool>& stop) {
    while (!stop.load() && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // A hang-up or error also counts as readable; the following accept or recv then reports
        // it.
        if (poll(&p, 1, 20) > 0)
            return true;
    }
    return false;
}

bool sleepUntil(Clock::time_point until, const std::atomic<bool>& stop) {
    while (!stop.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // False after a stop even if the time was reached, so callers skip their next step.
    return !stop.load();
}

// Reads one request head and its Content-Length body, bounded.
bool readRequest(int fd, Clock::time_point until, const std::atomic<bool>& stop) {
    std::string data;
    for (;;) {
        const auto head = data.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::size_t length = 0;
            const auto at = data.find("Content-Length: ");
            // A match beyond the head would be body text and is ignored. The 16 is the length of
            // the searched name with its colon and blank.
            if (at != std::string::npos && at < head)
                length = std::stoul(data.substr(at + 16));
            // With the head ending at 100 and a body of 20, 124 bytes are needed, the 4 being the
            // blank line.
            if (data.size() >= head + 4 + length)
                return true;
        }
        if (!waitReadable(fd, until, stop))
            return false;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

SlowPeer::SlowPeer(std::string ip, std::chrono::milliseconds acceptAfter,
                   std::chrono::milliseconds answerAfter)
    : ip_(std::move(ip))
    , acceptAfter_(acceptAfter)
    , answerAfter_(answerAfter) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    if (inet_pton(AF_INET, ip_.c_str(), &address.sin_addr) != 1)
        return;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An accept queue of one, taken at once by the filler.
    if (listener < 0 || filler < 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 0) != 0 ||
        connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (listener >= 0)
            close(listener);
        if (filler >= 0)
            close(filler);
        return;
    }
    // Reached only when every socket call succeeded. From here the thread owns both sockets and
    // closes them.
    listening_ = true;
    thread_ = std::thread([this, listener, filler] { run(listener, filler); });
}

SlowPeer::~SlowPeer() {
    stop_ = true;
    // No thread exists if the setup failed.
    if (thread_.joinable())
        thread_.join();
}

Clock::time_point SlowPeer::acceptedAt() const {
    return Clock::time_point(std::chrono::nanoseconds(acceptedAtNs_.load()));
}

void SlowPeer::run(int listener, int filler) {
    const auto start = Clock::now();
    const auto giveUp = start + acceptAfter_ + answerAfter_ + std::chrono::seconds(10);
    int client = -1;
    if (sleepUntil(start + acceptAfter_, stop_)) {
        // Empty the queue: the filler goes, the client's next handshake gets in.
        const int first = accept(listener, nullptr, nullptr);
        if (first >= 0)
            close(first);
        if (waitReadable(listener, giveUp, stop_)) {
            client = accept(listener, nullptr, nullptr);
            acceptedAtNs_ = Clock::now().time_since_epoch().count();
        }
    }
    // The answer's delay starts only once the whole request has been read.
    if (client >= 0 && readRequest(client, giveUp, stop_) &&
        sleepUntil(Clock::now() + answerAfter_, stop_)) {
        const std::string answer = "HTTP/1.1 200 OK\r\nSet-Cookie: auth=slow-peer\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n";
        // Without MSG_NOSIGNAL, a client that has already given up could end the test process with
        // SIGPIPE.
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (client >= 0)
        close(client);
    close(filler);
    close(listener);
}

} // namespace quelt::test
