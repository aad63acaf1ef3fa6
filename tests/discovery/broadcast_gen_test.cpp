/*
 * Checks broadcastGen, which turns an address and a netmask, both given as text, into the directed
 * broadcast address. One table pairs valid inputs with the expected text, the other lists inputs
 * that must end in std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "discovery/udpscan.h"

namespace {

struct GenCase {
    const char* name;
    const char* address;
    const char* netmask;
    const char* broadcast;
};

class BroadcastGenTest : public ::testing::TestWithParam<GenCase> {};

TEST_P(BroadcastGenTest, GivesDirectedBroadcast) {
    const GenCase& c = GetParam();
    EXPECT_EQ(broadcastGen(c.address, c.netmask), c.broadcast);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BroadcastGenTest,
    ::testing::Values(GenCase{"class_c", "192.168.1.23", "255.255.255.0", "192.168.1.255"},
                      GenCase{"host_mask", "10.78.0.1", "255.255.255.255", "10.78.0.1"},
                      GenCase{"class_a", "10.1.2.3", "255.0.0.0", "10.255.255.255"},
                      GenCase{"odd_prefix", "172.16.5.9", "255.255.240.0", "172.16.15.255"},
                      GenCase{"slash_30", "192.168.7.5", "255.255.255.252", "192.168.7.7"},
                      GenCase{"zero_mask", "1.2.3.4", "0.0.0.0", "255.255.255.255"},
                      GenCase{"loopback", "127.0.0.2", "255.0.0.0", "127.255.255.255"},
                      // Non-contiguous masks are taken byte by byte as they stand.
                      GenCase{"non_contiguous", "10.20.30.40", "255.0.255.0", "10.255.30.255"},
                      // The classic parser's short and octal forms.
                      GenCase{"short_form", "10.1", "255.255.0.0", "10.0.255.255"},
                      GenCase{"octal_byte", "010.0.0.1", "255.255.255.0", "8.0.0.255"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    const char* address;
    const char* netmask;
};

class BroadcastGenBadTest : public ::testing::TestWithParam<BadCase> {};

// The exception type is part of the contract: any other type fails the test as surely as no throw.
TEST_P(BroadcastGenBadTest, ThrowsOnTextThatIsNotIpv4) {
    const BadCase& c = GetParam();
    EXPECT_THROW(broadcastGen(c.address, c.netmask), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Table, BroadcastGenBadTest,
                         ::testing::Values(BadCase{"empty_address", "", "255.255.255.0"},
                                           BadCase{"empty_mask", "10.0.0.1", ""},
                                           BadCase{"word", "camera", "255.255.255.0"},
                                           BadCase{"ipv6", "fe80::1", "255.255.255.0"},
                                           BadCase{"byte_too_big", "10.0.0.256", "255.255.255.0"},
                                           BadCase{"trailing_text", "10.0.0.1x", "255.255.255.0"},
                                           BadCase{"mask_word", "10.0.0.1", "mask"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
