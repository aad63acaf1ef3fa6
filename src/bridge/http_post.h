#pragma once

#include "bridge/http_types.h"

// One HTTP POST on a fresh connection that is closed afterwards, on the
// calling thread; never throws and never raises a signal. Proxies from the
// environment are not used: the cameras are on the local network. The
// bridge clients do not use it (their requests run on the bridge loops);
// it serves one-off requests such as the benchmarks' own log-ins.
HttpPostResult httpPost(const HttpPostRequest& request);
