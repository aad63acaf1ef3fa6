/*
 * Passes the fixed names and the build's version macro to Qt's application-wide properties, where
 * a default-constructed QSettings finds its names.
 */
#include "core/app_identity.h"

#include <QCoreApplication>

const char* applicationVersion() {
    return QUELT_VERSION;
}

void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setApplicationName(kApplicationName);
    QCoreApplication::setApplicationVersion(applicationVersion());
}
