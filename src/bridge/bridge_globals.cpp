/*
 * Runs curl_global_init once through call_once; a failure is logged and not tried again.
 */
#include "bridge/bridge_globals.h"

#include <mutex>

#include <curl/curl.h>

#include "base/log.h"

void initBridgeGlobals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            logLine("curl_global_init failed");
    });
}
