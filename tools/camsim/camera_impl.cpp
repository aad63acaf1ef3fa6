#include "camera_impl.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_session.h"

namespace camsim {

namespace {

// Log-ins beyond this drop the oldest token: the 65th makes the first one invalid.
constexpr std::size_t kMaxTokens = 64;
const std::string kRefreshTopic = "device/info/refresh";
const std::string kLanSetTopic = "settings/lan/set";

// Comparing sizes first keeps std::equal from reading past the end of b. The casts matter because
// std::tolower is undefined for most negative values.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

Json defaultLan(const CameraConfig& c) {
    Json lan;
    lan["dhcpEnabled"] = false;
    lan["ip"] = c.ip;
    lan["netmask"] = c.netmask;
    lan["gateway"] = c.gateway;
    lan["mtu"] = 1500; // not known to the updater: must come back untouched
    lan["auxEnabled"] = false;
    lan["auxIp"] = "192.168.254.254";
    lan["auxNetmask"] = "255.255.0.0";
    lan["description"] = "Camera at " + c.ip;
    return lan;
}

// Writes compact text and replaces invalid UTF-8, where dump would otherwise throw. discoveryProbe
// and publish edit the result by position and count on the opening brace being first and the
// closing brace last.
std::string dumpJson(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string RequestHead::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name))
            return v;
    return {};
}

// Walks the semicolon-separated pairs of each Cookie header. Asked for auth in "a=1; auth=xy", the
// first turn reads a=1, the second starts at position 4, trims the blank and returns xy. Header
// names ignore case, cookie names do not. A missing cookie and one with an empty value look the
// same to the caller.
std::string RequestHead::cookie(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "Cookie"))
            continue;
        std::size_t pos = 0;
        while (pos <= v.size()) {
            auto end = v.find(';', pos);
            if (end == std::string::npos)
                end = v.size();
            const std::string pair = trim(v.substr(pos, end - pos));
            const auto eq = pair.find('=');
            if (eq != std::string::npos && pair.substr(0, eq) == name)
                return pair.substr(eq + 1);
            pos = end + 1;
        }
    }
    return {};
}

std::string BridgeRequest::cookie() const {
    RequestHead h;
    h.headers = headers;
    return h.cookie("auth");
}

Camera::Impl::Impl(FleetCore& fleet, CameraConfig config)
    : core(fleet)
    , strand(net::make_strand(fleet.ioc))
    , acceptor(strand)
    , udpSocket(strand)
    , cfg(std::move(config))
    , random(std::random_device{}()) {
    if (cfg.infoIp.empty())
        cfg.infoIp = cfg.ip;
    if (cfg.lan.is_null())
        cfg.lan = defaultLan(cfg);
    expiryArmed = cfg.fault == Fault::SessionExpires;
    refusalArmed = cfg.fault == Fault::LoginRefusedOnce;
}

// Opens the camera's own listener, or with a shared listener registers the camera there by address
// and port. Does nothing when already listening and throws std::runtime_error when the address or
// a socket fails. The Impl must already be owned by a shared_ptr, so the constructor cannot call
// this.
void Camera::Impl::startListening() {
    if (listening)
        return;
    boost::system::error_code ec;
    const auto address = net::ip::make_address_v4(cfg.ip, ec);
    if (ec)
        throw std::runtime_error("bad camera address " + cfg.ip);
    const tcp::endpoint ep(address, cfg.port);
    if (!core.sharedListener) {
        // Each step runs only if the one before succeeded, so ec keeps the first error for the
        // message. Closing after a failure lets a later call open the acceptor again.
        acceptor.open(ep.protocol(), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ep, ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor.close();
            throw std::runtime_error("cannot listen on " + cfg.ip + ":" + std::to_string(cfg.port) +
                                     ": " + ec.message());
        }
    }
    if (core.discovery) {
        // Bound to the camera's own address so that its answers leave from it;
        // it also takes probes sent straight to that address. Broadcasts reach
        // the fleet's wildcard socket instead, which shares the port.
        const udp::endpoint uep(address, core.discoveryPort);
        udpSocket.open(uep.protocol(), ec);
        if (!ec)
            udpSocket.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            udpSocket.set_option(net::socket_base::broadcast(true), ec);
        if (!ec)
            udpSocket.bind(uep, ec);
        if (ec) {
            acceptor.close();
            udpSocket.close();
            throw std::runtime_error("cannot bind discovery socket on " + cfg.ip + ": " +
                                     ec.message());
        }
    }
    // Set before the loops start, since their handlers stop when they find it false.
    listening = true;
    if (core.sharedListener) {
        std::lock_guard<std::mutex> lock(core.sharedMutex);
        core.sharedCameras[endpointKey(address.to_uint(), cfg.port)] = weak_from_this();
    } else {
        acceptLoop();
    }
    if (udpSocket.is_open())
        receiveProbes();
}

