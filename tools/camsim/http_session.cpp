/*
 * Serves one TCP connection as a chain of asynchronous steps: a request head is read and parsed,
 * then routed to a bridge request or a firmware upload, and a kept-alive connection goes back to
 * reading once its answer is out. The steps share buffer_, head_ and timer_ without a lock, so
 * they must stay on the socket's executor, and their handlers hold a shared_ptr that keeps the
 * session alive in between. A held poll waits for a timeout, a delivery or a disconnect, with
 * holding_ deciding which of them wins. An upload opens a slot at the camera before its checks and
 * has to report its end on whichever path it leaves.
 */
#include "http_session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <limits>

namespace camsim {

namespace http = boost::beast::http;

namespace {

// Tested after the search for the blank line has failed, so a longer head that has already arrived
// complete is still parsed.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBridgeBody = 1024 * 1024;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string kBridgePath = "/mqtt";
const std::string kUploadPath = "/post/fw_update";

// The loop stops at the end of the shorter string, and the strings match if both ended there:
// "100-Continue" equals "100-continue", while "100" does not.
bool iequals(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

} // namespace

// Goes through the session's executor so that holding_ is tested on the same strand as the hold
// timer and the watch. The lambda is mutable because a const capture could not be moved on into
// answerHeld().
void deliverToSession(const std::shared_ptr<HttpSession>& session,
                      std::vector<QueuedMessage> messages, std::string body) {
    net::post(session->executor(),
              [session, messages = std::move(messages), body = std::move(body)]() mutable {
                  session->answerHeld(std::move(messages), std::move(body));
              });
}

// timer_ takes its executor from the member socket_, which is declared before it and so already
// built; the parameter of that kind has been moved from by then.
HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Camera::Impl> camera)
    : socket_(std::move(socket))
    , camera_(std::move(camera))
    , timer_(socket_.get_executor()) {}

// Needs a shared_ptr that already owns the session, because of shared_from_this(); it therefore
// cannot be called from the constructor.
void HttpSession::start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHead(); });
}

void HttpSession::close() {
    // post, unlike dispatch, does not run shutdown() inside the caller, so the caller's own work
    // finishes first.
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
}

void HttpSession::shutdown() {
    // Several handlers and close() can all end up here; the first one does the work and the rest
    // return.
    if (closed_)
        return;
    closed_ = true;
    if (holding_) {
        holding_ = false;
        // The result can be ignored: if a delivery has already taken this poll, answerHeld() will
        // find closed_ set and requeue the messages.
        camera_->unhold(this);
    }
    // A timer handler that was already queued still runs without an error after this, which is why
    // the handlers test their state as well as ec.
    timer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

void HttpSession::readHead() {
    if (closed_)
        return;
    // Searched before any read, because the previous request or the watch may have left a whole
    // head here, and waiting for more bytes could then last for ever.
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
        // The 4 takes in the blank line: for "GET / HTTP/1.1" followed by it, end is 14 and the
        // head is 18 bytes long.
        onHead(end + 4);
        return;
    }
    if (buffer_.size() > kMaxHead) {
        writeError(431, "request head too large");
        return;
    }
    socket_.async_read_some(
        net::buffer(readBuf_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                self->shutdown();
                return;
            }
            self->buffer_.append(self->readBuf_.data(), n);
            self->readHead();
        });
}

void HttpSession::onHead(std::size_t length) {
    head_ = RequestHead{};
    head_.raw = buffer_.substr(0, length);
    buffer_.erase(0, length);

    http::request_parser<http::empty_body> parser;
    // Parsing stops after the header; the body is read by the session's own code.
    parser.eager(false);
    // The parser's default limit would refuse the Content-Length of a large firmware image here.
    // Bridge bodies get their own limit further down.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    parser.put(net::buffer(head_.raw), ec);
    // need_more alone does not make a head malformed; a header that is not complete does.
    if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
        writeError(400, "malformed request head");
        return;
    }
    const auto& req = parser.get();
    head_.method = std::string(req.method_string());
    head_.target = std::string(req.target());
    for (const auto& field : req)
        head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (const auto length = parser.content_length())
        head_.contentLength = static_cast<std::int64_t>(*length);
    head_.chunked = parser.chunked();
    head_.keepAlive = req.keep_alive();
    head_.expectContinue = iequals(head_.header("Expect"), "100-continue");

    // Targets are compared whole, so "/mqtt?x=1" gets 404. Another method on the upload path falls
    // through to 404 as well, while on the bridge path it gets 405.
    if (head_.target == kUploadPath && head_.method == "POST") {
        startUpload();
        return;
    }
    if (head_.target != kBridgePath) {
        writeError(404, "not found");
        return;
    }
    if (head_.method != "POST") {
        writeError(405, "method not allowed");
        return;
    }
    // The bridge body is measured by its declared length alone, so chunked framing cannot be read.
    if (head_.chunked) {
        writeError(411, "length required");
        return;
    }
    // A negative length counts as 0, which leads to a bridge request with an empty body.
    const std::int64_t bodyLength = std::max<std::int64_t>(head_.contentLength, 0);
    if (bodyLength > static_cast<std::int64_t>(kMaxBridgeBody)) {
        writeError(413, "body too large");
        return;
    }
    // Kept in a member because the step that sendContinueThen() runs takes no arguments.
    bridgeBodyLength_ = static_cast<std::size_t>(bodyLength);
    if (head_.expectContinue)
        sendContinueThen(&HttpSession::readBridgeBodyStart);
    else
        readBridgeBody(bridgeBodyLength_);
}

