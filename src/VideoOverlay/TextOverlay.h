// An overlay region showing one line of text drawn with FreeType over a PNG
// background picture (which every text overlay needs).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OverlayRegion.h"

class TextOverlay : public OverlayRegion {
public:
    // Background "/vendor/datetime-bg_<quality>.png", font "/vendor/Roboto-Regular.ttf".
    explicit TextOverlay(const std::string& quality);
    // The same with the two files given (tests, tools).
    TextOverlay(const std::string& quality, const std::string& backgroundPath, const std::string& fontPath);
    ~TextOverlay() override;

    void setFont(int32_t pixelSize);
    void setBackgroundImage(const std::string& path);
    // Draws the text (one byte is one character code) over the background.
    void setText(const std::string& text);
    std::string getText() const;

    // ARGB word: byte 0 blue, byte 1 green, byte 2 red; the top byte is not used.
    void setTextColor(uint32_t color) { mTextColor.store(color); }
    uint32_t getTextColor() const { return mTextColor.load(); }

    int32_t getBackgroundWidth() const;
    int32_t getBackgroundHeight() const;
    std::pair<int32_t, int32_t> getTextOffset() const { return {mTextOffsetX, mTextOffsetY}; }
    // A copy of the bitmap as last drawn (B, G, R, A bytes, rows of the region width).
    std::vector<uint8_t> copyBitmap() const;

    // One pixel of the glyph blend: background bgra, glyph coverage (0..255) and
    // text colour give the new bgra.
    static void blendPixel(const uint8_t* background, uint8_t coverage, uint32_t color, uint8_t* out);

protected:
    void __setTextOffset(int32_t x, int32_t y);
    void __loadGlyphs();
    void __computeTextBox();
    void __releaseGlyphs();
    // Callers hold the region mutex and the text mutex.
    void __blendGlyph(const FT_Bitmap& glyph, int32_t x, int32_t y);

    int32_t mBackgroundWidth = 0;
    int32_t mBackgroundHeight = 0;
    int32_t mBackgroundPixelFormat = 0;
    std::string mText;
    FT_Library mFontLibrary = nullptr;
    FT_Face mFontFace = nullptr;
    std::vector<FT_Glyph> mGlyphs;
    std::vector<std::pair<int32_t, int32_t>> mPenPositions;
    int32_t mGlyphCount = 0;
    int32_t mTextBox[4] = {0, 0, 0, 0};  // x min, y min, x max, y max (y upward)
    std::atomic<uint32_t> mTextColor{0};
    std::shared_ptr<uint8_t[]> mBackgroundPixels;
    mutable std::mutex mTextMutex;
    int32_t mBackgroundLength = 0;
    bool mHasBackground = false;
    int32_t mTextOffsetX = 0;
    int32_t mTextOffsetY = 0;
    std::string mFontPath;
};
