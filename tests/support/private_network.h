#pragma once

namespace quelt::test {

// Moves the test process into a network namespace of its own, with only a
// loopback interface that is up, so that tests may bind port 80 on any
// 127.0.0.0/8 address, create dummy or veth interfaces and send broadcasts
// without touching the host's network or colliding with parallel tests.
//
// Call it first thing in main(), before any thread starts. The process
// re-executes itself under unshare(1) (as root: --net; otherwise
// --map-root-user --net); in the new process the call brings `lo` up and
// returns. Exits the process with a message when no namespace can be made.
void enterPrivateNetwork(int argc, char** argv);

// True when the process runs in the namespace that enterPrivateNetwork made
// (its network namespace differs from the one it was started in).
bool inPrivateNetwork();

} // namespace quelt::test
