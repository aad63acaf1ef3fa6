/*
 * Converts between bytes and base64 text, three bytes to four characters at a time, through a
 * 24-bit value. Encoding handles a remainder of one or two bytes after the main loop. Decoding
 * looks characters up in a reverse table and gives up with nullopt at the first group that breaks
 * a rule.
 */
#include "bridge/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int, 256> makeReverse() {
    std::array<int, 256> table{};
    // -1 marks bytes outside the alphabet, "=" included, so padding anywhere but at the end fails
    // the lookup.
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

} // namespace

std::string base64Encode(const std::string& bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second with four zero bits: 0x41 becomes "QQ==".
    if (rest == 1) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
    static const std::array<int, 256> reverse = makeReverse();
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        if (last && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const int six = reverse[static_cast<unsigned char>(text[i + k])];
            if (six < 0)
                return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(six);
        }
        // Moves the bits to where a full group has them, so the bytes sit at the same shifts
        // whatever the padding.
        v <<= 6 * padding;
        // "QQ==" gives 0x410000 and passes; "QR==" gives 0x411000, whose leftover bits are not
        // zero, and is refused.
        if (padding == 2 && (v & 0xffff) != 0)
            return std::nullopt;
        if (padding == 1 && (v & 0xff) != 0)
            return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (padding < 2)
            out += static_cast<char>((v >> 8) & 0xff);
        if (padding < 1)
            out += static_cast<char>(v & 0xff);
    }
    return out;
}
