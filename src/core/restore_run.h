#pragma once

// The worker's run of "Восстановить настройки" over the ticked rows whose
// update changed their LAN settings (settings_restore.h), as a batch runs:
// it ends a running wait for cameras, shows its progress, and unlocks the
// controls once at its end.
void runSettingsRestore();
