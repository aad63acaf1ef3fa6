#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// A plain IPv4 TCP connection for writing only, closed when the object goes.
// Every wait has a deadline and can be ended early by a stop flag; SIGPIPE
// is never raised by a peer that left.
class TcpSender {
public:
    TcpSender() = default;
    ~TcpSender();
    TcpSender(const TcpSender&) = delete;
    TcpSender& operator=(const TcpSender&) = delete;

    // Returns false with `error` set when the address is bad, the peer
    // refuses or the connection is not made within `limit`.
    bool connect(const std::string& ip, int port, std::chrono::milliseconds limit,
                 std::string& error);
    // Hands all of `data` to the kernel before `deadline`.
    bool sendAll(const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 std::string& error);
    // Sends up to `count` bytes of file `fd` from `*offset` (advanced), before
    // `deadline`. `sent` tells how many went out; fewer than `count` only at
    // the end of the file. Returns false on failure; sets `unsupported` when
    // the file cannot be sent this way (the caller then reads and sends).
    bool sendFile(int fd, std::int64_t* offset, std::size_t count,
                  std::chrono::steady_clock::time_point deadline, std::size_t& sent,
                  bool& unsupported, std::string& error);

    // Paces what the connection sends to at most `*rate` bytes a second (the
    // kernel's TCP pacing; 0 lifts the cap), looked at before every send, so
    // that a new value holds within a send, not only from the next one. The
    // value belongs to the caller and outlives the connection's sends.
    void followPacing(const std::atomic<std::int64_t>* rate) { _pacing = rate; }

    // Lets every wait of connect, sendAll and sendFile watch `*stop` too (the
    // caller's flag, which outlives the connection): from the first wait that
    // sees it set, the waits go on for at most `grace` in all, then give up
    // with stopped() true. What the peer takes promptly is still handed over
    // whole; a peer that takes nothing holds a stopped sender no longer than
    // that.
    void watchStop(const std::atomic<bool>* stop, std::chrono::milliseconds grace);
    // A wait has given up because of the stop: the failure in `error` is
    // that, not the peer's.
    bool stopped() const { return _stopped; }

    // Waits, before `deadline`, until the peer has acknowledged every byte
    // handed over so far, or `stop` is set. False with `error` set when the
    // connection fails first (the peer reset it, say) or time runs out.
    bool waitDelivered(std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>& stop, std::string& error);

private:
    using Clock = std::chrono::steady_clock;

    // Waits until the socket shows `events`; false with `error` set when
    // `deadline` passes first ("<what>: timed out"), when the stop's grace has
    // run out ("<what>: stopped") or when poll fails.
    bool waitFor(short events, Clock::time_point deadline, const char* what, std::string& error);
    void pace();

    int _socket = -1;
    const std::atomic<std::int64_t>* _pacing = nullptr;
    std::int64_t _paced = 0;
    const std::atomic<bool>* _stop = nullptr;
    std::chrono::milliseconds _grace{0};
    Clock::time_point _stopSeen{}; // the epoch until a wait has seen the stop
    bool _stopped = false;
};
