
/*
 * Encodes and decodes strict base64, hashes bytes, builds and inspects synthetic firmware images,
 * and raises the process's descriptor limit. An image is a pure function of platform code, size,
 * marker and version, so makeImage and writeImage get identical bytes from imageSlice, one in
 * memory and the other block by block. imagePlatformCode and imageVersion read back from the head
 * and tail what imageSlice placed there, so the layout must change in all of them together.
 */
#include <array>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>

#include "camsim.h"

namespace camsim {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Also gives -1 for '=', so the decoder has to deal with padding before it calls this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

const std::string kLinuxMarker = "Linux-4.9.37";
const std::string kAndroidMarker = "ANDROID!";

std::string markerText(Marker marker) {
    switch (marker) {
    case Marker::Linux:
        return kLinuxMarker;
    case Marker::Android:
        return kAndroidMarker;
    case Marker::None:
        break;
    }
    return {};
}

// Filler that is neither zero nor a marker, so that tests notice misplaced bytes.
char fillByte(std::uint64_t offset) {
    // Depends on the absolute offset alone, so a slice has the same filler wherever its block
    // starts: offset 0 gives 7, offset 1 gives 138.
    return static_cast<char>((offset * 131 + 7) & 0xff);
}

} // namespace

std::string base64Encode(const std::string& bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts, a byte above 0x7f could be sign-extended and overwrite the bits of
        // its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte leaves 8 bits for two characters, the last 4 bits being zero: "M" (0x4d) splits
        // into 19 and 16 and becomes "TQ==".
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Accepts canonical padded text only; whitespace, missing padding or a foreign character gives
// nullopt. Empty text decodes to an empty string, which is not an error.
std::optional<std::string> base64Decode(const std::string& text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group. Anywhere else '='
            // reaches base64Value and is rejected.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) // data after padding
                return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        // "TQ==" gives 0x4d0000 and passes, while "TR==" gives 0x4d1000, whose low 16 bits are not
        // zero, and is refused.
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // Bits below the last encoded byte must be zero, as a strict encoder writes them.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
            return std::nullopt;
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2)
            out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(n & 0xff);
    }
    return out;
}

// Passing an earlier result as the seed continues the hash, so data can be hashed in pieces. The
// product wraps modulo 2^64.
std::uint64_t fnv1a64(const std::string& bytes, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Returns the first four of the last eight bytes as a big-endian number, so 00 00 01 02 gives 258.
// The 64-bit result keeps -1, for no marker or a short tail, apart from every 32-bit code.
std::int64_t imagePlatformCode(const std::string& head128, const std::string& tail8) {
    // A marker that runs past byte 128 is not found.
    const std::string head = head128.substr(0, 128);
    if (head.find(kLinuxMarker) == std::string::npos &&
        head.find(kAndroidMarker) == std::string::npos)
        return -1;
    if (tail8.size() < 8)
        return -1;
    const std::string code = tail8.substr(tail8.size() - 8, 4);
    std::uint32_t v = 0;
    for (unsigned char c : code)
        v = (v << 8) | c;
    return v;
}

std::int64_t imagePlatformCode(const std::string& image) {
    // Below 8 bytes, size() - 8 would wrap around; the empty tail leads to -1 instead.
    if (image.size() < 8)
        return imagePlatformCode(image, std::string());
    return imagePlatformCode(image.substr(0, 128), image.substr(image.size() - 8));
}

namespace {

// Bytes [from, to) of the image that makeImage/writeImage produce.
std::string imageSlice(std::int64_t platformCode, std::uint64_t size, Marker marker,
                       const std::string& version, std::uint64_t from, std::uint64_t to) {
    std::string m = markerText(marker);
    if (!version.empty())
        m += "\nversion=" + version + "\n";
    std::string out;
    out.reserve(to - from);
    for (std::uint64_t off = from; off < to; ++off) {
        char c = fillByte(off);
        // Marker and version go in whole or not at all: an image too small for them holds filler
        // there.
        if (off < m.size() && m.size() <= size)
            c = m[off];
        // The code comes after the text and wins where they overlap in a tiny image. A negative
        // code leaves the filler, and the last four bytes stay filler in either case.
        if (size >= 8 && off >= size - 8 && off < size - 4 && platformCode >= 0) {
            // Highest byte first: with size 100, offset 92 shifts by 24 and offset 95 by 0.
            const int shift = 8 * static_cast<int>(3 - (off - (size - 8)));
            c = static_cast<char>((static_cast<std::uint64_t>(platformCode) >> shift) & 0xff);
        }
        out += c;
    }
    return out;
}

} // namespace

std::string makeImage(std::int64_t platformCode, std::size_t size, Marker marker,
                      const std::string& version) {
    return imageSlice(platformCode, size, marker, version, 0, size);
}

std::string imageVersion(const std::string& head128) {
    const std::string key = "\nversion=";
    const auto at = head128.find(key);
    if (at == std::string::npos)
        return {};
    const auto from = at + key.size();
    const auto end = head128.find('\n', from);
    // A version without its closing newline, perhaps cut off by the end of the head, counts as
    // absent.
    if (end == std::string::npos)
        return {};
    return head128.substr(from, end - from);
}

void writeImage(const std::string& path, std::int64_t platformCode, std::uint64_t size,
                Marker marker, const std::string& version) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot create " + path);
    constexpr std::uint64_t kBlock = 1 << 20;
    for (std::uint64_t off = 0; off < size; off += kBlock) {
        const std::uint64_t end = std::min(size, off + kBlock);
        // Passes the full size, not the block's end, so that the platform code lands only at the
        // end of the file.
        const std::string block = imageSlice(platformCode, size, marker, version, off, end);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closing flushes the buffer, so a late failure such as a full disk shows in the check after
    // it.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::uint64_t raiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        // Read again so that the result is the limit in force even if raising it failed.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

} // namespace camsim