// Must run before cfg.ip changes, because the shared registry is searched under the current
// address; goDown and comeBack keep that order. The flag goes false first so that handlers of the
// cancelled operations do not start new ones.
void Camera::Impl::stopListening() {
    if (!listening)
        return;
    listening = false;
    if (core.sharedListener) {
        boost::system::error_code bad;
        const auto address = net::ip::make_address_v4(cfg.ip, bad);
        std::lock_guard<std::mutex> lock(core.sharedMutex);
        const auto it = core.sharedCameras.find(endpointKey(address.to_uint(), cfg.port));
        // Another camera may have registered the same address and port since, and its entry must
        // stay.
        if (!bad && it != core.sharedCameras.end() && it->second.lock().get() == this)
            core.sharedCameras.erase(it);
    }
    boost::system::error_code ec;
    acceptor.close(ec);
    udpSocket.close(ec);
    closeSessions();
}

// Collects strong references under the mutex and closes the sessions after releasing it, so no
// session's close runs with the mutex held. Clearing waiters keeps later messages from going to
// these sessions.
void Camera::Impl::closeSessions() {
    std::vector<std::shared_ptr<HttpSession>> live;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& w : sessions)
            if (auto s = w.lock())
                live.push_back(std::move(s));
        sessions.clear();
        waiters.clear();
    }
    for (auto& s : live)
        s->close();
}

// Each accept handler starts the next accept. It owns a shared_ptr to the Impl, so the camera
// stays alive at least until the acceptor is closed. An accepted socket gets a strand of its own,
// which lets sessions run beside the camera's strand.
void Camera::Impl::acceptLoop() {
    auto self = shared_from_this();
    acceptor.async_accept(net::make_strand(core.ioc),
                          [self](boost::system::error_code ec, tcp::socket socket) {
                              if (!self->listening || !self->acceptor.is_open())
                                  return;
                              if (ec) {
                                  // Out of descriptors and the like: try again shortly rather than
                                  // go deaf.
                                  auto timer = std::make_shared<net::steady_timer>(self->strand);
                                  timer->expires_after(std::chrono::milliseconds(50));
                                  timer->async_wait([self, timer](boost::system::error_code) {
                                      if (self->listening)
                                          self->acceptLoop();
                                  });
                                  return;
                              }
                              self->adopt(std::move(socket));
                              self->acceptLoop();
                          });
}

void Camera::Impl::adopt(tcp::socket socket) {
    auto session = std::make_shared<HttpSession>(std::move(socket), shared_from_this());
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const auto& w) { return w.expired(); }),
                       sessions.end());
        sessions.push_back(session);
    }
    session->start();
}

// The buffer and sender address are members because they must outlive this call. The probe is
// answered before the next receive starts, as that may overwrite both. Receive errors are skipped
// while the camera listens, and the probe text must match byte for byte.
void Camera::Impl::receiveProbes() {
    auto self = shared_from_this();
    udpSocket.async_receive_from(
        net::buffer(udpBuffer_), udpFrom_, [self](boost::system::error_code ec, std::size_t n) {
            if (!self->listening || !self->udpSocket.is_open())
                return;
            if (!ec && std::string(self->udpBuffer_.data(), n) == "QUELT-DETECT")
                self->discoveryProbe(self->udpFrom_);
            self->receiveProbes();
        });
}

