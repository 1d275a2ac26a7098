/*
 * Turns a string into pixels of the region bitmap, using FreeType for the glyphs and lodepng for
 * the background. Construction loads the background first, because its height decides the font
 * size and the text offset. setText then loads the glyphs, measures them, makes sure the region is
 * large enough, copies the background in and blends each glyph over it. mTextMutex guards the text
 * and the background, and the inherited mRegionMutex the bitmap; where both are needed the region
 * mutex is taken first.
 */
#include "TextOverlay.h"

#include <lodepng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "DevicePaths.h"
#include "Log.h"

namespace {

// For example 70 becomes 80, while 64 and 0 stay as they are.
int32_t roundUp16(int32_t value) {
    const int32_t r = value % 16;
    return r != 0 ? value - r + 16 : value;
}

}  // namespace

TextOverlay::TextOverlay(const std::string& quality)
    : TextOverlay(quality, orv::devicePath("/vendor/datetime-bg_" + quality + ".png"),
                  orv::devicePath("/vendor/Roboto-Regular.ttf")) {}

TextOverlay::TextOverlay(const std::string& quality, const std::string& backgroundPath, const std::string& fontPath)
    : mFontPath(fontPath) {
    LOG_INFO("Creating text overlay for \"" + quality + "\" quality");
    if (FT_Init_FreeType(&mFontLibrary) != 0) {
        mFontLibrary = nullptr;
        LOG_ERROR("Unable to initialize the FreeType lib");
        throw std::runtime_error("Unable to initialize the FreeType lib");
    }
    try {
        setBackgroundImage(backgroundPath);
        const int32_t height = getBackgroundHeight();
        // A quarter of the height is left free above and below the text. A picture 50 pixels high
        // is padded to 64, which gives offset 16 and font size 64 - 2 * 16 = 32.
        const int32_t offset = static_cast<int32_t>(std::floor(height * 0.25));
        LOG_INFO("Image height: " + std::to_string(height) + " - " + "Text offset: " + std::to_string(offset));
        LOG_INFO("Font size: " + std::to_string(height - 2 * offset));
        setFont(height - 2 * offset);
        __setTextOffset(offset, offset);
    } catch (...) {
        // No destructor runs for a failed constructor.
        if (mFontFace) FT_Done_Face(mFontFace);
        FT_Done_FreeType(mFontLibrary);
        mFontFace = nullptr;
        mFontLibrary = nullptr;
        throw;
    }
}

TextOverlay::~TextOverlay() {
    // Glyphs go before the face and the library, because freeing a glyph still needs the library
    // that allocated it.
    __releaseGlyphs();
    if (mFontFace) FT_Done_Face(mFontFace);
    if (mFontLibrary) FT_Done_FreeType(mFontLibrary);
    destroy();
}

// Replaces the face, so it must not overlap a setText on another thread: neither mutex covers the
// face. If loading fails the face stays null, and __loadGlyphs then yields no glyphs.
void TextOverlay::setFont(int32_t pixelSize) {
    if (!mFontLibrary) throw std::runtime_error("Font library not initialized");
    if (mFontFace) {
        FT_Done_Face(mFontFace);
        mFontFace = nullptr;
    }
    if (FT_New_Face(mFontLibrary, mFontPath.c_str(), 0, &mFontFace) != 0) {
        mFontFace = nullptr;
        LOG_ERROR("Unable to load font");
        throw std::runtime_error("Unable to load font");
    }
    // Width 0 tells FreeType to use the same value as the height.
    if (FT_Set_Pixel_Sizes(mFontFace, 0, static_cast<FT_UInt>(std::max(pixelSize, 0))) != 0) {
        LOG_ERROR("Unable to set font sizes");
        throw std::runtime_error("Unable to set font sizes");
    }
}

