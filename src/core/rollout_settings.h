#pragma once

#include <string>
#include <vector>

#include "core/update_waves.h"

// How an update goes out to the fleet: the "update/..." settings, which the
// command's options override for one run. Any thread may read them; the
// program sets them at start (and tests as they go).
struct RolloutSettings {
    // Uploads that run at once: 0 adapts to the link, a number fixes it.
    int maxParallelUploads = 0;
    // Cameras updated first, in the table's order, that must be proven back
    // (their identity, new firmware) before any other camera is sent the
    // image; 0: none.
    int canaryCount = 0;
    // No new upload starts once at least haltMinFinished uploads have
    // finished and at least haltFailedPercent of them failed; 0 percent:
    // never.
    int haltMinFinished = 5;
    int haltFailedPercent = 50;
    // The sum of all uploads stays under this many Mbit/s; 0: no cap.
    double maxRateMbit = 0;
    // A camera that comes back with its LAN settings changed has the ones it
    // had written back at once, and read back (settings_restore.h).
    bool restoreSettings = false;
    // Waves after the canaries: each updated and proven back before the next
    // (update_waves.h); none: one wave.
    std::vector<WaveStep> waves;
    // No upload starts after this time (not_after.h: a time of day, or a date
    // and time), worked out when an update starts; empty: no such time.
    std::string notAfter;
};

RolloutSettings rolloutSettings();
void setRolloutSettings(const RolloutSettings& settings);
