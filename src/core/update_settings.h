#pragma once

class QSettings;

// Reads the update batch's settings ("update/..." keys) and hands them to
// the batch worker. Read at start, never written.
//  - update/maxParallelUploads: uploads that run at once; 0 (the default)
//    adapts to the link.
void applyUpdateSettings(const QSettings& settings);
