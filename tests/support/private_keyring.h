#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace quelt::test {

// What a program of the machine said and how it ended.
struct ProgramRun {
    int exitCode = -1; // -1: killed after its time
    std::string out;
};

// Runs `argv` with `environment` (the whole of it), `input` on its standard
// input, standard output caught, standard error thrown away; killed by its
// pid once `limit` has passed.
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      const std::string& input = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// A desktop keyring of the test's own: a D-Bus session bus (dbus-daemon,
// its configuration and socket in a temporary folder, no service
// activation) and, unless asked otherwise, a Secret Service in it
// (gnome-keyring-daemon with only its secrets component, its HOME and XDG
// folders in the same temporary folder, its login keyring unlocked with a
// test password given on its standard input). Nothing reaches the user's
// own bus or keyring: every program this starts, and every program a test
// starts with environment(), sees this bus alone. Both daemons end with the
// object, each by its own pid.
class PrivateKeyring {
public:
    enum class Service { SecretService, None };
    explicit PrivateKeyring(Service service = Service::SecretService);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Both daemons run and the Secret Service owns its name on the bus.
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // DBUS_SESSION_BUS_ADDRESS of this bus, for a program under test.
    std::map<std::string, std::string> environment() const;

    // What the keyring holds under the program's schema for `kind`
    // ("default-password", "credential-list"), read with secret-tool: a
    // client other than the program's own.
    std::optional<std::string> lookup(const std::string& kind) const;
    bool store(const std::string& kind, const std::string& secret) const;
    // Locks the login keyring, as a desktop does after a while: reading it
    // would then need somebody to type its password.
    bool lock() const;
    // Stops the Secret Service (SIGSTOP) so that it answers nothing, and
    // lets it go on again.
    void freeze();
    void thaw();

private:
    std::map<std::string, std::string> daemonEnvironment() const;
    bool serviceOwnsItsName() const;

    TempDir dir_;
    std::string address_;
    int busPid_ = -1;
    int keyringPid_ = -1;
    bool frozen_ = false;
    bool ready_ = false;
};

} // namespace quelt::test
