// Aggregate firmware upload rate of the camera links against a baseline that
// sends the same bytes, under the same request head, to the same cameras with
// nothing but sendfile(2). Both sides log in and follow the camera's messages
// with the project's bridge client, and both stop the clock when the last
// camera has reported "Success" on its status topic, so the only difference
// measured is the upload itself. One "RESULT" line per camera count.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address_list.h"
#include "base/background_threads.h"
#include "bridge/base64.h"
#include "bridge/http_post.h"
#include "bridge/json_text.h"
#include "bridge/mqtt_over_http.h"
#include "camera/quelt_link.h"
#include "proc_stats.h"
#include "registry/device_entry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both the client and the extra login of the baseline ask for this one list. The baseline's end of
// a round hangs on "updater/camera/status" being in it: without that topic no "Success" would be
// counted and each round would run into its time limit.
const std::vector<std::string> kTopics = {"device/info", "settings/lan/get",
                                          "updater/camera/status", "updater/camera/chunk/response"};

struct Options {
    std::string list;
    std::string image;
    // Camera counts are measured in this order, each taking that many addresses from the head of
    // the list, so the set for 10 includes the one for 1.
    std::vector<int> counts = {1, 10, 100};
    int rounds = 5;
};

// The outcome of one round of either side. When the cameras do not get ready, it goes back with
// these defaults, so the figures mean something only together with `ok`. The two peaks are filled
// in by linkRound alone.
struct Round {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0; // this process's user + system time during the upload
    long peakRssKib = 0;
    int peakThreads = 0;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_update --list FILE --image FILE [--counts 1,10,100] "
                         "[--rounds R]\n");
    std::exit(2);
}

// Options come in pairs of name and value, hence the step of two. A number that does not parse
// becomes 0 through atoi: for the rounds that ends in usage() below, for a camera count main()
// refuses it.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--list") {
            o.list = value;
        } else if (arg == "--image") {
            o.image = value;
        } else if (arg == "--rounds") {
            o.rounds = std::atoi(value.c_str());
        } else if (arg == "--counts") {
            // Drops the default counts, so the given list replaces them instead of adding to them.
            // For "1,10" the first pass takes "1" and moves start to 2; the second finds no comma,
            // takes the rest, "10", and leaves the loop.
            o.counts.clear();
            std::size_t start = 0;
            while (start <= value.size()) {
                const auto comma = value.find(',', start);
                // Without a further comma, npos - start is a huge length, which substr cuts to the
                // end of the string.
                o.counts.push_back(std::atoi(value.substr(start, comma - start).c_str()));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else {
            usage();
        }
    }
    if (o.list.empty() || o.image.empty() || o.rounds < 1)
        usage();
    return o;
}

