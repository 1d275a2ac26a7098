// One overlay region of the media kit: a bitmap that the encoder blends into
// every picture of the channel it is attached to. The kit region comes into
// being at the first create(); derived classes draw into the bitmap (under the
// region mutex) and mark it for update, and the encoder thread hands changed
// bitmaps to the kit through update().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mediakit.h"

struct OverlayRegionSize {
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelFormat = 0;
};

struct OverlayRegionPosition {
    int32_t x = 0;
    int32_t y = 0;
    int32_t layer = 0;
};

class OverlayRegion {
public:
    OverlayRegion();
    // Virtual so that a region is destroyed as what it is, whatever pointer owns it.
    virtual ~OverlayRegion();
    OverlayRegion(const OverlayRegion&) = delete;
    OverlayRegion& operator=(const OverlayRegion&) = delete;

    // Creates the kit region with a zeroed bitmap, or keeps the current one when
    // the format is the same and the size is no larger.
    void create(int32_t type, const OverlayRegionSize& size);
    void destroy();
    void attachToChannel(int32_t module, int32_t device, int32_t channel);
    // x and y are rounded up to a multiple of 16. Returns the kit's result.
    int32_t setPosition(const OverlayRegionPosition& position);
    int32_t show() { return setVisible(true); }
    int32_t hide() { return setVisible(false); }
    int32_t setVisible(bool visible);
    void markForUpdate() { mDirty.store(true); }
    // Hands the bitmap to the kit when it changed since the last hand-over.
    void update();
    uint32_t getHandle() const { return mHandle; }

    // Read-only views, for the owner and diagnostics.
    int32_t getX() const;
    int32_t getY() const;
    int32_t getLayer() const;
    bool isVisible() const;
    bool isCreated() const;
    bool isAttached() const;
    bool isDirty() const { return mDirty.load(); }
    OverlayRegionSize getSize() const;

protected:
    virtual void prepareUpdate() {}
    // Callers hold mRegionMutex.
    uint8_t* __bitmapData() { return mBitmap.get(); }
    RGN_CHN_ATTR_S __channelAttributes() const;
    void __attach();
    void __destroy();

    uint32_t mHandle = 0;
    int32_t mType = 0;
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mPixelFormat = 0;
    int32_t mX = -1;
    int32_t mY = -1;
    int32_t mLayer = -1;
    bool mVisible = false;
    MPP_CHN_S mChannel{};
    bool mAttached = false;
    BITMAP_S mBitmapDescriptor{};
    uint32_t mDataSize = 0;
    mutable std::mutex mRegionMutex;
    std::shared_ptr<uint8_t[]> mBitmap;
    bool mCreated = false;
    std::atomic<bool> mDirty{false};

private:
    static std::mutex sHandleMutex;
    static uint32_t sHandleCounter;
};
