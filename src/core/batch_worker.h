#pragma once

#include <string>

// One batch over the selected entries, run on the worker thread once it has
// taken a request; `path` empty: a poll batch, otherwise the firmware image to
// upload. Reaches the window only through the signals of `form`. Ends by
// unlocking the controls on every path.
void runBatch(const std::string& path);
