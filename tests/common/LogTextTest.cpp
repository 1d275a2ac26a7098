/*
 * Checks how text from outside is made fit for a single log line: control characters, broken UTF-8
 * and backslashes become \xNN escapes, while other valid UTF-8 passes unchanged. Two tables fix
 * exact results, first for the escaping and then for cuts at chosen bounds. A further test builds
 * its own expectation unit by unit and compares it at every bound, and the last one covers the
 * default bound. logSafe cuts and adds a mark that counts the input bytes left out, on top of the
 * bound; logSafeWhole does not cut.
 */
#include "LogText.h"

#include <gtest/gtest.h>

namespace {

// `in` is a std::string so that it can hold a NUL: that row gives its length, 5, because a plain
// literal would end at the NUL.
struct Case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(LogTextTest, EscapesControlsAndBrokenUtf8AndKeepsValidUtf8) {
    // Escaping the backslash keeps the output unambiguous: a real newline gives \x0a, while the
    // four typed characters \x0a give \x5cx0a.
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
        // These inputs are far below the default bound, so the form that cuts and the one that
        // does not must agree.
        EXPECT_EQ(orv::logSafeWhole(c.in), c.out) << c.what;
    }
}

TEST(LogTextTest, ALongTextIsCutAtTheBoundAndTheMarkSaysWhatWasLeftOut) {
    struct Cut {
        const char* what;
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // Limits count written bytes, the mark counts input bytes. In "ab\ncd" the newline is written
    // as four bytes, so "ab" and the escape need 2 + 4 = 6. At 6 only "cd" is left out, 2 of 5; at
    // 5 the escape does not fit and everything from it on goes, 3 of 5.
    const Cut cases[] = {
        {"fits exactly", "abc", 3, "abc"},
        {"one byte over", "abcd", 3, "abc... (1 of 4 bytes left out)"},
        {"nothing fits", "abc", 0, "... (3 of 3 bytes left out)"},
        // A character is shown whole or not at all.
        {"two-byte letter across the bound", "a\xc3\xa9z", 2, "a... (3 of 4 bytes left out)"},
        {"two-byte letter up to the bound", "a\xc3\xa9z", 3, "a\xc3\xa9... (1 of 4 bytes left out)"},
        {"four-byte character across the bound", "ab\xf0\x9f\x93\xb7", 5, "ab... (4 of 6 bytes left out)"},
        // So is an escape: a cut never leaves "\x0" that could read as something else.
        {"escape across the bound", "ab\ncd", 5, "ab... (3 of 5 bytes left out)"},
        {"escape up to the bound", "ab\ncd", 6, "ab\\x0a... (2 of 5 bytes left out)"},
        {"C1 control across the bound", "a\xc2\x9bz", 8, "a... (3 of 4 bytes left out)"},
        {"C1 control up to the bound", "a\xc2\x9bz", 9, "a\\xc2\\x9b... (1 of 4 bytes left out)"},
        {"backslash across the bound", "a\\b", 4, "a... (2 of 3 bytes left out)"},
        // The bound is on what the line carries: escapes count at their written size.
        {"short text of controls", std::string(300, '\n'), 16, "\\x0a\\x0a\\x0a\\x0a... (296 of 300 bytes left out)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orv::logSafe(c.in, c.limit), c.out) << c.what;
    }
}

// Every bound on a text made of every kind of unit: the line keeps the longest run of
// whole units that fits, and the mark counts the bytes of the rest.
TEST(LogTextTest, EveryBoundKeepsTheLongestRunOfWholeCharactersAndEscapes) {
    // Each pair holds a unit as it comes in and as it is written. One round is 16 bytes in and 34
    // bytes out.
    const std::pair<std::string, std::string> units[] = {
        {"a", "a"},
        {"\n", "\\x0a"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xc2\x9b", "\\xc2\\x9b"},
        {"\xf0\x9f\x93\xb7", "\xf0\x9f\x93\xb7"},
        {"\x80", "\\x80"},
        {"\\", "\\x5c"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\x1b", "\\x1b"},
    };
    std::string text;
    std::string whole;
    for (int round = 0; round < 3; ++round) {
        for (const auto& u : units) {
            text += u.first;
            whole += u.second;
        }
    }
    EXPECT_EQ(orv::logSafeWhole(text), whole);
    // Three rounds are written as 102 bytes, so the last two limits, 102 and 103, show the whole
    // text without a mark.
    for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit) {
        std::string shown;
        std::size_t taken = 0;
        bool full = false;
        for (int round = 0; round < 3 && !full; ++round) {
            for (const auto& u : units) {
                // The first unit that does not fit ends both loops, even if a later, shorter one
                // would fit. At limit 7 the first three units fill 1 + 4 + 2 bytes and stand for 4
                // of the 48 input bytes, so the mark says 44 of 48.
                if (shown.size() + u.second.size() > limit) {
                    full = true;
                    break;
                }
                shown += u.second;
                taken += u.first.size();
            }
        }
        const std::string expected =
            taken == text.size()
                ? shown
                : shown + "... (" + std::to_string(text.size() - taken) + " of " + std::to_string(text.size()) +
                      " bytes left out)";
        // ASSERT stops at the first wrong limit, as one mistake would probably fail at many of
        // them.
        ASSERT_EQ(orv::logSafe(text, limit), expected) << "limit " << limit;
    }
}

TEST(LogTextTest, TheBoundIsTheDefaultAndTheWholeFormIsAskedForByName) {
    const std::string big(100000, '\n');
    const std::string line = orv::logSafe(big);
    // At four written bytes each, 256 newlines fill the 1024-byte bound exactly, which leaves
    // 100000 - 256 = 99744.
    const std::string mark = "... (99744 of 100000 bytes left out)";
    EXPECT_EQ(line.size(), orv::kOutsideTextLogBytes + mark.size());
    EXPECT_EQ(line.substr(orv::kOutsideTextLogBytes), mark);

    // A text of exactly the bound passes without a mark; one byte more brings it.
    const std::string fits(orv::kOutsideTextLogBytes, 'x');
    EXPECT_EQ(orv::logSafe(fits), fits);
    EXPECT_EQ(orv::logSafe(fits + "y"), fits + "... (1 of 1025 bytes left out)");

    EXPECT_EQ(orv::logSafeWhole(big).size(), big.size() * 4);
}

}  // namespace
