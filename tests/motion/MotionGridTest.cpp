// The blocked-block grid and the base64 text it is stored as.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Base64.h"
#include "MotionGrid.h"

namespace {

// Copies the characters one by one, so a zero byte inside the string is kept and an empty string
// gives an empty vector.
std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 run twice through the remainders modulo 3, which decide whether the text ends
    // in no, two or one padding characters.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.first);
        EXPECT_EQ(v.second, orv::base64Encode(bytesOf(v.first)));
        EXPECT_EQ(bytesOf(v.first), orv::base64Decode(v.second));
    }
    // Every byte value, and both characters beyond the letters and digits.
    std::vector<uint8_t> all(256);
    // 256 is 85 * 3 + 1, so this text also ends in two padding characters. Byte 249 starts a group
    // and gives 249 >> 2 = 62, the '+'; byte 255 starts the last one and gives 63, the '/'.
    for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
    const std::string text = orv::base64Encode(all);
    EXPECT_NE(std::string::npos, text.find('+'));
    EXPECT_NE(std::string::npos, text.find('/'));
    EXPECT_EQ(all, orv::base64Decode(text));
    // '+', '/' and '8' are 62, 63 and 60: the bits 111110 111111 1111 00 make 0xfb, 0xff and two
    // spare zero bits.
    EXPECT_EQ((std::vector<uint8_t>{0xfb, 0xff}), orv::base64Decode("+/8="));
}

TEST(Base64, MalformedTextIsRefused) {
    // For the spare bits: 'g' is 32 (100000), so "Zg==" leaves four zero bits, while 'h' is 33
    // (100001) and leaves a one behind.
    const char* bad[] = {
        "Zg",         // no padding
        "Zg=",        // short padding
        "Zm9vY",      // length not a multiple of 4
        "Z===",       // too much padding
        "====",       //
        "Zm=v",       // padding inside
        "Zg==Zg==",   // padding before the end
        "Zm9v\n",     // white space
        " Zm9v",      //
        "Zm9v-_==",   // URL alphabet
        "Zh==",       // bits beyond the last byte set
        "Zm9=",       //
    };
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        SCOPED_TRACE(bad[i]);
        EXPECT_THROW(orv::base64Decode(bad[i]), std::invalid_argument);
    }
    // The explicit length keeps the zero byte. Its 8 characters are a multiple of 4, and text cut
    // at the zero would be the valid "Zm9v".
    EXPECT_THROW(orv::base64Decode(std::string("Zm9v\0Yg=", 8)), std::invalid_argument);
}

TEST(MotionGrid, IndexesBitsAndTheBlockedList) {
    MotionGrid grid(25, 25);
    // 25 * 25 = 625 bits fill 78 bytes and need one bit of a 79th.
    EXPECT_EQ(79u, grid.getGrid().size());
    EXPECT_EQ(0u, grid.blockIndex(0, 0));
    // Rows follow each other: y * 25 + x = 1 * 25 + 24.
    EXPECT_EQ(49u, grid.blockIndex(24, 1));
    EXPECT_EQ(624u, grid.blockIndex(24, 24));

    grid.setBlocked(24, 1);
    grid.setBlocked(0, 0);
    grid.setBlocked(3, 2);
    const std::vector<uint8_t> bytes = grid.getGrid();
    EXPECT_EQ(0x01, bytes[0]);  // bit 0
    // Both bits share byte 49 / 8 = 53 / 8 = 6, at positions 1 and 5: 0x02 | 0x20.
    EXPECT_EQ(0x22, bytes[6]);  // bits 49 and 53: (24, 1) and (3, 2)
    EXPECT_TRUE(grid.isBlocked(3, 2));
    // The swapped pair is a different bit, 3 * 25 + 2 = 77, so mixing up x and y would show here.
    EXPECT_FALSE(grid.isBlocked(2, 3));
    // x ascending, then y.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {3, 2}, {24, 1}}), grid.getBlockedBlocks());

    grid.clear();
    EXPECT_TRUE(grid.getBlockedBlocks().empty());
    EXPECT_EQ(std::vector<uint8_t>(79, 0), grid.getGrid());

    // A stored grid: the list follows it.
    std::vector<uint8_t> stored(79, 0);
    stored[78] = 0x01;  // bit 624: block (24, 24)
    grid.setGrid(stored);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{24, 24}}), grid.getBlockedBlocks());
}

TEST(MotionGrid, ErrorTexts) {
    MotionGrid grid(25, 25);
    // Each coordinate needs its own check: (25, 1) would give index 50, which is a valid bit, that
    // of block (0, 2).
    struct Row {
        uint32_t x, y;
        const char* text;
    } rows[] = {
        {25, 1, "Invalid block index: (25, 1)"},
        {0, 25, "Invalid block index: (0, 25)"},
        {4294967295u, 0, "Invalid block index: (4294967295, 0)"},
    };
    for (const Row& r : rows) {
        try {
            grid.setBlocked(r.x, r.y);
            ADD_FAILURE() << r.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(r.text, e.what());
        }
    }
    try {
        // The bytes are all ones so that even a partly copied grid would show in the all-zero
        // check below.
        grid.setGrid(std::vector<uint8_t>(3, 0xff));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Different sizes of grid vectors tried to be set. Current grid size: 79. Setted grid size: 3",
                     e.what());
    }
    EXPECT_EQ(std::vector<uint8_t>(79, 0), grid.getGrid());

    MotionGrid odd(3, 3);
    EXPECT_EQ(2u, odd.getGrid().size());
}

}  // namespace
