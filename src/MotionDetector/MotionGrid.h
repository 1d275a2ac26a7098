// The blocks of the motion picture that the user has blocked: one bit a block,
// block (x, y) at bit x + y * horizontal size (bit 0 of a byte is its least
// significant), a set bit meaning blocked.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

class MotionGrid {
public:
    MotionGrid(uint32_t horizontalSize, uint32_t verticalSize);

    // Raises std::runtime_error "Invalid block index: (x, y)" outside the grid.
    uint32_t blockIndex(uint32_t x, uint32_t y) const;
    bool isBlocked(uint32_t x, uint32_t y) const;
    void setBlocked(uint32_t x, uint32_t y);
    void clear();
    // The bytes must have the storage's size, else std::runtime_error.
    void setGrid(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> getGrid();
    // Blocked blocks, x ascending and for equal x, y ascending. The list is
    // rebuilt on the first request after a change.
    const std::vector<std::pair<uint32_t, uint32_t>>& getBlockedBlocks();

    uint32_t getHorizontalSize() const { return mHorizontalSize; }
    uint32_t getVerticalSize() const { return mVerticalSize; }

private:
    const uint32_t mHorizontalSize;
    const uint32_t mVerticalSize;
    const uint32_t mBlockCount;
    std::mutex mMutex;
    bool mListValid = false;
    std::vector<uint8_t> mBits;
    std::vector<std::pair<uint32_t, uint32_t>> mBlockedBlocks;
};