void HttpSession::readBridgeBodyStart() {
    readBridgeBody(bridgeBodyLength_);
}

// Runs next once the interim response is written, so the client has its go-ahead before the body
// is awaited. The buffer refers to a constant that outlives the write.
void HttpSession::sendContinueThen(void (HttpSession::*next)()) {
    net::async_write(socket_, net::buffer(kContinue),
                     [self = shared_from_this(), next](boost::system::error_code ec, std::size_t) {
                         if (ec) {
                             self->shutdown();
                             return;
                         }
                         ((*self).*next)();
                     });
}

void HttpSession::readBridgeBody(std::size_t length) {
    if (closed_)
        return;
    // Part of the body may have come in with the head. Surplus bytes stay for the next request:
    // with length 10 and 14 bytes buffered, 4 remain. A length of 0 goes on without a read.
    if (buffer_.size() >= length) {
        std::string body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        dispatchBridge(std::move(body));
        return;
    }
    socket_.async_read_some(
        net::buffer(readBuf_),
        [self = shared_from_this(), length](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                self->shutdown();
                return;
            }
            self->buffer_.append(self->readBuf_.data(), n);
            self->readBridgeBody(length);
        });
}

void HttpSession::dispatchBridge(std::string body) {
    BridgeAnswer answer = camera_->handleBridge(head_, body, shared_from_this());
    // The outcomes are tested in order of precedence: a hostile answer comes before a hold, and a
    // hold before a delay.
    if (answer.hostile != Fault::None) {
        writeHostile(answer.hostile, answer.epoch, answer.requestIndex);
        return;
    }
    if (answer.hold) {
        // holding_ is set before this handler returns, so an answerHeld() posted by another thread
        // meanwhile waits on the strand and finds the poll held.
        hold(answer.epoch, answer.requestIndex);
        return;
    }
    if (answer.delay.count() > 0) {
        timer_.expires_after(answer.delay);
        timer_.async_wait([self = shared_from_this(), answer](boost::system::error_code ec) {
            if (ec || self->closed_)
                return;
            self->writeAnswer(answer.status, answer.body, answer.setCookie, answer.epoch,
                              answer.requestIndex, {});
        });
        return;
    }
    writeAnswer(answer.status, answer.body, answer.setCookie, answer.epoch, answer.requestIndex,
                {});
}

// Takes charge of the messages that the body carries until the write has succeeded; a closed
// session or a failed write gives them back to the camera. Success means that the socket took the
// bytes, not that the client read them.
void HttpSession::writeAnswer(int status, std::string body, std::string setCookie,
                              std::uint64_t epoch, std::size_t index,
                              std::vector<QueuedMessage> requeueOnFailure, bool closeAfter) {
    if (closed_) {
        if (!requeueOnFailure.empty())
            camera_->requeue(std::move(requeueOnFailure));
        return;
    }
    // Reported before the write starts. Answers that belong to no poll, such as errors, come with
    // epoch 0 and index 0.
    camera_->answered(epoch, index, status);
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::server, "camsim");
    res->set(http::field::content_type, "application/json");
    if (!setCookie.empty())
        res->set(http::field::set_cookie, setCookie);
    closeAfter = closeAfter || !head_.keepAlive;
    res->keep_alive(!closeAfter);
    res->body() = std::move(body);
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    res->prepare_payload();
    response_ = res;
    // async_write keeps a reference to the message, so the handler holds res until the write is
    // over.
    http::async_write(
        socket_, *res,
        [self = shared_from_this(), res, closeAfter,
         requeue = std::move(requeueOnFailure)](boost::system::error_code ec, std::size_t) mutable {
            if (ec) {
                if (!requeue.empty())
                    self->camera_->requeue(std::move(requeue));
                self->shutdown();
                return;
            }
            self->afterWrite(closeAfter);
        });
}

