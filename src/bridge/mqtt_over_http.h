#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/http_post.h"

class RateLimiter;

// Client side of a camera's publish/subscribe bridge: JSON bodies POSTed to
// /mqtt. A reading thread logs in and long-polls for messages, a writing
// thread publishes queued messages; both are detached background threads that
// hold the client alive while they run, so the owner may drop it after stop().
// The callbacks run on the reading thread and may call stop() and publish().
#include "bridge/poll_answer.h"
class MqttOverHttp : public std::enable_shared_from_this<MqttOverHttp> {
public:
    MqttOverHttp(std::string ip, int port, std::string login, std::string password);
    ~MqttOverHttp();
    MqttOverHttp(const MqttOverHttp&) = delete;
    MqttOverHttp& operator=(const MqttOverHttp&) = delete;

    // Set before start(); read by the reading thread afterwards. The reading
    // thread drops them when it ends, since they usually hold their owner.
    std::function<void(bool)> on_connect;
    std::function<void()> on_disconnect;
    std::function<void(const std::string& topic, const std::string& payload)> on_message;
    std::function<void()> on_connect_fail;

    void set_subscription_topics(std::vector<std::string> topics);
    void start();
    // Asks every thread and a running upload to end; never waits, so a
    // callback may call it on the reading thread.
    void stop();
    // Queues the message; never touches the network.
    void publish(std::string topic, std::string payload, int qos = 0);
    // Streams `size` bytes of `fd` from its current position to POST
    // /post/fw_update on a connection of its own. Blocks; see the .cpp.
    // `limiter`, when given, caps what this upload and the others that share
    // it send together.
    bool post_firmware(int fd, std::int64_t size, RateLimiter* limiter = nullptr);
    // What the kernel may send a second on an upload's connection, to smooth
    // its share of a cap; 0: as fast as it goes. Any thread; a running
    // upload follows a new value at once.
    void set_upload_rate(std::int64_t bytesPerSecond) { _upload_rate = bytesPerSecond; }

    const std::string client_id = "QueltUpdater";
    const std::string ip;
    const int port;
    const std::string login;

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        int qos;
    };
    using Reachable = bool;
    using Authorised = bool;

    std::tuple<Reachable, Authorised> _send_login_request();
    std::tuple<Reachable, Authorised, std::vector<BridgeMessage>> _send_get_messages_request();
    bool _send_publish_request(const std::string& topic, const std::string& payload, int qos);

    void _reading_thread_proc();
    void _writing_thread_proc();
    void _drop_callbacks();

    std::shared_ptr<const CookieJar> _jar() const;
    void _replace_jar(CookieJar jar);
    std::string _log_prefix(const char* what) const;

    const std::string _password;
    std::string _url;
    mutable std::mutex _cookies_mutex;
    std::shared_ptr<const CookieJar> _cookies;
    std::vector<std::string> _topics;

    std::mutex _output_mutex; // guards the queue and the wake flag
    std::condition_variable _output_event;
    bool _output_raised = false;
    std::deque<Outgoing> _output_queue;
    std::int64_t _publish_id = 1; // writing thread only

    std::atomic<bool> _started{false};
    std::atomic<bool> _reading_thread_terminate{true};
    std::atomic<bool> _writing_thread_terminate{true};
    std::atomic<bool> _posting_fw_terminate{true};
    std::atomic<std::int64_t> _upload_rate{0};
    // Ends a held poll as soon as stop() is called.
    RequestWaker _poll_waker;
};
