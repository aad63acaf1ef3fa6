#include "bridge/mqtt_over_http.h"

#include <exception>

#include "base/log.h"
#include "bridge/base64.h"
#include "bridge/bridge_globals.h"
#include "bridge/bridge_loop.h"
#include "bridge/ipv4_text.h"
#include "bridge/json_text.h"

namespace {

using std::chrono::milliseconds;

constexpr long kLoginTimeoutMs = 2000;
constexpr long kPollTimeoutMs = 10000;
constexpr long kPublishTimeoutMs = 2000;
constexpr milliseconds kPauseAfterUnreachable{50};
constexpr milliseconds kPauseAfterRefusal{100};
constexpr milliseconds kPauseAfterFailedPoll{50};
constexpr milliseconds kPauseAfterFailedPublish{50};
// This workstation ran out of descriptors or memory: the camera is not at
// fault, and trying again at once would only find the same shortage.
constexpr milliseconds kPauseAfterLocalFailure{250};

enum Command { Login = 1, Publish = 3, GetMessages = 4 };

std::atomic<int> clientsRunningNow{0};
std::atomic<int> clientsRunningMost{0};

void countClientUp() {
    const int now = clientsRunningNow.fetch_add(1) + 1;
    int most = clientsRunningMost.load();
    while (now > most && !clientsRunningMost.compare_exchange_weak(most, now)) {
    }
}

// The data object travels as a string inside the wrapper.
std::string wrapperBody(const std::string& clientId, Command command, const std::string& data) {
    Json wrapper;
    wrapper["clientId"] = clientId;
    wrapper["command"] = static_cast<int>(command);
    wrapper["data"] = data;
    return bridgeJson(wrapper);
}

HttpPostResult failedBefore(const std::string& error) {
    HttpPostResult result;
    result.error = error;
    return result;
}

} // namespace

MqttOverHttp::MqttOverHttp(std::string ip_, int port_, std::string login_, std::string password_)
    : ip(std::move(ip_))
    , port(port_)
    , _login_name(std::move(login_))
    , _password(std::move(password_))
    , _cookies(std::make_shared<const CookieJar>()) {
    initBridgeGlobals();
}

MqttOverHttp::~MqttOverHttp() = default;

int MqttOverHttp::clientsRunning() {
    return clientsRunningNow.load();
}

int MqttOverHttp::clientsRunningPeak() {
    return clientsRunningMost.load();
}

void MqttOverHttp::resetClientsRunningPeak() {
    clientsRunningMost.store(clientsRunningNow.load());
}

void MqttOverHttp::set_subscription_topics(std::vector<std::string> topics) {
    _topics = std::move(topics);
}

void MqttOverHttp::start(std::chrono::milliseconds delay) {
    if (ip.empty() || port <= 0) {
        logLine("Bad IP/port: " + ip + ":" + std::to_string(port));
        // Nothing will ever call them, and they may hold the owner.
        _drop_callbacks();
        return;
    }
    // A client runs once: a second run would share the callbacks with what
    // is left of the first.
    if (_started.exchange(true)) {
        logLine("Already started");
        return;
    }
    // The classic reading of the address, spelt so that libcurl cannot read
    // it otherwise; the upload connects to the same host.
    _url = "http://" + dottedDecimal(ip) + ":" + std::to_string(port) + "/mqtt";

    // All flags are cleared before anything runs: the first callback may
    // stop the client at once, and that stop must not be undone by a flag
    // cleared after it.
    _reading_thread_terminate = false;
    _writing_thread_terminate = false;
    _posting_fw_terminate = false;
    BridgeLoop* loop = BridgeLoop::acquire();
    if (!loop) {
        // acquire() said why; this workstation cannot carry another client.
        _reading_thread_terminate = true;
        _writing_thread_terminate = true;
        _drop_callbacks();
        return;
    }
    _running = true;
    countClientUp();
    // A stop() or publish() of another thread may post its step before the
    // beginning; each step looks at the state it finds, so either order works.
    _loop = loop;
    auto self = shared_from_this();
    if (delay > milliseconds(0))
        loop->post([self, delay] { self->_begin_after(delay); });
    else
        loop->post([self] { self->_begin(); });
}

void MqttOverHttp::retry_login(std::string login, std::string password, milliseconds pause) {
    _login_name = std::move(login);
    _password = std::move(password);
    _retry_pause = std::max(pause, milliseconds(0));
    // The camera has not been asked with these yet: its time counts anew.
    _login_out = false;
}

void MqttOverHttp::stop() {
    _posting_fw_terminate = true;
    _reading_thread_terminate = true;
    _writing_thread_terminate = true;
    BridgeLoop* loop = _loop.load();
    if (!loop)
        return;
    if (auto self = weak_from_this().lock())
        loop->post([self] { self->_apply_stop(); });
}