void TextOverlay::setBackgroundImage(const std::string& path) {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    // Decoding happens before the lock and into a local buffer, so a bad file leaves the former
    // background in place and readers are not held up.
    const unsigned code = lodepng::decode(pixels, width, height, path, LCT_RGBA, 8);
    if (code != 0) {
        const std::string text = std::string("PNG decoder error. ") + lodepng_error_text(code) + " (" +
                                 std::to_string(code) + "), filename=" + path;
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    LOG_INFO("Loading background image. w: " + std::to_string(width) + ", h: " + std::to_string(height));

    std::lock_guard<std::mutex> lock(mTextMutex);
    mBackgroundPixelFormat = MM_PIXEL_FORMAT_ARGB_8888;
    // The stored picture is padded to multiples of 16; the extra columns and rows stay zero, hence
    // transparent. A 250 pixel wide picture has source rows of 1000 bytes but stored rows of 1024,
    // which is why the copy below goes row by row.
    mBackgroundWidth = roundUp16(static_cast<int32_t>(width));
    mBackgroundHeight = roundUp16(static_cast<int32_t>(height));
    mBackgroundLength = mBackgroundWidth * mBackgroundHeight * 4;
    mBackgroundPixels.reset(new uint8_t[static_cast<size_t>(std::max(mBackgroundLength, 1))]());
    uint8_t* out = mBackgroundPixels.get();
    for (unsigned row = 0; row < height; ++row) {
        const unsigned char* src = pixels.data() + static_cast<size_t>(row) * width * 4;
        uint8_t* dst = out + static_cast<size_t>(row) * mBackgroundWidth * 4;
        for (unsigned col = 0; col < width; ++col) {
            // Red and blue change places, since lodepng delivers R, G, B, A and the region wants
            // B, G, R, A: 10, 20, 30, 255 becomes 30, 20, 10, 255.
            dst[4 * col + 0] = src[4 * col + 2];
            dst[4 * col + 1] = src[4 * col + 1];
            dst[4 * col + 2] = src[4 * col + 0];
            dst[4 * col + 3] = src[4 * col + 3];
        }
    }
    mHasBackground = true;
}

void TextOverlay::__setTextOffset(int32_t x, int32_t y) {
    mTextOffsetX = x;
    mTextOffsetY = y;
}

int32_t TextOverlay::getBackgroundWidth() const {
    std::lock_guard<std::mutex> lock(mTextMutex);
    return mBackgroundWidth;
}

int32_t TextOverlay::getBackgroundHeight() const {
    std::lock_guard<std::mutex> lock(mTextMutex);
    return mBackgroundHeight;
}

std::string TextOverlay::getText() const {
    std::lock_guard<std::mutex> lock(mTextMutex);
    return mText;
}

std::vector<uint8_t> TextOverlay::copyBitmap() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    // Before the first create there is no bitmap, and the result is empty.
    if (!mBitmap) return {};
    return std::vector<uint8_t>(mBitmap.get(), mBitmap.get() + mDataSize);
}

void TextOverlay::__releaseGlyphs() {
    for (FT_Glyph& glyph : mGlyphs) {
        if (glyph) FT_Done_Glyph(glyph);
        // Nulling each entry lets this run again without freeing a glyph twice.
        glyph = nullptr;
    }
}

// Fills mGlyphs and mPenPositions side by side, one entry per character that could be loaded.
// FreeType's distances here are in 1/64 pixel, hence the shifts by 6: advances of 640 and 512 put
// the pens at 0 and 10 and the end at 18, and kerning of -64 moves the second pen to 9.
void TextOverlay::__loadGlyphs() {
    __releaseGlyphs();
    mGlyphCount = 0;
    mGlyphs.assign(mText.size(), nullptr);
    mPenPositions.assign(mText.size(), {0, 0});
    if (!mFontFace) return;
    const bool useKerning = FT_HAS_KERNING(mFontFace);
    int32_t pen = 0;
    FT_UInt previous = 0;
    for (const char ch : mText) {
        // Without the cast a byte above 127 could become negative and turn into a huge character
        // code.
        const FT_UInt index = FT_Get_Char_Index(mFontFace, static_cast<unsigned char>(ch));
        // Index 0 means the font lacks the character, so such a pair gets no kerning.
        if (useKerning && previous != 0 && index != 0) {
            FT_Vector delta{};
            FT_Get_Kerning(mFontFace, previous, index, FT_KERNING_DEFAULT, &delta);
            pen += static_cast<int32_t>(delta.x >> 6);
        }
        mPenPositions[mGlyphCount] = {pen, 0};
        // A failed character does not advance mGlyphCount, so the next one reuses its slot and the
        // first mGlyphCount entries have no gaps.
        if (FT_Load_Glyph(mFontFace, index, FT_LOAD_DEFAULT) != 0) continue;
        // Takes a copy, because the face's single glyph slot is overwritten by the next load.
        if (FT_Get_Glyph(mFontFace->glyph, &mGlyphs[mGlyphCount]) != 0) {
            mGlyphs[mGlyphCount] = nullptr;
            continue;
        }
        pen += static_cast<int32_t>(mFontFace->glyph->advance.x >> 6);
        ++mGlyphCount;
        previous = index;
    }
}

