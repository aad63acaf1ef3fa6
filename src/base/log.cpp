#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <unistd.h>

namespace {
std::atomic<LogWriter> logWriter{nullptr};
} // namespace

void writeWhole(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    // A pipe or terminal may take a long text in pieces.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void logLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    if (const LogWriter writer = logWriter.load())
        writer(text);
    else
        writeWhole(STDOUT_FILENO, text);
}

void setLogWriter(LogWriter writer) {
    logWriter.store(writer);
}
