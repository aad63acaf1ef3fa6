// What a log line may carry: the text a camera sent, never its controls.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/log.h"

namespace {

struct EscapeCase {
    const char* name;
    std::string line;
    std::string shown;
};

class EscapeControls : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControls, LeavesTextAndEscapesTheRest) {
    EXPECT_EQ(escapeControls(GetParam().line), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeControls,
    ::testing::Values(EscapeCase{"plain", "QUELTLink 10.0.0.5: message on device/info",
                                 "QUELTLink 10.0.0.5: message on device/info"},
                      EscapeCase{"cyrillicAndEmoji", "Обновлено \xF0\x9F\x98\x80",
                                 "Обновлено \xF0\x9F\x98\x80"},
                      // A serial that clears the screen, recolours and retitles the terminal.
                      EscapeCase{"terminalEscapes", "SN \x1b[2J\x1b[31mred\x1b]0;title\x07",
                                 "SN \\x1b[2J\\x1b[31mred\\x1b]0;title\\x07"},
                      // A forged second line, and the other C0 controls alike.
                      EscapeCase{"lineEndsAndTabs", "ok\r\nQUELTLink 10.0.0.9: Обновлено\tx",
                                 "ok\\x0d\\x0aQUELTLink 10.0.0.9: Обновлено\\x09x"},
                      EscapeCase{"nulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      // C1 controls as UTF-8 (U+009B is a CSI to some terminals).
                      EscapeCase{"c1Controls",
                                 "x\xC2\x9B"
                                 "31my\xC2\x85",
                                 "x\\xc2\\x9b31my\\xc2\\x85"},
                      EscapeCase{"nbspStays", "\xC2\xA0nbsp", "\xC2\xA0nbsp"},
                      // Bytes that are no UTF-8: a lone CSI byte, a cut sequence, an overlong.
                      EscapeCase{"notUtf8",
                                 "a\x9b"
                                 "b\xD0 c\xC0\xAF",
                                 "a\\x9bb\\xd0 c\\xc0\\xaf"},
                      EscapeCase{"backslashStays", "C:\\fw\\x41.dfu", "C:\\fw\\x41.dfu"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string caught;
void catchLine(std::string_view line) {
    caught.append(line);
}

TEST(LogLine, EveryLineIsEscapedAndEndsOnce) {
    caught.clear();
    setLogWriter(catchLine);
    logLine("QUELTLink 10.0.0.5: serial \x1b[2J\nforged line\r");
    setLogWriter(nullptr);
    EXPECT_EQ(caught, "QUELTLink 10.0.0.5: serial \\x1b[2J\\x0aforged line\\x0d\n");
}

} // namespace
