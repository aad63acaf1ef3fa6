#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>

#include "camsim.h"

namespace camsim {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using Strand = net::strand<net::io_context::executor_type>;

class HttpSession;

// What the cameras of one fleet share. Owned by the fleet, which outlives
// every camera's I/O (its threads are joined before the cameras go).
struct FleetCore {
    net::io_context ioc;
    std::atomic<std::int64_t> pollHoldMs{30000};
    bool discovery = true;
    unsigned short discoveryPort = kDiscoveryPort;
    // FleetOptions::sharedListener: the cameras that take connections now,
    // by address (high bits) and port.
    bool sharedListener = false;
    std::mutex sharedMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<Camera::Impl>> sharedCameras;
};

// The key of FleetCore::sharedCameras.
inline std::uint64_t endpointKey(std::uint32_t address, unsigned short port) {
    return (static_cast<std::uint64_t>(address) << 16) | port;
}

struct QueuedMessage {
    std::string topic;
    std::string payload;
    bool raw = false;
};

// A parsed HTTP head as the camera's web server sees it.
struct RequestHead {
    std::string raw;
    std::string method;
    std::string target;
    Headers headers;
    std::int64_t contentLength = -1; // -1 when absent
    bool chunked = false;
    bool keepAlive = false;
    bool expectContinue = false;
    std::string header(const std::string& name) const; // first match, case-insensitive
    std::string cookie(const std::string& name) const;
};

// How the session must answer one bridge request.
struct BridgeAnswer {
    int status = 200;
    std::string body;
    std::string setCookie;       // Set-Cookie value, empty for none
    bool hold = false;           // the poll now waits in Camera::Impl::waiters
    Fault hostile = Fault::None; // a hostile device's answer replaces this one
    std::chrono::milliseconds delay{0};
    std::uint64_t epoch = 0; // where the request sits in the record
    std::size_t requestIndex = 0;
};

struct Camera::Impl : std::enable_shared_from_this<Camera::Impl> {
    Impl(FleetCore& core, CameraConfig config);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Socket side; run on `strand` only (or with the fleet's threads stopped).
    void startListening(); // throws std::runtime_error when binding fails
    void stopListening();
    void closeSessions();
    // Serves a connection made to this camera.
    void adopt(tcp::socket socket);

    // Protocol side; each takes the lock itself.
    BridgeAnswer handleBridge(const RequestHead& head, const std::string& body,
                              const std::shared_ptr<HttpSession>& session);
    void answered(std::uint64_t epoch, std::size_t index, int status);
    // Removes `session` from the held polls; false when a delivery already took it.
    bool unhold(const HttpSession* session);
    // Messages of a poll whose answer could not be written go back to the front.
    void requeue(std::vector<QueuedMessage> messages);
    void enqueue(std::vector<QueuedMessage> messages);
    void enqueueLocked(std::vector<QueuedMessage> messages);
    // The poll answer for `messages`, malformed as the camera's fault says; lock held.
    std::string pollBodyLocked(const std::vector<QueuedMessage>& messages);

    // Upload bookkeeping: the record of the current epoch, and the messages the
    // camera publishes while it takes the image in.
    struct UploadSlot {
        std::uint64_t epoch = 0;
        std::size_t index = 0;
    };
    UploadSlot beginUpload(const RequestHead& head, bool& authorized);
    void uploadBytes(const UploadSlot& slot, const char* data, std::size_t size,
                     std::int64_t received, int newChunks, std::int64_t totalChunks);
    // `version` is the one the image carries, empty when none.
    void uploadEnded(const UploadSlot& slot, bool complete, std::int64_t imageCode,
                     bool partialChunk, std::int64_t totalChunks, const std::string& version = {});
    Upload* slotUpload(const UploadSlot& slot); // lock held

    std::string discoveryAnswer() const;          // with the discovery faults
    void discoveryProbe(const udp::endpoint& to); // sends from the camera's own socket
    // One answer from `source` (any address) to `to`: CameraConfig::forgedSources.
    void sendForged(const std::string& source, const std::string& serial, const udp::endpoint& to);

    bool tokenValid(const std::string& token) const; // lock held
    Json deviceInfoLocked() const;
    void touch(); // lock held: wakes the waiters of waitFor
    // After a successful flash: the new version shows now, or the camera goes
    // down once the result is out and comes back with it, as the
    // configuration says. Lock held.
    void afterFlash(std::string version);

    FleetCore& core;
    Strand strand;
    tcp::acceptor acceptor;
    udp::socket udpSocket;
    bool listening = false; // strand only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    CameraConfig cfg;
    Record rec;
    std::uint64_t epoch = 1; // grows with clearRecord, so stale indices are ignored
    std::deque<QueuedMessage> pending;
    std::list<std::shared_ptr<HttpSession>> waiters;
    std::deque<std::string> tokens;
    bool expiryArmed = false;
    bool refusalArmed = false; // Fault::LoginRefusedOnce has not refused yet
    // CameraConfig::lockoutAfter: the refusals that count, oldest first, and
    // the end of the lockout in force.
    std::deque<std::chrono::steady_clock::time_point> refusals;
    std::chrono::steady_clock::time_point lockedUntil{};
    std::string pendingVersion; // what a camera rebooting after a flash comes back with
    std::vector<std::weak_ptr<HttpSession>> sessions;
    std::mt19937_64 random;

private:
    void goDown();
    void comeBack();
    void acceptLoop();
    void receiveProbes();
    BridgeAnswer login(const Json& data, BridgeAnswer answer);
    // Whether a log-in arriving `now` meets a lockout; notes a refusal. Lock held.
    bool lockedOutLocked(std::chrono::steady_clock::time_point now) const;
    void noteRefusalLocked(std::chrono::steady_clock::time_point now);
    BridgeAnswer publish(const Json& data, const std::string& token, BridgeAnswer answer);
    std::array<char, 512> udpBuffer_{};
    udp::endpoint udpFrom_;
};

// Ends a held poll: whoever removed it from Camera::Impl::waiters calls this.
// Posts to the session's strand; never runs it inline, so the camera's lock may be held.
void deliverToSession(const std::shared_ptr<HttpSession>& session,
                      std::vector<QueuedMessage> messages, std::string body);

} // namespace camsim
