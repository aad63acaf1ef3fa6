#pragma once

#include <array>
#include <cstddef>

#include <netinet/in.h>
#include <sys/socket.h>

// Room for `Count` datagrams of up to `Room` bytes each, their senders and
// `Control` bytes of ancillary data each, taken from a socket with one
// recvmmsg. Large: a member of the reader, or on a thread's stack once.
template <std::size_t Count, std::size_t Room, std::size_t Control>
struct ReceiveBatch {
    std::array<std::array<char, Room>, Count> buffers;
    std::array<sockaddr_in, Count> senders;
    alignas(cmsghdr) std::array<std::array<char, Control>, Count> controls;
    std::array<mmsghdr, Count> messages;
    std::array<iovec, Count> vectors;

    // What `fd` has queued, without waiting: recvmmsg's result. The headers
    // are set afresh each time: the last call changed their lengths.
    int receive(int fd) {
        messages = {};
        for (std::size_t i = 0; i < Count; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            msghdr& h = messages[i].msg_hdr;
            h.msg_name = &senders[i];
            h.msg_namelen = sizeof senders[i];
            h.msg_iov = &vectors[i];
            h.msg_iovlen = 1;
            h.msg_control = controls[i].data();
            h.msg_controllen = controls[i].size();
        }
        return recvmmsg(fd, messages.data(), Count, MSG_DONTWAIT, nullptr);
    }
};
