#pragma once

// The process-wide request state a test starts from: the program runs, no
// request is pending, and the request's path holds `path` (a marker the
// test can tell from a real request).

#include <string>

#include "core/app_state.h"

namespace quelt::test {

inline void resetAppState(const std::string& path = "unset") {
    running = true;
    needBurn = false;
    fileToBurn.store(path);
}

} // namespace quelt::test
