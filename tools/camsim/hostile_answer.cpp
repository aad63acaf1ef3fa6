// Poll answers of hostile or broken devices: what anything answering at a
// camera's address might send instead of a camera's answer.

#include <random>

#include "http_session.h"

namespace camsim {

namespace {

// Without a length, the client can find the end of the body only by the connection closing.
std::string head(std::optional<std::size_t> contentLength) {
    std::string text = "HTTP/1.1 200 OK\r\nServer: camsim\r\nContent-Type: application/json\r\n";
    if (contentLength)
        text += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    return text + "Connection: close\r\n\r\n";
}

// A JSON object of exactly `size` bytes (at least 30).
std::string paddedAnswer(std::size_t size) {
    std::string body = R"({"messages":[],"padding":")";
    // The frame takes 28 bytes, so size 200 gets 172 fillers. The test keeps the unsigned
    // subtraction from wrapping for smaller sizes.
    body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'x');
    return body + "\"}";
}

} // namespace

// Replaces a normal poll answer with raw bytes on the socket. The writes finish after this
// returns, so their buffers live in shared pointers held by the handlers.
void HttpSession::writeHostile(Fault fault, std::uint64_t epoch, std::size_t index) {
    std::size_t bytes = 0;
    std::chrono::milliseconds interval{};
    {
        // Settings are copied so that the camera's lock is not held while answering.
        std::lock_guard<std::mutex> lock(camera_->mutex);
        bytes = camera_->cfg.hostileBytes;
        interval = camera_->cfg.trickleInterval;
    }
    // Recorded before anything is sent. Garbage has no status line, hence status 0.
    camera_->answered(epoch, index, fault == Fault::Garbage ? 0 : 200);
    switch (fault) {
    case Fault::HugeBody: {
        const std::string body = paddedAnswer(bytes);
        writeRawThenClose(std::make_shared<const std::string>(head(body.size()) + body));
        return;
    }
    case Fault::WrongLength: {
        // Promises four kilobytes, sends a complete object of fifteen bytes.
        const std::string body = R"({"messages":[]})";
        // The client still expects 4081 bytes when the connection ends.
        writeRawThenClose(std::make_shared<const std::string>(head(4096) + body));
        return;
    }
    case Fault::Garbage: {
        // Seeded from index and epoch, so the same poll gets the same noise: index 2 and epoch 3
        // give seed 15841.
        std::mt19937 random(static_cast<std::uint32_t>(index * 7919 + epoch));
        std::string noise(4096, '\0');
        for (char& c : noise)
            c = static_cast<char>(random() & 0xff);
        writeRawThenClose(std::make_shared<const std::string>(std::move(noise)));
        return;
    }
    case Fault::EndlessBody: {
        // Opens an array that is never closed, and announces no length.
        auto first = std::make_shared<const std::string>(head(std::nullopt) + R"({"messages":[)");
        std::string piece;
        // Grows by whole elements, each with its trailing comma, so repeated pieces join into
        // well-formed array content.
        while (piece.size() < 65536)
            piece += R"({"topic":"x","payload":"","raw":true},)";
        auto repeated = std::make_shared<const std::string>(std::move(piece));
        // Streaming starts in the handler because two async_write calls on one socket must not
        // overlap.
        net::async_write(socket_, net::buffer(*first),
                         [self = shared_from_this(), first, repeated](boost::system::error_code ec,
                                                                      std::size_t) {
                             if (ec) {
                                 self->shutdown();
                                 return;
                             }
                             self->streamEndless(repeated);
                         });
        return;
    }
    case Fault::Trickle: {
        // A proper answer, but far too slow: two hundred bytes, one at a time.
        const std::string body = paddedAnswer(200);
        // The head goes out byte by byte as well, so the whole answer takes at least one interval
        // per byte of head and body.
        trickle(std::make_shared<const std::string>(head(body.size()) + body), 0, interval);
        return;
    }
    default:
        shutdown();
        return;
    }
}

// A failed write is ignored, as the connection ends either way. Capturing bytes keeps the buffer
// valid until the write completes.
void HttpSession::writeRawThenClose(std::shared_ptr<const std::string> bytes) {
    net::async_write(socket_, net::buffer(*bytes),
                     [self = shared_from_this(), bytes](boost::system::error_code, std::size_t) {
                         boost::system::error_code ignored;
                         // Ends the sending side first, so the client sees the end of the stream
                         // after the last byte.
                         self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                         self->shutdown();
                     });
}

// Each completed write starts the next, until the session closes or a write fails, as when the
// client leaves. A slow reader merely delays the next write, so memory stays at one shared piece.
void HttpSession::streamEndless(std::shared_ptr<const std::string> piece) {
    if (closed_)
        return;
    net::async_write(socket_, net::buffer(*piece),
                     [self = shared_from_this(), piece](boost::system::error_code ec, std::size_t) {
                         if (ec) {
                             self->shutdown();
                             return;
                         }
                         self->streamEndless(piece);
                     });
}

// Sends the byte at position sent, waits one interval and calls itself with the next position.
void HttpSession::trickle(std::shared_ptr<const std::string> bytes, std::size_t sent,
                          std::chrono::milliseconds interval) {
    if (closed_)
        return;
    if (sent >= bytes->size()) {
        // An empty write reuses the orderly close; it comes one interval after the last byte.
        writeRawThenClose(std::make_shared<const std::string>());
        return;
    }
    net::async_write(socket_, net::buffer(bytes->data() + sent, 1),
                     [self = shared_from_this(), bytes, sent,
                      interval](boost::system::error_code ec, std::size_t) {
                         if (ec) {
                             self->shutdown();
                             return;
                         }
                         self->timer_.expires_after(interval);
                         self->timer_.async_wait(
                             [self, bytes, sent, interval](boost::system::error_code ec2) {
                                 // A cancelled timer ends the chain here and drops this handler's
                                 // hold on the session.
                                 if (!ec2)
                                     self->trickle(bytes, sent + 1, interval);
                             });
                     });
}

} // namespace camsim
