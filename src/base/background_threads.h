#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The one owner of the program's background threads: the bridge loops that
// carry every camera link's requests, the upload threads, the discovery task
// and the check after an update. Each runs detached and is counted from its
// start to the moment its body and everything the body held are gone, so
// that the exit can wait for all of them, bounded, before static
// destruction. (The batch worker is an ordinary thread that main joins.)
//
// A thread's body may itself start threads. Any thread may call these.

// Small stacks for threads that never nest deeply (the bridge loops).
enum class StackSize { Small, Default };

// Starts `body` on a new counted thread; false when it could not start.
bool startBackgroundThread(std::function<void()> body, StackSize stack = StackSize::Default);

// Threads still running.
int backgroundThreadsRunning();

// Waits, at most `limit`, until no counted thread is left; true when none is.
bool waitForBackgroundThreads(std::chrono::milliseconds limit);
