/*
 * Walks a Json value recursively and appends its text to one output string, handing the separators
 * of the chosen form down to every level. Strings and member names are decoded from UTF-8 one code
 * point at a time and escaped to printable ASCII, while the other scalars go through the library's
 * dump(). Input that cannot be written throws out of the whole walk, and the partial text is
 * dropped with it, so a caller gets a complete text or none.
 */
#include "bridge/json_text.h"

#include <cstdint>
#include <stdexcept>

namespace {

enum class Form { Bridge, Compact };

// The two forms differ only in their separators; both escape every character
// outside space..tilde (DEL included), as the camera's own tools do.
struct Style {
    const char* itemSeparator;
    const char* keySeparator;
};

Style styleOf(Form form) {
    if (form == Form::Bridge)
        return {", ", ": "};
    return {",", ":"};
}

void appendHex4(std::string& out, std::uint32_t unit) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at s[i], advancing i; rejects overlong forms,
// surrogates and values beyond U+10FFFF.
std::uint32_t nextCodePoint(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra;
    std::uint32_t cp;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        extra = 1;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        extra = 2;
        cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        // Stray continuation bytes (0x80 to 0xbf) end here, as do 0xc0 and 0xc1, which could only
        // start overlong forms, and leads above 0xf4.
        throw std::invalid_argument("string is not valid UTF-8");
    }
    // i + extra is the index of the sequence's last byte, so a string cut off in the middle is
    // refused before the loop reads past its end.
    if (i + extra >= s.size())
        throw std::invalid_argument("string is not valid UTF-8");
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80)
            throw std::invalid_argument("string is not valid UTF-8");
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        cp = (cp << 6) | (c & 0x3f);
    }
    // Indexed by extra: the smallest code point that needs so many bytes. The sequence e0 80 80
    // decodes to 0, below 0x800, and is refused as overlong.
    const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        throw std::invalid_argument("string is not valid UTF-8");
    i += extra + 1;
    return cp;
}

void appendString(std::string& out, const std::string& s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint32_t cp = nextCodePoint(s, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            // Here and in the cases below, continue goes on with the while loop and so skips the
            // general escaping after the switch.
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (cp < 0x20 || cp == 0x7f) {
            appendHex4(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            appendHex4(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            appendHex4(out, 0xd800 + (v >> 10));
            appendHex4(out, 0xdc00 + (v & 0x3ff));
        }
    }
    out += '"';
}

void appendValue(std::string& out, const Json& value, const Style& style) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += style.itemSeparator;
            first = false;
            appendString(out, it.key());
            out += style.keySeparator;
            appendValue(out, it.value(), style);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += style.itemSeparator;
            first = false;
            appendValue(out, element, style);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        appendString(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::binary:
        // Without its own case a binary value would fall to the default branch and be handed to
        // dump().
        throw std::invalid_argument("binary values have no JSON text form");
    default:
        // null, booleans and numbers: the library already writes the literals
        // and the shortest round-trip form of a number.
        out += value.dump();
        return;
    }
}

std::string write(const Json& value, Form form) {
    std::string out;
    appendValue(out, value, styleOf(form));
    return out;
}

} // namespace

std::string bridgeJson(const Json& value) {
    return write(value, Form::Bridge);
}

std::string compactJson(const Json& value) {
    return write(value, Form::Compact);
}
