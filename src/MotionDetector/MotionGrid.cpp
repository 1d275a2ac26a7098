/*
 * Keeps one bit a block in a byte vector and derives the list of blocked coordinates from it on
 * demand. Changes to the bits mark the list stale, and getBlockedBlocks rebuilds it. Because that
 * method returns a reference to the member, callers must keep changes and new requests away while
 * they walk the list.
 */
#include "MotionGrid.h"

#include <algorithm>
#include <stdexcept>
#include <string>

// The byte count is rounded up: 25 by 25 gives 625 blocks and (625 + 7) / 8 = 79 bytes.
MotionGrid::MotionGrid(uint32_t horizontalSize, uint32_t verticalSize)
    : mHorizontalSize(horizontalSize),
      mVerticalSize(verticalSize),
      mBlockCount(horizontalSize * verticalSize),
      mBits((size_t(mBlockCount) + 7) / 8, 0) {}

// Reads only constant sizes, so it needs no lock. In a grid 25 wide, block (3, 2) has index 53:
// byte 6, bit 5.
uint32_t MotionGrid::blockIndex(uint32_t x, uint32_t y) const {
    if (x >= mHorizontalSize || y >= mVerticalSize)
        throw std::runtime_error("Invalid block index: (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    return x + y * mHorizontalSize;
}

bool MotionGrid::isBlocked(uint32_t x, uint32_t y) const {
    const uint32_t index = blockIndex(x, y);
    return (mBits[index / 8] >> (index % 8)) & 1u;
}

void MotionGrid::setBlocked(uint32_t x, uint32_t y) {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint32_t index = blockIndex(x, y);
    mBits[index / 8] = uint8_t(mBits[index / 8] | (1u << (index % 8)));
    mListValid = false;
}

void MotionGrid::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::fill(mBits.begin(), mBits.end(), uint8_t(0));
    mListValid = false;
}

void MotionGrid::setGrid(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (bytes.size() != mBits.size())
        throw std::runtime_error("Different sizes of grid vectors tried to be set. Current grid size: " +
                                 std::to_string(mBits.size()) + ". Setted grid size: " + std::to_string(bytes.size()));
    mBits = bytes;
    mListValid = false;
}

std::vector<uint8_t> MotionGrid::getGrid() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBits;
}

const std::vector<std::pair<uint32_t, uint32_t>>& MotionGrid::getBlockedBlocks() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mListValid) {
        mBlockedBlocks.clear();
        for (uint32_t x = 0; x < mHorizontalSize; ++x)
            for (uint32_t y = 0; y < mVerticalSize; ++y)
                if (isBlocked(x, y)) mBlockedBlocks.emplace_back(x, y);
        mListValid = true;
    }
    return mBlockedBlocks;
}
