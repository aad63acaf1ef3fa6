#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace quelt::test {

// Polls `pred` every few milliseconds until it holds or `limit` passes;
// returns its last value.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends the process's standard output to a file while it lives, so that a
// test can read the failure lines; what was caught is echoed to the real
// output at the end so nothing is lost.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const;
    // Number of lines that contain `needle`.
    int linesWith(const std::string& needle) const;

private:
    int _saved = -1;
    int _file = -1;
};

// Waits (bounded) until no bridge client thread is left,
// so that nothing of one test runs into the next; false when some remain.
bool allClientThreadsEnded(std::chrono::milliseconds limit = std::chrono::seconds(12));

// A fresh 127.x.y.z address for each call, so that tests never share one.
std::string nextCameraAddress();

} // namespace quelt::test
