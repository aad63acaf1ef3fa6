#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// name/value pairs as the camera set them.
using CookieJar = std::vector<std::pair<std::string, std::string>>;

// Wakes a request that waits on the network, so that it sees its cancel
// flag at once instead of at its next look. Any thread may wake it; one
// request at a time uses it.
class RequestWaker {
public:
    void wake();

private:
    friend class RequestWakerUse;
    std::mutex mutex_;
    void* multi_ = nullptr; // the libcurl multi handle of the request in flight
};

struct HttpPostRequest {
    std::string url;
    std::string body; // sent as application/json
    // Bounds each phase on its own: the connection must be made within it,
    // and then the answer must be complete within it.
    long timeoutMs = 2000;
    const CookieJar* cookies = nullptr; // sent in a Cookie header when not empty
    bool takeCookies = false;           // read the cookies that the answer sets
    bool keepBody = false;              // keep the answer's body
    // When set while the request runs, the connection is closed and the
    // result says `cancelled`: at once when `waker` is woken after setting
    // it, otherwise within about a second.
    const std::atomic<bool>* cancel = nullptr;
    RequestWaker* waker = nullptr;
};

struct HttpPostResult {
    bool transferred = false; // an HTTP answer arrived
    bool timedOut = false;    // the connect, or the answer once connected, took too long
    bool cancelled = false;   // ended early through the request's cancel flag
    long status = 0;
    std::string body;
    CookieJar cookies; // set by the answer (takeCookies only)
    std::string error; // libcurl's description when !transferred
};

// One HTTP POST on a fresh connection that is closed afterwards; never throws
// and never raises a signal. Proxies from the environment are not used: the
// cameras are on the local network.
HttpPostResult httpPost(const HttpPostRequest& request);
