/*
 * Decodes UTF-8 one sequence at a time: the lead byte sets the length and the smallest code point
 * allowed, then each continuation byte adds six bits. isValidUtf8 steps through a text by these
 * lengths and fails at the first 0.
 */
#include "base/utf8.h"

#include <cstdint>

std::size_t utf8SequenceAt(std::string_view text, std::size_t at, char32_t& codePoint) {
    const std::size_t n = text.size();
    const auto c = static_cast<std::uint8_t>(text[at]);
    if (c < 0x80) {
        codePoint = c;
        return 1;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
        minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
        minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // With two bytes left and extra = 2 the sequence is cut short; this check keeps the loop below
    // inside the text.
    if (n - at <= extra)
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<std::uint8_t>(text[at + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum 0x80, so it is refused.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    codePoint = cp;
    return extra + 1;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        const std::size_t length = utf8SequenceAt(text, i, cp);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}
