#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PinnedImage;

// What one batch is asked to do.
struct BatchRequest {
    std::string image; // empty: a poll batch, otherwise the firmware image to upload
    // The image already read and checked by the requester; when null, the
    // batch reads `image` itself as it starts.
    std::shared_ptr<const PinnedImage> pinned;
    // When 0 or above: the image's platform, which the update's own poll must
    // confirm before a camera is sent the image; a camera of another platform
    // is left out ("Другая платформа"). -1: the cameras judge for themselves.
    std::int64_t confirmPlatform = -1;
    // A camera that already runs this version is not sent the image; empty:
    // none (see UpdateRequest).
    std::string expectVersion;
};

// One batch over the selected entries, run on the worker thread once it has
// taken a request. Reaches the front end only through `frontEnd` (progress,
// boxes, the one question). Ends by unlocking the controls exactly once on
// every path, and holds no camera link afterwards.
void runBatch(const BatchRequest& request);
// The window's request: `path` empty polls, otherwise updates.
void runBatch(const std::string& path);

// Uploads that may run at once in an update batch: 0 (the default) lets the
// batch adapt it to the link, a positive number fixes it. Any thread.
int maxParallelUploads();
void setMaxParallelUploads(int uploads);
