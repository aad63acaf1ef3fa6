#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal_lines.h"

// What the journals say about the cameras of one image (its SHA-256), read
// back in order: for each camera (serial and MAC) where its last update with
// that image stands.
struct CameraHistory {
    enum class Stand {
        Proven,      // proven back (the state "back" or "settings-restored") on `version`
        Interrupted, // its upload started, and no final word came after it
        Other,       // a final word that is no success (it may be updated again)
    };
    Stand stand = Stand::Other;
    std::string ip;
    std::string version;       // Proven: the one it came back on
    std::string versionBefore; // Interrupted: the one it ran before that upload
};

struct JournalHistory {
    std::map<std::pair<std::string, std::string>, CameraHistory> cameras; // (sn, mac)
    // The version most cameras came back on with this image; empty: none yet.
    std::string cameBackOn;

    const CameraHistory* find(const std::string& sn, const std::string& mac) const;
    std::vector<CameraHistory> interrupted() const;
};

// Reads the journals at `paths` (oldest first), keeping the updates of the
// image with `sha256`; lines cut short or unreadable are passed over.
JournalHistory readJournalHistory(const std::vector<std::string>& paths, const std::string& sha256);

// Whether a verdict's state is a final word on the camera: everything but
// "updated" (it took the image, its return not yet proven) and "rebooting".
bool isFinalState(const std::string& state);
