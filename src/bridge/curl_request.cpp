#include "bridge/curl_request.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>

namespace {

// A poll answer holds a few messages of a few kilobytes each; one beyond
// this is not a camera speaking, and reading on would only cost memory.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// libcurl reads into a buffer of this size per transfer, the least it
// takes. Its default of 16 KiB, times ten thousand held polls, would be most
// of a link's memory; an answer is a few hundred bytes, the two messages
// after a log-in about one kilobyte.
constexpr long kReadBufferBytes = 1024;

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

// Errors of this machine's own making: no descriptor, no memory, no local
// port. A camera cannot cause them.
bool isLocalErrno(long e) {
    return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS || e == EADDRNOTAVAIL;
}

} // namespace

CurlRequest::CurlRequest(const HttpPostRequest& request)
    : url_(request.url)
    , body_(request.body)
    , timeoutMs_(request.timeoutMs)
    , takeCookies_(request.takeCookies)
    , keepBody_(request.keepBody)
    , easy_(curl_easy_init()) {
    if (!easy_)
        return;
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // The camera does not speak "100-continue"; send the body at once.
    headers_ = curl_slist_append(headers_, "Expect:");

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs_);
    // Only a backstop: the driver bounds the two phases, each on its own.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2 * timeoutMs_ + 1000);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    // The address is a literal, so nothing is gained by caching it; and
    // libcurl walks its whole name cache at every connect, which with
    // thousands of cameras cost more than the requests themselves.
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, markConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
    if (takeCookies_)
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""); // empty engine: no cookie goes out
    if (request.cookies && !request.cookies->empty()) {
        cookieValue_ = cookieHeaderValue(*request.cookies);
        curl_easy_setopt(e, CURLOPT_COOKIE, cookieValue_.c_str());
    }
}

CurlRequest::~CurlRequest() {
    if (easy_)
        curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
}

int CurlRequest::markConnected(void* user, char*, char*, int, int) {
    static_cast<CurlRequest*>(user)->connectedAt_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

curl_socket_t CurlRequest::openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        static_cast<CurlRequest*>(user)->socketErrno_ = errno;
        return CURL_SOCKET_BAD;
    }
    return fd;
}

size_t CurlRequest::writeBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlRequest*>(user);
    const size_t n = size * count;
    if (!self->keepBody_)
        return n;
    if (self->answer_.size() + n > kMaxAnswerBytes) {
        self->tooLarge_ = true;
        return 0; // aborts the transfer at once, with CURLE_WRITE_ERROR
    }
    self->answer_.append(data, n);
    return n;
}

HttpPostResult CurlRequest::finish(CURLcode rc) {
    HttpPostResult result;
    if (rc != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
        if (socketErrno_ != 0)
            return localFailure(std::string("cannot open a socket: ") +
                                std::strerror(socketErrno_));
        if (rc == CURLE_OUT_OF_MEMORY)
            return localFailure("out of memory");
        if (rc == CURLE_COULDNT_CONNECT && isLocalErrno(osErrno))
            return localFailure(std::string("cannot connect: ") +
                                std::strerror(static_cast<int>(osErrno)));
        result.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        result.error = tooLarge_
                           ? "answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes"
                       : errorText_[0] ? errorText_
                                       : curl_easy_strerror(rc);
        return result;
    }
    result.transferred = true;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result.status);
    if (takeCookies_)
        readCookies(easy_, result.cookies);
    result.body = std::move(answer_);
    return result;
}

HttpPostResult CurlRequest::timedOut() const {
    HttpPostResult result;
    const bool connected = connectedAt_ != Clock::time_point{};
    result.timedOut = true;
    result.error = std::string(connected ? "no answer" : "no connection") + " within " +
                   std::to_string(timeoutMs_) + " ms";
    return result;
}

HttpPostResult CurlRequest::cancelled() const {
    HttpPostResult result;
    result.cancelled = true;
    result.error = "cancelled";
    return result;
}

HttpPostResult CurlRequest::localFailure(const std::string& what) {
    HttpPostResult result;
    result.localFailure = true;
    result.error = "local failure of this workstation, not the camera: " + what;
    return result;
}
