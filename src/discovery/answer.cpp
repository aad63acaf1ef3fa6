
#include "base/json_input.h"
#include "base/utf8.h"
#include "discovery/scan_types.h"

namespace discovery {

std::optional<Json> parseAnswer(std::string_view datagram) {
    if (datagram.size() > kMaxAnswerBytes || !isValidUtf8(datagram) || !jsonWithinLimits(datagram))
        return std::nullopt;
    // The reader stops at a NUL byte as if the text ended there; a JSON text
    // never holds one, so whatever follows it would go unseen.
    if (datagram.find('\0') != std::string_view::npos)
        return std::nullopt;
    try {
        Json value = Json::parse(datagram.begin(), datagram.end(), nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        // A datagram comes from anyone on the network: whatever the reader
        // objects to is just a bad answer.
        return std::nullopt;
    }
}

} // namespace discovery
