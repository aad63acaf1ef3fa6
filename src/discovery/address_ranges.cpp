#include "discovery/address_ranges.h"

#include <algorithm>
#include <optional>

#include <arpa/inet.h>

namespace discovery {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> address(std::string_view text) {
    text = trimmed(text);
    // Room for "255.255.255.255" and no more; inet_pton wants a terminator.
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    // Digits and dots alone: a NUL would end inet_pton's reading early.
    for (char c : text) {
        if ((c < '0' || c > '9') && c != '.')
            return std::nullopt;
    }
    const std::string copy(text);
    in_addr parsed{};
    if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1)
        return std::nullopt;
    return ntohl(parsed.s_addr);
}

std::optional<int> prefixLength(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.size() > 2)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 32)
        return std::nullopt;
    return value;
}

// 0.0.0.0/8 is "this network", 127.0.0.0/8 the workstation itself (anyone
// on it could answer, and the poll would send it the password), 224.0.0.0
// and up multicast, reserved and the limited broadcast: no camera lives
// there.
bool isCameraAddress(std::uint32_t a) {
    const std::uint32_t top = a >> 24;
    return top != 0 && top != 127 && top < 224;
}

} // namespace

RangeParse parseRange(std::string_view text) {
    text = trimmed(text);
    RangeParse parse;
    parse.fault = RangeFault::Invalid;
    AddressRange range;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto base = address(text.substr(0, slash));
        const auto length = prefixLength(text.substr(slash + 1));
        if (!base || !length)
            return parse;
        const std::uint32_t mask = *length == 0 ? 0 : 0xffffffffu << (32 - *length);
        range.first = *base & mask;
        range.last = range.first | ~mask;
        range.edgesLeftOut = *length < 31;
    } else if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        const auto first = address(text.substr(0, dash));
        const auto last = address(text.substr(dash + 1));
        if (!first || !last || *first > *last)
            return parse;
        range.first = *first;
        range.last = *last;
    } else {
        const auto single = address(text);
        if (!single)
            return parse;
        range.first = range.last = *single;
    }
    if (range.size() > kMaxRangeAddresses) {
        parse.fault = RangeFault::TooLarge;
        return parse;
    }
    // No larger than a /16, a range touches one or two /8 networks.
    for (std::uint32_t top = range.first >> 24; top <= (range.last >> 24); ++top) {
        if (!isCameraAddress(top << 24))
            return parse;
    }
    parse.range = range;
    parse.fault = RangeFault::None;
    return parse;
}

RangeListParse parseRanges(const std::vector<std::string>& items) {
    RangeListParse list;
    for (const std::string& item : items) {
        const std::string_view text = trimmed(item);
        if (text.empty())
            continue;
        const RangeParse one = parseRange(text);
        if (one.fault == RangeFault::None && list.total + one.range.size() > kMaxSweepAddresses) {
            list.fault = RangeFault::TooMany;
        } else {
            list.fault = one.fault;
        }
        if (list.fault != RangeFault::None) {
            list.offender = std::string(text);
            return list;
        }
        list.total += one.range.size();
        list.ranges.push_back(one.range);
    }
    return list;
}

std::vector<std::uint32_t> expandRanges(const std::vector<AddressRange>& ranges,
                                        const std::vector<std::uint32_t>& leftOut,
                                        std::size_t* removed) {
    std::vector<std::uint32_t> addresses;
    std::uint64_t total = 0;
    for (const AddressRange& range : ranges)
        total += range.size();
    addresses.reserve(static_cast<std::size_t>(std::min(total, kMaxSweepAddresses)));
    for (const AddressRange& range : ranges) {
        const std::uint32_t first = range.edgesLeftOut ? range.first + 1 : range.first;
        const std::uint32_t last = range.edgesLeftOut ? range.last - 1 : range.last;
        for (std::uint64_t a = first; a <= last; ++a)
            addresses.push_back(static_cast<std::uint32_t>(a));
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::vector<std::uint32_t> own(leftOut);
    std::sort(own.begin(), own.end());
    const std::size_t before = addresses.size();
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [&own](std::uint32_t a) {
                                       return std::binary_search(own.begin(), own.end(), a);
                                   }),
                    addresses.end());
    if (removed)
        *removed = before - addresses.size();
    addresses.shrink_to_fit();
    return addresses;
}

std::string addressText(std::uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace discovery
