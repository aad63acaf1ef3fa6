#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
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

// A literal's text, NUL bytes inside it included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

enum class Outcome { Read, NotJson, TooDeep, TooWide };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    const char* const names[] = {"Read", "NotJson", "TooDeep", "TooWide"};
    return out << names[static_cast<int>(outcome)];
}

// What parseJsonInput<J> makes of `text`. A value it reads must be the one
// the library's reader gives for the same text, member order included.
template <class J>
Outcome readAs(const std::string& text) {
    J ours;
    try {
        ours = parseJsonInput<J>(text);
    } catch (const JsonTooDeep&) {
        return Outcome::TooDeep;
    } catch (const JsonTooWide&) {
        return Outcome::TooWide;
    } catch (const nlohmann::json::parse_error&) {
        return Outcome::NotJson;
    }
    const J library = J::parse(text);
    EXPECT_EQ(ours, library);
    EXPECT_EQ(ours.dump(), library.dump());
    return Outcome::Read;
}

struct InputCase {
    const char* name;
    std::string text;
    Outcome outcome; // at the default limits
};

void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

class OutsideInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(OutsideInput, SameForBothValueTypes) {
    const InputCase& c = GetParam();
    EXPECT_EQ(readAs<nlohmann::json>(c.text), c.outcome);
    EXPECT_EQ(readAs<nlohmann::ordered_json>(c.text), c.outcome);
}

