#include "bridge/mqtt_over_http.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/background_threads.h"
#include "base/log.h"
#include "bridge/base64.h"
#include "bridge/bridge_globals.h"
#include "bridge/ipv4_text.h"
#include "bridge/json_text.h"

namespace {

constexpr long kLoginTimeoutMs = 2000;
constexpr long kPollTimeoutMs = 10000;
constexpr long kPublishTimeoutMs = 2000;
constexpr auto kPauseAfterUnreachable = std::chrono::milliseconds(50);
constexpr auto kPauseAfterRefusal = std::chrono::milliseconds(100);
constexpr auto kPauseAfterFailedPoll = std::chrono::milliseconds(50);
constexpr auto kPauseAfterFailedPublish = std::chrono::milliseconds(50);

enum Command { Login = 1, Publish = 3, GetMessages = 4 };

// The data object travels as a string inside the wrapper.
std::string wrapperBody(const std::string& clientId, Command command, const std::string& data) {
    Json wrapper;
    wrapper["clientId"] = clientId;
    wrapper["command"] = static_cast<int>(command);
    wrapper["data"] = data;
    return bridgeJson(wrapper);
}

} // namespace

MqttOverHttp::MqttOverHttp(std::string ip_, int port_, std::string login_, std::string password_)
    : ip(std::move(ip_))
    , port(port_)
    , login(std::move(login_))
    , _password(std::move(password_))
    , _cookies(std::make_shared<const CookieJar>()) {
    initBridgeGlobals();
}

MqttOverHttp::~MqttOverHttp() = default;

void MqttOverHttp::set_subscription_topics(std::vector<std::string> topics) {
    _topics = std::move(topics);
}

void MqttOverHttp::start() {
    if (ip.empty() || port <= 0) {
        logLine("Bad IP/port: " + ip + ":" + std::to_string(port));
        // Nothing will ever call them, and they may hold the owner.
        _drop_callbacks();
        return;
    }
    // A client runs once: threads of an earlier start may still be inside a
    // request, and a second pair would share the callbacks with them.
    if (_started.exchange(true)) {
        logLine("Already started");
        return;
    }
    // The classic reading of the address, spelt so that libcurl cannot read
    // it otherwise; the upload connects to the same host.
    _url = "http://" + dottedDecimal(ip) + ":" + std::to_string(port) + "/mqtt";

    // All flags are cleared before any thread runs: the reading thread's first
    // callback may stop the client at once, and that stop must not be undone
    // by a flag cleared after it.
    _reading_thread_terminate = false;
    _writing_thread_terminate = false;
    _posting_fw_terminate = false;
    auto self = shared_from_this();
    if (!startBackgroundThread([self] { self->_reading_thread_proc(); }, StackSize::Small))
        _drop_callbacks();
    if (!startBackgroundThread([self] { self->_writing_thread_proc(); }, StackSize::Small))
        _writing_thread_terminate = true;
}

void MqttOverHttp::stop() {
    _posting_fw_terminate = true;
    _reading_thread_terminate = true;
    _writing_thread_terminate = true;
    {
        std::lock_guard<std::mutex> lock(_output_mutex);
        _output_raised = true;
    }
    _output_event.notify_all();
    _poll_waker.wake();
}

void MqttOverHttp::publish(std::string topic, std::string payload, int qos) {
    {
        std::lock_guard<std::mutex> lock(_output_mutex);
        _output_queue.push_back({std::move(topic), std::move(payload), qos});
        _output_raised = true;
    }
    _output_event.notify_all();
}

std::shared_ptr<const CookieJar> MqttOverHttp::_jar() const {
    std::lock_guard<std::mutex> lock(_cookies_mutex);
    return _cookies;
}

void MqttOverHttp::_replace_jar(CookieJar jar) {
    auto fresh = std::make_shared<const CookieJar>(std::move(jar));
    std::lock_guard<std::mutex> lock(_cookies_mutex);
    _cookies = std::move(fresh);
}

std::string MqttOverHttp::_log_prefix(const char* what) const {
    // The URL never carries credentials: they travel in the body only.
    return std::string("MqttOverHttp ") + what + " " +
           (_url.empty() ? ip + ":" + std::to_string(port) : _url) + ": ";
}

void MqttOverHttp::_drop_callbacks() {
    // Move out first: destroying a callback may destroy its owner, which
    // must not find half-reset members here.
    auto a = std::move(on_connect);
    auto b = std::move(on_disconnect);
    auto c = std::move(on_message);
    auto e = std::move(on_connect_fail);
    on_connect = nullptr;
    on_disconnect = nullptr;
    on_message = nullptr;
    on_connect_fail = nullptr;
}

