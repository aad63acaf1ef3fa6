#include "app_identity.h"

#include <QCoreApplication>
#include <QGuiApplication>

const char* applicationVersion() {
    return QUELT_VERSION;
}

void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setApplicationName(kApplicationName);
    QCoreApplication::setApplicationVersion(applicationVersion());
    // Lets Wayland compositors match the window with its menu entry.
    QGuiApplication::setDesktopFileName(kDesktopId);
}
