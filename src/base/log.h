#pragma once

#include <string>
#include <string_view>

// The program's one way to write a line: failures the workers caught and the
// few fixed texts. By default the line and its end go out to standard output
// in one write, so lines of different threads never interleave, and nothing
// waits in a buffer should the process end. A line must never carry a
// password or encoded credentials.
//
// Lines carry what cameras sent (serials, topics, texts), so every line goes
// out through escapeControls first.
void logLine(std::string_view line);

// The line as a terminal may show it: every control character (the bytes
// below 0x20 and 0x7f, tab and line end included; U+0080 to U+009F, which
// some terminals obey as well) and every byte that is not part of valid
// UTF-8 becomes \xNN, one per byte, in lowercase hexadecimal. Everything
// else, other UTF-8 text and backslashes included, stays as it is: the
// point is that no sender can move the cursor, recolour or retitle the
// terminal, or forge a line of its own, not a reversible encoding.
std::string escapeControls(std::string_view line);

// Where logLine writes instead: called with the whole line, its end
// included, from any thread; null brings standard output back. Set it before
// any thread that logs starts (the command-line tool keeps its standard
// output for the devices' records).
using LogWriter = void (*)(std::string_view line);
void setLogWriter(LogWriter writer);

// Writes `text` whole to the descriptor, in as many writes as it takes.
void writeWhole(int fd, std::string_view text);
// The same; false when a write failed (a closed pipe, a full disk).
bool writeAll(int fd, std::string_view text);
