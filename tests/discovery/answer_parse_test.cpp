/*
 * Feeds raw datagram texts to discovery::parseAnswer and checks which become a JSON value and
 * which give an empty optional. One table holds texts that must parse, each with its value; the
 * other holds texts that must be refused without an exception. Both use paddedObject to pin the
 * size limit from either side: 200 bytes pass, 201 do not.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/udpscan.h"

namespace {

struct AcceptCase {
    // Becomes part of the test's name, so it must be unique in its table and use only letters,
    // digits and underscores.
    const char* name;
    std::string datagram;
    Json expected;
};

class AnswerAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AnswerAcceptTest, GivesTheJsonValue) {
    const AcceptCase& c = GetParam();
    const auto value = discovery::parseAnswer(c.datagram);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
    EXPECT_EQ(value->dump(), c.expected.dump()); // key order kept
}

// Builds a valid object of exactly size bytes. The fixed head takes 33 bytes and the tail 2, so a
// size of 200 gets 165 "x". The size must be at least 35, or the unsigned subtraction wraps round.
std::string paddedObject(std::size_t size) {
    std::string text = R"({"serial":"S","model":"M","pad":")";
    const std::string tail = "\"}";
    text.append(size - text.size() - tail.size(), 'x');
    return text + tail;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerAcceptTest,
    ::testing::Values(AcceptCase{"object", R"({"serial":"QX1","model":"Q-200"})",
                                 Json{{"serial", "QX1"}, {"model", "Q-200"}}},
                      AcceptCase{"key_order_kept", R"({"model":"M","serial":"S","x":1})",
                                 Json::parse(R"({"model":"M","serial":"S","x":1})")},
                      // The task, not the scan, passes over values that are not objects.
                      AcceptCase{"array", "[1,2]", Json::array({1, 2})},
                      AcceptCase{"number", "42", Json(42)},
                      AcceptCase{"surrounding_space", " \n{\"a\":1}\t ", Json{{"a", 1}}},
                      AcceptCase{"cyrillic", "{\"model\":\"Камера\"}", Json{{"model", "Камера"}}},
                      AcceptCase{"four_byte_utf8", "{\"m\":\"\xF0\x9F\x93\xB7\"}",
                                 Json{{"m", "\xF0\x9F\x93\xB7"}}},
                      AcceptCase{"exactly_200_bytes", paddedObject(200),
                                 Json::parse(paddedObject(200))}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
    const char* name;
    std::string datagram;
};

class AnswerRefuseTest : public ::testing::TestWithParam<RefuseCase> {};

// The value is declared outside the macro so it can be checked afterwards. It also stays empty
// after a throw, so the second check alone could not tell an exception from a refusal.
TEST_P(AnswerRefuseTest, RefusesWithoutThrowing) {
    std::optional<Json> value;
    EXPECT_NO_THROW(value = discovery::parseAnswer(GetParam().datagram));
    EXPECT_FALSE(value.has_value());
}

// The two NUL cases pass an explicit length, 7 + 1 and 7 + 1 + 7 bytes; built from the plain
// literal they would stop at the NUL and become the valid {"m":1}. The nesting case is 199 bytes,
// so the size limit is not what refuses it, and its last bracket stays unclosed. The UTF-8 cases
// include U+D800 and U+110000, which the encoding does not allow.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerRefuseTest,
    ::testing::Values(RefuseCase{"empty", ""}, RefuseCase{"only_space", "   "},
                      RefuseCase{"plain_text", "QUELT-CAMERA"},
                      RefuseCase{"truncated", R"({"serial":"S")"},
                      RefuseCase{"two_values", R"({"a":1}{"b":2})"},
                      RefuseCase{"trailing_text", R"({"a":1} x)"},
                      RefuseCase{"one_byte_over", paddedObject(201)},
                      RefuseCase{"latin1_in_string", "{\"m\":\"caf\xE9\"}"},
                      RefuseCase{"latin1_outside_string", "{\"m\":1}\xE9"},
                      RefuseCase{"overlong_slash", "{\"m\":\"\xC0\xAF\"}"},
                      RefuseCase{"surrogate", "{\"m\":\"\xED\xA0\x80\"}"},
                      RefuseCase{"above_max", "{\"m\":\"\xF4\x90\x80\x80\"}"},
                      RefuseCase{"cut_sequence", "{\"m\":\"\xD0\"}"},
                      RefuseCase{"nul_byte", std::string("{\"m\":1}\0", 8)},
                      RefuseCase{"nul_then_text", std::string("{\"m\":1}\0garbage", 15)},
                      RefuseCase{"deep_nesting", std::string(100, '[') + std::string(99, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