void TextOverlay::__computeTextBox() {
    // Starts inside out so that the first glyph sets all four edges. Glyph boxes of x 1..9 and y
    // -2..12 at pens 0 and 10 give 1, -2, 19, 12.
    int32_t box[4] = {32000, 32000, -32000, -32000};
    for (int32_t i = 0; i < mGlyphCount; ++i) {
        FT_BBox glyphBox{};
        FT_Glyph_Get_CBox(mGlyphs[i], FT_GLYPH_BBOX_PIXELS, &glyphBox);
        const int32_t px = mPenPositions[i].first, py = mPenPositions[i].second;
        box[0] = std::min<int32_t>(box[0], static_cast<int32_t>(glyphBox.xMin) + px);
        box[1] = std::min<int32_t>(box[1], static_cast<int32_t>(glyphBox.yMin) + py);
        box[2] = std::max<int32_t>(box[2], static_cast<int32_t>(glyphBox.xMax) + px);
        box[3] = std::max<int32_t>(box[3], static_cast<int32_t>(glyphBox.yMax) + py);
    }
    // Still inside out means there were no glyphs, as for an empty text; the box becomes zero in
    // size.
    if (box[0] > box[2]) std::fill(box, box + 4, 0);
    std::copy(box, box + 4, mTextBox);
}

// Weighs each channel by coverage: background 100, colour 200 and coverage 128 give (100 * 127 +
// 200 * 128) / 255 = 150. Coverage 0 returns the background, and 255 the colour at full opacity.
void TextOverlay::blendPixel(const uint8_t* background, uint8_t coverage, uint32_t color, uint8_t* out) {
    const uint32_t a = coverage;
    const uint32_t blue = color & 0xFF, green = (color >> 8) & 0xFF, red = (color >> 16) & 0xFF;
    out[0] = static_cast<uint8_t>((background[0] * (255 - a) + blue * a) / 255);
    out[1] = static_cast<uint8_t>((background[1] * (255 - a) + green * a) / 255);
    out[2] = static_cast<uint8_t>((background[2] * (255 - a) + red * a) / 255);
    out[3] = static_cast<uint8_t>((background[3] * (255 - a) + 255 * a) / 255);
}

void TextOverlay::__blendGlyph(const FT_Bitmap& glyph, int32_t x, int32_t y) {
    // The loop reads one coverage byte per pixel, so other pixel modes are skipped, as are glyphs
    // without pixels.
    if (glyph.pixel_mode != FT_PIXEL_MODE_GRAY || !glyph.buffer) return;
    const uint32_t color = mTextColor.load();
    const int32_t pitch = std::abs(glyph.pitch);
    static const uint8_t kTransparent[4] = {0, 0, 0, 0};
    uint8_t* bitmap = mBitmap.get();
    const uint8_t* background = mBackgroundPixels.get();
    for (int32_t r = 0; r < static_cast<int32_t>(glyph.rows); ++r) {
        const int32_t py = y + r;
        if (py < 0 || py >= mHeight) continue;
        for (int32_t c = 0; c < static_cast<int32_t>(glyph.width); ++c) {
            const int32_t px = x + c;
            // Glyph pixels outside the bitmap are left out; outside the
            // background picture they blend over transparency.
            if (px < 0 || px >= mWidth) continue;
            // Rows are pitch bytes apart, which may be more than the glyph's width.
            const uint8_t a = glyph.buffer[static_cast<size_t>(r) * pitch + c];
            const uint8_t* bg = kTransparent;
            if (mHasBackground && px < mBackgroundWidth && py < mBackgroundHeight) {
                bg = background + (static_cast<size_t>(py) * mBackgroundWidth + px) * 4;
            }
            blendPixel(bg, a, color, bitmap + (static_cast<size_t>(py) * mWidth + px) * 4);
        }
    }
}

