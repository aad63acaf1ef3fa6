/*
 * Runs `ip` command lines through the shell, one at a time, once the process is known to have left
 * the host's network namespace. The network builders are ordered lists of such lines and end at
 * the first failure.
 */
#include "netns_shell.h"

#include <cstdio>
#include <cstdlib>

#include "private_network.h"

namespace quelt::test {

bool ipCommand(const std::string& arguments) {
    if (!inPrivateNetwork()) {
        std::fprintf(stderr, "refusing 'ip %s': not in a private network namespace\n",
                     arguments.c_str());
        return false;
    }
    const std::string line = "ip " + arguments;
    const int status = std::system(line.c_str());
    if (status != 0) {
        // This is the raw wait status: an exit code of 1 prints as 256.
        std::fprintf(stderr, "'%s' failed with status %d\n", line.c_str(), status);
        return false;
    }
    return true;
}

bool buildNetwork(std::initializer_list<const char*> ipArguments) {
    for (const char* arguments : ipArguments) {
        if (!ipCommand(arguments))
            return false;
    }
    return true;
}

bool addScanNetwork() {
    return buildNetwork({"link add q0 type bridge", "addr add 10.77.0.1/16 brd + dev q0",
                         "link set q0 up", "route add default dev q0",
                         "route add local 10.77.128.0/17 dev lo"});
}

std::string scanCameraIp(int n) {
    return "10.77." + std::to_string(128 + n / 250) + "." + std::to_string(n % 250 + 1);
}

} // namespace quelt::test
