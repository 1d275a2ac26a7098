#include "LogText.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(LogTextTest, EscapesControlsAndBrokenUtf8AndKeepsValidUtf8) {
    const Case cases[] = {
        {"plain", "getStatus", "getStatus"},
        {"forged line", "x\nTransitioning FSM from <Connected> to <Factory reset>\ny",
         "x\\x0aTransitioning FSM from <Connected> to <Factory reset>\\x0ay"},
        {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
        {"escape code", "\x1b[2J\x1b[1;31mred", "\\x1b[2J\\x1b[1;31mred"},
        {"DEL and NUL", std::string("a\x7f" "b\0c", 5), "a\\x7fb\\x00c"},
        {"two, three and four byte UTF-8", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"lone continuation", "a\x80z", "a\\x80z"},
        {"truncated sequence", "a\xe2\x82", "a\\xe2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // C1 controls are escaped byte by byte, like the rest; the characters around
        // them are not.
        {"C1 CSI", "a\xc2\x9b" "31mred", "a\\xc2\\x9b31mred"},
        {"U+007F (DEL), just below them", "\x7f", "\\x7f"},
        {"U+0080, the first C1 control", "\xc2\x80", "\\xc2\\x80"},
        {"U+009F, the last C1 control", "\xc2\x9f", "\\xc2\\x9f"},
        {"U+00A0, past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        // A backslash from a peer never passes for an escape.
        {"backslash", "a\\b", "a\\x5cb"},
        {"forged escape", "\\x0aTransitioning", "\\x5cx0aTransitioning"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orv::logSafe(c.in), c.out) << c.what;
    }
}

TEST(LogTextTest, LimitKeepsAPrefixAndTellsTheTotal) {
    EXPECT_EQ(orv::logSafe("abc", 3), "abc");
    EXPECT_EQ(orv::logSafe("abcdef", 3), "abc... (6 bytes)");
    // A sequence cut by the limit is shown byte by byte, never dropped silently.
    EXPECT_EQ(orv::logSafe("a\xc3\xa9z", 2), "a\\xc3... (4 bytes)");
    const std::string big(100000, '\n');
    const std::string line = orv::logSafe(big, 1024);
    EXPECT_EQ(line.size(), 1024 * 4 + std::string("... (100000 bytes)").size());
}

}  // namespace
