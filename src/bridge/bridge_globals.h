#pragma once

#include <chrono>
#include <functional>

// Sets up libcurl for the whole process. curl_global_init is not safe to race
// with other threads, so the program's main calls this first thing, and
// every test before any thread starts; later calls do nothing.
void initBridgeGlobals();

// Starts `body` on a detached background thread with a small stack: a batch
// may hold a thousand links, each with two client threads. Returns false when
// the thread could not be created.
bool startBackgroundThread(std::function<void()> body);

// Number of bridge client threads still running; tests wait for it to reach
// zero so that nothing outlives them.
int bridgeThreadsRunning();

// Waits, at most `limit`, until no bridge client thread is left; true when
// none is. A stopped client's threads end after their current request.
bool waitForBridgeThreads(std::chrono::milliseconds limit);
