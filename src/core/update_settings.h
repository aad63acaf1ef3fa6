#pragma once

class QSettings;

// Reads the update batch's settings ("update/..." keys) and hands them to
// the batch worker. Read at start, never written.
//  - update/maxParallelUploads: uploads that run at once; 0 (the default)
//    adapts to the link.
//  - update/rebootWaitSeconds: how long the program waits for updated
//    cameras to come back from their reboot; 300 by default, 0 waits not.
void applyUpdateSettings(const QSettings& settings);
