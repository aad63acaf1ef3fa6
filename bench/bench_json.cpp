// What reading a camera's JSON costs: the library's insertion-ordered reader
// (nlohmann::ordered_json::parse, as camera payloads were read before)
// beside the program's (parseJsonInput), on the same texts in one run, CPU
// time of this thread, one "RESULT" line per text:
//   wide:     a device info object grown to 95000 members, as camsim's
//             wide-json sends it (0.76 MB);
//   fullest:  1 MiB of objects of kMaxJsonItems members each, the most the
//             limits let through;
//   camera:   a camera's own device info object, 20000 times.
// Needs no network.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_input.h"

namespace {

using Ordered = nlohmann::ordered_json;

const std::string kDeviceInfo =
    R"({"serial_number":"QC0000000010","product":"QC-2040","camera_sw":"2024.10.1",)"
    R"("mac":"02:51:00:00:00:0a","platform_code":0,"uuid":"5a1e0000-0000-4000-8000-00000000000a",)"
    R"("ip":"127.0.0.10","netmask":"255.0.0.0","gateway":"127.0.0.1"})";

// Keys of three characters, first a digit or a capital: none is a camera's.
std::string key(std::size_t i) {
    const char* const first = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const char* const rest = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return {first[i / (62 * 62) % 36], rest[i / 62 % 62], rest[i % 62]};
}

std::string wideInfo(std::size_t members) {
    std::string text = kDeviceInfo;
    text.pop_back();
    for (std::size_t i = Ordered::parse(kDeviceInfo).size(); i < members; ++i)
        text += ",\"" + key(i) + "\":0";
    return text + "}";
}

std::string fullest(std::size_t bytes) {
    std::string text = "[";
    while (text.size() < bytes) {
        if (text.size() > 1)
            text += ',';
        std::string object = "{";
        for (std::size_t i = 0; i < kMaxJsonItems; ++i)
            object += (i ? ",\"" : "\"") + key(i) + "\":0";
        text += object + "}";
    }
    return text + "]";
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median CPU time of `rounds` runs of `read` over `times` readings.
double medianMs(int rounds, int times, const std::function<void()>& read) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const double start = threadCpuMs();
        for (int i = 0; i < times; ++i)
            read();
        ms.push_back(threadCpuMs() - start);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Either reader's outcome for one text: its member count, or -1 when refused.
// The texts here are two levels deep at most, which the library's reader
// takes without any limit of its own.
long long libraryRead(const std::string& text) {
    return static_cast<long long>(Ordered::parse(text).size());
}

long long programRead(const std::string& text) {
    try {
        return static_cast<long long>(parseJsonInput<Ordered>(text).size());
    } catch (const std::exception&) {
        return -1;
    }
}

void compare(const char* label, const std::string& text, int rounds, int times) {
    long long libraryItems = 0;
    long long programItems = 0;
    const double library = medianMs(rounds, times, [&] { libraryItems = libraryRead(text); });
    const double program = medianMs(rounds, times, [&] { programItems = programRead(text); });
    std::printf("RESULT bench=json label=%s bytes=%zu times=%d rounds=%d library_items=%lld "
                "program_items=%lld library_ms=%.2f program_ms=%.2f ratio=%.4f\n",
                label, text.size(), times, rounds, libraryItems, programItems, library, program,
                library > 0 ? program / library : 0.0);
    std::fflush(stdout);
}

} // namespace

int main() {
    compare("wide", wideInfo(95000), 1, 1);
    compare("fullest", fullest(1 << 20), 3, 1);
    compare("camera", kDeviceInfo, 5, 20000);
    return 0;
}