void Camera::Impl::discoveryProbe(const udp::endpoint& to) {
    // Runs on the strand: the socket is used by the receive loop too.
    std::string answer;
    std::vector<std::string> forgedFrom;
    std::string forgedSerial;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cfg.fault == Fault::Unreachable)
            return;
        ++rec.probes;
        touch();
        if (rec.probes <= cfg.lostProbes)
            return;
        forgedFrom = cfg.forgedSources;
        forgedSerial = cfg.forgedSerial.empty() ? cfg.serial : cfg.forgedSerial;
    }
    for (const std::string& source : forgedFrom)
        sendForged(source, forgedSerial, to);
    if (!udpSocket.is_open())
        return;
    int count = 1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cfg.fault == Fault::DiscoveryFlood)
            count = std::max(1, cfg.floodCount);
    }
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        // A flood varies its answers, so that a reader cannot fold them.
        answer = discoveryAnswer();
        if (count > 1)
            answer.insert(1, "\"n\":" + std::to_string(i) + ",");
        boost::system::error_code ec;
        udpSocket.send_to(net::buffer(answer), to, 0, ec);
        if (ec) {
            if (count == 1)
                std::printf("camsim %s: discovery answer not sent: %s\n", cfg.ip.c_str(),
                            ec.message().c_str());
            continue;
        }
        ++sent;
    }
    std::lock_guard<std::mutex> lock(mutex);
    rec.discoveryAnswers += sent;
    touch();
}

void Camera::Impl::sendForged(const std::string& source, const std::string& serial,
                              const udp::endpoint& to) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(core.discoveryPort);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Transparent: bound to an address that need not be this host's, and
    // sending from it.
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    Json a;
    a["serial"] = serial;
    {
        std::lock_guard<std::mutex> lock(mutex);
        a["model"] = cfg.model;
    }
    const std::string text = dumpJson(a);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(to.port());
    dest.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                 sizeof dest) != static_cast<ssize_t>(text.size()))
        std::printf("camsim %s: forged answer from %s not sent: %s\n", cfg.ip.c_str(),
                    source.c_str(), std::strerror(errno));
    ::close(fd);
}

std::string Camera::Impl::discoveryAnswer() const {
    std::lock_guard<std::mutex> lock(mutex);
    Json a;
    a["serial"] = cfg.claimedSerial.empty() ? cfg.serial : cfg.claimedSerial;
    a["model"] = cfg.model;
    switch (cfg.fault) {
    case Fault::DiscoveryOversized:
        a["padding"] = std::string(220, 'x');
        break;
    case Fault::DiscoveryNotJson:
        return "serial=" + cfg.serial + " model=" + cfg.model;
    default:
        break;
    }
    return dumpJson(a);
}

// Called with the mutex held, so that a thread in waitFor cannot miss a change between testing its
// predicate and going to sleep.
void Camera::Impl::touch() {
    changed.notify_all();
}

