#pragma once

class QSettings;

// Reads the update batch's settings ("update/..." keys) and hands them to
// the batch worker. Read at start, never written. A value that is not a
// whole number in range keeps the default.
//  - update/maxParallelUploads: uploads that run at once; 0 (the default)
//    adapts to the link.
//  - update/rebootWaitSeconds: how long the program waits for updated
//    cameras to come back from their reboot; 300 by default, 0 waits not.
//  - update/canaryCount: cameras updated and proven back first; 0 (the
//    default): none.
//  - update/haltMinFinished (5), update/haltFailedPercent (50; 0 never):
//    no new upload starts once that many have finished and that share of
//    them failed.
//  - update/maxRateMbit: a cap on the sum of all uploads; 0 (the default):
//    none.
void applyUpdateSettings(const QSettings& settings);
