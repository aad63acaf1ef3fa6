#pragma once

#include <cstdint>
#include <string>

// Where a device stands, as far as this program knows. Code compares these
// values; the table, the report and the command's records show statusText(),
// and scripts read stateKey(), which never changes with the wording.
enum class DeviceState {
    New,               // an entry no one has set a status for yet
    Imported,          // from an IP list
    Found,             // from a discovery scan
    Timeout,           // no answer in time (the poll, an upload's result, the LAN dialog)
    Unreachable,       // the camera's bridge cannot be reached
    ConnectionLost,    // the message poll failed
    AuthFailed,        // the log-in was refused
    Ready,             // device info and LAN settings read
    Uploading,         // the camera took this share of the image (percent())
    Waiting,           // selected for the update, waiting for an upload slot
    Updated,           // the camera reported that it took the image
    Rebooting,         // updated; its return is awaited
    Back,              // came back from its reboot on new firmware
    NotBack,           // did not come back within the wait
    VersionUnchanged,  // came back on the firmware it had before
    UnexpectedVersion, // came back on another firmware than the one expected
    OtherDevice,       // another device answers at its address
    SettingsChanged,   // back, but its LAN settings are not the ones it had
    SettingsRestored,  // its LAN settings written back and read back as they were
    RestoreFailed,     // its LAN settings written back, but not read back as they were
    OtherPlatform,     // left out of the update: another platform than the image's
    RepeatedSerial,    // a scan found another sender, or a row elsewhere, with its serial
    Current,           // already on the expected version; not updated
    AlreadyUpdated,    // a journal shows it proven back with this image; not updated again
    NotUpdated,        // left out: the update was halted or the canaries failed
    BadImage,          // the camera refused the image as not for its platform
    FlashError,        // the camera reported another failure of the update
};

// A device's status: its state, and for Uploading the percentage reached
// (which the camera's chunk count may take past 100). Compared whole.
class DeviceStatus {
public:
    // Implicit, so that a state can be given or compared where a status is.
    constexpr DeviceStatus(DeviceState state = DeviceState::New)
        : state_(state) {}
    static DeviceStatus uploading(std::int64_t percent);

    DeviceState state() const { return state_; }
    std::int64_t percent() const { return percent_; }

    friend bool operator==(const DeviceStatus& a, const DeviceStatus& b) {
        return a.state_ == b.state_ && a.percent_ == b.percent_;
    }
    friend bool operator!=(const DeviceStatus& a, const DeviceStatus& b) { return !(a == b); }

private:
    DeviceState state_;
    std::int64_t percent_ = 0;
};

// The text the operator reads, in Russian: "Авторизован", "Обновл. 42%"...;
// empty for New.
std::string statusText(const DeviceStatus& status);
// The same, written over `out`: a redraw of thousands of rows reuses its buffer.
void writeStatusText(const DeviceStatus& status, std::string& out);

// The stable English name of a state for scripts: "ready", "updated", "back"...
const char* stateKey(DeviceState state);

// Every state, in the enum's order (the order the window's summary counts
// them in).
inline constexpr int kDeviceStateCount = static_cast<int>(DeviceState::FlashError) + 1;

// What a status says at a glance, the one decision that the table's colours,
// "Выбрать неудачные", the filter "Только неудачные", the report and the
// command's outcomes rest on: a goal reached, a failure, work under way, or
// nothing either way (imported, found, left out for its platform).
enum class StatusOutcome { Neutral, Reached, Failed, Working };
StatusOutcome statusOutcome(DeviceState state);

// What a batch is for: a poll reads the cameras, an update brings them new
// firmware, so "Авторизован" is a poll's goal and only the start of an
// update's.
enum class BatchGoal { Poll, Update };
// Whether a row that ends a batch with this state reached the batch's goal.
bool reachesGoal(DeviceState state, BatchGoal goal);

// Whether a row in this state waits for its recorded LAN settings to be
// written back ("Настройки изменились", or a restore that failed).
bool awaitsRestore(DeviceState state);
