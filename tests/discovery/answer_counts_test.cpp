/*
 * Checks which senders answerCounts accepts as answers to a probe, given the networks of the
 * probed target. The table puts one network in a target and tries senders inside it, at its edges
 * and outside it, from /8 to /32. The last test gives a target two networks and then none, where
 * an answer counts if at least one network accepts its sender. Addresses and masks are built as
 * host-order numbers by the two helpers, the form in which the target holds them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <arpa/inet.h>

#include "discovery/udpscan.h"

namespace {

// A malformed text fails the test without stopping it and gives 0, so the message names the text
// to look for.
std::uint32_t ip(const char* text) {
    in_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET, text, &addr), 1) << text;
    return ntohl(addr.s_addr);
}

// Turns a prefix length from 0 to 32 into a host-order mask: 24 gives 0xffffff00, 31 gives
// 0xfffffffe. Zero is handled apart because shifting a 32-bit value by 32 is undefined.
std::uint32_t prefix(int bits) {
    return bits == 0 ? 0u : 0xffffffffu << (32 - bits);
}

struct CountCase {
    const char* name;
    const char* address; // an address of the probed interface
    int bits;            // its prefix length
    const char* sender;
    bool counts;
};

class AnswerCountsTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(AnswerCountsTest, OneNetwork) {
    const CountCase& c = GetParam();
    // The interface's address goes in with its host bits, not reduced to the network address. The
    // target's name is no address, so the expected results rest on the network alone.
    const discovery::ProbeTarget target{"probed", {{ip(c.address), prefix(c.bits)}}};
    EXPECT_EQ(discovery::answerCounts(target, ip(c.sender)), c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, AnswerCountsTest,
    ::testing::Values(CountCase{"slash8_host", "10.0.0.1", 8, "10.200.3.4", true},
                      CountCase{"slash8_network", "10.0.0.1", 8, "10.0.0.0", false},
                      CountCase{"slash8_broadcast", "10.0.0.1", 8, "10.255.255.255", false},
                      CountCase{"slash24_host", "10.77.0.1", 24, "10.77.0.5", true},
                      CountCase{"slash24_last_host", "10.77.0.1", 24, "10.77.0.254", true},
                      CountCase{"slash24_network", "10.77.0.1", 24, "10.77.0.0", false},
                      CountCase{"slash24_broadcast", "10.77.0.1", 24, "10.77.0.255", false},
                      CountCase{"slash24_outside", "10.77.0.1", 24, "10.77.1.5", false},
                      CountCase{"slash30_first_host", "10.79.0.2", 30, "10.79.0.1", true},
                      CountCase{"slash30_second_host", "10.79.0.1", 30, "10.79.0.2", true},
                      CountCase{"slash30_network", "10.79.0.1", 30, "10.79.0.0", false},
                      CountCase{"slash30_broadcast", "10.79.0.1", 30, "10.79.0.3", false},
                      CountCase{"slash31_lower_end", "10.81.0.1", 31, "10.81.0.0", true},
                      CountCase{"slash31_upper_end", "10.81.0.0", 31, "10.81.0.1", true},
                      CountCase{"slash31_outside", "10.81.0.0", 31, "10.81.0.2", false},
                      CountCase{"slash32_itself", "10.78.0.7", 32, "10.78.0.7", true},
                      CountCase{"slash32_neighbour", "10.78.0.7", 32, "10.78.0.6", false},
                      // Loopback counts only where a loopback network was probed.
                      CountCase{"loopback_not_probed", "10.77.0.1", 24, "127.0.0.1", false},
                      CountCase{"loopback_probed", "127.0.0.2", 8, "127.0.0.30", true},
                      // Sources no camera has, even where the network's own rule would take them.
                      CountCase{"zero_source", "0.0.0.1", 31, "0.0.0.0", false},
                      CountCase{"limited_broadcast_source", "255.255.255.254", 31,
                                "255.255.255.255", false},
                      CountCase{"multicast_source", "224.0.0.1", 31, "224.0.0.0", false},
                      CountCase{"multicast_source_slash8", "10.0.0.1", 8, "239.1.2.3", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The limited broadcast's answers may come from any probed network: each
// keeps its own rule.
TEST(AnswerCounts, AnyOfTheTargetsNetworks) {
    const discovery::ProbeTarget target{
        "255.255.255.255", {{ip("10.77.0.1"), prefix(24)}, {ip("10.81.0.1"), prefix(31)}}};
    EXPECT_TRUE(discovery::answerCounts(target, ip("10.77.0.5")));
    EXPECT_TRUE(discovery::answerCounts(target, ip("10.81.0.0")));
    // The broadcast address of the /24 and outside the /31, so neither network accepts it.
    EXPECT_FALSE(discovery::answerCounts(target, ip("10.77.0.255")));
    EXPECT_FALSE(discovery::answerCounts(target, ip("10.80.0.1")));
    // Without networks nothing counts, even a sender that looks like a neighbour of the probed
    // address.
    EXPECT_FALSE(
        discovery::answerCounts(discovery::ProbeTarget{"10.77.0.255", {}}, ip("10.77.0.5")));
}

} // namespace
