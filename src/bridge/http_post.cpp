#include "bridge/http_post.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

#include <curl/curl.h>

#include "bridge/bridge_globals.h"

// Attaches a request's multi handle to its waker for as long as it runs.
class RequestWakerUse {
public:
    RequestWakerUse(RequestWaker* waker, CURLM* multi)
        : waker_(waker) {
        if (!waker_)
            return;
        std::lock_guard<std::mutex> lock(waker_->mutex_);
        waker_->multi_ = multi;
    }
    ~RequestWakerUse() {
        if (!waker_)
            return;
        std::lock_guard<std::mutex> lock(waker_->mutex_);
        waker_->multi_ = nullptr;
    }
    RequestWakerUse(const RequestWakerUse&) = delete;
    RequestWakerUse& operator=(const RequestWakerUse&) = delete;

private:
    RequestWaker* waker_;
};

namespace {

using Clock = std::chrono::steady_clock;

// How often a request with a cancel flag looks at it while it waits, for a
// cancel that comes without a wake-up.
constexpr auto kCancelCheck = std::chrono::seconds(1);

// A poll answer holds a few messages of a few kilobytes each; one beyond
// this is not a camera speaking, and reading on would only cost memory.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct Sink {
    std::string* body;
    bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (!sink->body)
        return n;
    if (sink->body->size() + n > kMaxAnswerBytes) {
        sink->tooLarge = true;
        return 0; // aborts the transfer at once, with CURLE_WRITE_ERROR
    }
    sink->body->append(data, n);
    return n;
}

// Called once the connection is made, before the request goes out: from
// then on the answer's own time limit runs.
int markConnected(void* user, char*, char*, int, int) {
    *static_cast<Clock::time_point*>(user) = Clock::now();
    return CURL_PREREQFUNC_OK;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string cookieHeaderValue(const CookieJar& jar) {
    std::string v;
    for (const auto& [name, value] : jar) {
        if (!v.empty())
            v += "; ";
        v += name + "=" + value;
    }
    return v;
}

// Lines of CURLINFO_COOKIELIST are in the Netscape file form:
// domain, tailmatch, path, secure, expiry, name, value, separated by tabs.
void readCookies(CURL* h, CookieJar& jar) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) != CURLE_OK)
        return;
    std::unique_ptr<curl_slist, SlistDeleter> owner(list);
    for (curl_slist* it = list; it; it = it->next) {
        std::string line(it->data);
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            parts.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (parts.size() >= 7)
            jar.emplace_back(parts[5], parts[6]);
    }
}

// Runs the transfer, bounding the connect and, once connected, the answer
// by the request's limit each, and heeding its cancel flag. Sets `timedOut`
// or `cancelled` (with `error`) when it ends the transfer itself; otherwise
// returns libcurl's result.
CURLcode perform(CURL* e, const HttpPostRequest& request, const Clock::time_point& connectedAt,
                 HttpPostResult& result) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    const RequestWakerUse wakeable(request.waker, multi.get());
    const auto limit = std::chrono::milliseconds(request.timeoutMs);
    const auto connectBy = Clock::now() + limit;
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE)
                    rc = msg->data.result;
            }
            break;
        }
        if (request.cancel && request.cancel->load()) {
            result.cancelled = true;
            result.error = "cancelled";
            break;
        }
        const auto now = Clock::now();
        const bool connected = connectedAt != Clock::time_point{};
        const auto deadline = connected ? connectedAt + limit : connectBy;
        if (now >= deadline) {
            result.timedOut = true;
            result.error = std::string(connected ? "no answer" : "no connection") + " within " +
                           std::to_string(request.timeoutMs) + " ms";
            break;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (request.cancel)
            wait = std::min<std::chrono::milliseconds>(wait, kCancelCheck);
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);
    return rc;
}

} // namespace

void RequestWaker::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

HttpPostResult httpPost(const HttpPostRequest& request) {
    initBridgeGlobals();
    HttpPostResult result;
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) {
        result.error = "cannot create a libcurl handle";
        return result;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    Sink sink{request.keepBody ? &result.body : nullptr};

    curl_slist* rawHeaders = nullptr;
    rawHeaders = curl_slist_append(rawHeaders, "Content-Type: application/json");
    // The camera does not speak "100-continue"; send the body at once.
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);
    std::string cookieValue;

    CURL* e = h.get();
    Clock::time_point connectedAt{};
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, request.timeoutMs);
    // Only a backstop: the two phases are bounded below, each on its own.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2 * request.timeoutMs + 1000);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, markConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &connectedAt);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    if (request.takeCookies)
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""); // empty engine: no cookie goes out
    if (request.cookies && !request.cookies->empty()) {
        cookieValue = cookieHeaderValue(*request.cookies);
        curl_easy_setopt(e, CURLOPT_COOKIE, cookieValue.c_str());
    }

    const CURLcode rc = perform(e, request, connectedAt, result);
    if (result.timedOut || result.cancelled) {
        result.body.clear();
        return result;
    }
    if (rc != CURLE_OK) {
        result.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        result.error = sink.tooLarge
                           ? "answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes"
                       : errorText[0] ? errorText
                                      : curl_easy_strerror(rc);
        result.body.clear();
        return result;
    }
    result.transferred = true;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
    if (request.takeCookies)
        readCookies(e, result.cookies);
    return result;
}
