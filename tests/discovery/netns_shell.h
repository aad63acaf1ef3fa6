#pragma once

#include <string>

namespace quelt::test {

// Runs one `ip` command line (for example "link add d0 type dummy") in the
// test's private network namespace. Returns false, after printing the
// command and its exit status, when it fails or when the process is not in
// a private namespace (so that nothing ever changes the host's network).
bool ipCommand(const std::string& arguments);

} // namespace quelt::test
