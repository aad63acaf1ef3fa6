/*
 * Drives one CurlRequest to its end on the calling thread, through a libcurl multi handle of its
 * own, so that this loop can time the connect and the answer separately. Each round lets libcurl
 * work, looks for the end of the transfer, works out the deadline of the current phase, and sleeps
 * until a socket stirs or that deadline comes.
 */
#include "bridge/http_post.h"

#include <chrono>
#include <memory>

#include "bridge/bridge_globals.h"
#include "bridge/curl_request.h"

namespace {

using Clock = std::chrono::steady_clock;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

} // namespace

HttpPostResult httpPost(const HttpPostRequest& request) {
    initBridgeGlobals();
    CurlRequest transfer(request);
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!transfer.handle() || !multi)
        return CurlRequest::localFailure("cannot create a libcurl handle");
    CURL* e = transfer.handle();
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        return CurlRequest::localFailure("cannot start a libcurl transfer");
    const auto limit = std::chrono::milliseconds(transfer.timeoutMs());
    const auto connectBy = Clock::now() + limit;
    HttpPostResult result;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = transfer.finish(CURLE_RECV_ERROR);
            break;
        }
        if (running == 0) {
            CURLcode rc = CURLE_OK;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE)
                    rc = msg->data.result;
            }
            result = transfer.finish(rc);
            break;
        }
        const auto now = Clock::now();
        const bool connected = transfer.connectedAt() != Clock::time_point{};
        // With a limit of 2000 ms, a connection made after 1500 ms leaves the answer until 3500
        // ms.
        const auto deadline = connected ? transfer.connectedAt() + limit : connectBy;
        if (now >= deadline) {
            result = transfer.timedOut();
            break;
        }
        // Rounded up: a remainder of 0.4 ms cut to 0 would make the loop spin until the deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // The easy handle must leave the multi handle before either is destroyed.
    curl_multi_remove_handle(multi.get(), e);
    return result;
}
