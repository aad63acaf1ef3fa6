#pragma once

#include <functional>

#include "camera_impl.h"

namespace camsim {

// The fleet's wildcard discovery socket. Probes sent to a broadcast address
// reach only a socket bound to the wildcard address, so this one takes them
// and has every camera answer from its own socket (and so from its own
// address). Probes sent straight to a camera's address go to that camera's
// socket, which is bound more specifically.
class ProbeListener {
public:
    using CameraList = std::function<std::vector<std::shared_ptr<Camera::Impl>>()>;

    ProbeListener(net::io_context& ioc, unsigned short port, CameraList cameras);
    ProbeListener(const ProbeListener&) = delete;
    ProbeListener& operator=(const ProbeListener&) = delete;

    void start(); // throws std::runtime_error when the port cannot be bound
    void close(); // any thread

private:
    void wait();
    void drain();

    Strand strand_;
    udp::socket socket_;
    unsigned short port_;
    CameraList cameras_;
};

// True when `address` is a broadcast address of this host's interfaces
// (255.255.255.255, 127.255.255.255 or an interface's broadcast address).
bool isBroadcastAddress(std::uint32_t address);

} // namespace camsim
