// libFuzzer target: the acceptance of one discovery datagram. Any bytes may
// arrive on the scan's sockets; acceptance must never throw or crash, and a
// value it accepts must be one the rest of the program can handle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/udpscan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto value = discovery::parseAnswer(datagram);
    if (!value)
        return 0;
    if (size > discovery::kMaxAnswerBytes)
        std::abort(); // accepted an oversized datagram
    // What was accepted writes out and reads back to the same value.
    const Json again = Json::parse(value->dump());
    if (again != *value)
        std::abort();
    return 0;
}