std::tuple<MqttOverHttp::Reachable, MqttOverHttp::Authorised> MqttOverHttp::_send_login_request() {
    HttpPostRequest request;
    try {
        Json data;
        data["topics"] = _topics;
        data["credentials"] = base64Encode(login + ":" + _password);
        request.body = wrapperBody(client_id, Login, bridgeJson(data));
    } catch (const std::exception& e) {
        logLine(_log_prefix("log-in") + e.what());
        return {false, false};
    }
    request.url = _url;
    request.timeoutMs = kLoginTimeoutMs;
    request.takeCookies = true;
    HttpPostResult answer = httpPost(request);
    if (!answer.transferred) {
        logLine(_log_prefix("log-in") + answer.error);
        return {false, false};
    }
    if (answer.status != 200)
        return {true, false};
    _replace_jar(std::move(answer.cookies));
    return {true, true};
}

std::tuple<MqttOverHttp::Reachable, MqttOverHttp::Authorised, std::vector<BridgeMessage>>
MqttOverHttp::_send_get_messages_request() {
    const auto jar = _jar();
    HttpPostRequest request;
    request.url = _url;
    request.body = wrapperBody(client_id, GetMessages, "");
    request.timeoutMs = kPollTimeoutMs;
    request.cookies = jar.get();
    request.keepBody = true;
    // A stopped client drops whatever this poll would bring, so the held poll
    // is closed at once: a camera that still held it would hand it the
    // messages meant for the next link's log-in.
    request.cancel = &_reading_thread_terminate;
    request.waker = &_poll_waker;
    HttpPostResult answer = httpPost(request);
    if (!answer.transferred) {
        // The camera holds an idle poll open: running out of time is the
        // ordinary "nothing happened".
        if (answer.timedOut || answer.cancelled)
            return {true, true, {}};
        logLine(_log_prefix("poll") + answer.error);
        return {false, false, {}};
    }
    if (answer.status != 200)
        return {true, false, {}};
    std::vector<BridgeMessage> messages;
    std::string error;
    if (!parsePollAnswer(answer.body, messages, error)) {
        logLine(_log_prefix("poll") + error);
        return {false, false, {}};
    }
    return {true, true, std::move(messages)};
}

bool MqttOverHttp::_send_publish_request(const std::string& topic, const std::string& payload,
                                         int qos) {
    const auto jar = _jar();
    HttpPostRequest request;
    try {
        Json data;
        data["topic"] = topic;
        data["payload"] = base64Encode(payload);
        data["qos"] = qos;
        data["retain"] = false;
        data["raw"] = false;
        data["id"] = _publish_id;
        request.body = wrapperBody(client_id, Publish, bridgeJson(data));
    } catch (const std::exception& e) {
        logLine(_log_prefix("publish") + e.what());
        return false;
    }
    request.url = _url;
    request.timeoutMs = kPublishTimeoutMs;
    request.cookies = jar.get();
    HttpPostResult answer = httpPost(request);
    if (!answer.transferred) {
        logLine(_log_prefix("publish") + answer.error);
        return false;
    }
    if (answer.status != 200)
        return false;
    ++_publish_id;
    return true;
}

void MqttOverHttp::_reading_thread_proc() {
    bool on_connect_called = false;
    while (!_reading_thread_terminate) {
        const auto [reachable, authorised] = _send_login_request();
        if (!reachable) {
            if (on_connect_fail)
                on_connect_fail();
            std::this_thread::sleep_for(kPauseAfterUnreachable);
            continue;
        }
        if (!authorised) {
            if (on_connect)
                on_connect(false);
            std::this_thread::sleep_for(kPauseAfterRefusal);
            continue;
        }
        if (!on_connect_called) {
            on_connect_called = true;
            if (on_connect)
                on_connect(true);
        }
        while (!_reading_thread_terminate) {
            auto [ok, loggedIn, messages] = _send_get_messages_request();
            if (_reading_thread_terminate)
                break;
            if (!ok) {
                if (on_disconnect)
                    on_disconnect();
                std::this_thread::sleep_for(kPauseAfterFailedPoll);
                continue;
            }
            if (!loggedIn)
                break;
            for (const auto& [topic, payload] : messages) {
                if (on_message)
                    on_message(topic, payload);
            }
        }
    }
    // The callbacks usually hold the owner, which holds this client: letting
    // them go here is what breaks that cycle.
    _drop_callbacks();
}

void MqttOverHttp::_writing_thread_proc() {
    while (!_writing_thread_terminate) {
        {
            std::unique_lock<std::mutex> lock(_output_mutex);
            _output_event.wait(lock, [this] { return _output_raised; });
            _output_raised = false;
        }
        for (;;) {
            Outgoing head;
            {
                std::lock_guard<std::mutex> lock(_output_mutex);
                if (_output_queue.empty())
                    break;
                head = _output_queue.front();
            }
            if (_send_publish_request(head.topic, head.payload, head.qos)) {
                std::lock_guard<std::mutex> lock(_output_mutex);
                _output_queue.pop_front();
                continue;
            }
            if (_writing_thread_terminate)
                return;
            std::this_thread::sleep_for(kPauseAfterFailedPublish);
        }
    }
}
