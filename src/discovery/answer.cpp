#include "base/json_input.h"
#include "base/utf8.h"
#include "discovery/scan_types.h"

namespace discovery {

std::optional<Json> parseAnswer(std::string_view datagram) {
    if (datagram.size() > kMaxAnswerBytes || !isValidUtf8(datagram))
        return std::nullopt;
    try {
        return parseJsonInput<Json>(datagram);
    } catch (const std::exception&) {
        // A datagram comes from anyone on the network: whatever the reader
        // objects to is just a bad answer.
        return std::nullopt;
    }
}

} // namespace discovery
