#pragma once

// Names under which the desktop knows the program: the settings path
// (organisation and application name), --version, and the desktop entry and
// icon that the package installs.
inline constexpr const char* kOrganizationName = "QUELT";
inline constexpr const char* kApplicationName = "QUELT Updater";
inline constexpr const char* kDesktopId = "com.quelt.Updater";

// The version as the build was configured with it, e.g. "2024.10v3".
const char* applicationVersion();

// Gives the application object (a QCoreApplication is enough) its names and
// version. The settings and --version read them; call it before either.
void setApplicationIdentity();
