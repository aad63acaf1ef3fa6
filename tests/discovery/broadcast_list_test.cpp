#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/udpscan.h"
#include "netns_shell.h"
#include "private_network.h"

using quelt::test::inPrivateNetwork;
using quelt::test::ipCommand;

namespace {

// Builds interfaces of every shape the list distinguishes. Runs once: the
// namespace and its interfaces belong to this test process alone.
class BroadcastListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(inPrivateNetwork()) << "interfaces may only be made in a private namespace";
        ASSERT_TRUE(quelt::test::buildNetwork({
            // lo: 127.0.0.1/8 already there, without a broadcast address
            "addr add 127.0.0.2/8 dev lo",
            // lo never has IFF_BROADCAST, whatever "brd" says
            "addr add 127.0.0.3/8 brd 127.0.0.255 dev lo",
            "link add q0 type ifb",
            "addr add 10.77.0.1/24 brd + dev q0",
            "addr add 10.77.0.9/24 brd + dev q0", // same broadcast twice
            "link set q0 up",
            "link add q1 type bridge",
            "addr add 10.78.0.1/32 dev q1", // host mask: its own address
            "link add q2 type bridge",
            "addr add 10.80.0.1/24 brd 10.80.0.77 dev q2", // the host's word wins
            "link set q2 up",
            "link add q3 type bridge",
            "addr add 10.81.0.1/31 dev q3", // a point-to-point /31: no broadcast
            "link set q3 up",
        }));
    }
};

TEST_F(BroadcastListTest, FollowsTheInterfacesInOrder) {
    ASSERT_TRUE(inPrivateNetwork());
    const std::vector<std::string> expected{
        "255.255.255.255",                // always first
        "127.255.255.255",                // 127.0.0.2, computed
        "127.255.255.255",                // 127.0.0.3, computed: lo gives no broadcast
        "10.77.0.255",     "10.77.0.255", // duplicates kept
        "10.78.0.1",       "10.80.0.77",  "10.81.0.1",
    };
    EXPECT_EQ(broadcastAddresses(), expected);
}

TEST_F(BroadcastListTest, LoopbackWithoutBroadcastIsLeftOut) {
    ASSERT_TRUE(inPrivateNetwork());
    for (const std::string& address : broadcastAddresses())
        EXPECT_NE(address, "127.0.0.1");
}

// Both ends of a /31 are hosts: the peer's answer counts for the probe of
// its interface and for the limited broadcast, whose networks include it.
TEST_F(BroadcastListTest, BothEndsOfASlash31Count) {
    ASSERT_TRUE(inPrivateNetwork());
    const std::vector<discovery::ProbeTarget> targets = probeTargets();
    const discovery::Network slash31{0x0a510001u, 0xfffffffeu}; // 10.81.0.1/31
    int probed = 0;
    for (const discovery::ProbeTarget& target : targets) {
        if (std::find(target.networks.begin(), target.networks.end(), slash31) ==
            target.networks.end())
            continue;
        ++probed;
        SCOPED_TRACE(target.address);
        EXPECT_TRUE(discovery::answerCounts(target, 0x0a510000u));  // 10.81.0.0
        EXPECT_TRUE(discovery::answerCounts(target, 0x0a510001u));  // 10.81.0.1
        EXPECT_FALSE(discovery::answerCounts(target, 0x0a510002u)); // 10.81.0.2
    }
    // Its own entry and the limited broadcast's.
    EXPECT_EQ(probed, 2);
}

} // namespace
