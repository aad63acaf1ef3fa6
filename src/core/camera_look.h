#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "registry/device_entry.h"

// A look at cameras: a log-in at each address with the row's credentials,
// on an entry of its own, so that nothing of what answers reaches the row
// before the caller has judged it. Bounded like a poll: each camera has the
// timing's reboot look from the moment its own log-in goes out.
struct LookTarget {
    DevicePtr row;  // whose credentials the look uses
    std::string ip; // where it looks
    // When set: this LAN object is written to the camera ("settings/lan/set",
    // as the LAN dialog writes it) once it has logged in and shown the
    // serial and MAC below, and to nothing else that answers there.
    std::optional<Json> write;
    std::string sn;
    std::string mac;
};

// What answered at one address.
struct Seen {
    bool answered = false; // its device info arrived
    bool written = false;  // the LAN object of the target went out to it
    DeviceFields fields;   // what it reported
};

// Looks at every target at once; `stopped` ends it early. One thread at a
// time; the links it opens are closed before it returns.
std::vector<Seen> lookAt(const std::vector<LookTarget>& targets,
                         const std::function<bool()>& stopped);