// The caller holds the mutex. Refusing an empty token covers requests without the cookie.
bool Camera::Impl::tokenValid(const std::string& token) const {
    return !token.empty() && std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

Json Camera::Impl::deviceInfoLocked() const {
    Json info;
    info["serial_number"] = cfg.serial;
    info["product"] = cfg.model;
    info["camera_sw"] = cfg.firmware;
    info["hardware"] = "rev B"; // unread by the updater
    info["mac"] = cfg.mac;
    if (cfg.platformCode)
        info["platform_code"] = *cfg.platformCode;
    info["uuid"] = cfg.uuid;
    info["ip"] = cfg.infoIp;
    info["netmask"] = cfg.netmask;
    info["gateway"] = cfg.gateway;
    info["uptime"] = 4242;
    return info;
}

// Records the request, malformed or not, then answers by command: 1 logs in, 3 publishes, 4 polls.
// The mutex stays held throughout, so login and publish must not lock it, and the index noted
// below is the one push_back gives this request. Epoch and index are what answered needs to file
// the status.
BridgeAnswer Camera::Impl::handleBridge(const RequestHead& head, const std::string& body,
                                        const std::shared_ptr<HttpSession>& session) {
    std::lock_guard<std::mutex> lock(mutex);
    BridgeAnswer answer;
    answer.epoch = epoch;
    answer.requestIndex = rec.requests.size();
    BridgeRequest r;
    r.method = head.method;
    r.target = head.target;
    r.headers = head.headers;
    r.body = body;

    // The wrapper is checked strictly: a camera that shrugs at a malformed
    // request would hide the updater's mistakes.
    const Json wrapper = Json::parse(body, nullptr, false);
    std::string dataText;
    bool wellFormed = false;
    if (wrapper.is_object()) {
        const auto c = wrapper.find("command");
        const auto id = wrapper.find("clientId");
        const auto d = wrapper.find("data");
        if (c != wrapper.end() && c->is_number_integer())
            r.command = c->get<int>();
        wellFormed = r.command >= 0 && id != wrapper.end() && id->is_string() &&
                     d != wrapper.end() && d->is_string();
        if (wellFormed)
            dataText = d->get<std::string>();
    }
    rec.requests.push_back(r);
    touch();

    if (!wellFormed) {
        answer.status = 400;
        answer.body = R"({"error":"bad request"})";
        return answer;
    }
    if (r.command == 1)
        return login(Json::parse(dataText, nullptr, false), answer);
    if (r.command == 3) {
        Json data = Json::parse(dataText, nullptr, false);
        answer = publish(data, head.cookie("auth"), answer);
        // publish adds an entry unless it answers 400, so back() is the entry of this request.
        if (!rec.publishes.empty() && answer.status != 400)
            rec.publishes.back().dataText = dataText;
        return answer;
    }
    if (r.command == 4) {
        ++rec.polls;
        const std::string token = head.cookie("auth");
        // An armed expiry rejects the first poll with a valid token, removes that token and
        // disarms itself, so polls after a new log-in pass. A poll with an invalid token also gets
        // 401 but leaves the expiry armed.
        if (!tokenValid(token) || (expiryArmed && cfg.fault == Fault::SessionExpires)) {
            if (tokenValid(token)) {
                expiryArmed = false;
                tokens.erase(std::find(tokens.begin(), tokens.end(), token));
            }
            ++rec.pollsAnswered401;
            answer.status = 401;
            answer.body = R"({"error":"unauthorized"})";
            return answer;
        }
        // Comes before pending is touched, so queued messages survive a hostile poll.
        if (isHostilePoll(cfg.fault)) {
            answer.hostile = cfg.fault;
            return answer;
        }
        if (!pending.empty()) {
            std::vector<QueuedMessage> out(pending.begin(), pending.end());
            pending.clear();
            answer.body = pollBodyLocked(out);
            return answer;
        }
        // The list owns the session until enqueueLocked, unhold or closeSessions takes it out.
        waiters.push_back(session);
        answer.hold = true;
        return answer;
    }
    answer.status = 400;
    answer.body = R"({"error":"unknown command"})";
    return answer;
}

bool Camera::Impl::lockedOutLocked(std::chrono::steady_clock::time_point now) const {
    return cfg.lockoutAfter > 0 && now < lockedUntil;
}

void Camera::Impl::noteRefusalLocked(std::chrono::steady_clock::time_point now) {
    if (cfg.lockoutAfter <= 0)
        return;
    refusals.push_back(now);
    while (!refusals.empty() && now - refusals.front() >= cfg.lockoutWindow)
        refusals.pop_front();
    if (static_cast<int>(refusals.size()) < cfg.lockoutAfter)
        return;
    refusals.clear();
    lockedUntil = now + cfg.lockoutTime;
    ++rec.lockouts;
}

BridgeAnswer Camera::Impl::login(const Json& data, BridgeAnswer answer) {
    LoginAttempt attempt;
    bool ok = data.is_object();
    if (ok) {
        const auto t = data.find("topics");
        const auto c = data.find("credentials");
        ok = t != data.end() && t->is_array() && c != data.end() && c->is_string();
        if (ok) {
            for (const auto& topic : *t) {
                if (!topic.is_string()) {
                    ok = false;
                    break;
                }
                attempt.topics.push_back(topic.get<std::string>());
            }
            const auto decoded = base64Decode(c->get<std::string>());
            if (decoded)
                attempt.credentials = *decoded;
            attempt.at = std::chrono::steady_clock::now();
            attempt.lockedOut = lockedOutLocked(attempt.at);
            attempt.accepted = ok && decoded && *decoded == cfg.login + ":" + cfg.password &&
                               cfg.fault != Fault::LoginRefused && !refusalArmed &&
                               !attempt.lockedOut;
            if (ok)
                refusalArmed = false;
        }
    }
    if (!ok) {
        answer.status = 400;
        answer.body = R"({"error":"bad log-in data"})";
        return answer;
    }
    if (!attempt.accepted && !attempt.lockedOut)
        noteRefusalLocked(attempt.at);
    rec.logins.push_back(attempt);
    touch();
    if (cfg.fault == Fault::LoginSlow)
        answer.delay = cfg.loginDelay;
    if (!attempt.accepted) {
        answer.status = 401;
        answer.body = R"({"error":"unauthorized"})";
        return answer;
    }
    char token[33];
    std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    tokens.push_back(token);
    if (tokens.size() > kMaxTokens)
        tokens.pop_front();
    answer.setCookie = std::string("auth=") + token + "; Path=/";
    answer.body = R"({"result":"ok"})";
    if (!cfg.staleStatus.empty())
        pending.push_back({"updater/camera/status", cfg.staleStatus, false});
    return answer;
}

BridgeAnswer Camera::Impl::publish(const Json& data, const std::string& token,
                                   BridgeAnswer answer) {
    Publish p;
    bool ok = data.is_object();
    if (ok) {
        const auto topic = data.find("topic");
        const auto payload = data.find("payload");
        const auto qos = data.find("qos");
        const auto retain = data.find("retain");
        const auto raw = data.find("raw");
        const auto id = data.find("id");
        ok = topic != data.end() && topic->is_string() && payload != data.end() &&
             payload->is_string() && qos != data.end() && qos->is_number_integer() &&
             retain != data.end() && retain->is_boolean() && raw != data.end() &&
             raw->is_boolean() && id != data.end() && id->is_number_integer();
        if (ok) {
            p.topic = topic->get<std::string>();
            p.qos = qos->get<int>();
            p.retain = retain->get<bool>();
            p.raw = raw->get<bool>();
            p.id = id->get<std::int64_t>();
            if (p.raw) {
                p.payload = payload->get<std::string>();
            } else {
                const auto decoded = base64Decode(payload->get<std::string>());
                ok = decoded.has_value();
                if (ok)
                    p.payload = *decoded;
            }
        }
    }
    if (!ok) {
        answer.status = 400;
        answer.body = R"({"error":"bad publish data"})";
        return answer;
    }
    p.accepted = tokenValid(token);
    rec.publishes.push_back(p);
    touch();
    if (!p.accepted) {
        answer.status = 401;
        answer.body = R"({"error":"unauthorized"})";
        return answer;
    }
    answer.body = R"({"result":"ok"})";
    if (p.topic == kRefreshTopic && p.payload == "31") {
        ++rec.refreshes;
        if (cfg.fault != Fault::NoDeviceInfo) {
            std::string info = dumpJson(deviceInfoLocked());
            if (cfg.fault == Fault::DeepJson) {
                // The same object, with one more key that nests ever deeper.
                const int depth = std::max(1, cfg.hostileDepth);
                info.pop_back();
                info += ",\"nested\":";
                for (int i = 0; i < depth; ++i)
                    info += "{\"a\":";
                info += "0";
                info.append(static_cast<std::size_t>(depth) + 1, '}');
            }
            if (cfg.fault == Fault::WideJson) {
                // The same object, grown by members of three-character
                // keys that begin with a digit or a capital, so that none
                // repeats a key of the camera's own.
                const char* const first = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
                const char* const rest =
                    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
                const int ownMembers = static_cast<int>(deviceInfoLocked().size());
                info.pop_back();
                for (int i = 0; i < kWideJsonMembers - ownMembers; ++i) {
                    const char key[] = {first[i / (62 * 62)], rest[i / 62 % 62], rest[i % 62], 0};
                    info += ",\"" + std::string(key) + "\":0";
                }
                info += '}';
            }
            enqueueLocked({{"device/info", std::move(info), cfg.rawMessages},
                           {"settings/lan/get", dumpJson(cfg.lan), cfg.rawMessages}});
        }
    } else if (p.topic == kLanSetTopic) {
        LanSet set;
        set.payload = p.payload;
        Json lan = Json::parse(p.payload, nullptr, false);
        if (lan.is_object() && !cfg.ignoresLanSet) {
            cfg.lan = std::move(lan);
            set.applied = true;
        }
        rec.lanSets.push_back(set);
    }
    return answer;
}

void Camera::Impl::answered(std::uint64_t forEpoch, std::size_t index, int status) {
    std::lock_guard<std::mutex> lock(mutex);
    // After clearRecord the same index could belong to another request, so the epoch must match
    // too.
    if (forEpoch == epoch && index < rec.requests.size()) {
        rec.requests[index].status = status;
        touch();
    }
}

// True tells the caller that it took the poll out of the list itself; false that the poll was no
// longer waiting, as when enqueueLocked has already taken it to deliver messages.
bool Camera::Impl::unhold(const HttpSession* session) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = std::find_if(waiters.begin(), waiters.end(),
                                 [session](const auto& w) { return w.get() == session; });
    if (it == waiters.end())
        return false;
    waiters.erase(it);
    return true;
}

