#pragma once

#include <array>

#include "camera_impl.h"

namespace camsim {

// One TCP connection to a camera's web server: bridge requests (keep-alive
// allowed, polls held open) or one firmware upload. All its work runs on the
// strand of its socket; close() and the delivery of held polls post to it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<Camera::Impl> camera);
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void start();
    void close(); // any thread
    // Strand only (see deliverToSession): ends a held poll with `body`.
    void answerHeld(std::vector<QueuedMessage> messages, std::string body);
    tcp::socket::executor_type executor() { return socket_.get_executor(); }

private:
    void readHead();
    void onHead(std::size_t length);
    void readBridgeBodyStart();
    void readBridgeBody(std::size_t length);
    void dispatchBridge(std::string body);
    void writeAnswer(int status, std::string body, std::string setCookie, std::uint64_t epoch,
                     std::size_t index, std::vector<QueuedMessage> requeueOnFailure,
                     bool closeAfter = false);
    void writeError(int status, const std::string& text);
    void afterWrite(bool closeAfter);
    void hold(std::uint64_t epoch, std::size_t index);
    void watchWhileHeld();
    void onHoldTimeout();
    void sendContinueThen(void (HttpSession::*next)());
    // A hostile device's answer to a poll (hostile_answer.cpp).
    void writeHostile(Fault fault, std::uint64_t epoch, std::size_t index);
    void writeRawThenClose(std::shared_ptr<const std::string> bytes);
    void streamEndless(std::shared_ptr<const std::string> piece);
    void trickle(std::shared_ptr<const std::string> bytes, std::size_t sent,
                 std::chrono::milliseconds interval);
    void startUpload();
    void beginUploadBody();
    void continueUpload();
    void readUploadPiece(std::size_t want);
    void takeUploadBytes(const char* data, std::size_t size);
    void finishUpload(bool complete);
    void shutdown();

    tcp::socket socket_;
    std::shared_ptr<Camera::Impl> camera_;
    net::steady_timer timer_;
    std::string buffer_; // read but not yet consumed
    // Small for bridge requests, so that a thousand held polls stay cheap;
    // grown for the upload body.
    std::vector<char> readBuf_ = std::vector<char>(4096);
    std::array<char, 1024> watchBuf_{};
    RequestHead head_;
    std::shared_ptr<void> response_; // keeps the answer alive while it is written
    std::size_t bridgeBodyLength_ = 0;
    bool closed_ = false;

    // Held poll.
    bool holding_ = false;
    bool watching_ = false;
    bool resumeAfterWatch_ = false;
    std::uint64_t heldEpoch_ = 0;
    std::size_t heldIndex_ = 0;

    // Upload.
    Camera::Impl::UploadSlot slot_;
    std::int64_t uploadLength_ = 0;
    std::int64_t received_ = 0;
    std::int64_t totalChunks_ = 0;
    std::string head128_;
    std::string tail8_;
    bool slow_ = false;
    bool erased_ = false; // the flash was erased before the body was read
    std::int64_t rate_ = 0;
    std::chrono::steady_clock::time_point uploadStart_;
};

} // namespace camsim
