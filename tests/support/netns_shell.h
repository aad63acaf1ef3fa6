#pragma once

#include <string>

namespace quelt::test {

// Runs one `ip` command line (for example "link add d0 type dummy") in the
// test's private network namespace. Returns false, after printing the
// command and its exit status, when it fails or when the process is not in
// a private namespace (so that nothing ever changes the host's network).
bool ipCommand(const std::string& arguments);

// Gives the private namespace a broadcast domain for discovery scans: the
// bridge q0 with 10.77.0.1/24, which also carries the limited broadcast.
// Cameras on 127.x addresses answer the probes over the loopback network.
bool addScanNetwork();

} // namespace quelt::test
