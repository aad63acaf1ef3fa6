#include "private_keyring.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelt::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kSchema = "com.quelt.Updater.Secret";
const char* const kKeyringPassword = "test-keyring-Pw0";

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> flat(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> out;
    for (const auto& [key, value] : environment)
        out.push_back(key + "=" + value);
    return out;
}

// Starts `argv` with its standard input and output on pipes; the ends kept
// here come back in `in` and `out` (-1 when not wanted).
int spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
          int* in, int* out) {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if ((in && ::pipe2(inPipe, O_CLOEXEC) != 0) || (out && ::pipe2(outPipe, O_CLOEXEC) != 0))
        return -1;
    std::vector<std::string> env = flat(environment);
    auto argp = pointers(argv);
    auto envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(in ? inPipe[0] : null, STDIN_FILENO);
        ::dup2(out ? outPipe[1] : null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::closefrom(3);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    if (in) {
        ::close(inPipe[0]);
        *in = inPipe[1];
    }
    if (out) {
        ::close(outPipe[1]);
        *out = outPipe[0];
    }
    return pid;
}

// Ends the process `pid` (SIGTERM, then SIGKILL after `grace`) and reaps it.
void end(int pid, std::chrono::milliseconds grace = 3s) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::string which(const char* program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + program;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return program;
}

} // namespace

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      const std::string& input, std::chrono::milliseconds limit) {
    ProgramRun run;
    int in = -1;
    int out = -1;
    const int pid = spawn(argv, environment, &in, &out);
    if (pid < 0)
        return run;
    // What the tests give fits a pipe's buffer.
    if (!input.empty() && ::write(in, input.data(), input.size()) < 0)
        run.exitCode = -1;
    ::close(in);
    const auto until = Clock::now() + limit;
    bool killed = false;
    for (;;) {
        pollfd p{out, POLLIN, 0};
        ::poll(&p, 1, 20);
        char buffer[4096];
        const ssize_t n =
            (p.revents & (POLLIN | POLLHUP)) ? ::read(out, buffer, sizeof buffer) : -1;
        if (n > 0)
            run.out.append(buffer, static_cast<std::size_t>(n));
        if (n == 0)
            break;
        if (Clock::now() >= until) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::map<std::string, std::string> PrivateKeyring::daemonEnvironment() const {
    const std::string root = dir_.path();
    return {{"HOME", root + "/home"},
            {"XDG_CONFIG_HOME", root + "/home/.config"},
            {"XDG_DATA_HOME", root + "/home/.local/share"},
            {"XDG_CACHE_HOME", root + "/home/.cache"},
            {"XDG_RUNTIME_DIR", root + "/run"},
            {"PATH", "/usr/bin:/bin"},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

std::map<std::string, std::string> PrivateKeyring::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

PrivateKeyring::PrivateKeyring(Service service) {
    const std::string root = dir_.path();
    for (const char* sub :
         {"/home", "/home/.config", "/home/.local", "/home/.local/share", "/home/.cache", "/run"})
        ::mkdir((root + sub).c_str(), 0700);
    // A session bus of its own: its socket here, no activation of services
    // (a Secret Service starts only when this starts one), open to its user.
    const std::string config = root + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << root
        << "/run/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    int out = -1;
    busPid_ = spawn({which("dbus-daemon"), "--config-file=" + config, "--print-address=1",
                     "--nofork", "--nopidfile", "--nosyslog"},
                    {{"PATH", "/usr/bin:/bin"}}, nullptr, &out);
    if (busPid_ < 0)
        return;
    const auto until = Clock::now() + 10s;
    std::string line;
    while (line.find('\n') == std::string::npos && Clock::now() < until) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[512];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out);
    if (line.find('\n') == std::string::npos)
        return;
    address_ = line.substr(0, line.find('\n'));
    if (service == Service::None) {
        ready_ = true;
        return;
    }
    int in = -1;
    keyringPid_ =
        spawn({which("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"},
              daemonEnvironment(), &in, nullptr);
    if (keyringPid_ < 0)
        return;
    // --unlock reads the login keyring's password up to the end of its input.
    const std::string password = kKeyringPassword;
    const bool given =
        ::write(in, password.data(), password.size()) == static_cast<ssize_t>(password.size());
    ::close(in);
    while (given && !serviceOwnsItsName() && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ready_ = given && serviceOwnsItsName();
}

PrivateKeyring::~PrivateKeyring() {
    end(keyringPid_);
    end(busPid_);
}

bool PrivateKeyring::serviceOwnsItsName() const {
    const ProgramRun run =
        runProgram({which("gdbus"), "call", "--session", "--dest", "org.freedesktop.DBus",
                    "--object-path", "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
                   daemonEnvironment(), {}, 5s);
    return run.exitCode == 0 && run.out.find("true") != std::string::npos;
}

std::optional<std::string> PrivateKeyring::lookup(const std::string& kind) const {
    const ProgramRun run =
        runProgram({which("secret-tool"), "lookup", "xdg:schema", kSchema, "kind", kind},
                   daemonEnvironment(), {}, 5s);
    if (run.exitCode != 0)
        return std::nullopt;
    return run.out;
}

bool PrivateKeyring::store(const std::string& kind, const std::string& secret) const {
    const ProgramRun run = runProgram({which("secret-tool"), "store", "--label=test " + kind,
                                       "xdg:schema", kSchema, "kind", kind},
                                      daemonEnvironment(), secret, 5s);
    return run.exitCode == 0;
}

bool PrivateKeyring::lock() const {
    const ProgramRun run = runProgram(
        {which("gdbus"), "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
         "['/org/freedesktop/secrets/collection/login']"},
        daemonEnvironment(), {}, 5s);
    return run.exitCode == 0;
}

void PrivateKeyring::freeze() {
    if (keyringPid_ > 0 && !frozen_)
        frozen_ = ::kill(keyringPid_, SIGSTOP) == 0;
}

void PrivateKeyring::thaw() {
    if (keyringPid_ > 0 && frozen_)
        frozen_ = ::kill(keyringPid_, SIGCONT) != 0;
}

} // namespace quelt::test
