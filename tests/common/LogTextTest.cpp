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
        {"C1 control stays as UTF-8 text", "\xc2\x9b", "\xc2\x9b"},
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
