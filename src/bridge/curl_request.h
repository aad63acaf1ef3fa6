#pragma once

#include <chrono>
#include <string>

#include <curl/curl.h>

#include "bridge/http_types.h"

// One bridge request as a libcurl easy handle, set up the same way whoever
// drives it (the event loops of the clients, or the blocking httpPost): the
// wire bytes, the cookie rules, the answer's size cap and the phase marks
// live here once. Not thread-safe: one thread drives a request at a time.
class CurlRequest {
public:
    using Clock = std::chrono::steady_clock;

    explicit CurlRequest(const HttpPostRequest& request);
    ~CurlRequest();
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    // Null when libcurl could not make a handle (out of memory).
    CURL* handle() const { return easy_; }
    long timeoutMs() const { return timeoutMs_; }
    // Zero until the connection is made; from then on the answer's own limit runs.
    Clock::time_point connectedAt() const { return connectedAt_; }

    // The outcome once libcurl has ended the transfer with `rc`.
    HttpPostResult finish(CURLcode rc);
    // The outcome when the driver ended it: a phase ran out of time, or the
    // request was cancelled.
    HttpPostResult timedOut() const;
    HttpPostResult cancelled() const;

    // A failure that says nothing of the camera: descriptors, memory or local
    // ports of this workstation ran out.
    static HttpPostResult localFailure(const std::string& what);

private:
    static int markConnected(void* user, char*, char*, int, int);
    static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
    static size_t writeBody(char* data, size_t size, size_t count, void* user);

    const std::string url_;
    const std::string body_;
    std::string cookieValue_;
    const long timeoutMs_;
    const bool takeCookies_;
    const bool keepBody_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {};
    std::string answer_;
    bool tooLarge_ = false;
    int socketErrno_ = 0; // why the socket could not be opened, if it could not
    Clock::time_point connectedAt_{};
};
