#include "journal/journal_writer.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"

JournalWriter::~JournalWriter() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool JournalWriter::open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    path_ = path;
    return true;
}

bool JournalWriter::append(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0)
        return false;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == line.size() && ::fsync(fd_) == 0;
    if (!written && !failed_) {
        failed_ = true;
        logLine("Journal " + path_ + ": a line could not be written: " + std::strerror(errno));
    }
    return written;
}

bool JournalWriter::start(const JournalStart& start) {
    return append(startLine(start, journalTime()));
}

bool JournalWriter::upload(const JournalCamera& camera) {
    return append(uploadLine(camera, journalTime()));
}

bool JournalWriter::verdict(const JournalVerdict& verdict) {
    return append(verdictLine(verdict, journalTime()));
}

bool JournalWriter::end() {
    return append(endLine(journalTime()));
}