// Puts back messages that pollBodyLocked has counted as sent. Taking them off the counter avoids
// counting them twice: three messages go from 3 to 0 and reach 3 again on the next delivery. They
// go in front to keep their order, and the empty enqueueLocked call offers them to another held
// poll.
void Camera::Impl::requeue(std::vector<QueuedMessage> messages) {
    std::lock_guard<std::mutex> lock(mutex);
    rec.messagesSent -= static_cast<int>(messages.size());
    pending.insert(pending.begin(), messages.begin(), messages.end());
    enqueueLocked({});
}

void Camera::Impl::enqueue(std::vector<QueuedMessage> messages) {
    std::lock_guard<std::mutex> lock(mutex);
    enqueueLocked(std::move(messages));
}

// Needs the mutex. With two polls held and three messages, the poll held longest gets all three
// and the other keeps waiting, because the first turn empties pending. An empty list offers what
// is already queued.
void Camera::Impl::enqueueLocked(std::vector<QueuedMessage> messages) {
    for (auto& m : messages)
        pending.push_back(std::move(m));
    // A held poll takes everything pending at once, as a fresh poll would.
    while (!pending.empty() && !waiters.empty()) {
        auto session = waiters.front();
        waiters.pop_front();
        std::vector<QueuedMessage> out(pending.begin(), pending.end());
        pending.clear();
        std::string body = pollBodyLocked(out);
        deliverToSession(session, std::move(out), std::move(body));
    }
    touch();
}

