#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quelt::test {

// A camera whose network stack is slow at both ends of a request: it lets a
// connection in only after `acceptAfter`, then answers the first request
// with a log-in acceptance only after `answerAfter`.
//
// The slow connect is real: the listening socket's accept queue (of one) is
// kept full by a connection of the peer's own, so the kernel drops the
// client's handshake until the queue is emptied, and the client's connect
// completes at its next handshake retry (about a second after its first).
// One thread; it ends by itself within a bounded time.
class SlowPeer {
public:
    SlowPeer(std::string ip, std::chrono::milliseconds acceptAfter,
             std::chrono::milliseconds answerAfter);
    ~SlowPeer();
    SlowPeer(const SlowPeer&) = delete;
    SlowPeer& operator=(const SlowPeer&) = delete;

    bool listening() const { return listening_; }
    // When the client's connection was taken off the queue; zero before.
    std::chrono::steady_clock::time_point acceptedAt() const;

private:
    void run(int listener, int filler);

    const std::string ip_;
    const std::chrono::milliseconds acceptAfter_;
    const std::chrono::milliseconds answerAfter_;
    bool listening_ = false;
    std::atomic<std::int64_t> acceptedAtNs_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quelt::test