// Polls `done` every millisecond until it holds or `limit` passes.
template <class Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit) {
    // The deadline is tested only after `done` has failed, so a condition that already holds
    // succeeds even with a limit of zero. The 1 ms sleep bounds how finely a round's end is seen,
    // which matters little against uploads of a fraction of a second or more.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// --- the links, as the update batch uses them --------------------------------

Round linkRound(const std::vector<std::string>& ips, const std::string& image) {
    // One round through the links: connect all, start the clock, start every update, wait for all
    // to be done, then tear down. Connecting stays outside the measured time, as it does in
    // baselineRound.
    Round r;
    std::vector<std::shared_ptr<QUELTLink>> links;
    for (const auto& ip : ips)
        links.push_back(QUELTLink::create(std::make_shared<DeviceEntry>(ip)));
    const bool ready = waitUntil(
        [&] {
            // Waits only for links to leave Connecting. One that ends in a state other than Ready
            // therefore stops the wait early instead of using up the 30 s, and the check after it
            // then skips the upload.
            return std::none_of(links.begin(), links.end(),
                                [](const auto& l) { return l->state() == LinkStatus::Connecting; });
        },
        30s);
    if (ready && std::all_of(links.begin(), links.end(),
                             [](const auto& l) { return l->state() == LinkStatus::Ready; })) {
        // Reset after connecting and before the upload, so that the peak read at the end covers
        // the upload and not the rounds before it.
        resetPeakRss();
        ThreadPeakSampler sampler(2ms);
        const auto start = Clock::now();
        const double cpuStart = processCpuSeconds();
        for (auto& link : links)
            link->startFirmwareUpdate(image);
        r.ok = waitUntil(
            [&] {
                return std::all_of(links.begin(), links.end(),
                                   [](const auto& l) { return l->updateDone(); });
            },
            180s);
        // Time and CPU are read before the sampler is stopped, because stopping joins its thread
        // and may wait out a sampling period.
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.cpuSeconds = processCpuSeconds() - cpuStart;
        sampler.stop();
        r.peakThreads = sampler.peak();
        r.peakRssKib = readProcStatus().hwmKib;
    }
    // Runs for failed rounds too. The wait after it gives the links' background threads up to 10 s
    // to end, so that they do not run on into the next side's measurement.
    for (auto& link : links)
        link->kill();
    waitForBackgroundThreads(10s);
    return r;
}

// --- the baseline --------------------------------------------------------------

// Logs in once more beside the client, for an "auth" cookie of our own.
std::string loginCookie(const std::string& ip) {
    // The login is a JSON text inside JSON: `data` is serialized first and put into the wrapper as
    // a string, not as a nested object.
    Json data;
    data["topics"] = kTopics;
    data["credentials"] = base64Encode("admin:bexun");
    Json wrapper;
    wrapper["clientId"] = "QueltUpdater";
    wrapper["command"] = 1;
    wrapper["data"] = bridgeJson(data);
    HttpPostRequest request;
    request.url = "http://" + ip + ":80/mqtt";
    request.body = bridgeJson(wrapper);
    request.takeCookies = true;
    const HttpPostResult result = httpPost(request);
    // A cookie counts only with status 200; anything else gives an empty string, which
    // baselineRound takes as "not ready".
    for (const auto& [name, value] : result.cookies)
        if (name == "auth" && result.status == 200)
            return value;
    return {};
}

// Sends the request head and then the file from the page cache to the socket, without copying it
// through this process. It returns whether all bytes were handed to the kernel; whether the camera
// took the image shows only in its status message.
bool plainUpload(const std::string& ip, const std::string& cookie, const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    ::fstat(fd, &st);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    bool ok = sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string head =
        "POST /post/fw_update HTTP/1.1\r\nHost: " + ip +
        "\r\nUser-Agent: QueltUpdater\r\nContent-Length: " + std::to_string(st.st_size) +
        "\r\nContent-Type: application/octet-stream\r\nCookie: auth=" + cookie +
        "\r\nConnection: close\r\n\r\n";
    // `ok` carries the first failure forward: after a failed connect nothing is sent and the loop
    // is skipped, yet both descriptors still get closed below. MSG_NOSIGNAL turns a connection
    // closed by the camera into an error here instead of a SIGPIPE that would end the process.
    ok = ok &&
         ::send(sock, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    off_t offset = 0;
    // sendfile may take less than asked and moves `offset` on by what it took, so the loop asks
    // for the remainder. A result of 0 before the end, as when the file has shrunk, ends it as a
    // failure rather than looping forever.
    while (ok && offset < st.st_size) {
        const ssize_t n =
            ::sendfile(sock, fd, &offset, static_cast<std::size_t>(st.st_size - offset));
        ok = n > 0;
    }
    if (sock >= 0)
        ::close(sock);
    ::close(fd);
    return ok;
}

Round baselineRound(const std::vector<std::string>& ips, const std::string& image) {
    Round r;
    const std::size_t n = ips.size();
    std::vector<std::shared_ptr<MqttOverHttp>> clients;
    // The callbacks hold these counters by shared pointer, not by reference to locals, so a
    // callback that outlives this function still has a valid counter to write to. They are atomic
    // because the client's callbacks and the waiting thread both use them.
    auto connected = std::make_shared<std::atomic<int>>(0);
    auto succeeded = std::make_shared<std::atomic<int>>(0);
    for (const auto& ip : ips) {
        auto client = std::make_shared<MqttOverHttp>(ip, 80, "admin", "bexun");
        client->on_connect = [connected](bool ok) {
            if (ok)
                ++*connected;
        };
        client->on_message = [succeeded](const std::string& topic, const std::string& payload) {
            if (topic == "updater/camera/status" && payload.rfind("Success", 0) == 0)
                ++*succeeded;
        };
        client->set_subscription_topics(kTopics);
        client->start();
        clients.push_back(client);
    }
    // One entry per address, in the same order and empty on failure, so cookies[i] belongs to
    // ips[i] when the senders index both.
    std::vector<std::string> cookies;
    for (const auto& ip : ips)
        cookies.push_back(loginCookie(ip));
    const bool ready =
        waitUntil([&] { return connected->load() == static_cast<int>(n); }, 30s) &&
        std::none_of(cookies.begin(), cookies.end(), [](const auto& c) { return c.empty(); });
    if (ready) {
        const auto start = Clock::now();
        const double cpuStart = processCpuSeconds();
        std::vector<std::thread> senders;
        // One thread per camera, since sendfile blocks on the socket. They refer to `ips`,
        // `cookies` and `image` of this call, so they must be joined before it returns; `i` is
        // copied because it changes while they start.
        for (std::size_t i = 0; i < n; ++i)
            senders.emplace_back([&, i] { plainUpload(ips[i], cookies[i], image); });
        // The clock stops at the cameras' messages, not when the senders return; joining them
        // comes after both figures are taken.
        r.ok = waitUntil([&] { return succeeded->load() == static_cast<int>(n); }, 180s);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.cpuSeconds = processCpuSeconds() - cpuStart;
        for (auto& t : senders)
            t.join();
    }
    for (auto& client : clients)
        client->stop();
    return r;
}

// An even count gives the mean of the middle two: 1, 2, 3, 4 yields 2.5. Empty input gives 0,
// which happens for the CPU figures when no round succeeded.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const std::vector<std::string> all = readList(options.list);
    struct stat st {};
    if (::stat(options.image.c_str(), &st) != 0) {
        std::fprintf(stderr, "bench_update: no image %s\n", options.image.c_str());
        return 1;
    }
    const double mib = static_cast<double>(st.st_size) / 1048576.0;
    bool allOk = true;

    // The first round of a process pays for start-up (libcurl, the first
    // threads, cold caches); one untimed round of each side takes that.
    if (!all.empty()) {
        // A single camera is enough here, and the results are dropped, so a failure in this
        // warm-up does not affect the exit code.
        const std::vector<std::string> one(all.begin(), all.begin() + 1);
        linkRound(one, options.image);
        std::this_thread::sleep_for(1500ms);
        baselineRound(one, options.image);
        std::this_thread::sleep_for(1500ms);
    }

    for (const int count : options.counts) {
        if (count < 1 || count > static_cast<int>(all.size())) {
            std::fprintf(stderr, "bench_update: %d cameras asked, %zu listed\n", count, all.size());
            return 1;
        }
        const std::vector<std::string> ips(all.begin(), all.begin() + count);
        std::vector<double> linkRates, baseRates;
        // CPU time of the sending process per GiB: unlike the rate, it does
        // not depend on how busy the machine is.
        std::vector<double> linkCpu, baseCpu;
        long peakRss = 0;
        int peakThreads = 0;
        bool ok = true;
        // Small counts finish in a fraction of a second, where scheduling
        // noise weighs most: they get more rounds.
        const int rounds = count <= 1    ? 4 * options.rounds
                           : count <= 10 ? 2 * options.rounds
                                         : options.rounds;
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order so that neither side always runs on a warmer machine.
            for (int side = 0; side < 2; ++side) {
                // Even rounds run the links first, odd rounds the baseline: in round 1, side 0
                // compares true with false and so picks the baseline.
                const bool links = (side == 0) == (round % 2 == 0);
                const Round r =
                    links ? linkRound(ips, options.image) : baselineRound(ips, options.image);
                ok = ok && r.ok;
                // The rate is the total over all cameras: a 100 MiB image to 10 cameras in 5 s is
                // 200 MiB/s. A failed round enters as 0 and pulls the median down, whereas the CPU
                // list below leaves it out. There, 2 s of CPU for the same 1000 MiB gives 2048 ms
                // per GiB.
                const double rate = r.ok ? mib * count / r.seconds : 0;
                (links ? linkRates : baseRates).push_back(rate);
                if (r.ok)
                    (links ? linkCpu : baseCpu)
                        .push_back(r.cpuSeconds * 1000 / (mib * count / 1024));
                if (links) {
                    peakRss = std::max(peakRss, r.peakRssKib);
                    peakThreads = std::max(peakThreads, r.peakThreads);
                }
                std::fprintf(stderr, "  %d cameras, round %d, %s: %s %.1f MiB/s, %.0f ms CPU\n",
                             count, round, links ? "links" : "baseline", r.ok ? "ok" : "FAILED",
                             rate, r.cpuSeconds * 1000);
                // A stopped client's poll stays held at the camera until the
                // camera's hold time ends, and would take the next round's
                // messages; run.sh starts the fleet with a short hold.
                std::this_thread::sleep_for(1500ms);
            }
        }
        allOk = allOk && ok;
        const double linkRate = median(linkRates);
        const double baseRate = median(baseRates);
        std::printf("RESULT bench=update cameras=%d image_mib=%.0f rounds=%d ok=%d "
                    "links_mib_s=%.1f baseline_mib_s=%.1f ratio=%.3f peak_rss_kib=%ld "
                    "peak_threads=%d links_cpu_ms_per_gib=%.0f baseline_cpu_ms_per_gib=%.0f\n",
                    count, mib, rounds, ok ? 1 : 0, linkRate, baseRate,
                    baseRate > 0 ? linkRate / baseRate : 0.0, peakRss, peakThreads, median(linkCpu),
                    median(baseCpu));
        std::fflush(stdout);
    }
    // _Exit runs no destructors or exit handlers and does not flush stdio, so the RESULT lines
    // depend on the fflush after each printf.
    std::_Exit(allOk ? 0 : 1);
}
