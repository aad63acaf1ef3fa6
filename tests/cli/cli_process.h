#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::test {

// What one run of the command-line tool gave.
struct CliRun {
    int exitCode = -1; // -1: killed after its time
    std::string out;
    std::string err;
};

struct CliCall {
    CliCall(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {})
        : arguments(std::move(arguments))
        , environment(std::move(environment)) {}

    std::vector<std::string> arguments; // after the program's name
    // Added to the environment; the child always gets a settings folder of
    // its own, no QUELT_PASSWORD and no session bus (so no keyring) but
    // those given here.
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds limit{std::chrono::seconds(90)};
    // Looked at every few milliseconds while the tool runs; the first time it
    // holds the tool gets `interruptSignal` (SIGINT, as from Ctrl+C).
    std::function<bool()> interruptWhen;
    int interruptSignal = 2;
    // A reader that went away: the pipe of standard output, or of standard
    // error, is closed on this side before the tool writes anything.
    bool closeOutput = false;
    bool closeError = false;
    // Called with the tool's process id every few milliseconds while it runs.
    std::function<void(int pid)> watch;
};

// Whether the process `pid` has the file at `path` open (its /proc/<pid>/fd).
bool holdsOpen(int pid, const std::string& path);

// Runs the tool (built next to the suite) with standard input closed, both
// outputs caught, and a bound on its time: past `limit` it is killed.
CliRun runTool(const CliCall& call, const std::string& settingsDir);

} // namespace quelt::test
