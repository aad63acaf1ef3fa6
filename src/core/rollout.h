#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "registry/device_entry.h"

class BatchFrontEnd;
class PinnedImage;

// What a headless run does, as an operator of the window would by hand: a
// scan first (for scan), a poll of the registry's entries, and for an update
// the narrowing to the image's platform (entries that did not answer stay:
// the update's own poll tries them again), the update batch with its
// rollout rules, and the wait for the updated cameras' return. A dry run
// stops after the narrowing and says what the update would do.
enum class RolloutCommand { Scan, Poll, Update };

struct RolloutPlan {
    RolloutCommand command = RolloutCommand::Poll;
    std::shared_ptr<const PinnedImage> image; // update
    // A camera that already runs this version is not sent the image.
    std::string expectVersion;
    bool dryRun = false; // update: send nothing, say what would be done
};

// What a dry run says of one camera.
enum class Planned {
    WouldUpdate, // answered, of the image's platform, not yet on the version
    Current,     // already runs the expected version
    Skipped,     // of another platform
    Failed,      // did not answer
};

struct RolloutEnd {
    // The image fits no camera that answered: nothing was sent.
    bool misfit = false;
    // The batch whose goal the entries are judged by (the update, or the
    // poll when nothing was updated); 0 when none ran.
    int goalBatch = 0;
    // A dry run's verdict for each entry of the poll.
    std::unordered_map<const DeviceEntry*, Planned> planned;
};

// Runs on the calling thread (the tool's worker) until the work is done or
// the program stops (`running` false). Speaks only through `frontEnd`.
RolloutEnd runRollout(const RolloutPlan& plan, BatchFrontEnd& frontEnd);