// Each call adds to messagesSent, so it must run once per delivery. The poll faults damage only
// the text written here; both callers have already emptied pending.
std::string Camera::Impl::pollBodyLocked(const std::vector<QueuedMessage>& messages) {
    rec.messagesSent += static_cast<int>(messages.size());
    Json list = Json::array();
    for (const auto& m : messages) {
        Json item;
        item["topic"] = m.topic;
        item["payload"] = m.raw ? m.payload : base64Encode(m.payload);
        item["raw"] = m.raw;
        list.push_back(std::move(item));
    }
    if (!list.empty()) {
        switch (cfg.fault) {
        case Fault::PollMissingMember:
            list.back().erase(cfg.missingMember);
            break;
        case Fault::PollBadBase64:
            list.back()["payload"] = "not*base64!";
            // Forced to false so that the payload needs decoding even when messages normally go
            // out raw.
            list.back()["raw"] = false;
            break;
        default:
            break;
        }
    }
    Json body;
    body["messages"] = std::move(list);
    std::string text = dumpJson(body);
    if (cfg.fault == Fault::PollNotJson && !messages.empty())
        text = "<html><body>502 Bad Gateway</body></html>" + text.substr(0, text.size() / 2);
    return text;
}

// Records the upload even when the token is refused; authorized tells the caller which it was. The
// slot holds epoch and index rather than a pointer, because the list can grow or be replaced by
// clearRecord while the image is still arriving.
Camera::Impl::UploadSlot Camera::Impl::beginUpload(const RequestHead& head, bool& authorized) {
    std::lock_guard<std::mutex> lock(mutex);
    Upload u;
    u.head = head.raw;
    u.method = head.method;
    u.target = head.target;
    u.headers = head.headers;
    u.contentLength = head.contentLength;
    u.hash = fnv1a64(std::string());
    u.authorized = tokenValid(head.cookie("auth"));
    u.startedAt = std::chrono::steady_clock::now();
    authorized = u.authorized;
    rec.uploads.push_back(std::move(u));
    touch();
    return UploadSlot{epoch, rec.uploads.size() - 1};
}

