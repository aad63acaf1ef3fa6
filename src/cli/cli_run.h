#pragma once

#include "cli/cli_options.h"

class ConsoleFrontEnd;

// How a run ended: the exit status, and whether every thread it started has
// ended (if not, the caller leaves without running destructors).
struct CliResult {
    int exitCode = 0;
    bool threadsEnded = true;
};

// Runs one command to its end: checks the files first (exit status 2 and
// nothing sent when one is wrong; 128 + the signal and nothing sent when a
// stop signal comes while a FIFO keeps it waiting), then scans, polls or
// updates through the same batch as the window, with `console` as its front
// end, and writes one JSON line per device to standard output. Ctrl+C or
// SIGTERM ends it as closing the window does. Needs the application object
// (settings) and the bridge's globals; the caller's thread must have blocked
// the stop signals.
CliResult runCli(const CliOptions& options, ConsoleFrontEnd& console);
