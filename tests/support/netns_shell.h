#pragma once

#include <initializer_list>
#include <string>

namespace quelt::test {

// Runs one `ip` command line (for example "link add d0 type dummy") in the
// test's private network namespace. Returns false, after printing the
// command and its exit status, when it fails or when the process is not in
// a private namespace (so that nothing ever changes the host's network).
bool ipCommand(const std::string& arguments);

// Runs the `ip` commands in order, each as ipCommand does; stops at the first
// that fails and returns false.
bool buildNetwork(std::initializer_list<const char*> ipArguments);

// Gives the private namespace a broadcast domain for discovery scans: the
// bridge q0 with 10.77.0.1/16, which also carries the limited broadcast, so
// the scan probes 255.255.255.255 and 10.77.255.255. The upper half of that
// network, 10.77.128.0/17, is local to the namespace without being an
// interface address (no probe of its own): simulated cameras listen there,
// inside the probed network as real ones are (scanCameraIp).
bool addScanNetwork();
// Camera n's address in the scan network: 10.77.128.1, 10.77.128.2, ...
std::string scanCameraIp(int n);

} // namespace quelt::test
