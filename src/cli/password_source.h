#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "base/interruptible_read.h"
#include "registry/credential_list.h"

// Where the command takes the cameras' password from, kept as ssh keeps a
// private key: a file only its owner can reach, an environment that no
// longer holds it once read.

// A password file that must not be used: said, and nothing is sent.
struct PasswordFileRefused {
    QString text;
};

// The run was stopped while the file kept it waiting for its line.
struct PasswordFileStopped {
    QString text;
};

// The first line of the file at `path`, its line end dropped, at most 4096
// bytes of it. The file is opened once and judged on that open file (no one
// can swap it between the check and the read): it must belong to the user
// running the command or to root, and give group and others no permission at
// all, as ssh asks of a key. A FIFO passes (a shell's <(...) is one) and is
// waited for until its writer gives the line or leaves; PasswordFileStopped
// is thrown once `stopped` holds first. Throws PasswordFileRefused for a file
// that must not be used, one that cannot be read, or an empty first line.
QString readPasswordFile(const QString& path, const StopTest& stopped);

// The pairs of a --credentials file, one a line, the login, a tab, the
// password (credential_text.h), at most 64 KiB of them: judged and read as
// the password file is, and refused (PasswordFileRefused, naming the line
// but never its text) when a line is no pair or no line is.
std::vector<LoginPair> readCredentialsFile(const QString& path, const StopTest& stopped);

// The value of QUELT_PASSWORD, or none. Once read it is gone from the
// process: blanked where the environment block keeps it (what
// /proc/<pid>/environ shows, which unsetenv does not change) and removed
// from the environment that children would inherit. Call it before any
// thread starts: the environment is not guarded against them.
std::optional<QString> takePasswordFromEnvironment();
