#pragma once

#include <string_view>

// The program's one way to write a line: failures the workers caught and the
// few fixed texts. By default the line and its end go out to standard output
// in one write, so lines of different threads never interleave, and nothing
// waits in a buffer should the process end. A line must never carry a
// password or encoded credentials.
void logLine(std::string_view line);

// Where logLine writes instead: called with the whole line, its end
// included, from any thread; null brings standard output back. Set it before
// any thread that logs starts (the command-line tool keeps its standard
// output for the devices' records).
using LogWriter = void (*)(std::string_view line);
void setLogWriter(LogWriter writer);

// Writes `text` whole to the descriptor, in as many writes as it takes.
void writeWhole(int fd, std::string_view text);
