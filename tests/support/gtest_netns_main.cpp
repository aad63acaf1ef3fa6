#include <gtest/gtest.h>

#include "private_network.h"

// GoogleTest entry for suites that bind port 80, create interfaces or send
// broadcasts: everything happens in a network namespace of the process's own.
int main(int argc, char** argv) {
    quelt::test::enterPrivateNetwork(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
