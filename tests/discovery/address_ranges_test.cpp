// Ranges as an operator writes them: what each means, what is refused and
// why, and the addresses a list of them expands to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "discovery/address_ranges.h"

namespace {

using discovery::RangeFault;

std::uint32_t ip(const char* text) {
    in_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET, text, &addr), 1) << text;
    return ntohl(addr.s_addr);
}

// One row of the parser's table. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores. Rows that expect a fault leave out the last three
// fields, which are then not read.
struct RangeCase {
    const char* name;
    const char* text;
    RangeFault fault;
    const char* first = ""; // when it parses
    const char* last = "";
    bool edgesLeftOut = false;
};

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, MeansOrRefuses) {
    const RangeCase& c = GetParam();
    const discovery::RangeParse parse = discovery::parseRange(c.text);
    // Fatal, because the range is worth comparing only once the fault is the expected one.
    ASSERT_EQ(parse.fault, c.fault) << c.text;
    if (c.fault != RangeFault::None)
        return;
    // Compared as dotted text, so that a failure shows readable addresses instead of 32-bit
    // numbers.
    EXPECT_EQ(discovery::addressText(parse.range.first), c.first);
    EXPECT_EQ(discovery::addressText(parse.range.last), c.last);
    EXPECT_EQ(parse.range.edgesLeftOut, c.edgesLeftOut);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangeTest,
    ::testing::Values(
        RangeCase{"cidr16", "10.20.0.0/16", RangeFault::None, "10.20.0.0", "10.20.255.255", true},
        RangeCase{"cidr24", "10.30.1.0/24", RangeFault::None, "10.30.1.0", "10.30.1.255", true},
        RangeCase{"cidr30", "10.30.1.4/30", RangeFault::None, "10.30.1.4", "10.30.1.7", true},
        // A /31 is a point-to-point link: both its addresses are hosts.
        RangeCase{"cidr31", "10.30.1.6/31", RangeFault::None, "10.30.1.6", "10.30.1.7", false},
        RangeCase{"cidr32", "10.30.1.9/32", RangeFault::None, "10.30.1.9", "10.30.1.9", false},
        // An interface's address with its prefix names the interface's network.
        RangeCase{"cidrHostBits", "192.168.1.23/24", RangeFault::None, "192.168.1.0",
                  "192.168.1.255", true},
        RangeCase{"dashRange", "10.30.1.10-10.30.1.200", RangeFault::None, "10.30.1.10",
                  "10.30.1.200"},
        RangeCase{"dashAcrossOctets", "10.30.1.250-10.30.2.5", RangeFault::None, "10.30.1.250",
                  "10.30.2.5"},
        RangeCase{"dashOneAddress", "10.30.1.7-10.30.1.7", RangeFault::None, "10.30.1.7",
                  "10.30.1.7"},
        RangeCase{"dashWholeSlash16", "10.40.0.0-10.40.255.255", RangeFault::None, "10.40.0.0",
                  "10.40.255.255"},
        RangeCase{"dashAcrossSlash8", "10.255.255.0-11.0.0.255", RangeFault::None, "10.255.255.0",
                  "11.0.0.255"},
        RangeCase{"single", "10.30.1.5", RangeFault::None, "10.30.1.5", "10.30.1.5"},
        RangeCase{"blanksAround", " \t10.30.1.5 \r", RangeFault::None, "10.30.1.5", "10.30.1.5"},
        RangeCase{"blanksInside", "10.30.1.10 - 10.30.1.20", RangeFault::None, "10.30.1.10",
                  "10.30.1.20"},
        RangeCase{"blanksAroundSlash", "10.30.1.0 / 24", RangeFault::None, "10.30.1.0",
                  "10.30.1.255", true},
        RangeCase{"reversed", "10.30.1.200-10.30.1.10", RangeFault::Invalid},
        RangeCase{"slash15TooLarge", "10.20.0.0/15", RangeFault::TooLarge},
        RangeCase{"slash8TooLarge", "10.0.0.0/8", RangeFault::TooLarge},
        RangeCase{"slash0TooLarge", "0.0.0.0/0", RangeFault::TooLarge},
        RangeCase{"dashOneTooMany", "10.40.0.0-10.41.0.0", RangeFault::TooLarge},
        RangeCase{"prefixOver32", "10.30.1.0/33", RangeFault::Invalid},
        RangeCase{"prefixNegative", "10.30.1.0/-1", RangeFault::Invalid},
        RangeCase{"prefixEmpty", "10.30.1.0/", RangeFault::Invalid},
        RangeCase{"prefixWord", "10.30.1.0/abc", RangeFault::Invalid},
        RangeCase{"octetOver255", "10.30.1.300", RangeFault::Invalid},
        RangeCase{"threeParts", "10.30.1", RangeFault::Invalid},
        RangeCase{"fiveParts", "10.30.1.5.6", RangeFault::Invalid},
        // The classic parser's octal: "010" would be 8, not what was meant.
        RangeCase{"leadingZero", "10.30.1.010", RangeFault::Invalid},
        RangeCase{"hexadecimal", "0x0a.30.1.5", RangeFault::Invalid},
        RangeCase{"hostName", "camera-7.local", RangeFault::Invalid},
        RangeCase{"twoDashes", "10.30.1.1-10.30.1.5-10.30.1.9", RangeFault::Invalid},
        RangeCase{"dashWithoutEnd", "10.30.1.1-", RangeFault::Invalid},
        RangeCase{"commaList", "10.30.1.1,10.30.1.2", RangeFault::Invalid},
        RangeCase{"ipv6", "fe80::1", RangeFault::Invalid},
        RangeCase{"empty", "", RangeFault::Invalid},
        // Addresses no camera has.
        RangeCase{"thisNetwork", "0.0.0.7", RangeFault::Invalid},
        RangeCase{"loopback", "127.0.0.1", RangeFault::Invalid},
        RangeCase{"loopbackBlock", "127.1.0.0/16", RangeFault::Invalid},
        RangeCase{"multicast", "224.0.0.1", RangeFault::Invalid},
        RangeCase{"limitedBroadcast", "255.255.255.255", RangeFault::Invalid},
        RangeCase{"endsInLoopback", "126.255.255.0-127.0.0.5", RangeFault::Invalid},
        RangeCase{"endsInMulticast", "223.255.255.0-224.0.0.5", RangeFault::Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

// One list of lines and the state parseRanges must leave behind. A faulty list still reports the
// ranges and the total it had gathered before the offending line.
struct ListCase {
    const char* name;
    std::vector<std::string> items;
    RangeFault fault;
    const char* offender;
    std::size_t ranges; // parsed before the fault, or in all
    // Counts addresses as written, before any edges are left out: a /24 and a single address make
    // 256 + 1 = 257, although expanding them gives 255. The line that is refused adds nothing.
    std::uint64_t total;
};

class ParseRangesTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseRangesTest, StopsAtTheFirstFault) {
    const ListCase& c = GetParam();
    const discovery::RangeListParse list = discovery::parseRanges(c.items);
    // None of the four checks is fatal, so one run shows every part of the result that differs.
    EXPECT_EQ(list.fault, c.fault);
    EXPECT_EQ(list.offender, c.offender);
    EXPECT_EQ(list.ranges.size(), c.ranges);
    EXPECT_EQ(list.total, c.total);
}

// The limit is 4 * 65536 = 262144 addresses, which may be reached but not passed. In
// "firstBadLineNamed" the later "junk" is also bad, but the earlier line must be the one named.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangesTest,
    ::testing::Values(
        ListCase{"blankLinesSkipped",
                 {"", "10.30.1.0/24", "  ", "10.30.2.5"},
                 RangeFault::None,
                 "",
                 2,
                 257},
        ListCase{"firstBadLineNamed",
                 {"10.30.1.0/24", " 10.30.1.999 ", "junk"},
                 RangeFault::Invalid,
                 "10.30.1.999",
                 1,
                 256},
        ListCase{"tooLargeNamed",
                 {"10.30.1.5", "10.0.0.0/12"},
                 RangeFault::TooLarge,
                 "10.0.0.0/12",
                 1,
                 1},
        // Four /16s are the most a sweep takes; one address more is refused,
        // and overlaps count as often as they are written.
        ListCase{"fourSlash16",
                 {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"},
                 RangeFault::None,
                 "",
                 4,
                 262144},
        ListCase{"oneAddressOverTheTotal",
                 {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16", "10.5.0.1"},
                 RangeFault::TooMany,
                 "10.5.0.1",
                 4,
                 262144},
        ListCase{"overlapsCount",
                 {"10.1.0.0/16", "10.1.0.0/16", "10.1.0.0/16", "10.1.0.0/16", "10.1.0.0/24"},
                 RangeFault::TooMany,
                 "10.1.0.0/24",
                 4,
                 262144},
        ListCase{"nothing", {}, RangeFault::None, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps order and duplicates, so comparing the result checks both and a mismatch prints dotted
// addresses.
std::vector<std::string> texts(const std::vector<std::uint32_t>& addresses) {
    std::vector<std::string> out;
    for (std::uint32_t a : addresses)
        out.push_back(discovery::addressText(a));
    return out;
}

// For ranges that must parse. The check is an EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value; after a failure the caller goes on with whatever range the
// parse left.
discovery::AddressRange range(const char* text) {
    const discovery::RangeParse parse = discovery::parseRange(text);
    EXPECT_EQ(parse.fault, RangeFault::None) << text;
    return parse.range;
}

TEST(ParseRange, ANulByteEndsNothing) {
    // The length is given because a string built from the literal alone would end at the NUL. 9
    // characters, the NUL and "junk" make 14; the next line keeps just the address and its NUL, 10
    // in all.
    EXPECT_EQ(discovery::parseRange(std::string("10.30.1.5\0junk", 14)).fault, RangeFault::Invalid);
    EXPECT_EQ(discovery::parseRange(std::string("10.30.1.5\0", 10)).fault, RangeFault::Invalid);
}

TEST(ExpandRanges, EdgesOfWideBlocksAndOwnAddressesLeftOutEachAddressOnce) {
    // Starts at a value the call should not produce, so a count that is never written shows up as
    // a failure.
    std::size_t removed = 99;
    // The ranges give .1 and .2, then .2 to .5, then .8 and .9, then .20. With .2 taken once and
    // the own addresses .4 and .20 removed, six are left.
    const auto addresses =
        discovery::expandRanges({range("10.9.0.0/30"), range("10.9.0.2-10.9.0.5"),
                                 range("10.9.0.8/31"), range("10.9.0.20")},
                                {ip("10.9.0.4"), ip("10.9.0.20"), ip("10.200.0.1")}, &removed);
    // 10.9.0.0 and .3 are the /30's network and broadcast, but .3 is written
    // again in the range form, which leaves nothing out.
    EXPECT_EQ(texts(addresses), (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.3",
                                                          "10.9.0.5", "10.9.0.8", "10.9.0.9"}));
    EXPECT_EQ(removed, 2u);
}

TEST(ExpandRanges, ASlash16IsItsHostsInOrder) {
    const auto addresses = discovery::expandRanges({range("10.20.0.0/16")}, {});
    // 65536 addresses less the network and the broadcast address. Fatal, since front() and back()
    // below must not be called on an empty vector.
    ASSERT_EQ(addresses.size(), 65534u);
    EXPECT_EQ(addresses.front(), ip("10.20.0.1"));
    EXPECT_EQ(addresses.back(), ip("10.20.255.254"));
    EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
}

} // namespace
