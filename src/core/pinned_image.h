#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The firmware image of one update, read once when the update starts and kept
// as it was read, so that every camera of the batch gets the bytes that were
// checked, whatever becomes of the file meanwhile (a shared folder, a second
// user, an image replaced by name minutes later while the pool still works).
//
// The bytes are copied into a sealed memory file (memfd: no one may write,
// shrink or grow it) rather than read by offset from the operator's file:
// a descriptor pins the file, not its contents, which anyone allowed to
// write it may still change in place. An image is a few tens of MiB, held
// once for the whole batch. Each upload reads it through a descriptor of
// its own, with its own position.
//
// Immutable once made; any thread may use it.
class PinnedImage {
public:
    enum class Failure {
        None,
        CannotRead, // cannot be opened or read
        NotRegular, // a FIFO, a device, a folder: not a file to flash
        NotImage,   // too large, no marker, a platform code without a name,
                    // or changed while it was copied
    };

    // Opens `path` once (without waiting on a FIFO) and refuses anything but
    // a regular file, then a file over kMaxImageSize without reading it, then
    // one whose marker or platform code (read by offset) is wrong. Only a
    // file that passes is copied and hashed, and the copy must show the same
    // marker and code, else it changed meanwhile and is refused. Null on
    // failure, with `failure` and a description in `error`.
    static std::shared_ptr<const PinnedImage> pin(const std::string& path, Failure& failure,
                                                  std::string& error);

    ~PinnedImage();
    PinnedImage(const PinnedImage&) = delete;
    PinnedImage& operator=(const PinnedImage&) = delete;

    const std::string& path() const { return path_; }
    std::int64_t size() const { return size_; }
    std::int64_t platformCode() const { return platformCode_; }
    // The SHA-256 of the bytes, 64 lowercase hexadecimal digits.
    const std::string& sha256() const { return sha256_; }

    // A new read-only descriptor of the pinned bytes at their start, owned
    // by the caller; -1 when none can be opened.
    int openForUpload() const;

private:
    PinnedImage() = default;

    int fd_ = -1;
    std::string path_;
    std::int64_t size_ = 0;
    std::int64_t platformCode_ = -1;
    std::string sha256_;
};