// Needs the mutex, and the pointer is good only while it is held. Callers must expect null once
// the record has been cleared.
Upload* Camera::Impl::slotUpload(const UploadSlot& slot) {
    if (slot.epoch != epoch || slot.index >= rec.uploads.size())
        return nullptr;
    return &rec.uploads[slot.index];
}

namespace {

std::string chunkPayload(std::int64_t index, std::int64_t total) {
    Json j;
    j["chunk"] = index;
    j["of"] = total;
    return dumpJson(j);
}

} // namespace

// received counts the bytes up to and including this piece, and newChunks the full chunks it
// completed. After clearRecord only the bookkeeping is skipped; the chunk messages still go out.
void Camera::Impl::uploadBytes(const UploadSlot& slot, const char* data, std::size_t size,
                               std::int64_t received, int newChunks, std::int64_t totalChunks) {
    std::lock_guard<std::mutex> lock(mutex);
    if (Upload* u = slotUpload(slot)) {
        const std::string piece(data, size);
        u->received += static_cast<std::int64_t>(size);
        u->hash = fnv1a64(piece, u->hash);
        if (u->firstBytes.size() < 64)
            u->firstBytes += piece.substr(0, 64 - u->firstBytes.size());
        // Keeps the last 64 bytes across pieces: 50 held bytes and a piece of 30 make 80, of which
        // the first 16 are cut.
        u->lastBytes += piece.size() > 64 ? piece.substr(piece.size() - 64) : piece;
        if (u->lastBytes.size() > 64)
            u->lastBytes.erase(0, u->lastBytes.size() - 64);
        u->chunkResponses += newChunks;
    }
    std::vector<QueuedMessage> out;
    const std::int64_t done = received / static_cast<std::int64_t>(kChunkSize);
    // Numbers rise from 1: with 5 full chunks done and 2 of them new, k runs 2, 1 and gives chunks
    // 4 and 5.
    for (int k = newChunks; k > 0; --k)
        out.push_back({"updater/camera/chunk/response", chunkPayload(done - k + 1, totalChunks),
                       cfg.rawMessages});
    enqueueLocked(std::move(out));
}

// Closes the record entry and, for a complete image, decides the result, the new version and
// whether to reboot. An incomplete upload queues no status and leaves the firmware alone. After
// clearRecord u is null, and the camera carries on without the entry.
void Camera::Impl::uploadEnded(const UploadSlot& slot, bool complete, std::int64_t imageCode,
                               bool partialChunk, std::int64_t totalChunks,
                               const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex);
    Upload* u = slotUpload(slot);
    if (u) {
        u->finished = true;
        u->finishedAt = std::chrono::steady_clock::now();
        u->complete = complete;
        u->endedShort = !complete && u->contentLength >= 0;
        u->imagePlatformCode = complete ? imageCode : -2;
    }
    if (!complete) {
        touch();
        return;
    }
    std::vector<QueuedMessage> out;
    // uploadBytes reports full chunks only, so a shorter last one is answered here, with the total
    // as its number.
    if (partialChunk) {
        out.push_back({"updater/camera/chunk/response", chunkPayload(totalChunks, totalChunks),
                       cfg.rawMessages});
        if (u)
            ++u->chunkResponses;
    }
    // A camera that reports no platform code is taken for the original
    // platform (0), which is also how the updater files it.
    const std::int64_t own = cfg.platformCode ? static_cast<std::int64_t>(*cfg.platformCode) : 0;
    std::string status;
    // The order matters: silence comes first and also means no flash, and a wrong platform code
    // hides the configured failure. Image 3 on a camera without a code gives "Platform code
    // mismatch: image 3, camera 0".
    if (cfg.fault == Fault::SilentAfterUpload)
        status.clear();
    else if (imageCode != own)
        status = "Platform code mismatch: image " + std::to_string(imageCode) + ", camera " +
                 std::to_string(own);
    else if (cfg.fault == Fault::FailureStatus)
        status = "Error: flash write failed";
    else
        status = "Success: firmware accepted";
    if (!status.empty() && u)
        u->status = status;
    // Tests the prefix, so the wording of the status decides whether the camera flashes; a success
    // text must keep beginning with Success.
    const bool flashed = status.rfind("Success", 0) == 0;
    // What the camera runs once it has booted the image.
    std::string newVersion = !cfg.versionAfter.empty() ? cfg.versionAfter : version;
    // With no version configured or passed in, the low 32 bits of the hash name the build in 8 hex
    // digits. Without a record entry there is no hash, and the empty version leaves the firmware
    // string as it was.
    if (flashed && newVersion.empty() && u) {
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08llx",
                      static_cast<unsigned long long>(u->hash & 0xffffffffULL));
        newVersion = std::string("build-") + hash;
    }
    if (!status.empty() && cfg.flashTime.count() > 0) {
        // The result comes once the image is written; the chunks are out now.
        enqueueLocked(std::move(out));
        auto timer = std::make_shared<net::steady_timer>(strand, cfg.flashTime);
        std::weak_ptr<Impl> weak = weak_from_this();
        QueuedMessage result{"updater/camera/status", status, cfg.rawMessages};
        // The handler owns the timer but holds the camera only weakly, so a pending flash does not
        // prolong the camera's life. The result is queued before afterFlash can start the reboot,
        // and outside the lock because enqueue locks for itself.
        timer->async_wait([weak, timer, result, flashed, newVersion](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || ec)
                return;
            self->enqueue({result});
            if (flashed) {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->afterFlash(newVersion);
            }
        });
        return;
    }
    if (!status.empty())
        out.push_back({"updater/camera/status", status, cfg.rawMessages});
    enqueueLocked(std::move(out));
    if (flashed)
        afterFlash(std::move(newVersion));
}

