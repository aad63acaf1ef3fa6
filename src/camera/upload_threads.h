#pragma once

#include <chrono>
#include <functional>

// Firmware upload threads are ordinary threads: the program's exit waits for
// them, so that an upload cut short by kill() still ends its block cleanly.
// They are counted here instead of joined by their link, because the last
// reference to a link may die on its own upload thread.

// Runs `body` on a new counted thread. Returns false when it cannot start.
bool startUploadThread(std::function<void()> body);

// Blocks until every upload thread has ended (the program's exit).
void waitForUploadThreads();
// The same with a limit; true when none is left.
bool waitForUploadThreads(std::chrono::milliseconds limit);
