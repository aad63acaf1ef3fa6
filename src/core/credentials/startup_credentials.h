#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include "registry/credential_list.h"

class Keyring;
class QSettings;

// The cameras' credentials as the program starts: the default login from
// the settings; the default password from the settings file where it is
// private to its owner, else from the keyring, else "bexun"; the credential
// list from the keyring.
//
// Where a keyring answers, a password found in a private settings file is
// moved into it and taken out of the file (one line in the log, without the
// password), so that the file holds none from then on. The password of a
// settings file that group or others can reach is never used, nor moved:
// the file is named in `exposed`, for the caller to warn about.
struct StartupCredentials {
    std::string login;
    std::optional<std::string> password; // none: "bexun"
    std::vector<LoginPair> list;
    QStringList exposed;
};

// `files`: settingsFiles(), or a test's. `keyring` may be null. The list is
// read only when `wantList` (the command given --credentials has its own).
StartupCredentials readStartupCredentials(const QSettings& settings, const QStringList& files,
                                          Keyring* keyring, bool wantList = true);

// The defaults every new entry takes, and the list every batch tries.
void applyStartupCredentials(const StartupCredentials& credentials);
