// MqttOverHttp::post_firmware: the firmware image as one raw HTTP POST.

#include <chrono>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "base/log.h"
#include "bridge/mqtt_over_http.h"
#include "bridge/tcp_sender.h"

namespace {

constexpr std::size_t kBlockBytes = 1048576;
constexpr auto kConnectLimit = std::chrono::seconds(5);
// Each send, the head and every block, must be taken within this time of
// its own start; a slow camera on a long upload is fine, a stuck one is not.
constexpr auto kSendLimit = std::chrono::seconds(60);

void failure(const std::string& ip, int port, const std::string& what) {
    logLine("firmware upload to " + ip + ":" + std::to_string(port) + " failed: " + what);
}

// Reads up to a block from `fd`; returns the byte count, or -1.
ssize_t readBlock(int fd, char* buffer) {
    std::size_t got = 0;
    while (got < kBlockBytes) {
        const ssize_t n = ::read(fd, buffer + got, kBlockBytes - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

// The camera answers this request only after it has flashed the image, and
// reports progress and result as bridge messages instead; the answer is never
// read. Returns true when the file was sent to its end or the stop flag ended
// the sending early, false when there is no usable "auth" cookie or anything
// failed.
bool MqttOverHttp::post_firmware(int fd, std::int64_t size) {
    std::string auth;
    bool haveAuth = false;
    for (const auto& [name, value] : *_jar()) {
        if (name == "auth") {
            auth = value;
            haveAuth = true;
        }
    }
    if (!haveAuth) {
        failure(ip, port, "no \"auth\" cookie: not logged in");
        return false;
    }
    if (auth.empty())
        return false;

    TcpSender connection;
    std::string error;
    if (!connection.connect(ip, port, kConnectLimit, error)) {
        failure(ip, port, error);
        return false;
    }
    const std::string head = "POST /post/fw_update HTTP/1.1\r\n"
                             "Host: " +
                             ip + "\r\nUser-Agent: " + client_id +
                             "\r\nContent-Length: " + std::to_string(size) +
                             "\r\nContent-Type: application/octet-stream\r\n"
                             "Cookie: auth=" +
                             auth + "\r\nConnection: close\r\n\r\n";
    if (!connection.sendAll(head.data(), head.size(), std::chrono::steady_clock::now() + kSendLimit,
                            error)) {
        failure(ip, port, error);
        return false;
    }

    // Blocks go straight from the page cache with sendfile; a file that
    // cannot be sent so (a pipe, say) is read into one block buffer instead.
    // The end of the file: the kernel holds the last bytes, which a camera
    // that gave up (reset the connection) never takes; the upload has worked
    // only once the camera has acknowledged them. Bounded like a block.
    auto delivered = [&] {
        if (connection.waitDelivered(std::chrono::steady_clock::now() + kSendLimit,
                                     _posting_fw_terminate, error))
            return true;
        failure(ip, port, error);
        return false;
    };
    std::int64_t offset = ::lseek(fd, 0, SEEK_CUR);
    bool useSendfile = offset >= 0;
    std::unique_ptr<char[]> buffer;
    std::int64_t paced = 0;
    while (!_posting_fw_terminate) {
        // A cap on the sum of the batch's uploads, shared among those that
        // run: each takes the share in force at its next block.
        if (const std::int64_t rate = _upload_rate.load(); rate != paced) {
            if (!connection.setPacingRate(rate))
                logLine("firmware upload to " + ip + ": the kernel does not pace this connection");
            paced = rate;
        }
        const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
        if (useSendfile) {
            std::size_t sent = 0;
            bool unsupported = false;
            if (connection.sendFile(fd, &offset, kBlockBytes, deadline, sent, unsupported, error)) {
                if (sent == 0)
                    return delivered();
                continue;
            }
            if (!unsupported) {
                failure(ip, port, error);
                return false;
            }
            useSendfile = false;
            if (::lseek(fd, offset, SEEK_SET) < 0) {
                failure(ip, port, "cannot position the image file");
                return false;
            }
        }
        if (!buffer)
            buffer.reset(new char[kBlockBytes]);
        const ssize_t got = readBlock(fd, buffer.get());
        if (got < 0) {
            failure(ip, port, "cannot read the image file");
            return false;
        }
        if (got == 0)
            return delivered();
        if (!connection.sendAll(buffer.get(), static_cast<std::size_t>(got), deadline, error)) {
            failure(ip, port, error);
            return false;
        }
    }
    return true;
}
