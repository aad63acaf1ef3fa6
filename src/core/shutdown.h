#pragma once

#include <chrono>
#include <thread>

class Form;

// The end of a run, after the event loop has returned: clears `running`,
// waits for the worker (it finishes the batch in progress first) and for a
// running discovery task of `window`, then, each within kThreadsAtExit, for
// the upload threads and the bridge clients' threads, which the closed links
// leave behind for at most a request or a block. True when every thread has
// ended; false means some are still running, and the caller must leave
// without destroying what they may touch.
bool finishRun(std::thread& worker, Form& window);

constexpr std::chrono::seconds kThreadsAtExit{5};
