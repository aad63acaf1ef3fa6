#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A deliberately plain HTTP/1.1 client over blocking sockets, written only
// for these tests, so that the simulator is checked against bytes on the
// wire rather than against the updater's own client.
namespace rawhttp {

struct Response {
    int status = 0; // 0: no answer (connection failed, closed or timed out)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;
    std::string cookie(const std::string& name) const; // from Set-Cookie
};

// A connected TCP socket with a receive time-out; closed on destruction.
class Connection {
public:
    Connection(const std::string& ip, unsigned short port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads one answer; waits at most `timeout`.
    Response read(std::chrono::milliseconds timeout);
    // True when the peer closed the connection within `timeout`.
    bool peerClosed(std::chrono::milliseconds timeout);
    void close();

private:
    int fd_ = -1;
    std::string pending_;
};

std::string request(const std::string& ip, const std::string& path, const std::string& body,
                    const std::string& cookie = {}, bool keepAlive = false);
Response post(const std::string& ip, unsigned short port, const std::string& path,
              const std::string& body, const std::string& cookie = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Bridge wrapper bodies, written the way a client of the camera would.
std::string loginBody(const std::vector<std::string>& topics, const std::string& credentials);
std::string pollBody();
std::string publishBody(const std::string& topic, const std::string& payload, int qos,
                        std::int64_t id, bool raw = false);

} // namespace rawhttp
