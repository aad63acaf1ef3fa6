#pragma once

#include <memory>
#include <string>

#include "journal/journal_history.h"
#include "registry/device_entry.h"

class JournalWriter;
class PinnedImage;
struct RolloutSettings;

// Where updates keep their journals: the window's folder (one file per
// update, the last 50 kept, those of the last 7 days read back), one file
// the command is given (read back as it is, then appended to), or none.
// Set before the first update; any thread reads it.
void useJournalFolder(const std::string& folder);
// The window's: $XDG_STATE_HOME/quelt-updater/ (~/.local/state/quelt-updater/).
void useStandardJournalFolder();
void useJournalFile(const std::string& path);
void useNoJournal();

// One update's journal: what it writes to (null: none), and what the
// journals before it say about the cameras of its image.
struct UpdateJournal {
    std::shared_ptr<JournalWriter> writer;
    JournalHistory history;
};

// What the journals in use say about the cameras of `image`; empty without a
// journal.
JournalHistory journalHistoryOf(const PinnedImage& image);

// Reads the history for `image`, then opens the journal and writes its start
// line (the image and the settings that shape the update) before anything
// is sent. A journal that cannot be opened is said in the log; the update
// goes on without one.
UpdateJournal openUpdateJournal(const PinnedImage& image, const std::string& platform,
                                const RolloutSettings& settings, const std::string& expectVersion);

// The camera of a row, as a journal line names it (its version as the row
// shows it now).
JournalCamera journalCamera(const DevicePtr& dev);
// A verdict line with the row's state and version now; nothing without a
// writer.
void journalVerdict(JournalWriter* writer, const DevicePtr& dev);
