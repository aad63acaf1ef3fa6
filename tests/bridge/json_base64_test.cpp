// Text forms that reach the camera byte for byte: the two JSON forms, strict
// Base64, and the reading of poll answers. Expected texts were produced with
// Python's json.dumps (default separators, and separators (",", ":")) and
// base64.b64encode.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/base64.h"
#include "bridge/json_text.h"
#include "bridge/poll_answer.h"

namespace {

// One JSON value with its two expected spellings. The input carries runs of extra blanks, so a
// writer that merely echoed its source text would fail in both forms.
struct JsonRow {
    // Becomes the last part of the test's name, so it must be unique within its table and use only
    // characters GoogleTest accepts there.
    const char* name;
    const char* input;
    const char* bridge;
    const char* compact;
};

const JsonRow kJsonRows[] = {
    {"PlainObject", R"J({  "a": 1,  "b": [   true,   false,   null  ],  "c": "x" })J",
     R"J({"a": 1, "b": [true, false, null], "c": "x"})J",
     R"J({"a":1,"b":[true,false,null],"c":"x"})J"},
    {"OrderKept", R"J({  "zeta": 1,  "alpha": 2,  "mid": {   "y": 1,   "x": 2  } })J",
     R"J({"zeta": 1, "alpha": 2, "mid": {"y": 1, "x": 2}})J",
     R"J({"zeta":1,"alpha":2,"mid":{"y":1,"x":2}})J"},
    {"Cyrillic",
     R"J({  "status": "\u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u043e",  "\u043a\u043b\u044e\u0447": "\u041d\u0435\u043a\u043e\u0440\u0440\u0435\u043a\u0442\u043d\u0430\u044f \u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430" })J",
     R"J({"status": "\u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u043e", "\u043a\u043b\u044e\u0447": "\u041d\u0435\u043a\u043e\u0440\u0440\u0435\u043a\u0442\u043d\u0430\u044f \u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430"})J",
     R"J({"status":"\u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u043e","\u043a\u043b\u044e\u0447":"\u041d\u0435\u043a\u043e\u0440\u0440\u0435\u043a\u0442\u043d\u0430\u044f \u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430"})J"},
    {"BeyondBmp", R"J({  "s": "a\ud83d\ude00b\ud834\udd1e" })J",
     R"J({"s": "a\ud83d\ude00b\ud834\udd1e"})J", R"J({"s":"a\ud83d\ude00b\ud834\udd1e"})J"},
    {"QuotesBackslashes", R"J({  "q": "say \"hi\" \\ back/slash" })J",
     R"J({"q": "say \"hi\" \\ back/slash"})J", R"J({"q":"say \"hi\" \\ back/slash"})J"},
    {"Controls", R"J({  "c": "\b\f\n\r\t\u0001\u001f" })J", R"J({"c": "\b\f\n\r\t\u0001\u001f"})J",
     R"J({"c":"\b\f\n\r\t\u0001\u001f"})J"},
    {"DelAndTilde", R"J({  "d": " ~\u007f" })J", R"J({"d": " ~\u007f"})J", R"J({"d":" ~\u007f"})J"},
    {"EdgesOfRanges", R"J({  "e": "\u0080\u00ff\u0100\uffff\udbff\udfff" })J",
     R"J({"e": "\u0080\u00ff\u0100\uffff\udbff\udfff"})J",
     R"J({"e":"\u0080\u00ff\u0100\uffff\udbff\udfff"})J"},
    {"Numbers",
     R"J({  "n": [   0,   -1,   4294967295,   1.5,   0.1,   -2.5e-07,   1e+100,   123456789012  ] })J",
     R"J({"n": [0, -1, 4294967295, 1.5, 0.1, -2.5e-07, 1e+100, 123456789012]})J",
     R"J({"n":[0,-1,4294967295,1.5,0.1,-2.5e-07,1e+100,123456789012]})J"},
    {"Empties", R"J({  "o": {},  "a": [],  "s": "" })J", R"J({"o": {}, "a": [], "s": ""})J",
     R"J({"o":{},"a":[],"s":""})J"},
    {"NestedArrays",
     R"J([  [   1,   [    2,    [     3    ]   ]  ],  {   "k": [    {     "x": null    }   ]  } ])J",
     R"J([[1, [2, [3]]], {"k": [{"x": null}]}])J", R"J([[1,[2,[3]]],{"k":[{"x":null}]}])J"},
    {"ScalarString", R"J("\u041e\u0431\u043d\u043e\u0432\u043b. 42%")J",
     R"J("\u041e\u0431\u043d\u043e\u0432\u043b. 42%")J",
     R"J("\u041e\u0431\u043d\u043e\u0432\u043b. 42%")J"},
    {"LanObject",
     R"J({  "dhcpEnabled": false,  "ip": "192.168.1.10",  "netmask": "255.255.255.0",  "gateway": "192.168.1.1",  "auxEnabled": true,  "auxIp": "10.0.0.2",  "auxNetmask": "255.0.0.0",  "extra": {   "note": "\u041a\u0430\u043c\u0435\u0440\u0430 \u21161"  } })J",
     R"J({"dhcpEnabled": false, "ip": "192.168.1.10", "netmask": "255.255.255.0", "gateway": "192.168.1.1", "auxEnabled": true, "auxIp": "10.0.0.2", "auxNetmask": "255.0.0.0", "extra": {"note": "\u041a\u0430\u043c\u0435\u0440\u0430 \u21161"}})J",
     R"J({"dhcpEnabled":false,"ip":"192.168.1.10","netmask":"255.255.255.0","gateway":"192.168.1.1","auxEnabled":true,"auxIp":"10.0.0.2","auxNetmask":"255.0.0.0","extra":{"note":"\u041a\u0430\u043c\u0435\u0440\u0430 \u21161"}})J"},
};

