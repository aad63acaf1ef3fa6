#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// A plain IPv4 TCP connection for writing only, closed when the object goes.
// Every wait has a deadline; SIGPIPE is never raised by a peer that left.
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

    // Paces what the connection sends to at most `bytesPerSecond` (the
    // kernel's TCP pacing); 0 lifts the cap. False when the kernel refuses.
    bool setPacingRate(std::int64_t bytesPerSecond);

    // Waits, before `deadline`, until the peer has acknowledged every byte
    // handed over so far, or `stop` is set. False with `error` set when the
    // connection fails first (the peer reset it, say) or time runs out.
    bool waitDelivered(std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>& stop, std::string& error);

private:
    bool waitWritable(std::chrono::steady_clock::time_point deadline, std::string& error);

    int _socket = -1;
};