const auto caseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(
    Depth, OutsideInput,
    ::testing::Values(InputCase{"flat", R"({"serial":"S","model":"M"})", Outcome::Read},
                      InputCase{"objectsAtTheLimit", nestedObjects(64), Outcome::Read},
                      InputCase{"objectsOneTooDeep", nestedObjects(65), Outcome::TooDeep},
                      InputCase{"arraysAtTheLimit", nestedArrays(64), Outcome::Read},
                      InputCase{"arraysOneTooDeep", nestedArrays(65), Outcome::TooDeep},
                      InputCase{"fiftyThousandLevels", nestedObjects(50000), Outcome::TooDeep},
                      InputCase{"mixedTooDeep", "[" + nestedObjects(64) + "]", Outcome::TooDeep},
                      // Brackets inside strings are text, escaped quotes do not end them.
                      InputCase{"bracketsInAString", "{\"a\":\"" + std::string(500, '[') + "\"}",
                                Outcome::Read},
                      InputCase{"escapedQuoteKeepsTheString",
                                "{\"a\":\"\\\"" + std::string(500, '{') + "\"}", Outcome::Read},
                      InputCase{"escapedBackslashEndsTheString",
                                "[\"\\\\\"," + nestedArrays(64) + "]", Outcome::TooDeep},
                      // Siblings do not add up: depth is how far in, not how many.
                      InputCase{"manyShallowSiblings", "[" + std::string(10000, ' ') + "[],[],[]]",
                                Outcome::Read}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Width, OutsideInput,
    ::testing::Values(
        InputCase{"objectAtTheLimit", wide(kMaxJsonItems, false), Outcome::Read},
        InputCase{"objectOneTooWide", wide(kMaxJsonItems + 1, false), Outcome::TooWide},
        InputCase{"arrayAtTheLimit", wide(kMaxJsonItems, true), Outcome::Read},
        InputCase{"arrayOneTooWide", wide(kMaxJsonItems + 1, true), Outcome::TooWide},
        InputCase{"hundredThousandMembers", wide(100000, false), Outcome::TooWide},
        InputCase{"objectAtTheLimitNested", "{\"a\":[1," + wide(kMaxJsonItems, false) + "]}",
                  Outcome::Read},
        InputCase{"objectOneTooWideNested", "{\"a\":[1," + wide(kMaxJsonItems + 1, false) + "]}",
                  Outcome::TooWide},
        InputCase{"arrayAtTheLimitNested", "[1,{\"a\":" + wide(kMaxJsonItems, true) + "}]",
                  Outcome::Read},
        InputCase{"arrayOneTooWideNested", "[1,{\"a\":" + wide(kMaxJsonItems + 1, true) + "}]",
                  Outcome::TooWide},
        // Each container counts its own: siblings and children do not add up.
        InputCase{"twoFullSiblings",
                  "[" + wide(kMaxJsonItems, true) + "," + wide(kMaxJsonItems, false) + "]",
                  Outcome::Read},
        InputCase{"fullAfterAClosedFullOne",
                  "{\"a\":" + wide(kMaxJsonItems, true) + ",\"b\":" + wide(kMaxJsonItems, true) +
                      "}",
                  Outcome::Read},
        // Members count as written: a repeated key is read like any other.
        InputCase{"repeatedKeyAtTheLimit",
                  wide(kMaxJsonItems - 1, false).insert(1, "\"k7\":\"first\","), Outcome::Read},
        InputCase{"repeatedKeyOneTooWide",
                  wide(kMaxJsonItems, false).insert(1, "\"k7\":\"first\","), Outcome::TooWide},
        // Commas inside strings are text.
        InputCase{"commasInAString", "[\"" + std::string(10000, ',') + "\"]", Outcome::Read}),
    caseName);

// The reader takes a NUL byte outside a string for the end of the text and
// passes over a leading byte-order mark; here both are simply not JSON.
INSTANTIATE_TEST_SUITE_P(
    NulAndByteOrderMark, OutsideInput,
    ::testing::Values(
        InputCase{"nulInsideAString", bytes("{\"a\":\"x\0y\"}"), Outcome::NotJson},
        InputCase{"nulAfterAValue", bytes("{\"a\":1}\0{\"garbage"), Outcome::NotJson},
        InputCase{"nulAfterAValueAndSpace", bytes("{\"a\":1} \0"), Outcome::NotJson},
        InputCase{"nulAfterANumber",
                  bytes("12\0"
                        "34"),
                  Outcome::NotJson},
        InputCase{"nulBeforeTheValue", bytes("\0{}"), Outcome::NotJson},
        InputCase{"nulAlone", bytes("\0"), Outcome::NotJson},
        // Escaped, a NUL is a character of the string, not a byte of the text.
        InputCase{"escapedNulInAString", R"({"a":"x\u0000y"})", Outcome::Read},
        InputCase{"leadingByteOrderMark", "\xEF\xBB\xBF{\"a\":1}", Outcome::NotJson},
        InputCase{"byteOrderMarkBeforeAScalar",
                  "\xEF\xBB\xBF"
                  "42",
                  Outcome::NotJson},
        InputCase{"byteOrderMarkAlone", "\xEF\xBB\xBF", Outcome::NotJson},
        InputCase{"byteOrderMarkAfterSpace", " \xEF\xBB\xBF{}", Outcome::NotJson},
        InputCase{"byteOrderMarkTwice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", Outcome::NotJson},
        // Inside a string it is a character like any other.
        InputCase{"byteOrderMarkInAString", "{\"a\":\"\xEF\xBB\xBF\"}", Outcome::Read},
        InputCase{"byteOrderMarkStartsAString", "[\"\xEF\xBB\xBFx\"]", Outcome::Read},
        InputCase{"byteOrderMarkAsAKey", "{\"\xEF\xBB\xBF\":1}", Outcome::Read}),
    caseName);

// The limits are counted on what the reader reads, so a scan of the text
// that strings, escapes or the end of the value could mislead would not
// give the same answer as the parse; the parse's answer is the one given.
INSTANTIATE_TEST_SUITE_P(
    CountedByTheParse, OutsideInput,
    ::testing::Values(
        InputCase{"commasAndEscapesInAString",
                  "[\"\\\"" + std::string(5000, ',') + "\\\\\",\"[\\\"{\",1]", Outcome::Read},
        InputCase{"unicodeEscapedQuote", "[\"\\u0022" + std::string(100, '[') + "\"]",
                  Outcome::Read},
        InputCase{"deepBehindAnEscapedQuote", "[\"\\\"\"," + nestedArrays(65) + "]",
                  Outcome::TooDeep},
        InputCase{"wideBehindAnEscapedQuote", "[\"\\\"\"," + wide(kMaxJsonItems, true).substr(1),
                  Outcome::TooWide},
        InputCase{"wideKeysWithEscapes", wide(kMaxJsonItems, false).insert(1, "\"\\\"a,b\\\\\":0,"),
                  Outcome::TooWide},
        // Nothing after the end of the value is read, let alone counted.
        InputCase{"tooDeepAfterTheValue", "[]" + nestedArrays(65), Outcome::NotJson},
        InputCase{"tooWideAfterTheValue", "{}" + wide(kMaxJsonItems + 1, true), Outcome::NotJson},
        InputCase{"tooDeepAfterAnError", "[1,," + nestedArrays(65) + "]", Outcome::NotJson}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    NotJson, OutsideInput,
    ::testing::Values(InputCase{"words", "not json at all", Outcome::NotJson},
                      // Closers with nothing open, then openers: nothing is counted below
                      // the outermost level.
                      InputCase{"closersThenOpeners", "]]]" + nestedArrays(3), Outcome::NotJson},
                      InputCase{"closerThenObject", "}{,", Outcome::NotJson},
                      InputCase{"extraCloser", "[]]{\"a\":1,\"b\":2}", Outcome::NotJson},
                      InputCase{"empty", "", Outcome::NotJson},
                      InputCase{"unclosedObject", "{", Outcome::NotJson},
                      InputCase{"trailingComma", "{\"a\":1,}", Outcome::NotJson},
                      InputCase{"unclosedArray", "[1,2", Outcome::NotJson},
                      InputCase{"trailingText", "{\"a\":1} trailing", Outcome::NotJson},
                      InputCase{"missingColon", "{\"a\" 1}", Outcome::NotJson},
                      InputCase{"comment", "{\"a\":1} // note", Outcome::NotJson}),
    caseName);

// The reader of outside input gives what the library's own gives: the same
// values, in the same order.
class SameAsTheLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(SameAsTheLibrary, ForBothValueTypes) {
    EXPECT_EQ(readAs<nlohmann::json>(GetParam()), Outcome::Read);
    EXPECT_EQ(readAs<nlohmann::ordered_json>(GetParam()), Outcome::Read);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameAsTheLibrary,
    ::testing::Values(R"({"serial_number":"S","product":"Q","platform_code":285802496})",
                      R"({"z":1,"a":{"y":[1,2,{"x":null}],"b":true},"m":[],"n":{}})",
                      R"([-1,18446744073709551615,1.5e300,"\u0416\ud83d\ude00",false])",
                      R"("just a string")", R"(42)", R"({"a":1,"b":2,"a":3})",
                      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,
                          "k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,
                          "k16":16,"k3":"again","k17":17,"k16":{"inner":[1]},"k0":null})"));

// A repeated key ends as the library's do: the last one's value, and in an
// ordered object the first one's place, both below and past the size where
// an ordered object's keys are indexed.
TEST(DuplicateKeys, LastValueFirstPlace) {
    const std::string small = R"({"a":1,"b":2,"a":{"c":3}})";
    EXPECT_EQ(parseJsonInput<nlohmann::json>(small).dump(), R"({"a":{"c":3},"b":2})");
    EXPECT_EQ(parseJsonInput<nlohmann::ordered_json>(small).dump(), R"({"a":{"c":3},"b":2})");

    std::string large = wide(40, false);
    large.insert(large.size() - 1, R"(,"k3":"again","k39":[1])");
    const auto ordered = parseJsonInput<nlohmann::ordered_json>(large);
    ASSERT_EQ(ordered.size(), 40u);
    EXPECT_EQ(ordered.begin().key(), "k0");
    EXPECT_EQ(std::next(ordered.begin(), 3).key(), "k3");
    EXPECT_EQ(ordered.at("k3"), "again");
    EXPECT_EQ(std::prev(ordered.end()).key(), "k39");
    EXPECT_EQ(ordered.at("k39"), nlohmann::ordered_json::array({1}));
    const auto sorted = parseJsonInput<nlohmann::json>(large);
    EXPECT_EQ(sorted.size(), 40u);
    EXPECT_EQ(sorted.at("k3"), "again");
}

TEST(OrderedReader, WideObjectKeepsItsOrder) {
    const auto value = parseJsonInput<nlohmann::ordered_json>(wide(kMaxJsonItems, false));
    // Stops the test here if members were lost, before the keys are compared by position.
    ASSERT_EQ(value.size(), kMaxJsonItems);
    std::size_t i = 0;
    // A reader that sorted its keys would put k10 ahead of k2 and fail here.
    for (const auto& item : value.items())
        EXPECT_EQ(item.key(), "k" + std::to_string(i++));
}

// Why the NUL byte and the mark are refused by hand: the library's reader
// alone takes both texts for JSON.
TEST(NulAndByteOrderMark, TheLibraryAloneWouldTakeThem) {
    for (const std::string& text : {bytes("{\"a\":1}\0garbage"), std::string("\xEF\xBB\xBF{}")}) {
        EXPECT_TRUE(nlohmann::json::accept(text.begin(), text.end()));
        EXPECT_THROW(parseJsonInput<nlohmann::json>(text), nlohmann::json::parse_error);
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
