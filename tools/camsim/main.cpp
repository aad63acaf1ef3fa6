// camsim: runs a fleet of simulated cameras until SIGINT/SIGTERM, or writes
// a demo firmware image (make-image). See README.md beside this file.

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "camsim.h"

namespace {

// Turns the command line into either one image file or a running fleet. The helpers parse numbers,
// name:count lists and the lockout triple, and pass malformed input to usage(), which ends the
// process with code 2. runFleet() gathers the shared options in one base config, spreads platforms
// and faults over the camera indexes, blocks the stop signals, starts the fleet and then waits for
// a signal. The camera pointers it holds belong to the fleet, so the fleet is stopped but not yet
// destroyed when writeRecords() reads them. Failures at run time return 1.
const char* kUsage =
    "usage: camsim [--count N] [--first IP] [--port P] [--list FILE] [--threads N]\n"
    "              [--hold-ms MS] [--platforms MIX] [--faults NAME:COUNT,...]\n"
    "              [--login L] [--password P] [--no-discovery] [--shared-listener]\n"
    "              [--flash-ms MS] [--upload-rate BYTES_PER_S]\n"
    "              [--reboot-seconds S] [--up-after-flash-ms MS] [--version-after VERSION]\n"
    "              [--first-chunk-ms MS] [--lockout N:WINDOW_S:LOCKED_S]\n"
    "              [--record FILE]\n"
    "       camsim make-image --platform CODE --size BYTES --out FILE [--marker "
    "linux|android|none]\n"
    "                         [--version VERSION]\n"
    "MIX is a list like goke:30,rockchip:15,none:5 (codes 0, 0x11090000, none too).\n"
    "Fault names: refused slow-login no-info expires poll-not-json poll-missing-member\n"
    "  poll-bad-base64 silent flash-error close-after-head slow-upload discovery-oversized\n"
    "  discovery-not-json unreachable\n"
    "Hostile devices: deep-json huge-body endless-body trickle garbage wrong-length\n"
    "  discovery-flood never-returns old-image wide-json\n";

// What each camera went through, one JSON object a line, for the benchmarks:
// its uploads, the flashes it took whole and reported done, its reboots and
// returns, and the firmware it runs at the end.
bool writeRecords(const std::string& path, const std::vector<camsim::Camera*>& cameras) {
    std::ofstream out(path, std::ios::trunc);
    for (const camsim::Camera* camera : cameras) {
        const camsim::Record r = camera->record();
        // Counts an upload only when its whole body arrived and its status text starts with
        // "Success". A refused or cut-off upload has no status, so "uploads" can exceed "flashes".
        int flashes = 0;
        for (const camsim::Upload& upload : r.uploads)
            flashes += upload.complete && upload.status.rfind("Success", 0) == 0 ? 1 : 0;
        camsim::Json line;
        line["ip"] = camera->ip();
        line["uploads"] = r.uploads.size();
        line["flashes"] = flashes;
        line["reboots"] = r.reboots;
        line["returns"] = r.returns;
        line["version"] = camera->config().firmware;
        out << line.dump() << "\n";
    }
    if (!out)
        std::fprintf(stderr, "camsim: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// Being noreturn, it lets value-returning callers such as parseNumber() end in a call to it.
// std::exit does not unwind the stack, which is fine here because every call comes before a fleet
// exists.
[[noreturn]] void usage(const std::string& error) {
    std::fprintf(stderr, "camsim: %s\n%s", error.c_str(), kUsage);
    std::exit(2);
}

// Base 0 lets the prefix choose the radix: "0x11090000" is read as hexadecimal and "010" as octal
// 8. Empty or overflowing text makes stoll throw, and the catch turns that into a usage error too.
std::int64_t parseNumber(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used, 0);
        // stoll stops quietly at the first character it can't use, so "12x" would pass as 12
        // without the length check.
        if (used != text.size() || v < 0)
            throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        usage("bad " + what + ": " + text);
    }
}

// nullopt is a valid result, not a failure: it stands for "none". A camera then omits the platform
// key from its device info, while makeImage() maps it to -1.
std::optional<std::uint32_t> parsePlatform(const std::string& text) {
    if (text == "none")
        return std::nullopt;
    if (text == "goke")
        return camsim::kPlatformGoke;
    if (text == "rockchip")
        return camsim::kPlatformRockchip;
    const std::int64_t v = parseNumber(text, "platform code");
    // Checked before the cast, which would otherwise drop the high bits and yield a different
    // code.
    if (v > 0xffffffffLL)
        usage("platform code out of range: " + text);
    return static_cast<std::uint32_t>(v);
}

// "a:3,b:2" -> {{"a",3},{"b",2}}
std::vector<std::pair<std::string, int>> parseCounts(const std::string& text,
                                                     const std::string& what) {
    std::vector<std::pair<std::string, int>> out;
    std::stringstream in(text);
    std::string item;
    // An empty item between two commas has no colon and is refused, while a trailing comma yields
    // no further item. Empty text gives an empty list.
    while (std::getline(in, item, ',')) {
        // Splits at the last colon, so the count is whatever follows it. The name isn't checked
        // here; runFleet() resolves it.
        const auto colon = item.rfind(':');
        if (colon == std::string::npos)
            usage("bad " + what + " item: " + item);
        out.emplace_back(item.substr(0, colon),
                         static_cast<int>(parseNumber(item.substr(colon + 1), what + " count")));
    }
    return out;
}

// "5:30:60": after 5 refused log-ins within 30 s, every log-in is refused for 60 s.
void lockout(const std::string& text, camsim::CameraConfig& config) {
    std::vector<std::int64_t> parts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ':'))
        parts.push_back(parseNumber(item, "lockout"));
    // Zero is refused for the count because lockoutAfter 0 means that the camera never locks out.
    if (parts.size() != 3 || parts[0] < 1 || parts[1] < 1 || parts[2] < 1)
        usage("bad lockout (N:WINDOW_S:LOCKED_S, each at least 1): " + text);
    config.lockoutAfter = static_cast<int>(parts[0]);
    config.lockoutWindow = std::chrono::seconds(parts[1]);
    config.lockoutTime = std::chrono::seconds(parts[2]);
}

