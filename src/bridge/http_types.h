#pragma once

#include <string>
#include <utility>
#include <vector>

// One bridge request and its outcome, whoever carries it: the bridge loops
// through CurlRequest, or the blocking httpPost.

// name/value pairs as the camera set them.
using CookieJar = std::vector<std::pair<std::string, std::string>>;

struct HttpPostRequest {
    std::string url;
    std::string body; // sent as application/json
    // Bounds each phase on its own: the connection must be made within it,
    // and then the answer must be complete within it.
    long timeoutMs = 2000;
    const CookieJar* cookies = nullptr; // sent in a Cookie header when not empty
    bool takeCookies = false;           // read the cookies that the answer sets
    bool keepBody = false;              // keep the answer's body
};

struct HttpPostResult {
    bool transferred = false; // an HTTP answer arrived
    bool timedOut = false;    // the connect, or the answer once connected, took too long
    bool cancelled = false;   // ended early by its owner
    // This workstation ran out of descriptors, memory or local ports: the
    // request never reached the camera, which is not to blame.
    bool localFailure = false;
    long status = 0;
    std::string body;
    CookieJar cookies; // set by the answer (takeCookies only)
    std::string error; // the failure's description when !transferred
};