void TextOverlay::setText(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mTextMutex);
        mText = text;
    }
    __loadGlyphs();
    __computeTextBox();
    // A box 149 wide and 14 high asks for 160x16; with a 256x64 background the region becomes
    // 256x64.
    int32_t width = roundUp16(mTextBox[2] - mTextBox[0]);
    int32_t height = roundUp16(mTextBox[3] - mTextBox[1]);
    {
        std::lock_guard<std::mutex> lock(mTextMutex);
        if (mHasBackground) {
            width = std::max(width, mBackgroundWidth);
            height = std::max(height, mBackgroundHeight);
        }
    }
    try {
        // Called with neither mutex held, because create locks the region mutex itself.
        create(OVERLAY_RGN, OverlayRegionSize{width, height, MM_PIXEL_FORMAT_ARGB_8888});
    } catch (...) {
        __releaseGlyphs();
        throw;
    }

    std::lock_guard<std::mutex> regionLock(mRegionMutex);
    std::lock_guard<std::mutex> textLock(mTextMutex);
    uint8_t* bitmap = mBitmap.get();
    // create may have kept the old bitmap, so the previous text has to be wiped first.
    std::memset(bitmap, 0, mDataSize);
    if (mHasBackground) {
        // Both sizes are limited because the region can be larger than the background, and the
        // background may have been replaced since the size was worked out.
        const int32_t rows = std::min(mBackgroundHeight, mHeight);
        const int32_t columns = std::min(mBackgroundWidth, mWidth);
        for (int32_t row = 0; row < rows; ++row) {
            std::memcpy(bitmap + static_cast<size_t>(row) * mWidth * 4,
                        mBackgroundPixels.get() + static_cast<size_t>(row) * mBackgroundWidth * 4,
                        static_cast<size_t>(columns) * 4);
        }
    }
    const int32_t boxHeight = mTextBox[3] - mTextBox[1];
    for (int32_t i = 0; i < mGlyphCount; ++i) {
        // FreeType wants the origin in 1/64 pixel, so pen 10 becomes 640.
        FT_Vector origin{static_cast<FT_Pos>(mPenPositions[i].first) * 64,
                         static_cast<FT_Pos>(mPenPositions[i].second) * 64};
        // The last argument makes FreeType free the outline and put the rendered bitmap in its
        // place. On failure the outline stays, so the FT_Done_Glyph below frees whichever is
        // there.
        if (FT_Glyph_To_Bitmap(&mGlyphs[i], FT_RENDER_MODE_NORMAL, &origin, 1) == 0) {
            const FT_BitmapGlyph glyph = reinterpret_cast<FT_BitmapGlyph>(mGlyphs[i]);
            // The left value already includes the pen position, as the origin was applied while
            // rendering. The top value counts upward from the baseline and is therefore
            // subtracted: box height 24, offset 16 and top 21 start the glyph at row 19.
            __blendGlyph(glyph->bitmap, mTextOffsetX + glyph->left, boxHeight + mTextOffsetY - glyph->top);
        }
        FT_Done_Glyph(mGlyphs[i]);
        mGlyphs[i] = nullptr;
    }
    // Marked while both mutexes are held, so update cannot hand over a half-drawn bitmap.
    markForUpdate();
}