int makeImage(const std::vector<std::string>& args) {
    // Optional, so that "not given" stays distinct from "--platform none", which stores -1 and
    // counts as given.
    std::optional<std::int64_t> platform;
    std::optional<std::uint64_t> size;
    std::string out;
    std::string version;
    camsim::Marker marker = camsim::Marker::Linux;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every option here takes a value, so a last argument without one is refused before its
        // name is looked at.
        if (i + 1 >= args.size())
            usage("missing value for " + a);
        const std::string& v = args[++i];
        if (a == "--platform") {
            const auto code = parsePlatform(v);
            platform = code ? static_cast<std::int64_t>(*code) : -1;
        } else if (a == "--size") {
            size = static_cast<std::uint64_t>(parseNumber(v, "size"));
        } else if (a == "--out") {
            out = v;
        } else if (a == "--version") {
            version = v;
        } else if (a == "--marker") {
            if (v == "linux")
                marker = camsim::Marker::Linux;
            else if (v == "android")
                marker = camsim::Marker::Android;
            else if (v == "none")
                marker = camsim::Marker::None;
            else
                usage("bad marker: " + v);
        } else {
            usage("unknown option " + a);
        }
    }
    if (!platform || !size || out.empty())
        usage("make-image needs --platform, --size and --out");
    const std::uint64_t markerLength = marker == camsim::Marker::Linux     ? 12
                                       : marker == camsim::Marker::Android ? 8
                                                                           : 0;
    // The version line takes ten bytes besides the version text, eight of them for "version=".
    const std::uint64_t versionLength = version.empty() ? 0 : version.size() + 10;
    // The last 8 bytes are reserved because the platform code sits at size - 8. With the Linux
    // marker and version "2024.10.2" the smallest size is 12 + 19 + 8 = 39 bytes.
    if (*size < markerLength + versionLength + 8)
        usage("the image is too small for its marker and platform code");
    try {
        camsim::writeImage(out, *platform, *size, marker, version);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camsim: %s\n", e.what());
        return 1;
    }
    std::printf("wrote %s: %llu bytes, platform code %lld\n", out.c_str(),
                static_cast<unsigned long long>(*size), static_cast<long long>(*platform));
    return 0;
}

