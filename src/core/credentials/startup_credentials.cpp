#include "core/credentials/startup_credentials.h"

#include <QSettings>

#include "base/log.h"
#include "core/credentials/credential_text.h"
#include "core/credentials/keyring.h"
#include "core/credentials/settings_password.h"
#include "registry/device_entry.h"

namespace {

const char* const kBuiltInPassword = "bexun";

// The private file's password, moved into the keyring when one answers.
void movePassword(const FilePassword& found, Keyring& keyring) {
    if (!keyring.write(Keyring::Secret::DefaultPassword, found.password.toStdString()))
        return; // the keyring said why; the file keeps it
    if (removeSettingsPassword(found.file))
        logLine("Keyring: the default password of " + found.file.toStdString() +
                " is in the keyring now and no longer in the file");
    else
        logLine("Keyring: the default password of " + found.file.toStdString() +
                " is in the keyring now, but the file could not be rewritten without it");
}

} // namespace

StartupCredentials readStartupCredentials(const QSettings& settings, const QStringList& files,
                                          Keyring* keyring, bool wantList) {
    StartupCredentials result;
    result.login = settings.value("defaults/login", "admin").toString().toStdString();
    std::optional<FilePassword> own;
    for (const FilePassword& found : settingsPasswords(files)) {
        if (found.exposed)
            result.exposed << found.file;
        else if (!own)
            own = found;
    }
    if (own) {
        result.password = own->password.toStdString();
        if (keyring)
            movePassword(*own, *keyring);
    } else if (keyring) {
        result.password = keyring->read(Keyring::Secret::DefaultPassword);
    }
    if (wantList && keyring) {
        if (const auto text = keyring->read(Keyring::Secret::CredentialList)) {
            const CredentialText parsed = parseCredentialText(*text);
            if (parsed.badLine > 0)
                logLine("Keyring: the credential list is not one pair a line (line " +
                        std::to_string(parsed.badLine) + "); not used");
            else
                result.list = parsed.pairs;
        }
    }
    return result;
}

void applyStartupCredentials(const StartupCredentials& credentials) {
    setDefaultCredentials(credentials.login, credentials.password.value_or(kBuiltInPassword));
    setCredentialList(credentials.list);
}
