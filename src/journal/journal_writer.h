#pragma once

#include <mutex>
#include <string>

#include "journal/journal_lines.h"

// Appends an update's lines to its journal, each written whole and flushed
// to the disk (fsync) before the call returns, so that a crash or a kill
// right after leaves it there: the line is on the disk before what it
// announces happens. The file is the user's alone (mode 0600). Any thread.
class JournalWriter {
public:
    JournalWriter() = default;
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Opens (makes) `path` for appending; false, with the reason in `error`.
    bool open(const std::string& path, std::string& error);
    const std::string& path() const { return path_; }

    // Each false, with one log line, when the line could not be written: the
    // update goes on, as one without a journal would.
    bool start(const JournalStart& start);
    bool upload(const JournalCamera& camera);
    bool verdict(const JournalVerdict& verdict);
    bool end();

private:
    bool append(const std::string& line);

    std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    bool failed_ = false; // said so once
};
