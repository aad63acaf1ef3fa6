#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Reading a file that may keep its reader waiting as long as its writer
// likes: a FIFO, which is what a shell's <(...) hands a command. The file is
// opened without waiting for a writer, read only once poll() says there is
// something to take, and given up as soon as the caller's stop test holds,
// looked at every tenth of a second. A regular file reads as with read().
//
// Why poll() comes first: read() on a FIFO opened without blocking returns
// 0, the look of an end, for as long as no writer has opened it; poll()
// reports nothing then, and a hang-up only once a writer came and went.

// True once the caller no longer wants to wait; called on the reading thread.
using StopTest = std::function<bool()>;

// Opens `path` for reading without waiting for a FIFO's writer, closed on
// exec, never as the controlling terminal. The descriptor, or -1 and errno.
int openWithoutWaiting(const char* path);

enum class ReadStep {
    Bytes,   // `got` bytes were read, at least one
    End,     // the file ended, or the FIFO's writer has gone
    Stopped, // the stop test held before anything came
    Failed,  // errno says why
};

// Waits until `fd` (from openWithoutWaiting) has bytes, ends or fails, and
// reads at most `size` bytes straight into `buffer`: nothing is copied
// elsewhere, so a caller that reads a secret can blank all of it.
ReadStep readWhenReady(int fd, char* buffer, std::size_t size, std::size_t& got,
                       const StopTest& stopped);

// A whole file read as above, or why not.
struct FileBytes {
    std::string bytes;
    bool stopped = false; // the stop test held first; `bytes` is what came before
    int error = 0;        // errno of the open or the read that failed, else 0
};
FileBytes readWholeFile(const char* path, const StopTest& stopped);