// The caller holds the mutex. An empty version leaves the firmware string unchanged, though a
// configured reboot still takes place.
void Camera::Impl::afterFlash(std::string version) {
    // A camera that boots its old image again keeps its version.
    if (cfg.fault == Fault::OldImage)
        version.clear();
    rec.flashedVersion = version;
    touch();
    // Without a reboot time the new version counts at once and no socket closes. NeverReturns
    // skips this shortcut, since the camera has to go down.
    if (cfg.rebootTime.count() <= 0 && cfg.fault != Fault::NeverReturns) {
        if (!version.empty())
            cfg.firmware = version;
        return;
    }
    pendingVersion = std::move(version);
    // At least long enough for the result to reach the poll that waits for it.
    auto timer = std::make_shared<net::steady_timer>(
        strand, std::max(cfg.upAfterFlash, std::chrono::milliseconds(300)));
    std::weak_ptr<Impl> weak = weak_from_this();
    timer->async_wait([weak, timer](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
            self->goDown();
    });
}

// stopListening comes before the lock below because closeSessions takes the same mutex. With
// NeverReturns no timer is set and the camera stays down.
void Camera::Impl::goDown() {
    // Strand: the sockets are the strand's.
    stopListening();
    std::chrono::milliseconds downFor{0};
    bool returns = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A fresh boot knows no session and no pending message.
        tokens.clear();
        pending.clear();
        ++rec.reboots;
        touch();
        downFor = cfg.rebootTime;
        returns = cfg.fault != Fault::NeverReturns;
    }
    if (!returns)
        return;
    auto timer = std::make_shared<net::steady_timer>(strand, downFor);
    std::weak_ptr<Impl> weak = weak_from_this();
    timer->async_wait([weak, timer](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
            self->comeBack();
    });
}

void Camera::Impl::comeBack() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!pendingVersion.empty())
            cfg.firmware = pendingVersion;
        pendingVersion.clear();
        if (cfg.lanAfterReboot.is_object()) {
            if (cfg.lanFactoryReset || !cfg.lan.is_object())
                cfg.lan = cfg.lanAfterReboot;
            else
                for (auto it = cfg.lanAfterReboot.begin(); it != cfg.lanAfterReboot.end(); ++it)
                    cfg.lan[it.key()] = it.value();
        }
        if (!cfg.addressAfter.empty() && cfg.addressAfter != cfg.ip) {
            cfg.ip = cfg.addressAfter;
            cfg.infoIp = cfg.addressAfter;
            if (cfg.lan.is_object() && cfg.lan.contains("ip"))
                cfg.lan["ip"] = cfg.addressAfter;
        }
    }
    try {
        startListening();
    } catch (const std::exception& e) {
        std::printf("camsim: camera back from its reboot cannot listen: %s\n", e.what());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++rec.returns;
    touch();
}

} // namespace camsim
