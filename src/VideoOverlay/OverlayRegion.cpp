/*
 * Manages the life of one kit region and its bitmap, from handle to release. create allocates the
 * bitmap, registers as a user of the media system and asks the kit for the region; __destroy
 * undoes the kit part and gives up that use. Position, visibility and channel are kept in members,
 * so they can be set before the region exists and are applied again whenever it is rebuilt.
 * mRegionMutex guards this state and the bitmap, while the atomic mDirty tells update whether
 * there is something to hand over.
 */
#include "OverlayRegion.h"

#include <cstdio>
#include <cstring>

#include "DeviceManager.h"
#include "Log.h"

std::mutex OverlayRegion::sHandleMutex;
uint32_t OverlayRegion::sHandleCounter = 100;

OverlayRegion::OverlayRegion() {
    std::lock_guard<std::mutex> lock(sHandleMutex);
    // Handles run from 100 to 1023: once 1023 is given out the counter reaches 1024 and goes back
    // to 100. The static mutex keeps two regions built at once from drawing the same number.
    mHandle = sHandleCounter;
    ++sHandleCounter;
    if (sHandleCounter >= 1024) sHandleCounter = 100;
}

OverlayRegion::~OverlayRegion() {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    __destroy();
}

void OverlayRegion::create(int32_t type, const OverlayRegionSize& size) {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    if (mCreated) {
        // A region that is large enough is kept with its old size and content, so drawing code
        // must use mWidth as the row length, not the width it asked for. A 640x48 region asked for
        // 320x48 stays 640 wide; asked for 656x32 it is rebuilt as exactly 656x32.
        if (size.pixelFormat == mPixelFormat && size.width <= mWidth && size.height <= mHeight) return;
        __destroy();
    }
    mType = type;
    mWidth = size.width;
    mHeight = size.height;
    mPixelFormat = size.pixelFormat;
    mBitmapDescriptor.mPixelFormat = size.pixelFormat;
    mBitmapDescriptor.mWidth = static_cast<uint32_t>(size.width);
    mBitmapDescriptor.mHeight = static_cast<uint32_t>(size.height);
    mDataSize = BITMAP_S_GetdataSize(&mBitmapDescriptor);
    // At least one byte is allocated, and the trailing parentheses zero it, which leaves the new
    // bitmap fully transparent.
    mBitmap.reset(new uint8_t[mDataSize > 0 ? mDataSize : 1]());
    // The descriptor holds a plain pointer into mBitmap and must be renewed with each new buffer,
    // or update would hand the kit freed memory.
    mBitmapDescriptor.mpData = mBitmap.get();

    // The region counts as a user of the media system before the kit is asked
    // for it: with no other user the kit would refuse the region.
    DeviceManager::checkInitSystem();
    RGN_ATTR_S attributes{};
    attributes.enType = type;
    attributes.overlay.mPixelFmt = size.pixelFormat;
    attributes.overlay.mBgColor = 0;
    attributes.overlay.mSize.Width = static_cast<uint32_t>(size.width);
    attributes.overlay.mSize.Height = static_cast<uint32_t>(size.height);
    AW_MPI_RGN_Create(mHandle, &attributes);
    mCreated = true;
    // mAttached survives __destroy, so a rebuilt region returns to its former channel with its
    // former position and visibility.
    if (mAttached) __attach();
}

void OverlayRegion::destroy() {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    __destroy();
}

void OverlayRegion::__destroy() {
    if (!mCreated) return;
    LOG_INFO_AS("destroy", "Destroying overlay region");
    AW_MPI_RGN_DetachFromChn(mHandle, &mChannel);
    AW_MPI_RGN_Destroy(mHandle);
    mCreated = false;
    try {
        // Balances the checkInitSystem call in create; the mCreated test above makes it run once
        // per created region.
        DeviceManager::checkDeinitSystem();
    } catch (const std::exception& e) {
        // Already logged by the device manager; a region going away never fails.
        (void)e;
    }
}

RGN_CHN_ATTR_S OverlayRegion::__channelAttributes() const {
    RGN_CHN_ATTR_S attributes{};
    attributes.bShow = mVisible ? 1 : 0;
    attributes.enType = mType;
    attributes.x = mX;
    attributes.y = mY;
    attributes.mFgAlpha = 0;
    attributes.mBgAlpha = 0;
    attributes.mLayer = mLayer;
    return attributes;
}

void OverlayRegion::__attach() {
    const RGN_CHN_ATTR_S attributes = __channelAttributes();
    AW_MPI_RGN_AttachToChn(mHandle, &mChannel, &attributes);
    // Set whatever the kit answers, so attaching before the first create still counts as a request
    // that create carries out.
    mAttached = true;
}

void OverlayRegion::attachToChannel(int32_t module, int32_t device, int32_t channel) {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    mChannel.mModId = module;
    mChannel.mDevId = device;
    mChannel.mChnId = channel;
    __attach();
}

int32_t OverlayRegion::setPosition(const OverlayRegionPosition& position) {
    // For example 10 becomes 16, 17 becomes 32 and 32 stays 32.
    const auto roundUp = [](int32_t value) {
        const int32_t r = value % 16;
        return r != 0 ? value - r + 16 : value;
    };
    std::lock_guard<std::mutex> lock(mRegionMutex);
    mX = roundUp(position.x);
    mY = roundUp(position.y);
    mLayer = position.layer;
    const RGN_CHN_ATTR_S attributes = __channelAttributes();
    return AW_MPI_RGN_SetDisplayAttr(mHandle, &mChannel, &attributes);
}

int32_t OverlayRegion::setVisible(bool visible) {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    mVisible = visible;
    const RGN_CHN_ATTR_S attributes = __channelAttributes();
    return AW_MPI_RGN_SetDisplayAttr(mHandle, &mChannel, &attributes);
}

void OverlayRegion::update() {
    // Called without the mutex, so an override may take it itself or call methods that do.
    prepareUpdate();
    if (!mDirty.load()) return;
    std::lock_guard<std::mutex> lock(mRegionMutex);
    const int32_t ret = AW_MPI_RGN_SetBitMap(mHandle, &mBitmapDescriptor);
    if (ret != 0) {
        char address[32];
        std::snprintf(address, sizeof(address), "%p", static_cast<void*>(this));
        LOG_ERROR("Unable to set bitmap. this = " + std::string(address) + ", ret = " + std::to_string(ret));
    }
    // Cleared after a failed hand-over too: the next attempt waits for another markForUpdate. A
    // mark made while holding the region mutex, as setText does, cannot be lost here.
    mDirty.store(false);
}

// The getters from here on lock the region mutex, which is not recursive, so code already holding
// it must read the members directly.
int32_t OverlayRegion::getX() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mX;
}
int32_t OverlayRegion::getY() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mY;
}
int32_t OverlayRegion::getLayer() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mLayer;
}
bool OverlayRegion::isVisible() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mVisible;
}
bool OverlayRegion::isCreated() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mCreated;
}
bool OverlayRegion::isAttached() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mAttached;
}
OverlayRegionSize OverlayRegion::getSize() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return OverlayRegionSize{mWidth, mHeight, mPixelFormat};
}
