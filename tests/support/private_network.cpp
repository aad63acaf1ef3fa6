/*
 * Restarts the test process under unshare and tells the two runs apart by an environment variable
 * that holds the inode number of the starting network namespace. The first run stores that number
 * and replaces itself. The second finds the variable set, checks that its own namespace has
 * another number, raises the loopback interface and returns to the caller. A failure in either run
 * ends the process with exit code 2.
 */
#include "private_network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelt::test {
namespace {

constexpr const char* kHostNetnsVar = "QUELT_TEST_HOST_NETNS";

std::string currentNetns() {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0)
        return {};
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool bringLoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

} // namespace

bool inPrivateNetwork() {
    const char* host = std::getenv(kHostNetnsVar);
    if (!host || !*host)
        return false;
    const std::string now = currentNetns();
    // An unreadable namespace counts as not private.
    return !now.empty() && now != host;
}

void enterPrivateNetwork(int argc, char** argv) {
    (void)argc;
    if (std::getenv(kHostNetnsVar)) {
        // Second stage: we were re-executed inside the new namespace.
        if (!inPrivateNetwork()) {
            std::fprintf(stderr, "FATAL: test is not in a private network namespace\n");
            std::exit(2);
        }
        if (!bringLoopbackUp()) {
            std::fprintf(stderr, "FATAL: cannot bring lo up in the private namespace: %s\n",
                         std::strerror(errno));
            std::exit(2);
        }
        return;
    }

    const std::string host = currentNetns();
    if (host.empty()) {
        std::fprintf(stderr, "FATAL: cannot read /proc/self/ns/net\n");
        std::exit(2);
    }
    setenv(kHostNetnsVar, host.c_str(), 1);

    std::vector<char*> args;
    args.push_back(const_cast<char*>("unshare"));
    // Without root, the new namespace needs a user namespace in which this user is mapped to root.
    if (geteuid() != 0)
        args.push_back(const_cast<char*>("--map-root-user"));
    args.push_back(const_cast<char*>("--net"));
    args.push_back(const_cast<char*>("--"));
    std::string self = "/proc/self/exe";
    char resolved[4096];
    // Resolved before the exec, because inside unshare /proc/self/exe would name unshare itself.
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (n > 0) {
        resolved[n] = '\0';
        self = resolved;
    }
    args.push_back(self.data());
    for (int i = 1; argv && argv[i]; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    // The exec discards unflushed stdio buffers.
    std::fflush(nullptr);
    // Returns only on failure.
    execvp("unshare", args.data());
    std::fprintf(stderr, "FATAL: cannot run unshare to make a private network namespace: %s\n",
                 std::strerror(errno));
    std::exit(2);
}

} // namespace quelt::test
