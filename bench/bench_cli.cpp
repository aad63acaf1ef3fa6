// The headless tool as a script runs it: `quelt-updater-cli poll --list FILE`
// as a child process, from its start to its exit. Figures: the wall time,
// the statuses of its JSON Lines records, its peak thread count (sampled
// every 2 ms) and its peak resident memory. The resident growth per link is
// the peak of this run less the peak of the same tool polling the list's
// first camera alone, over the other cameras. One "RESULT" line on standard
// output.
//
// bench/run.sh runs it inside a private network namespace against a camsim
// fleet; this program only starts the tool it is given.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string cli;
    std::string list;
    std::string label = "-";
    int limitSeconds = 120;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_cli --cli PATH --list FILE [--label TEXT] [--limit S]\n");
    std::exit(2);
}

struct Run {
    bool finished = false;
    int exitStatus = -1;
    double seconds = 0;
    int peakThreads = 0;
    long peakRssKib = 0;
    std::map<std::string, int> statuses;
    int records = 0;
};

// Threads and VmHWM of `pid` from /proc; false once it is gone.
bool sample(pid_t pid, int& threads, long& hwmKib) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return false;
    std::string line;
    bool any = false;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            threads = std::atoi(line.c_str() + 8);
            any = true;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            hwmKib = std::atol(line.c_str() + 6);
        }
    }
    return any;
}

Run runTool(const Options& o, const std::string& list) {
    Run r;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("bench_cli: pipe");
        std::exit(1);
    }
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(o.cli.c_str(), o.cli.c_str(), "poll", "--list", list.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string records;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            records.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const auto limit = start + std::chrono::seconds(o.limitSeconds);
    int status = 0;
    for (;;) {
        int threads = 0;
        long hwm = 0;
        if (sample(pid, threads, hwm)) {
            r.peakThreads = std::max(r.peakThreads, threads);
            r.peakRssKib = std::max(r.peakRssKib, hwm);
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            r.finished = true;
            break;
        }
        if (Clock::now() >= limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    ::close(out[0]);
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t at = 0;
    while (at < records.size()) {
        const std::size_t end = records.find('\n', at);
        const std::string line =
            records.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? records.size() : end + 1;
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("status"))
            continue;
        ++r.records;
        ++r.statuses[record["status"].get<std::string>()];
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--cli")
            o.cli = value;
        else if (arg == "--list")
            o.list = value;
        else if (arg == "--label")
            o.label = value;
        else if (arg == "--limit")
            o.limitSeconds = std::atoi(value.c_str());
        else
            usage();
    }
    if (o.cli.empty() || o.list.empty() || o.limitSeconds < 1)
        usage();

    std::vector<std::string> ips;
    {
        std::ifstream in(o.list);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                ips.push_back(line);
    }
    if (ips.empty())
        usage();
    const std::string one = o.list + ".first";
    std::ofstream(one) << ips.front() << "\n";

    const Run base = runTool(o, one);
    const Run r = runTool(o, o.list);
    const int n = static_cast<int>(ips.size());
    auto count = [&](const char* status) {
        const auto it = r.statuses.find(status);
        return it == r.statuses.end() ? 0 : it->second;
    };
    const int authorised = count("Авторизован");
    const int blamed = count("IP недоступен") + count("Связь потерена") + count("Нет авториз.");
    std::printf("RESULT bench=cli mode=poll label=%s cameras=%d done=%d exit=%d records=%d "
                "authorised=%d unreachable=%d lost=%d refused=%d timeout=%d blamed=%d "
                "seconds=%.3f peak_threads=%d peak_rss_kib=%ld base_peak_rss_kib=%ld "
                "growth_per_link_kib=%.1f\n",
                o.label.c_str(), n, r.finished ? 1 : 0, r.exitStatus, r.records, authorised,
                count("IP недоступен"), count("Связь потерена"), count("Нет авториз."),
                count("Timeout"), blamed, r.seconds, r.peakThreads, r.peakRssKib, base.peakRssKib,
                n > 1 ? static_cast<double>(r.peakRssKib - base.peakRssKib) / (n - 1) : 0.0);
    std::fflush(stdout);
    ::unlink(one.c_str());
    return r.finished && authorised == n ? 0 : 1;
}
