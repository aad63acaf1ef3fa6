#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>

#include "core/return_check.h"
#include "core/rollout_settings.h"

class JournalWriter;
class PinnedImage;
struct JournalHistory;

// What the upload part of an update batch is given.
struct UpdateRequest {
    std::shared_ptr<const PinnedImage> image;
    RolloutSettings settings;
    // A camera that already runs this version is not sent the image
    // ("Версия уже установлена"), and the proof of the others' return wants
    // it. Empty: none, until the first wave has come back with one.
    std::string expectVersion;
    // The update's journal (null: none) and what earlier journals say of the
    // cameras of this image (null: nothing).
    std::shared_ptr<JournalWriter> journal;
    const JournalHistory* history = nullptr;
};

struct UpdateResult {
    // Cameras that reported success on an upload of this update and still
    // have to prove their return (the watch after the batch does).
    std::vector<UpdatedCamera> toWatch;
    // Whether each camera the update was meant for reached its goal, as far
    // as the update itself can tell: already on the expected version, or
    // already updated with this image, or proven back (an earlier wave), or
    // the camera reported success on the upload this update sent it (the
    // watch may still take that back). A camera that is not here was not
    // updated.
    std::unordered_map<const DeviceEntry*, bool> verdicts;
    // Every camera the update was meant for: connected when it began, those
    // already on the expected version included.
    std::vector<DevicePtr> meant;
    // The cameras in toWatch are waited for after the batch, and the final
    // word on the update comes when that wait ends; none was said yet.
    bool waitFollows = false;
    // Set when the time to stop starting (update/notAfter) came with
    // cameras not sent the image: the line the final box adds.
    QString timeUpLine;
};
