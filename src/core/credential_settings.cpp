/*
 * Reads both defaults as text, falling back per key, and passes them to the registry as UTF-8 in
 * one call.
 */
#include "core/credential_settings.h"

#include <QSettings>

#include "registry/device_entry.h"

void applyCredentialSettings(const QSettings& settings) {
    const QString login = settings.value("defaults/login", "admin").toString();
    const QString passw = settings.value("defaults/password", "bexun").toString();
    setDefaultCredentials(login.toStdString(), passw.toStdString());
}