// Holds no state: each row is parsed afresh by each of the three tests below, so a failure names
// both the row and the form at fault.
class JsonTextTest : public ::testing::TestWithParam<JsonRow> {};

TEST_P(JsonTextTest, BridgeForm) {
    const Json value = Json::parse(GetParam().input);
    EXPECT_EQ(bridgeJson(value), GetParam().bridge);
}

TEST_P(JsonTextTest, CompactForm) {
    const Json value = Json::parse(GetParam().input);
    EXPECT_EQ(compactJson(value), GetParam().compact);
}

// Does not use the expected texts, so it would also catch a loss of information that a mistaken
// row in the table had written down as correct.
TEST_P(JsonTextTest, BothFormsReadBackToTheSameValue) {
    const Json value = Json::parse(GetParam().input);
    EXPECT_EQ(Json::parse(bridgeJson(value)), value);
    EXPECT_EQ(Json::parse(compactJson(value)), value);
}

INSTANTIATE_TEST_SUITE_P(Vectors, JsonTextTest, ::testing::ValuesIn(kJsonRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The inner object is turned into text first and then escaped again as a string of the outer one.
// Its a"b\c is written a\"b\\c the first time and a\\\"b\\\\c the second, which is what the
// receiver must undo by parsing twice.
TEST(JsonText, DataObjectCarriedAsAStringInsideTheWrapper) {
    Json data;
    // The list of two strings has to become a JSON array, not a member name with its value; the
    // expected text shows the brackets.
    data["topics"] = {"device/info", "a\"b\\c"};
    data["credentials"] = "YWBdoQ51XxD4dT8=";
    Json wrapper;
    wrapper["clientId"] = "QueltUpdater";
    wrapper["command"] = 1;
    // Storing the text rather than the data value itself is what makes this member a quoted string
    // instead of a nested object.
    wrapper["data"] = bridgeJson(data);
    // json.dumps({"clientId": "QueltUpdater", "command": 1, "data": json.dumps(data)})
    EXPECT_EQ(
        bridgeJson(wrapper),
        R"J({"clientId": "QueltUpdater", "command": 1, "data": "{\"topics\": [\"device/info\", \"a\\\"b\\\\c\"], \"credentials\": \"YWRtaW46YmV4dW4=\"}"})J");
}

struct BadUtf8Row {
    const char* name;
    std::string bytes;
};

class JsonTextBadUtf8Test : public ::testing::TestWithParam<BadUtf8Row> {};

TEST_P(JsonTextBadUtf8Test, IsRefusedInBothForms) {
    Json value;
    // Stands outside the EXPECT_THROW checks: putting bad bytes into a value must succeed, and the
    // refusal belongs to the writing.
    value["s"] = GetParam().bytes;
    EXPECT_THROW(bridgeJson(value), std::invalid_argument);
    EXPECT_THROW(compactJson(value), std::invalid_argument);
}

// Each row breaks a different UTF-8 rule. The bytes c0 af spell the slash in two bytes where one
// is enough, ed a0 80 would be the surrogate U+D800, and f4 90 80 80 would be U+110000, one past
// the last code point. In the final row the sequence is cut short by an ordinary letter instead of
// the end of the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextBadUtf8Test,
    ::testing::Values(BadUtf8Row{"LoneContinuation", "a\x80"}, BadUtf8Row{"Truncated", "\xd0"},
                      BadUtf8Row{"Overlong", "\xc0\xaf"}, BadUtf8Row{"Surrogate", "\xed\xa0\x80"},
                      BadUtf8Row{"BeyondMax", "\xf4\x90\x80\x80"},
                      BadUtf8Row{"TruncatedInTheMiddle", std::string("\xe2\x82", 2) + "x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Base64Row {
    const char* name;
    // Built with explicit lengths in the table, because AllBytes begins with a zero byte and
    // HighBytes holds one in the middle; a plain C string would end there.
    std::string bytes;
    // Serves both ways: as the expected result of encoding and as the input for decoding.
    const char* text;
};

// The short rows cover the three possible remainders of a length divided by three. For One, 0x66
// is 01100110, split into 011001 (25, Z) and 10 filled up to 100000 (32, g), then two pads: Zg==.
// AllBytes has 256 bytes, 85 groups of three and one byte over, so it gives 86 * 4 = 344
// characters, again with two pads.
const Base64Row kBase64Rows[] = {
    {"Empty", std::string("", 0), ""},
    {"One", std::string("\x66", 1), "Zg=="},
    {"Two", std::string("\x66\x6f", 2), "Zm8="},
    {"Three", std::string("\x66\x6f\x6f", 3), "Zm9v"},
    {"Four", std::string("\x66\x6f\x6f\x62", 4), "Zm9vYg=="},
    {"Six", std::string("\x66\x6f\x6f\x62\x61\x72", 6), "Zm9vYmFy"},
    {"AllBytes",
     std::string(
         "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b"
         "\x2c\x2d\x2e\x2f\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x3a\x3b\x3c\x3d\x3e\x3f\x40\x41"
         "\x42\x43\x44\x45\x46\x47\x48\x49\x4a\x4b\x4c\x4d\x4e\x4f\x50\x51\x52\x53\x54\x55\x56\x57"
         "\x58\x59\x5a\x5b\x5c\x5d\x5e\x5f\x60\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d"
         "\x6e\x6f\x70\x71\x72\x73\x74\x75\x76\x77\x78\x79\x7a\x7b\x7c\x7d\x7e\x7f\x80\x81\x82\x83"
         "\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99"
         "\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf"
         "\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0\xc1\xc2\xc3\xc4\xc5"
         "\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb"
         "\xdc\xdd\xde\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1"
         "\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff",
         256),
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
     "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
     "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
     "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="},
    {"HighBytes", std::string("\xff\xfe\xfd\x00\x80", 5), "//79AIA="},
    {"Utf8Text",
     std::string("\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xbe", 18),
     "0J7QsdC90L7QstC70LXQvdC+"},
};

class Base64Test : public ::testing::TestWithParam<Base64Row> {};

TEST_P(Base64Test, Encodes) {
    EXPECT_EQ(base64Encode(GetParam().bytes), GetParam().text);
}

// The Empty row matters here: empty text must decode to a present but empty string, which is
// different from the empty optional that means refusal.
TEST_P(Base64Test, Decodes) {
    const auto bytes = base64Decode(GetParam().text);
    // Has to end the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Base64Test, ::testing::ValuesIn(kBase64Rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Text that a lenient decoder might accept, by skipping blanks, adding pads or ignoring leftover
// bits.
struct BadBase64Row {
    const char* name;
    const char* text;
};

class Base64StrictTest : public ::testing::TestWithParam<BadBase64Row> {};

TEST_P(Base64StrictTest, Refuses) {
    EXPECT_FALSE(base64Decode(GetParam().text).has_value());
}

// The TrailingBits rows have the right length and alphabet but are not what an encoder would
// write. In MzE= the E is 000100 and its two low bits, which belong to no byte, are zero; in MzF=
// the F is 000101, so one of them is set. In Zh== the h is 100001, with a set bit among the four
// unused ones. NonAscii is exactly four bytes long, so a length check alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64StrictTest,
    ::testing::Values(BadBase64Row{"NoPadding", "MzE"}, BadBase64Row{"LengthNotFour", "MzE=="},
                      BadBase64Row{"UrlAlphabet", "-_8="}, BadBase64Row{"Space", "Mz E="},
                      BadBase64Row{"Newline", "MzE=\n"}, BadBase64Row{"PaddingInside", "Mz=E"},
                      BadBase64Row{"PaddingBeforeEnd", "MzE=MzE="},
                      BadBase64Row{"ThreePads", "M==="}, BadBase64Row{"AllPads", "===="},
                      BadBase64Row{"TrailingBitsSetOnePad", "MzF="},
                      BadBase64Row{"TrailingBitsSetTwoPads", "Zh=="},
                      BadBase64Row{"NonAscii", "\xd0\x9f\xd0\x9f"}),
    [](const auto& info) { return std::string(info.param.name); });

// One poll answer body with the result, and the messages, that reading it must give.
struct PollRow {
    const char* name;
    const char* body;
    bool ok;
    // Left empty in each row where ok is false.
    std::vector<BridgeMessage> messages;
};

class PollAnswerTest : public ::testing::TestWithParam<PollRow> {};

TEST_P(PollAnswerTest, Reads) {
    // Starts with a stale entry, so a row passes only if the reader replaces the list, on failure
    // as well as on success.
    std::vector<BridgeMessage> messages{{"left", "over"}};
    std::string error;
    const bool ok = parsePollAnswer(GetParam().body, messages, error);
    EXPECT_EQ(ok, GetParam().ok);
    // Also proves that reading is all or nothing: in SecondBadBase64 the first message is good,
    // yet it must not be delivered.
    EXPECT_EQ(messages, GetParam().messages);
    // An error text is present exactly when reading failed, so callers may rely on either sign.
    EXPECT_EQ(error.empty(), ok) << error;
}

// The raw flag decides how a payload is read: true takes the text as it stands, false decodes it
// as strict Base64, so MzE= gives 31 and AP8= gives the bytes 0 and 255. A body without a messages
// member is a valid answer with nothing in it, but a messages member that is not an array is an
// error. Unknown members such as x are ignored, while the number 1 is not accepted for true.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollAnswerTest,
    ::testing::Values(
        PollRow{"NoMessagesMember", R"({"other": 1})", true, {}},
        PollRow{"EmptyMessages", R"({"messages": []})", true, {}},
        PollRow{"RawText",
                R"({"messages": [{"topic": "t", "payload": "ok", "raw": true}]})",
                true,
                {{"t", "ok"}}},
        PollRow{"Base64Payload",
                R"({"messages": [{"topic": "t", "payload": "MzE=", "raw": false, "x": 5}]})",
                true,
                {{"t", "31"}}},
        PollRow{"BinaryPayload",
                R"({"messages": [{"topic": "b", "payload": "AP8=", "raw": false}]})",
                true,
                {{"b", std::string("\x00\xff", 2)}}},
        PollRow{
            "OrderKept",
            R"({"messages": [{"topic": "1", "payload": "", "raw": true}, {"topic": "2", "payload": "", "raw": false}]})",
            true,
            {{"1", ""}, {"2", ""}}},
        PollRow{"RawUnicodeTextAsUtf8",
                R"({"messages": [{"topic": "t", "payload": "\u041e\u043a", "raw": true}]})",
                true,
                {{"t", "\xd0\x9e\xd0\xba"}}},
        PollRow{"NotJson", "<html>", false, {}}, PollRow{"Empty", "", false, {}},
        PollRow{"NotAnObject", "[]", false, {}},
        PollRow{"MessagesNotArray", R"({"messages": {}})", false, {}},
        PollRow{
            "SecondBadBase64",
            R"({"messages": [{"topic": "a", "payload": "MzE=", "raw": false}, {"topic": "b", "payload": "M", "raw": false}]})",
            false,
            {}},
        PollRow{"MissingTopic", R"({"messages": [{"payload": "", "raw": true}]})", false, {}},
        PollRow{"MissingPayload", R"({"messages": [{"topic": "t", "raw": true}]})", false, {}},
        PollRow{"MissingRaw", R"({"messages": [{"topic": "t", "payload": ""}]})", false, {}},
        PollRow{"RawNotBoolean",
                R"({"messages": [{"topic": "t", "payload": "", "raw": 1}]})",
                false,
                {}},
        PollRow{"MessageNotObject", R"({"messages": [3]})", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
