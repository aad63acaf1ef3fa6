#include "base/interruptible_read.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// How long one wait lasts before the stop test is looked at again.
constexpr int kSliceMs = 100;

} // namespace

int openWithoutWaiting(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

ReadStep readWhenReady(int fd, char* buffer, std::size_t size, std::size_t& got,
                       const StopTest& stopped) {
    got = 0;
    while (!stopped()) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, kSliceMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return ReadStep::Failed;
        if (ready == 0)
            continue;
        if ((watched.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return ReadStep::Failed;
        }
        const ssize_t n = ::read(fd, buffer, size);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return ReadStep::Bytes;
        }
        if (n == 0)
            return ReadStep::End;
        // A writer that another reader beat to it: wait again.
        if (errno != EINTR && errno != EAGAIN)
            return ReadStep::Failed;
    }
    return ReadStep::Stopped;
}

FileBytes readWholeFile(const char* path, const StopTest& stopped) {
    FileBytes file;
    const int fd = openWithoutWaiting(path);
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    char buffer[64 * 1024];
    for (;;) {
        std::size_t got = 0;
        const ReadStep step = readWhenReady(fd, buffer, sizeof buffer, got, stopped);
        if (step == ReadStep::Bytes) {
            file.bytes.append(buffer, got);
            continue;
        }
        if (step == ReadStep::Stopped)
            file.stopped = true;
        else if (step == ReadStep::Failed)
            file.error = errno;
        break;
    }
    ::close(fd);
    return file;
}
