/*
 * Implements the small blocking HTTP client and the JSON request bodies used by the camera tests.
 * post() opens a Connection, sends the text built by request() and reads one answer; tests that
 * need to hold, split or drop a connection use Connection directly. Bytes received beyond one
 * answer stay in pending_ for the next read() on the same object. Failures are not thrown by the
 * socket calls: they show as a false result or as a Response with status 0.
 */
#include "raw_http.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "camsim.h"

namespace rawhttp {

namespace {

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// The first match in order of arrival wins. A missing header and an empty one both give an empty
// string.
std::string Response::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name))
            return v;
    return {};
}

std::string Response::cookie(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "Set-Cookie"))
            continue;
        const auto eq = v.find('=');
        if (eq == std::string::npos || v.substr(0, eq) != name)
            continue;
        const auto end = v.find(';', eq);
        // For "auth=abc; Path=/" eq is 4 and end is 8, so 3 characters from position 5 give "abc".
        // Without a semicolon the value runs to the end.
        return v.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    }
    return {};
}

Connection::Connection(const std::string& ip, unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // On failure fd_ goes back to -1, which connected() reports as false.
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        close();
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close harmless; the old number may by then belong to another socket.
    fd_ = -1;
}

bool Connection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error, where SIGPIPE would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

namespace {

// Waits for readable data until `deadline`; false on time-out.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    // Also true on hang-up or error, which the following recv then reports.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

} // namespace

Response Connection::read(std::chrono::milliseconds timeout) {
    Response r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Appends whatever one recv delivers; false on time-out, error or end of stream.
    auto fill = [&]() {
        if (fd_ < 0 || !waitReadable(fd_, deadline))
            return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return r;
    // Keeps the line end of the last header, so the loop below finds one after each line. The
    // erase then drops the blank line as well.
    const std::string head = pending_.substr(0, headEnd + 2);
    pending_.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters long, with the code at position 9.
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12)
        return r;
    const int status = std::stoi(statusLine.substr(9, 3));
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
        const auto end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value of blanks alone the search gives npos, and erase empties the string.
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
    }
    const std::string length = r.header("Content-Length");
    // An answer without Content-Length is taken to have no body.
    const std::size_t want = length.empty() ? 0 : std::stoul(length);
    while (pending_.size() < want)
        if (!fill())
            return Response{};
    r.body = pending_.substr(0, want);
    pending_.erase(0, want);
    // Set last, so a non-zero status means that the whole body has arrived.
    r.status = status;
    // 100 is an interim answer; the final one has to arrive in what is left of the same time.
    if (status == 100)
        return read(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    return r;
}

// Throws away any bytes that come before the close, so nothing can be read from them afterwards. A
// reset counts as closed, a time-out does not.
bool Connection::peerClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0 && waitReadable(fd_, deadline)) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

std::string request(const std::string& ip, const std::string& path, const std::string& body,
                    const std::string& cookie, bool keepAlive) {
    std::string r =
        "POST " + path + " HTTP/1.1\r\nHost: " + ip +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
    if (!cookie.empty())
        r += "Cookie: auth=" + cookie + "\r\n";
    if (!keepAlive)
        r += "Connection: close\r\n";
    return r + "\r\n" + body;
}

// The timeout covers the reading only, not the connect or the send.
Response post(const std::string& ip, unsigned short port, const std::string& path,
              const std::string& body, const std::string& cookie,
              std::chrono::milliseconds timeout) {
    Connection c(ip, port);
    if (!c.connected() || !c.send(request(ip, path, body, cookie)))
        return {};
    return c.read(timeout);
}

namespace {

// The data field is itself JSON text inside a string, so the camera has to parse twice.
// ordered_json keeps the fields in the order written here.
std::string wrap(int command, const std::string& data) {
    nlohmann::ordered_json w;
    w["clientId"] = "TestClient";
    w["command"] = command;
    w["data"] = data;
    return w.dump();
}

} // namespace

std::string loginBody(const std::vector<std::string>& topics, const std::string& credentials) {
    nlohmann::ordered_json d;
    d["topics"] = topics;
    d["credentials"] = camsim::base64Encode(credentials);
    return wrap(1, d.dump());
}

std::string pollBody() {
    return wrap(4, "");
}

std::string publishBody(const std::string& topic, const std::string& payload, int qos,
                        std::int64_t id, bool raw) {
    nlohmann::ordered_json d;
    d["topic"] = topic;
    // A raw payload travels as it is, others in base64; the raw flag tells the receiver which.
    d["payload"] = raw ? payload : camsim::base64Encode(payload);
    d["qos"] = qos;
    d["retain"] = false;
    d["raw"] = raw;
    d["id"] = id;
    return wrap(3, d.dump());
}

} // namespace rawhttp
