/*
 * Checks how JSON from outside is let in: how deep it may nest, how many items one container may
 * hold, that the ordered reader agrees with nlohmann's own parser, and which byte strings pass as
 * UTF-8. Small builders make texts of an exact depth or width, and tables of named cases send each
 * text both to the scanning functions and to parseJsonInput, so that a scan's verdict and the
 * reader's exception have to agree. Text that is merely malformed must get past the scans and fail
 * with the library's parse_error instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_input.h"
#include "base/utf8.h"

namespace {

// Depth 2 gives {"a":{"a":0}}. The innermost value is a number, so the depth is exactly the count
// of braces, and every brace is closed so that depth is the only thing to refuse.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "0";
    text.append(static_cast<std::size_t>(depth), '}');
    return text;
}

// Depth 3 gives [[[]]]; the innermost array is empty and counts as a level itself.
std::string nestedArrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

struct DepthCase {
    const char* name;
    std::string text;
    bool within; // at the default limit of 64
};

class NestingLimit : public ::testing::TestWithParam<DepthCase> {};

TEST_P(NestingLimit, MeasuresOnlyStructureOutsideStrings) {
    const DepthCase& c = GetParam();
    EXPECT_EQ(nestingWithin(c.text), c.within);
    if (c.within) {
        // The texts within the limit are also valid JSON, so an exception here means the limit or
        // the reader is wrong, not the case.
        EXPECT_NO_THROW(parseJsonInput<nlohmann::ordered_json>(c.text));
    } else {
        // Refused before the reader builds anything, with a reason of its own.
        EXPECT_THROW(parseJsonInput<nlohmann::ordered_json>(c.text), JsonTooDeep);
    }
}

// The limit itself passes and one level more does not: 64 objects inside one array make 65. In
// escapedBackslashEndsTheString the text starts ["\\", so the string holds one backslash and ends
// there; the 64 arrays after it sit inside the outer one, again 65. A scan that took the second
// backslash as escaping the quote would still be inside the string and count only one level.
INSTANTIATE_TEST_SUITE_P(
    Table, NestingLimit,
    ::testing::Values(
        DepthCase{"flat", R"({"serial":"S","model":"M"})", true},
        DepthCase{"objectsAtTheLimit", nestedObjects(64), true},
        DepthCase{"objectsOneTooDeep", nestedObjects(65), false},
        DepthCase{"arraysAtTheLimit", nestedArrays(64), true},
        DepthCase{"arraysOneTooDeep", nestedArrays(65), false},
        DepthCase{"fiftyThousandLevels", nestedObjects(50000), false},
        DepthCase{"mixedTooDeep", "[" + nestedObjects(64) + "]", false},
        // Brackets inside strings are text, escaped quotes do not end them.
        DepthCase{"bracketsInAString", "{\"a\":\"" + std::string(500, '[') + "\"}", true},
        DepthCase{"escapedQuoteKeepsTheString", "{\"a\":\"\\\"" + std::string(500, '{') + "\"}",
                  true},
        DepthCase{"escapedBackslashEndsTheString", "[\"\\\\\"," + nestedArrays(64) + "]", false},
        // Siblings do not add up: depth is how far in, not how many.
        DepthCase{"manyShallowSiblings", "[" + std::string(10000, ' ') + "[],[],[]]", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NestingLimit, NotJsonIsStillTheReadersToRefuse) {
    EXPECT_TRUE(nestingWithin("not json at all"));
    // The library's own exception is expected, not JsonTooDeep, so callers can tell broken text
    // from text that is too deep.
    EXPECT_THROW(parseJsonInput<nlohmann::json>("not json at all"), nlohmann::json::parse_error);
    // Closers with nothing open, then openers: the scan must not count
    // below the outermost level (it once wrote before its own buffer).
    for (const std::string& text :
         std::vector<std::string>{"]]]" + nestedArrays(3), "}{,", "[]]{\"a\":1,\"b\":2}"}) {
        // After the surplus closers the depth starts again from the outermost level, so
        // "]]][[[]]]" reaches 3 and stays within the limit; the parser then refuses its syntax.
        EXPECT_TRUE(nestingWithin(text)) << text;
        EXPECT_THROW(parseJsonInput<nlohmann::json>(text), nlohmann::json::parse_error) << text;
    }
}

// n members "k0".."k(n-1)" with the value 0; or n elements 0 when `array`.
std::string wide(std::size_t n, bool array) {
    // Two items give {"k0":0,"k1":0} or [0,0]. The keys all differ, so no member replaces another
    // and a parsed object has exactly n members.
    std::string text(1, array ? '[' : '{');
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            text += ',';
        // The + binds tighter than ?:, so the whole quoted key and its value form the second
        // branch.
        text += array ? "0" : "\"k" + std::to_string(i) + "\":0";
    }
    return text + (array ? ']' : '}');
}

struct WidthCase {
    const char* name;
    std::string text;
    JsonShape shape; // at the default limits
};

class WidthLimit : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WidthLimit, CountsTheItemsOfEachContainer) {
    const WidthCase& c = GetParam();
    EXPECT_EQ(jsonShape(c.text), c.shape);
    // The yes-or-no form must give the same verdict as the shape.
    EXPECT_EQ(jsonWithinLimits(c.text), c.shape == JsonShape::Within);
    if (c.shape == JsonShape::Within) {
        EXPECT_NO_THROW(parseJsonInput<nlohmann::ordered_json>(c.text));
        // Both value types are tried, since the limit must not depend on which one the caller asks
        // for.
        EXPECT_NO_THROW(parseJsonInput<nlohmann::json>(c.text));
    } else {
        // The refused texts are well-formed, so only their width can be the cause.
        EXPECT_THROW(parseJsonInput<nlohmann::ordered_json>(c.text), JsonTooWide);
        EXPECT_THROW(parseJsonInput<nlohmann::json>(c.text), JsonTooWide);
    }
}

// In wideInsideNarrow the outer array has two items and the object one; the innermost array alone
// breaks the limit, so the scan has to count at every level. In fullAfterAClosedFullOne the second
// array must start from zero again after the first has closed.
INSTANTIATE_TEST_SUITE_P(
    Table, WidthLimit,
    ::testing::Values(
        WidthCase{"objectAtTheLimit", wide(kMaxJsonItems, false), JsonShape::Within},
        WidthCase{"objectOneTooWide", wide(kMaxJsonItems + 1, false), JsonShape::TooWide},
        WidthCase{"arrayAtTheLimit", wide(kMaxJsonItems, true), JsonShape::Within},
        WidthCase{"arrayOneTooWide", wide(kMaxJsonItems + 1, true), JsonShape::TooWide},
        WidthCase{"hundredThousandMembers", wide(100000, false), JsonShape::TooWide},
        WidthCase{"wideInsideNarrow", "[1,{\"a\":" + wide(kMaxJsonItems + 1, true) + "}]",
                  JsonShape::TooWide},
        // Each container counts its own: siblings and children do not add up.
        WidthCase{"twoFullSiblings",
                  "[" + wide(kMaxJsonItems, true) + "," + wide(kMaxJsonItems, false) + "]",
                  JsonShape::Within},
        WidthCase{"fullAfterAClosedFullOne",
                  "{\"a\":" + wide(kMaxJsonItems, true) + ",\"b\":" + wide(kMaxJsonItems, true) +
                      "}",
                  JsonShape::Within},
        // Commas inside strings are text.
        WidthCase{"commasInAString", "[\"" + std::string(10000, ',') + "\"]", JsonShape::Within}),
    [](const auto& info) { return std::string(info.param.name); });

// The ordered reader of outside input gives what the library's own gives:
// the same values, in the same order.
class OrderedReader : public ::testing::TestWithParam<const char*> {};

TEST_P(OrderedReader, MatchesTheLibrary) {
    const std::string text = GetParam();
    const auto ours = parseJsonInput<nlohmann::ordered_json>(text);
    const auto library = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(ours, library);
    // Equality alone treats 1 and 1.0 as the same number; the dumped text also tells their types
    // apart.
    EXPECT_EQ(ours.dump(), library.dump());
}

// The repeated key turns {"a":1,"b":2,"a":3} into {"a":3,"b":2}. The last case writes 21 members
// with 18 different keys: k0 stays first but becomes null, k3 becomes "again" and k16 an object.
INSTANTIATE_TEST_SUITE_P(
    Table, OrderedReader,
    ::testing::Values(R"({"serial_number":"S","product":"Q","platform_code":285802496})",
                      R"({"z":1,"a":{"y":[1,2,{"x":null}],"b":true},"m":[],"n":{}})",
                      R"([-1,18446744073709551615,1.5e300,"\u0416\ud83d\ude00",false])",
                      R"("just a string")", R"(42)",
                      // Duplicates: the first one's place, the last one's value.
                      R"({"a":1,"b":2,"a":3})",
                      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,
                          "k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,
                          "k16":16,"k3":"again","k17":17,"k16":{"inner":[1]},"k0":null})"));

TEST(OrderedReader, WideObjectKeepsItsOrder) {
    const auto value = parseJsonInput<nlohmann::ordered_json>(wide(kMaxJsonItems, false));
    // Stops the test here if members were lost, before the keys are compared by position.
    ASSERT_EQ(value.size(), kMaxJsonItems);
    std::size_t i = 0;
    // A reader that sorted its keys would put k10 ahead of k2 and fail here.
    for (const auto& item : value.items())
        EXPECT_EQ(item.key(), "k" + std::to_string(i++));
}

// None of these is deep or wide, so the limits stay out of the way and the syntax error itself
// must come through, also for empty text and for text after a complete value.
TEST(OrderedReader, RefusesWhatTheLibraryRefuses) {
    for (const char* text :
         {"", "{", "{\"a\":1,}", "[1,2", "{\"a\":1} trailing", "{\"a\" 1}", "not json at all"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseJsonInput<nlohmann::ordered_json>(text), nlohmann::json::parse_error);
    }
}

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

class Utf8Rule : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Rule, StrictUtf8) {
    EXPECT_EQ(isValidUtf8(GetParam().text), GetParam().valid);
}

// The refused bytes each break one rule: C0 AF spells "/" in two bytes instead of one, ED A0 80
// would be the surrogate U+D800, F4 90 80 80 would be U+110000, just past the last code point, D0
// lacks its second byte, and 80 has no lead byte.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Rule,
                         ::testing::Values(Utf8Case{"ascii", "Success: firmware accepted", true},
                                           Utf8Case{"cyrillic", "Обновлено", true},
                                           Utf8Case{"fourBytes", "\xF0\x9F\x98\x80", true},
                                           Utf8Case{"overlong", "\xC0\xAF", false},
                                           Utf8Case{"surrogate", "\xED\xA0\x80", false},
                                           Utf8Case{"beyondUnicode", "\xF4\x90\x80\x80", false},
                                           Utf8Case{"cutShort", "\xD0", false},
                                           Utf8Case{"strayContinuation", "\x80", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