// Reads the resident set size from Linux's procfs. atol skips the blanks after the six characters
// of "VmRSS:" and stops before the unit, so "VmRSS:   5120 kB" gives 5120. Without the file or the
// line the result is -1.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int runFleet(const std::vector<std::string>& args) {
    int count = 1;
    std::string first = "127.0.0.10";
    unsigned short port = 80;
    std::string listFile;
    std::string recordFile;
    camsim::FleetOptions options;
    std::vector<std::pair<std::string, int>> platforms;
    std::vector<std::pair<std::string, int>> faults;
    // The template for all cameras. addMany() derives address and identity for each one, and the
    // callback below sets platform and fault per index.
    camsim::CameraConfig base;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-discovery") {
            options.discovery = false;
            continue;
        }
        if (a == "--shared-listener") {
            options.sharedListener = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        // Options without a value have been handled above with continue; from here on each one
        // consumes the next argument.
        if (i + 1 >= args.size())
            usage("missing value for " + a);
        const std::string& v = args[++i];
        if (a == "--count")
            count = static_cast<int>(parseNumber(v, "count"));
        else if (a == "--first")
            first = v;
        else if (a == "--port")
            port = static_cast<unsigned short>(parseNumber(v, "port"));
        else if (a == "--list")
            listFile = v;
        else if (a == "--record")
            recordFile = v;
        else if (a == "--threads")
            options.threads = static_cast<int>(parseNumber(v, "threads"));
        else if (a == "--hold-ms")
            options.pollHold = std::chrono::milliseconds(parseNumber(v, "hold"));
        else if (a == "--platforms")
            platforms = parseCounts(v, "platform");
        else if (a == "--faults")
            faults = parseCounts(v, "fault");
        else if (a == "--flash-ms")
            base.flashTime = std::chrono::milliseconds(parseNumber(v, "flash time"));
        else if (a == "--reboot-seconds")
            base.rebootTime = std::chrono::seconds(parseNumber(v, "reboot time"));
        else if (a == "--version-after")
            base.versionAfter = v;
        else if (a == "--up-after-flash-ms")
            base.upAfterFlash = std::chrono::milliseconds(parseNumber(v, "time up after a flash"));
        else if (a == "--first-chunk-ms")
            base.firstChunkDelay = std::chrono::milliseconds(parseNumber(v, "first chunk delay"));
        else if (a == "--upload-rate")
            base.uploadRate = parseNumber(v, "upload rate");
        else if (a == "--lockout")
            lockout(v, base);
        else if (a == "--login")
            base.login = v;
        else if (a == "--password")
            base.password = v;
        else
            usage("unknown option " + a);
    }
    base.port = port;

    // Per camera index: platform from the mix in order (Goke for the rest),
    // faults in the order given, on the cameras after the healthy ones' start.
    std::vector<std::optional<std::uint32_t>> platformOf(count, camsim::kPlatformGoke);
    int at = 0;
    // With 10 cameras, "goke:3,none:2" gives indexes 0 to 2 Goke and 3 to 4 no code, and 5 to 9
    // keep the default. Counts beyond the fleet's size are dropped.
    for (const auto& [name, n] : platforms)
        for (int k = 0; k < n && at < count; ++k)
            platformOf[at++] = parsePlatform(name);
    std::vector<camsim::Fault> faultOf(count, camsim::Fault::None);
    // Faults are dealt from the last camera backwards: with 10 cameras, "refused:2,silent:1" puts
    // refused on 9 and 8 and silent on 7. What doesn't fit is dropped.
    at = count;
    for (const auto& [name, n] : faults) {
        const auto fault = camsim::faultFromName(name);
        if (!fault)
            usage("unknown fault " + name);
        for (int k = 0; k < n && at > 0; ++k)
            faultOf[--at] = *fault;
    }

    // Signals are taken by sigwait below; the fleet's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the Fleet is made. A thread started with these signals unblocked could
    // receive one, and the default action would kill the process before any record is written. A
    // signal that arrives during start-up stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    // Declared outside the try block because the camera pointers are used until the end of the
    // function and are valid only as long as the fleet exists.
    std::unique_ptr<camsim::Fleet> fleet;
    std::vector<camsim::Camera*> cameras;
    try {
        fleet = std::make_unique<camsim::Fleet>(options);
        cameras = fleet->addMany(count, first, base, [&](int i, camsim::CameraConfig& c) {
            c.platformCode = platformOf[i];
            c.fault = faultOf[i];
        });
    } catch (const std::exception& e) {
        // Reached, for instance, when an address or port cannot be bound. Returning destroys the
        // fleet, which stops the cameras already started.
        std::fprintf(stderr, "camsim: %s\n", e.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Written only after addMany() has returned, so the listed cameras have all been started.
    if (!listFile.empty()) {
        std::ofstream list(listFile, std::ios::trunc);
        for (auto* cam : cameras)
            list << cam->ip() << "\n";
        if (!list) {
            std::fprintf(stderr, "camsim: cannot write %s\n", listFile.c_str());
            return 1;
        }
    }
    std::printf("camsim: %d cameras %s..%s port %u, %d threads, started in %.3f s, RSS %ld KiB, "
                "file limit %llu\n",
                count, cameras.empty() ? "-" : cameras.front()->ip().c_str(),
                cameras.empty() ? "-" : cameras.back()->ip().c_str(), port, options.threads,
                seconds, residentKiB(), static_cast<unsigned long long>(camsim::raiseFileLimit()));
    for (int i = 0; i < count; ++i)
        if (faultOf[i] != camsim::Fault::None)
            std::printf("  %s: %s\n", cameras[i]->ip().c_str(),
                        camsim::faultName(faultOf[i]).c_str());
    // Into a pipe or file stdout is block-buffered, and the process is about to wait, so a reader
    // would not see the start-up lines until the end.
    std::fflush(stdout);

    int signal = 0;
    // Takes the signal synchronously, without a handler, so the shutdown below is ordinary code
    // that may lock, allocate and print.
    sigwait(&stopSignals, &signal);
    std::printf("camsim: signal %d, stopping\n", signal);
    // Joins the fleet's threads first, so the records no longer change while they are written out.
    fleet->stop();
    if (!recordFile.empty() && !writeRecords(recordFile, cameras))
        return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the first argument; its own options follow it, and any other command line
    // goes to runFleet().
    if (!args.empty() && args[0] == "make-image")
        return makeImage({args.begin() + 1, args.end()});
    return runFleet(args);
}
