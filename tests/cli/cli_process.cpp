/*
 * Runs the tool as a child process and collects its exit code and both outputs. runTool builds the
 * environment and arguments, forks, and then loops: it waits up to 20 ms for output, lets drain
 * take what has come, and calls the hooks that watch or interrupt the child. A pipe that has ended
 * is marked by -1 in fds, and once both are, the loop waits for the child itself. holdsOpen serves
 * hooks that need to know whether the child has a certain file open.
 */
#include "cli_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quelt::test {

namespace {

std::vector<std::string> childEnvironment(const CliCall& call, const std::string& settingsDir) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // The order counts: the inherited password is dropped first and the call's own variables are
    // applied last, so a call that sets QUELT_PASSWORD still gets it through.
    values.erase("QUELT_PASSWORD");
    values["XDG_CONFIG_HOME"] = settingsDir;
    // Never the user's own keyring: a session bus that is not there, unless
    // the call brings one of its own.
    values["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + settingsDir + "/no-session-bus";
    for (const auto& [key, value] : call.environment)
        values[key] = value;
    std::vector<std::string> result;
    for (const auto& [key, value] : values)
        result.push_back(key + "=" + value);
    return result;
}

// Takes at most 4096 bytes a call, so a busy pipe cannot keep the loop from its other work. End of
// file or a real error closes the pipe and sets fd to -1; EINTR and EAGAIN leave it for the next
// pass.
void drain(int& fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

bool holdsOpen(int pid, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path wanted = fs::canonical(path, error);
    if (error)
        return false;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        // A descriptor may close between the listing and this read; its error is kept apart so
        // that the search goes on.
        std::error_code unread;
        if (fs::read_symlink(entry->path(), unread) == wanted)
            return true;
    }
    return false;
}

CliRun runTool(const CliCall& call, const std::string& settingsDir) {
    const std::vector<std::string> env = childEnvironment(call, settingsDir);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> args{QUELT_CLI_PATH};
    args.insert(args.end(), call.arguments.begin(), call.arguments.end());
    // The pointers are taken once args is complete, since a growing vector would move its strings.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The suite's own sockets (the simulated cameras' listeners among
        // them) are not the tool's: held open in it, a camera that goes down
        // for its reboot could not listen again.
        ::closefrom(3);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    CliRun run;
    int fds[2] = {out[0], err[0]};
    for (int i = 0; i < 2; ++i) {
        if (i == 0 ? call.closeOutput : call.closeError) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
    bool interrupted = false;
    bool killed = false;
    bool reaped = false;
    const auto deadline = std::chrono::steady_clock::now() + call.limit;
    // With both pipes closed here, the child's end is seen by waiting for it.
    auto childRuns = [&] {
        if (fds[0] >= 0 || fds[1] >= 0)
            return true;
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done != pid)
            return true;
        // exitCode also stays -1 for a child that some other signal ended, as WIFEXITED is false
        // then.
        if (!killed && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
        reaped = true;
        return false;
    };
    while (childRuns()) {
        pollfd watched[2];
        int n = 0;
        for (int fd : fds) {
            if (fd >= 0)
                watched[n++] = {fd, POLLIN, 0};
        }
        if (n > 0)
            ::poll(watched, static_cast<nfds_t>(n), 20);
        else
            ::usleep(20000);
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0)
                continue;
            // Each pipe is asked again without waiting, because watched is packed and its indexes
            // need not match those of fds. A hang-up counts as ready too, which is how end of file
            // reaches drain.
            pollfd probe{fds[i], POLLIN, 0};
            if (::poll(&probe, 1, 0) > 0)
                drain(fds[i], i == 0 ? run.out : run.err);
        }
        if (call.watch)
            call.watch(pid);
        // watch has already run in this pass, so interruptWhen can rely on a pid stored there.
        if (call.interruptWhen && !interrupted && call.interruptWhen()) {
            ::kill(pid, call.interruptSignal);
            interrupted = true;
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    if (!reaped) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!killed && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

} // namespace quelt::test
