#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The address ranges an operator names for the sweep, read from text and
// expanded into the addresses to probe. Pure functions: no network.
namespace discovery {

// A range may hold at most this many addresses: a /16. Larger ones are
// nearly always a typo (a /8 for a /24), and would take hours.
inline constexpr std::uint64_t kMaxRangeAddresses = 65536;
// All ranges of one sweep together, counted as written (overlaps counted
// twice): four /16s. Bounds the sweep's memory and its time (about a
// minute per /16 at the default rate).
inline constexpr std::uint64_t kMaxSweepAddresses = 262144;

// One range in host byte order, first and last included. A CIDR block wider
// than /31 keeps its first and last address for the network itself and its
// broadcast, which no camera has: those two are not probed.
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool edgesLeftOut = false;
    std::uint64_t size() const { return std::uint64_t(last) - first + 1; }
    bool operator==(const AddressRange& other) const {
        return first == other.first && last == other.last && edgesLeftOut == other.edgesLeftOut;
    }
};

enum class RangeFault {
    None,
    Invalid,  // not a range: junk, a reversed range, a prefix out of 0..32, or
              // an address no camera can have (0.x.x.x, multicast and above)
    TooLarge, // more than kMaxRangeAddresses addresses
    TooMany,  // the ranges so far hold more than kMaxSweepAddresses in all
};

// One range as written: "10.20.0.0/16" (host bits are cleared: an
// interface's "192.168.1.23/24" names its network), "10.30.1.10-10.30.1.200"
// and "10.30.1.5". Addresses are dotted decimal, four parts, no leading
// zeros (inet_pton's form: the classic parser's octal "010" would mean 8).
// Blanks around the text and around "-" and "/" are allowed.
struct RangeParse {
    AddressRange range;
    RangeFault fault = RangeFault::None;
};
RangeParse parseRange(std::string_view text);

// Every non-blank line (or list item) in order. On the first fault, stops:
// `fault` says which, `offender` is that item as written (trimmed).
struct RangeListParse {
    std::vector<AddressRange> ranges;
    std::uint64_t total = 0; // addresses of the ranges, as written
    RangeFault fault = RangeFault::None;
    std::string offender;
};
RangeListParse parseRanges(const std::vector<std::string>& items);

// The addresses to probe: those of every range (without the edges a range
// leaves out), each once, ascending, with the `leftOut` addresses (the
// workstation's own) removed. `removed` counts the own addresses that the
// ranges held.
std::vector<std::uint32_t> expandRanges(const std::vector<AddressRange>& ranges,
                                        const std::vector<std::uint32_t>& leftOut,
                                        std::size_t* removed = nullptr);

// Dotted decimal text of a host-order address.
std::string addressText(std::uint32_t address);

} // namespace discovery
