#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/udpscan.h"
#include "private_network.h"

namespace {

// A namespace with nothing but lo at 127.0.0.1: no usable IPv4 address.
TEST(BroadcastListBareTest, OnlyTheLimitedBroadcast) {
    ASSERT_TRUE(quelt::test::inPrivateNetwork());
    EXPECT_EQ(broadcastAddresses(), std::vector<std::string>{"255.255.255.255"});
}

} // namespace
