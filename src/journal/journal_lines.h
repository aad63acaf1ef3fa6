#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

// The lines of an update's journal, one JSON object each:
//   {"kind":"start","time":…,"image":…,"size":…,"sha256":…,"platform":…,"settings":{…}}
//   {"kind":"upload","time":…,"ip":…,"sn":…,"mac":…,"version":…}   before its upload starts
//   {"kind":"verdict","time":…,"ip":…,"sn":…,"mac":…,"version":…,"state":…}
//   {"kind":"end","time":…}                                        the update is over
// "version" of an upload is the firmware the camera ran before it; of a
// verdict, the one it runs as far as the update knows. "state" is the
// status's key (stateKey()). No line holds a password.

struct JournalStart {
    std::string image; // the image's path
    std::int64_t size = 0;
    std::string sha256;
    std::string platform;
    Json settings = Json::object(); // what shaped the update (canaries, waves, halt, ...)
};

// One camera as the journal names it.
struct JournalCamera {
    std::string ip;
    std::string sn;
    std::string mac;
    std::string version;
};

struct JournalVerdict {
    JournalCamera camera; // its version: the one after
    std::string state;
};

// One line read back; `kind` empty when the line is no journal line.
struct JournalLine {
    std::string kind;
    std::string time;
    JournalStart start;
    JournalCamera camera;
    std::string state;
};

// The line's text, its end included; `time` is local time in ISO 8601 with
// the offset, to the millisecond.
std::string startLine(const JournalStart& start, const std::string& time);
std::string uploadLine(const JournalCamera& camera, const std::string& time);
std::string verdictLine(const JournalVerdict& verdict, const std::string& time);
std::string endLine(const std::string& time);

// Reads one line (without its end); a line cut short by a crash, or not a
// journal's, reads as nothing.
std::optional<JournalLine> readJournalLine(const std::string& text);

// Now, as the lines give it.
std::string journalTime();