// The text goes into the JSON unescaped, so it must hold no quote or backslash. The connection
// closes afterwards, because an unread body would otherwise be parsed as the next head.
void HttpSession::writeError(int status, const std::string& text) {
    writeAnswer(status, R"({"error":")" + text + "\"}", {}, 0, 0, {}, true);
}

void HttpSession::afterWrite(bool closeAfter) {
    response_.reset();
    if (closeAfter) {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        shutdown();
        return;
    }
    // The watch's read is still pending although it was cancelled; calling readHead() now would
    // put two reads on the socket at once.
    if (watching_) {
        resumeAfterWatch_ = true; // the watch's handler picks the next request up
        return;
    }
    readHead();
}

void HttpSession::hold(std::uint64_t epoch, std::size_t index) {
    holding_ = true;
    heldEpoch_ = epoch;
    heldIndex_ = index;
    // Read anew for each hold, so a changed value reaches the next poll and not one already
    // waiting.
    timer_.expires_after(std::chrono::milliseconds(camera_->core.pollHoldMs.load()));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec)
            self->onHoldTimeout();
    });
    watchWhileHeld();
}

// A held poll still reads, only to notice a client that gives up and closes.
void HttpSession::watchWhileHeld() {
    watching_ = true;
    socket_.async_read_some(
        net::buffer(watchBuf_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            self->watching_ = false;
            if (!ec) {
                // Bytes sent during the hold are kept, so a request that follows early is not
                // lost.
                self->buffer_.append(self->watchBuf_.data(), n);
                // If neither case applies, the answer is still being written; afterWrite() will
                // then find watching_ false and read on by itself.
                if (self->holding_) {
                    self->watchWhileHeld();
                } else if (self->resumeAfterWatch_) {
                    self->resumeAfterWatch_ = false;
                    self->readHead();
                }
                return;
            }
            // An abort with holding_ false comes from the session's own cancel() or close, not
            // from the client, so it must not end the connection.
            if (ec == net::error::operation_aborted && !self->holding_) {
                if (self->resumeAfterWatch_) {
                    self->resumeAfterWatch_ = false;
                    self->readHead();
                }
                return;
            }
            // The client went away: drop the poll quietly; pending messages stay queued.
            self->shutdown();
        });
}

void HttpSession::onHoldTimeout() {
    if (!holding_ || closed_)
        return;
    // On this path holding_ has to stay true, or answerHeld() would requeue the messages instead
    // of sending them.
    if (!camera_->unhold(this))
        return; // a delivery took this poll and is on its way here
    holding_ = false;
    boost::system::error_code ec;
    // Stops the watch. It must come before writeAnswer(), since cancel() aborts whatever is
    // pending on the socket, a write included.
    socket_.cancel(ec);
    writeAnswer(200, R"({"messages":[]})", {}, heldEpoch_, heldIndex_, {});
}

void HttpSession::answerHeld(std::vector<QueuedMessage> messages, std::string body) {
    // The poll may have ended between the post and this call; the messages then go back to the
    // camera.
    if (!holding_ || closed_) {
        camera_->requeue(std::move(messages));
        return;
    }
    holding_ = false;
    timer_.cancel();
    boost::system::error_code ec;
    socket_.cancel(ec);
    writeAnswer(200, std::move(body), {}, heldEpoch_, heldIndex_, std::move(messages));
}

void HttpSession::startUpload() {
    bool authorized = false;
    // The slot is opened before the request is judged, so the refusals below must end it too, with
    // code -2 and no chunks.
    slot_ = camera_->beginUpload(head_, authorized);
    if (!authorized) {
        camera_->uploadEnded(slot_, false, -2, false, 0);
        writeError(401, "unauthorized");
        return;
    }
    if (head_.chunked || head_.contentLength < 0) {
        camera_->uploadEnded(slot_, false, -2, false, 0);
        writeError(411, "length required");
        return;
    }
    Fault fault;
    {
        // The lock covers the copying of settings and is released before any I/O. The rate is kept
        // at 1 or more because continueUpload() divides by it.
        std::lock_guard<std::mutex> lock(camera_->mutex);
        fault = camera_->cfg.fault;
        rate_ = std::max<std::int64_t>(camera_->cfg.uploadRate, 1);
    }
    if (fault == Fault::UploadCloseAfterHead) {
        camera_->uploadEnded(slot_, false, -2, false, 0);
        shutdown();
        return;
    }
    slow_ = fault == Fault::UploadSlow;
    uploadLength_ = head_.contentLength;
    // Rounds up: exactly one chunk gives 1, one byte more gives 2, and an empty upload gives 0.
    totalChunks_ = (uploadLength_ + static_cast<std::int64_t>(kChunkSize) - 1) /
                   static_cast<std::int64_t>(kChunkSize);
    if (head_.expectContinue)
        sendContinueThen(&HttpSession::beginUploadBody);
    else
        beginUploadBody();
}

