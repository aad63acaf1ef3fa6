#include <gtest/gtest.h>

#include <string>

#include "base/json_input.h"
#include "base/utf8.h"

namespace {

std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "0";
    text.append(static_cast<std::size_t>(depth), '}');
    return text;
}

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
        EXPECT_NO_THROW(parseJsonInput<nlohmann::ordered_json>(c.text));
    } else {
        // Refused before the reader builds anything, with a reason of its own.
        EXPECT_THROW(parseJsonInput<nlohmann::ordered_json>(c.text), JsonTooDeep);
    }
}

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
    EXPECT_THROW(parseJsonInput<nlohmann::json>("not json at all"), nlohmann::json::parse_error);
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