void MqttOverHttp::publish(std::string topic, std::string payload, int qos) {
    {
        std::lock_guard<std::mutex> lock(_output_mutex);
        _output_queue.push_back({std::move(topic), std::move(payload), qos});
    }
    // Before start() the message waits in the queue; start() sends it.
    BridgeLoop* loop = _loop.load();
    if (!loop)
        return;
    if (auto self = weak_from_this().lock()) {
        loop->post([self] {
            if (self->_writing == Side::Idle)
                self->_write_next();
        });
    }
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

// ---- the loop's side: every function below runs on the client's loop ----

void MqttOverHttp::_begin() {
    _login();
    if (_writing == Side::Idle)
        _write_next();
}

void MqttOverHttp::_begin_after(milliseconds delay) {
    if (_reading_thread_terminate) {
        _begin();
        return;
    }
    // Both sides wait: a publish must not go out before the log-in.
    _reading = Side::Pausing;
    _writing = Side::Pausing;
    _begin_pending = true;
    auto self = shared_from_this();
    _reading_request = _loop.load()->after(delay, [self] {
        self->_begin_pending = false;
        self->_reading = Side::Idle;
        self->_writing = Side::Idle;
        self->_begin();
    });
}

void MqttOverHttp::_login() {
    if (_reading_thread_terminate) {
        _end_reading();
        return;
    }
    HttpPostRequest request;
    try {
        Json data;
        data["topics"] = _topics;
        data["credentials"] = base64Encode(_login_name + ":" + _password);
        request.body = wrapperBody(client_id, Login, bridgeJson(data));
    } catch (const std::exception& e) {
        _on_login_answer(failedBefore(e.what()));
        return;
    }
    request.url = _url;
    request.timeoutMs = kLoginTimeoutMs;
    request.takeCookies = true;
    _reading = Side::Requesting;
    _reading_polls = false;
    auto self = shared_from_this();
    _reading_request = _loop.load()->send(
        request, [self](HttpPostResult answer) { self->_on_login_answer(std::move(answer)); },
        BridgeLoop::Kind::Quick, [self] { self->_login_out = true; });
}

void MqttOverHttp::_on_login_answer(HttpPostResult answer) {
    _reading = Side::Idle;
    if (answer.localFailure) {
        // The camera was never asked: nothing to tell the owner.
        logLine(_log_prefix("log-in") + answer.error);
        _pause_reading(kPauseAfterLocalFailure, &MqttOverHttp::_login);
        return;
    }
    if (!answer.transferred) {
        logLine(_log_prefix("log-in") + answer.error);
        if (on_connect_fail)
            on_connect_fail();
        _pause_reading(kPauseAfterUnreachable, &MqttOverHttp::_login);
        return;
    }
    if (answer.status != 200) {
        _retry_pause = milliseconds(-1);
        if (on_connect)
            on_connect(false);
        const milliseconds pause =
            _retry_pause >= milliseconds(0) ? _retry_pause : kPauseAfterRefusal;
        _pause_reading(pause, &MqttOverHttp::_login);
        return;
    }
    _replace_jar(std::move(answer.cookies));
    if (!_on_connect_called) {
        _on_connect_called = true;
        if (on_connect)
            on_connect(true);
    }
    _poll();
}

void MqttOverHttp::_poll() {
    if (_reading_thread_terminate) {
        _end_reading();
        return;
    }
    const auto jar = _jar();
    HttpPostRequest request;
    request.url = _url;
    request.body = wrapperBody(client_id, GetMessages, "");
    request.timeoutMs = kPollTimeoutMs;
    request.cookies = jar.get();
    request.keepBody = true;
    _reading = Side::Requesting;
    _reading_polls = true;
    auto self = shared_from_this();
    _reading_request = _loop.load()->send(
        request, [self](HttpPostResult answer) { self->_on_poll_answer(std::move(answer)); },
        BridgeLoop::Kind::Held);
}

void MqttOverHttp::_on_poll_answer(HttpPostResult answer) {
    _reading = Side::Idle;
    // A stopped client drops whatever this poll brought.
    if (_reading_thread_terminate) {
        _end_reading();
        return;
    }
    if (answer.localFailure) {
        logLine(_log_prefix("poll") + answer.error);
        _pause_reading(kPauseAfterLocalFailure, &MqttOverHttp::_poll);
        return;
    }
    if (!answer.transferred) {
        // The camera holds an idle poll open: running out of time is the
        // ordinary "nothing happened".
        if (answer.timedOut || answer.cancelled) {
            _poll();
            return;
        }
        logLine(_log_prefix("poll") + answer.error);
        if (on_disconnect)
            on_disconnect();
        _pause_reading(kPauseAfterFailedPoll, &MqttOverHttp::_poll);
        return;
    }
    if (answer.status != 200) {
        _login();
        return;
    }
    std::vector<BridgeMessage> messages;
    std::string error;
    if (!parsePollAnswer(answer.body, messages, error)) {
        logLine(_log_prefix("poll") + error);
        if (on_disconnect)
            on_disconnect();
        _pause_reading(kPauseAfterFailedPoll, &MqttOverHttp::_poll);
        return;
    }
    // Delivered whole, even when a callback stops the client on the way.
    for (const auto& [topic, payload] : messages) {
        if (on_message)
            on_message(topic, payload);
    }
    _poll();
}

void MqttOverHttp::_pause_reading(std::chrono::milliseconds pause, void (MqttOverHttp::*next)()) {
    // After a pause the reading side looks at its stop flag first; stopped
    // already, it need not wait for that.
    if (_reading_thread_terminate) {
        _end_reading();
        return;
    }
    _reading = Side::Pausing;
    auto self = shared_from_this();
    _reading_request = _loop.load()->after(pause, [self, next] {
        self->_reading = Side::Idle;
        (self.get()->*next)();
    });
}

void MqttOverHttp::_end_reading() {
    _reading = Side::Ended;
    // The callbacks usually hold the owner, which holds this client: letting
    // them go here is what breaks that cycle.
    _drop_callbacks();
    _maybe_finished();
}

void MqttOverHttp::_write_next() {
    if (_writing == Side::Ended)
        return;
    Outgoing head;
    bool empty = true;
    {
        std::lock_guard<std::mutex> lock(_output_mutex);
        empty = _output_queue.empty();
        if (!empty)
            head = _output_queue.front(); // stays queued until it is sent
    }
    if (empty) {
        // After stop() the queue is sent out, and then the writing side ends.
        if (_writing_thread_terminate)
            _end_writing();
        else
            _writing = Side::Idle;
        return;
    }
    const auto jar = _jar();
    HttpPostRequest request;
    try {
        Json data;
        data["topic"] = head.topic;
        data["payload"] = base64Encode(head.payload);
        data["qos"] = head.qos;
        data["retain"] = false;
        data["raw"] = false;
        data["id"] = _publish_id;
        request.body = wrapperBody(client_id, Publish, bridgeJson(data));
    } catch (const std::exception& e) {
        _on_publish_answer(failedBefore(e.what()));
        return;
    }
    request.url = _url;
    request.timeoutMs = kPublishTimeoutMs;
    request.cookies = jar.get();
    _writing = Side::Requesting;
    auto self = shared_from_this();
    _loop.load()->send(
        request, [self](HttpPostResult answer) { self->_on_publish_answer(std::move(answer)); });
}

void MqttOverHttp::_on_publish_answer(HttpPostResult answer) {
    _writing = Side::Idle;
    if (!answer.transferred)
        logLine(_log_prefix("publish") + answer.error);
    if (answer.transferred && answer.status == 200) {
        ++_publish_id;
        {
            std::lock_guard<std::mutex> lock(_output_mutex);
            _output_queue.pop_front();
        }
        _write_next();
        return;
    }
    // Stopped: the head and everything behind it stay unsent.
    if (_writing_thread_terminate) {
        _end_writing();
        return;
    }
    // The same head again, with the same "id".
    _writing = Side::Pausing;
    auto self = shared_from_this();
    _writing_pause = _loop.load()->after(
        answer.localFailure ? kPauseAfterLocalFailure : kPauseAfterFailedPublish, [self] {
            self->_writing = Side::Idle;
            self->_write_next();
        });
}

void MqttOverHttp::_end_writing() {
    _writing = Side::Ended;
    _maybe_finished();
}

void MqttOverHttp::_apply_stop() {
    BridgeLoop* loop = _loop.load();
    if (_begin_pending) {
        // Stopped before the first log-in went out: both sides end now.
        loop->cancelTimer(_reading_request);
        _begin_pending = false;
        _reading = Side::Idle;
        _writing = Side::Idle;
        _begin();
        return;
    }
    // A held poll is closed at once, so that the camera hands what it holds
    // to the next client instead; its messages would be dropped anyway. A
    // log-in in flight is let finish, and its outcome reported, as before.
    if (_reading == Side::Requesting && _reading_polls) {
        loop->cancel(_reading_request);
        _end_reading();
    } else if (_reading == Side::Pausing) {
        loop->cancelTimer(_reading_request);
        _end_reading();
    }
    if (_writing == Side::Idle)
        _write_next();
}

void MqttOverHttp::_maybe_finished() {
    if (_reading != Side::Ended || _writing != Side::Ended || !_running.load())
        return;
    _running = false;
    clientsRunningNow.fetch_sub(1);
    _loop.load()->release();
}
