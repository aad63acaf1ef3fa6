#pragma once

#include <thread>

// The end of a run, after the front end is done: clears `running`, waits
// for the worker (it finishes the batch in progress first), ends the wait
// for rebooting cameras, then waits, within the timing's threadsAtExit, for
// every background thread: a running discovery, the closed links' threads
// (they end after at most a request or a block). True when every thread
// has ended; false means some are still running, and the caller must leave
// without destroying what they may touch.
bool finishRun(std::thread& worker);
