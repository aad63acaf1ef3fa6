#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "registry/device_entry.h"

// What the batch knew of a camera just before it sent the image: the proof
// that the camera came back holds the answer against it.
struct UpdatedCamera {
    DevicePtr dev;
    std::string sn;
    std::string mac;
    std::string version; // the firmware it ran before the update
    // The firmware it must come back with; empty: any other than `version`.
    std::string expected;
    // Its LAN object before the update: the one it must come back with
    // (compareLan); none: not compared.
    std::optional<Json> lanBefore;
};

// Where the proof of one camera stands.
enum class ReturnState {
    Awaited,      // nothing has answered at its address yet
    Back,         // it answered with its serial and MAC and another firmware
    OldVersion,   // it answered with its serial and MAC, still on the old firmware
    WrongVersion, // it answered with its serial and MAC, on another firmware than expected
    OtherDevice,  // something else answers at its address
    // Back on new firmware, but with LAN settings other than it had; with the
    // restore on, its recorded settings are written back and read back:
    SettingsChanged,
    Restored,
    RestoreFailed,
};

// The proof that updated cameras came back from their reboot running the new
// firmware. A look logs in at each awaited camera's address with the row's
// credentials, on an entry of its own: nothing of what answers reaches the
// row until its device info shows the serial and MAC recorded before the
// update and a firmware other than the one recorded (the one expected, when
// the update expects one). A camera that answers
// with its old firmware may not have rebooted yet, and something else at its
// address may give the address up, so every camera not yet back is looked at
// again until the wait ends; what it last answered decides its end.
//
// A camera on DHCP may come back elsewhere: one discovery scan finds the
// senders that claim its serial (only answers from the probed networks
// count), and a row moves to such an address only when exactly one sender
// claims the serial, no other row holds the address, and a look there shows
// the recorded serial and MAC. Nothing is logged in to elsewhere.
//
// One thread at a time; the links it opens are closed before each call
// returns.
class ReturnCheck {
public:
    using Stopped = std::function<bool()>;

    // With `restoreChanged`, a camera back with its LAN settings changed has
    // its recorded ones written back at once and read back (restoreSettings).
    explicit ReturnCheck(std::vector<UpdatedCamera> cameras, bool restoreChanged = false);

    // Every camera's row shows "Перезагрузка…".
    void begin();
    // One look at every camera not yet back, bounded like a poll (the
    // timing's reboot look); `stopped` ends it early.
    void look(const Stopped& stopped);
    // One scan for the cameras on DHCP not yet back, each moved where it
    // proves to be.
    void findMoved(const Stopped& stopped);
    // With the restore on: the cameras found back with their settings
    // changed get their recorded ones back.
    void restoreChanged(const Stopped& stopped);
    // Ends the wait: rows not back show what their camera last answered
    // ("Версия не изменилась", "Неожиданная версия" with the version it runs,
    // "Другое устройство на этом IP", "Нет связи после обновления") and
    // count as not reached; with `gaveUp` false (the
    // wait was stopped, not over) they show "Обновлено" again and count as
    // reached: the update worked, only the proof is missing. A row the
    // operator or a new batch has taken over keeps its text.
    void finish(bool gaveUp);

    int total() const { return static_cast<int>(cameras_.size()); }
    // Back with the new firmware, and with its settings as they were (kept,
    // or restored and read back).
    bool proven(std::size_t index) const;
    int awaited() const;
    bool anyOnDhcpAwaited() const;
    ReturnState stateOf(std::size_t index) const { return states_.at(index); }

private:
    bool settled(std::size_t index) const;

    std::vector<UpdatedCamera> cameras_;
    const bool restore_;
    std::vector<ReturnState> states_;
    std::vector<std::optional<DeviceFields>> own_; // its own last answer (serial and MAC its own)
};

// The whole wait for one set of cameras: a settling pause (a camera that
// reported success is still up for a moment), then looks with pauses between
// them until every camera is back or `deadline` passes (at least one look), then, for cameras on
// DHCP still awaited, the scan and one more look; then the end. `rest`
// sleeps the given pause and says false when the wait is stopped;
// `progress` hears how many are still awaited after each step.
void runReturnCheck(ReturnCheck& check, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool(std::chrono::milliseconds)>& rest,
                    const ReturnCheck::Stopped& stopped,
                    const std::function<void(int awaited, int total)>& progress);
