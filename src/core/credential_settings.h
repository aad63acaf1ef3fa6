#pragma once

class QSettings;

// Reads the default login and password for new entries from the application
// settings ("admin" and "bexun" when unset) and hands them to the registry.
// The settings are only read, never written.
void applyCredentialSettings(const QSettings& settings);