void HttpSession::beginUploadBody() {
    std::chrono::milliseconds erase{0};
    {
        std::lock_guard<std::mutex> lock(camera_->mutex);
        erase = camera_->cfg.firstChunkDelay;
    }
    // With a delay set this method runs twice; erased_ lets the second pass go on to the body.
    if (erase.count() > 0 && !erased_) {
        // The camera erases its flash before it takes anything in; the bytes
        // the updater sends meanwhile wait in the socket buffers.
        erased_ = true;
        timer_.expires_after(erase);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_) {
                // Goes through finishUpload() even when closed, so that the slot is ended.
                self->finishUpload(false);
                return;
            }
            self->beginUploadBody();
        });
        return;
    }
    // Taken after the erase, so that the pause does not count towards the byte budget of a slow
    // upload.
    uploadStart_ = std::chrono::steady_clock::now();
    readBuf_.resize(kChunkSize);
    // Body bytes that arrived with the head count first, cut off at the declared length.
    if (!buffer_.empty()) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(buffer_.size(), uploadLength_));
        takeUploadBytes(buffer_.data(), take);
        buffer_.clear(); // nothing may follow an upload on this connection
    }
    continueUpload();
}

void HttpSession::continueUpload() {
    if (closed_) {
        finishUpload(false);
        return;
    }
    if (received_ >= uploadLength_) {
        finishUpload(true);
        return;
    }
    // Limited to what is still due, so that no read goes past the declared length.
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(readBuf_.size(), uploadLength_ - received_));
    if (!slow_) {
        readUploadPiece(want);
        return;
    }
    // Slow camera: small reads, each when the byte budget allows it.
    want = std::min<std::size_t>(want,
                                 static_cast<std::size_t>(std::max<std::int64_t>(512, rate_ / 20)));
    // Paced against the total since the start, so a late read is made up for: at 20000 bytes per
    // second, 10000 received bytes put the next read 500000 microseconds after the start.
    const auto due = uploadStart_ + std::chrono::microseconds(received_ * 1000000 / rate_);
    if (due <= std::chrono::steady_clock::now()) {
        readUploadPiece(want);
        return;
    }
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this(), want](boost::system::error_code ec) {
        if (ec || self->closed_) {
            self->finishUpload(false);
            return;
        }
        self->readUploadPiece(want);
    });
}

void HttpSession::readUploadPiece(std::size_t want) {
    socket_.async_read_some(
        net::buffer(readBuf_.data(), want),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                self->finishUpload(false);
                return;
            }
            self->takeUploadBytes(self->readBuf_.data(), n);
            self->continueUpload();
        });
}

// Pieces can be split anywhere, so the first 128 and the last 8 bytes are gathered across calls
// for finishUpload() to examine.
void HttpSession::takeUploadBytes(const char* data, std::size_t size) {
    if (head128_.size() < 128)
        head128_.append(data, std::min<std::size_t>(size, 128 - head128_.size()));
    if (size >= 8) {
        tail8_.assign(data + size - 8, 8);
    } else {
        // Example: a tail of "ABCDEFGH" and a piece "xyz" make 11 characters, and dropping the
        // first 3 leaves "DEFGHxyz".
        tail8_.append(data, size);
        if (tail8_.size() > 8)
            tail8_.erase(0, tail8_.size() - 8);
    }
    const std::int64_t chunk = static_cast<std::int64_t>(kChunkSize);
    const std::int64_t before = received_ / chunk;
    received_ += static_cast<std::int64_t>(size);
    // Counts the chunk boundaries this piece crossed: going from 10 bytes before a boundary to 10
    // after it gives 1. A short last chunk crosses none and is reported as partial at the end.
    const int newChunks = static_cast<int>(received_ / chunk - before);
    camera_->uploadBytes(slot_, data, size, received_, newChunks, totalChunks_);
}

void HttpSession::finishUpload(bool complete) {
    // The image is examined after a full upload alone, because the tail holds the image's last
    // bytes only then.
    const std::int64_t code = complete ? imagePlatformCode(head128_, tail8_) : -2;
    const bool partial = complete && received_ % static_cast<std::int64_t>(kChunkSize) != 0;
    camera_->uploadEnded(slot_, complete, code, partial, totalChunks_,
                         complete ? imageVersion(head128_) : std::string());
    if (!complete) {
        shutdown();
        return;
    }
    // The updater never reads this; it is here for clients that do.
    writeAnswer(200, R"({"result":"ok"})", {}, 0, 0, {}, true);
}

} // namespace camsim
