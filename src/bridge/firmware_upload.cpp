// MqttOverHttp::post_firmware: the firmware image as one raw HTTP POST.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "base/log.h"
#include "base/rate_limiter.h"
#include "bridge/mqtt_over_http.h"
#include "bridge/tcp_sender.h"

namespace {

constexpr std::size_t kBlockBytes = 1048576;
// What goes out at a time under a cap: small enough that the uploads of a
// batch take turns often, large enough to cost nothing.
constexpr std::size_t kPacedPiece = 65536;
constexpr auto kConnectLimit = std::chrono::seconds(5);
// Each send, the head and every block, must be taken within this time of
// its own start; a slow camera on a long upload is fine, a stuck one is not.
constexpr auto kSendLimit = std::chrono::seconds(60);
// After a stop, what is being handed over may still finish within this
// time (a block to a camera that takes it goes out whole); a camera that
// takes nothing holds the stopped upload, and the link behind it, no longer.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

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
bool MqttOverHttp::post_firmware(int fd, std::int64_t size, RateLimiter* limiter) {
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
    // A cap on the sum of the batch's uploads, shared among those that run.
    connection.followPacing(&_upload_rate);
    connection.watchStop(&_posting_fw_terminate, kStopGrace);
    std::string error;
    // A wait that the stop cut short ends the upload as the stop does
    // between blocks; anything else is the camera's or the file's failure.
    auto givenUp = [&] {
        if (connection.stopped())
            return true;
        failure(ip, port, error);
        return false;
    };
    if (!connection.connect(ip, port, kConnectLimit, error))
        return givenUp();
    const std::string head = "POST /post/fw_update HTTP/1.1\r\n"
                             "Host: " +
                             ip + "\r\nUser-Agent: " + client_id +
                             "\r\nContent-Length: " + std::to_string(size) +
                             "\r\nContent-Type: application/octet-stream\r\n"
                             "Cookie: auth=" +
                             auth + "\r\nConnection: close\r\n\r\n";
    if (!connection.sendAll(head.data(), head.size(), std::chrono::steady_clock::now() + kSendLimit,
                            error))
        return givenUp();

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
    // With a cap on the batch's uploads, a block is handed over in pieces,
    // each once the cap allows it.
    const std::size_t piece = limiter ? kPacedPiece : kBlockBytes;
    auto mayGo = [&](std::size_t bytes) {
        return !limiter || limiter->take(bytes, _posting_fw_terminate);
    };
    std::int64_t offset = ::lseek(fd, 0, SEEK_CUR);
    bool useSendfile = offset >= 0;
    std::unique_ptr<char[]> buffer;
    while (!_posting_fw_terminate) {
        const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
        if (useSendfile) {
            std::size_t inBlock = 0;
            bool unsupported = false;
            while (inBlock < kBlockBytes && !_posting_fw_terminate) {
                const std::size_t want = std::min(piece, kBlockBytes - inBlock);
                if (!mayGo(want))
                    return true;
                std::size_t sent = 0;
                if (!connection.sendFile(fd, &offset, want, deadline, sent, unsupported, error)) {
                    if (!unsupported || inBlock > 0)
                        return givenUp();
                    break;
                }
                inBlock += sent;
                if (sent < want)
                    return delivered(); // the end of the file
            }
            if (!unsupported)
                continue;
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
        for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
            const std::size_t want = std::min(piece, static_cast<std::size_t>(got) - done);
            if (!mayGo(want))
                return true;
            if (!connection.sendAll(buffer.get() + done, want, deadline, error))
                return givenUp();
            done += want;
        }
    }
    return true;
}
