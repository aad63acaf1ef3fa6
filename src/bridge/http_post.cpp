#include "http_post.h"

#include <cstring>
#include <memory>
#include <sstream>

#include <curl/curl.h>

#include "bridge_globals.h"

namespace {

// A poll answer beyond this is not a camera speaking.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

struct Sink {
    std::string* body;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (!sink->body)
        return n;
    if (sink->body->size() + n > kMaxAnswerBytes)
        return 0; // aborts the transfer with CURLE_WRITE_ERROR
    sink->body->append(data, n);
    return n;
}

// libcurl calls this about once a second while a held answer is idle.
int checkCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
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

} // namespace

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
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    if (request.cancel) {
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, checkCancel);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, request.cancel);
    }
    if (request.takeCookies)
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""); // empty engine: no cookie goes out
    if (request.cookies && !request.cookies->empty()) {
        cookieValue = cookieHeaderValue(*request.cookies);
        curl_easy_setopt(e, CURLOPT_COOKIE, cookieValue.c_str());
    }

    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
        result.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        result.cancelled = rc == CURLE_ABORTED_BY_CALLBACK;
        result.error = errorText[0] ? errorText : curl_easy_strerror(rc);
        result.body.clear();
        return result;
    }
    result.transferred = true;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
    if (request.takeCookies)
        readCookies(e, result.cookies);
    return result;
}
