/*
 * Helpers that redirect file descriptor 1 into an unlinked temporary file, wait for the background
 * thread count to reach zero, and hand out loopback addresses. The capture flushes stdio before it
 * switches descriptors or reads, so buffered text lands on the right side of the switch.
 */
#include "bridge_test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "base/background_threads.h"

namespace quelt::test {

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/quelt-stdout-XXXXXX";
    _file = mkstemp(name);
    if (_file < 0)
        return;
    unlink(name);
    _saved = dup(STDOUT_FILENO);
    dup2(_file, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    if (_file < 0)
        return;
    const std::string caught = text();
    dup2(_saved, STDOUT_FILENO);
    close(_saved);
    close(_file);
    std::fputs(caught.c_str(), stdout);
    std::fflush(stdout);
}

std::string StdoutCapture::text() const {
    std::fflush(stdout);
    std::string out;
    if (_file < 0)
        return out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        // pread takes its own offset and leaves the one shared with descriptor 1 alone, so a read
        // midway does not disturb later writes.
        const ssize_t n = pread(_file, buffer, sizeof buffer, at);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

int StdoutCapture::linesWith(const std::string& needle) const {
    std::istringstream lines(text());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(needle) != std::string::npos;
    return count;
}

bool allClientThreadsEnded(std::chrono::milliseconds limit) {
    return waitUntil([] { return backgroundThreadsRunning() == 0; }, limit);
}

std::string nextCameraAddress() {
    static std::atomic<int> next{0};
    const int n = next.fetch_add(1);
    return "127.20." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

} // namespace quelt::test
