/*
 * Receives discovery probes sent by broadcast and passes them to the cameras that the list
 * callback returns. The socket is awaited through Asio but read with recvmsg, because the probe's
 * destination address comes as control data. Socket work stays on one strand, while a camera's
 * reaction is posted to that camera's own strand. The handlers hold a plain this, so close() has
 * to come before destruction.
 */
#include "probe_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <stdexcept>

namespace camsim {

namespace {

const std::string kProbe = "QUELT-DETECT";

} // namespace

// Takes the address in host byte order. The interfaces are listed anew for each call, so changes
// to the network are noticed without a restart.
bool isBroadcastAddress(std::uint32_t address) {
    if (address == 0xffffffffu || address == 0x7fffffffu)
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST))
            continue;
        if (!i->ifa_broadaddr)
            continue;
        const auto* b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
        found = ntohl(b->sin_addr.s_addr) == address;
    }
    freeifaddrs(list);
    return found;
}

ProbeListener::ProbeListener(net::io_context& ioc, unsigned short port, CameraList cameras)
    : strand_(net::make_strand(ioc))
    , socket_(strand_)
    , port_(port)
    , cameras_(std::move(cameras)) {}

void ProbeListener::start() {
    boost::system::error_code ec;
    const udp::endpoint ep(net::ip::address_v4::any(), port_);
    // Each later step runs if the ones before it succeeded, so ec keeps the first failure for the
    // message. Address reuse has to be set before bind to have an effect.
    socket_.open(ep.protocol(), ec);
    if (!ec)
        socket_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        socket_.set_option(net::socket_base::broadcast(true), ec);
    if (!ec) {
        // The probe's destination tells a broadcast from a probe aimed elsewhere.
        const int on = 1;
        if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
            ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (!ec)
        socket_.bind(ep, ec);
    if (!ec)
        socket_.non_blocking(true, ec);
    if (ec) {
        socket_.close();
        throw std::runtime_error("cannot bind the discovery port " + std::to_string(port_) + ": " +
                                 ec.message());
    }
    net::dispatch(strand_, [this] { wait(); });
}

void ProbeListener::close() {
    // The promise is shared because the lambda may run after the wait has timed out. The time
    // limit keeps the caller from hanging when no thread runs the io_context; on the strand
    // itself, dispatch runs at once.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    net::dispatch(strand_, [this, done] {
        boost::system::error_code ec;
        socket_.close(ec);
        done->set_value();
    });
    f.wait_for(std::chrono::seconds(2));
}

void ProbeListener::wait() {
    if (!socket_.is_open())
        return;
    // Waits for readability without reading, which leaves the datagrams to drain().
    socket_.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
        if (ec || !socket_.is_open())
            return;
        drain();
        wait();
    });
}

void ProbeListener::drain() {
    for (;;) {
        char data[512];
        char control[256];
        sockaddr_in from{};
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
        // Normally means that the queue is empty; wait() then arms the next wait.
        if (n < 0)
            return;
        // The datagram must match exactly: the probe has 12 bytes, so one with a newline added is
        // ignored.
        if (static_cast<std::size_t>(n) != kProbe.size() ||
            std::memcmp(data, kProbe.data(), kProbe.size()) != 0)
            continue;
        // Stays 0 if no packet information came along, and the probe is then dropped as not
        // broadcast.
        std::uint32_t destination = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                destination = ntohl(info.ipi_addr.s_addr);
            }
        // A probe aimed at one address that reached this socket belongs to no
        // camera that listens: such a camera's own socket would have taken it.
        if (!isBroadcastAddress(destination))
            continue;
        const udp::endpoint sender(net::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                   ntohs(from.sin_port));
        // The list is fetched for each probe, and the posted lambda keeps its own copy of the
        // camera handle.
        for (const auto& camera : cameras_())
            net::post(camera->strand, [camera, sender] { camera->discoveryProbe(sender); });
    }
}

} // namespace camsim
