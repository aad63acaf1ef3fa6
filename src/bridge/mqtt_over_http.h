#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/http_post.h"
#include "bridge/poll_answer.h"

class BridgeLoop;

class RateLimiter;

// Client side of a camera's publish/subscribe bridge: JSON bodies POSTed to
// /mqtt. Its reading side logs in and long-polls for messages, its writing
// side publishes queued messages one at a time, in order.
//
// Threads: the client has none of its own. start() gives it one of the few
// bridge loops (bridge_loop.h) that carry every client's requests, and both
// sides run there as steps that never block: a request is started and its
// answer handled when it comes; a pause is a timer. While it runs, the loop
// holds the client (and, through the callbacks, its owner), so the owner may
// drop it after stop(). The client gives the loop back once both sides have
// ended.
//
// Callbacks: they run on the client's loop, one at a time and in the order
// of the events, never two at once for one client; the next request of the
// reading side waits for them. A callback may call stop() and publish() of
// the same client. It must return promptly: the loop carries the requests of
// thousands of other clients, so a callback only sets fields and queues a
// publish. It never waits for a lock held long, for the network, or for
// another thread.
class MqttOverHttp : public std::enable_shared_from_this<MqttOverHttp> {
public:
    MqttOverHttp(std::string ip, int port, std::string login, std::string password);
    ~MqttOverHttp();
    MqttOverHttp(const MqttOverHttp&) = delete;
    MqttOverHttp& operator=(const MqttOverHttp&) = delete;

    // Set before start(); read by the client's loop afterwards. The reading
    // side drops them when it ends, since they usually hold their owner.
    std::function<void(bool)> on_connect;
    std::function<void()> on_disconnect;
    std::function<void(const std::string& topic, const std::string& payload)> on_message;
    std::function<void()> on_connect_fail;

    void set_subscription_topics(std::vector<std::string> topics);
    // Starts both sides; with a `delay`, the first log-in (and any publish
    // queued meanwhile) waits that long on the loop, and login_queued()
    // holds meanwhile.
    void start(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // From on_connect(false) only (the client's loop): the next log-in goes
    // out after `pause`, instead of the usual 0.1 s, with these credentials
    // instead of the refused ones; login_queued() holds until it is out.
    void retry_login(std::string login, std::string password, std::chrono::milliseconds pause);
    // Asks both sides and a running upload to end; never waits, so a
    // callback may call it. A held poll is closed at once.
    void stop();
    // Queues the message; never touches the network. Any thread.
    void publish(std::string topic, std::string payload, int qos = 0);
    // Streams `size` bytes of `fd` from its current position to POST
    // /post/fw_update on a connection of its own, on the calling thread
    // (an upload has a worker of its own). Blocks; see the .cpp. `limiter`,
    // when given, caps what this upload and the others that share it send
    // together.
    bool post_firmware(int fd, std::int64_t size, RateLimiter* limiter = nullptr);
    // What the kernel may send a second on an upload's connection, to smooth
    // its share of a cap; 0: as fast as it goes. Any thread; a running
    // upload follows a new value at once.
    void set_upload_rate(std::int64_t bytesPerSecond) { _upload_rate = bytesPerSecond; }

    // True from start() until both sides have ended: while it is true the
    // client may hold up to two connections (one per side).
    bool running() const { return _running.load(); }
    // True while the client runs and its first log-in has not gone out yet:
    // it waits in its loop's queue behind the log-ins of other clients. The
    // time a camera is given to answer counts from when this turns false.
    bool login_queued() const { return _running.load() && !_login_out.load(); }
    // Clients running in this process, and the most seen at once since the
    // last reset (tests and benchmarks).
    static int clientsRunning();
    static int clientsRunningPeak();
    static void resetClientsRunningPeak();

    const std::string client_id = "QueltUpdater";
    const std::string ip;
    const int port;

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        int qos;
    };
    enum class Side { Idle, Requesting, Pausing, Ended };

    // Loop thread: the reading side...
    void _begin();
    void _begin_after(std::chrono::milliseconds delay);
    void _login();
    void _on_login_answer(HttpPostResult answer);
    void _poll();
    void _on_poll_answer(HttpPostResult answer);
    void _pause_reading(std::chrono::milliseconds pause, void (MqttOverHttp::*next)());
    void _end_reading();
    // ...the writing side...
    void _write_next();
    void _on_publish_answer(HttpPostResult answer);
    void _end_writing();
    // ...and both.
    void _apply_stop();
    void _maybe_finished();
    void _drop_callbacks();

    std::shared_ptr<const CookieJar> _jar() const;
    void _replace_jar(CookieJar jar);
    std::string _log_prefix(const char* what) const;

    // The client's loop, once started (retry_login changes them).
    std::string _login_name;
    std::string _password;
    std::chrono::milliseconds _retry_pause{-1}; // set by retry_login for the next refusal's pause
    std::string _url;
    mutable std::mutex _cookies_mutex;
    std::shared_ptr<const CookieJar> _cookies;
    std::vector<std::string> _topics;

    std::mutex _output_mutex;          // guards the queue
    std::list<Outgoing> _output_queue; // a list: an empty deque costs half a kilobyte per client

    std::atomic<bool> _started{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _login_out{false};
    std::atomic<bool> _reading_thread_terminate{true};
    std::atomic<bool> _writing_thread_terminate{true};
    std::atomic<bool> _posting_fw_terminate{true};
    std::atomic<std::int64_t> _upload_rate{0};
    std::atomic<BridgeLoop*> _loop{nullptr};

    // The client's loop only.
    Side _reading = Side::Idle;
    Side _writing = Side::Idle;
    bool _on_connect_called = false;
    bool _begin_pending = false;        // start()'s delay runs as _reading_request
    bool _reading_polls = false;        // the request in flight is a poll, not a log-in
    std::uint64_t _reading_request = 0; // the request or the pause in progress
    std::uint64_t _writing_pause = 0;
    std::int64_t _publish_id = 1;
};
