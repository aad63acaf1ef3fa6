#pragma once

#include <chrono>
#include <string>
#include <vector>

// The window's journals: one file per update in
// $XDG_STATE_HOME/quelt-updater/ (~/.local/state/quelt-updater/ without
// it), the last 50 kept.
class JournalStore {
public:
    static constexpr int kKept = 50;

    // The folder in force (from the environment), made on first use.
    static JournalStore standard();
    explicit JournalStore(std::string folder);

    const std::string& folder() const { return folder_; }
    // A new file's path for an update starting now; the folder is made (mode
    // 0700) when missing.
    std::string newJournalPath();
    // The journals written within `age`, oldest first.
    std::vector<std::string> recent(std::chrono::hours age) const;
    // Removes all but the newest kKept.
    void prune() const;

private:
    std::string folder_;
};
