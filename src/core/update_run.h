#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/return_check.h"
#include "core/rollout_settings.h"

class LinkEvents;
class PinnedImage;
class QUELTLink;

// What the upload part of an update batch is given.
struct UpdateRequest {
    std::shared_ptr<const PinnedImage> image;
    RolloutSettings settings;
    // A camera that already runs this version is not sent the image
    // ("Версия уже установлена"), and the proof of the others' return wants
    // it. Empty: none, until canaries have come back with one.
    std::string expectVersion;
};

struct UpdateResult {
    // Cameras that reported success on an upload of this update and still
    // have to prove their return (the watch after the batch does).
    std::vector<UpdatedCamera> toWatch;
    // Whether each camera the update was meant for reached its goal, as far
    // as the update itself can tell: already on the expected version, or
    // proven back (canaries), or the camera reported success on the upload
    // this update sent it (the watch may still take that back). A camera
    // that is not here was not updated.
    std::unordered_map<const DeviceEntry*, bool> verdicts;
    // Every camera the update was meant for: connected when it began, those
    // already on the expected version included.
    std::vector<DevicePtr> meant;
    // The cameras in toWatch are waited for after the batch, and the final
    // word on the update comes when that wait ends; none was said yet.
    bool waitFollows = false;
};

// Sends the image to the connected cameras of `links` (the batch's, in the
// registry's order) as the rollout settings say, and tells the operator how
// it went:
//  - cameras already on the expected version are left alone;
//  - with a canary count N, the first N cameras in the table's order are
//    updated and must be proven back (identity and new firmware) before any
//    other is sent the image; if one is not, no other camera is touched
//    ("Пробное обновление не удалось", the others "Не обновлялось"); without
//    an expected version the operator is asked whether the version the
//    canaries came back with is the one for the others, which must then come
//    back with it;
//  - the others go through the upload pool, which stops starting uploads
//    when the halt rule says so ("Обновление остановлено");
//  - otherwise a camera that did not report success gives "Ошибка
//    обновления" with the counts, unless a wait for the cameras' return
//    follows: then that box comes at the wait's end, with the final verdicts.
// The batch worker's thread; returns once every upload has ended.
UpdateResult runUpdate(const std::vector<std::shared_ptr<QUELTLink>>& links,
                       const UpdateRequest& request, LinkEvents& events);
