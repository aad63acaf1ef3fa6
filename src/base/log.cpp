/*
 * Escapes control characters in a line and sends it out. logLine escapes first and adds the
 * newline afterwards, because escaping would turn that newline into \x0a as well. The result goes
 * to the writer held in an atomic pointer or, when that is null, to standard output through the
 * loop in writeAll.
 */
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <unistd.h>

#include "base/utf8.h"

namespace {

std::atomic<LogWriter> logWriter{nullptr};

void appendEscaped(std::string& out, std::string_view bytes) {
    static const char* const hex = "0123456789abcdef";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
}

} // namespace

std::string escapeControls(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        char32_t cp = 0;
        const std::size_t length = utf8SequenceAt(line, i, cp);
        // A zero length means no valid sequence begins here; taking one byte still moves the scan
        // on. U+0085 arrives as C2 85 and leaves as \xc2\x85.
        const std::string_view piece = line.substr(i, length == 0 ? 1 : length);
        if (length == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
            appendEscaped(out, piece);
        else
            out.append(piece);
        i += piece.size();
    }
    return out;
}

bool writeAll(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    // A pipe or terminal may take a long text in pieces.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void writeWhole(int fd, std::string_view text) {
    (void)writeAll(fd, text);
}

void logLine(std::string_view line) {
    std::string text = escapeControls(line);
    text.push_back('\n');
    // Loaded once, so the pointer tested is the one called even if setLogWriter runs in between.
    if (const LogWriter writer = logWriter.load())
        writer(text);
    else
        writeWhole(STDOUT_FILENO, text);
}

void setLogWriter(LogWriter writer) {
    logWriter.store(writer);
}
