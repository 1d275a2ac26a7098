/*
 * Keeps the list of shared overlay regions and updates them one after another, with one mutex
 * guarding each access to the list.
 */
#include "VideoOverlay.h"

#include <algorithm>

#include "Log.h"

void VideoOverlay::addRegion(const std::shared_ptr<OverlayRegion>& region) {
    std::lock_guard<std::mutex> lock(mListMutex);
    // Compares pointers; a region listed twice would be updated twice per round.
    if (std::find(mRegions.begin(), mRegions.end(), region) != mRegions.end()) {
        LOG_WARNING("This region is already added in the region list!");
        return;
    }
    LOG_INFO("Adding new overlay region");
    mRegions.push_back(region);
}

void VideoOverlay::removeRegion(const std::shared_ptr<OverlayRegion>& region) {
    std::lock_guard<std::mutex> lock(mListMutex);
    if (std::find(mRegions.begin(), mRegions.end(), region) == mRegions.end()) {
        LOG_WARNING("Tried to remove region not found in region list!");
        return;
    }
    LOG_INFO("Removing overlay region");
    // Drops only this list's reference; the region lives on while others hold it.
    mRegions.remove(region);
}

void VideoOverlay::updateRegions() {
    // Held for the whole round, so removeRegion waits for it to finish, and a region's update must
    // not call back into this object.
    std::lock_guard<std::mutex> lock(mListMutex);
    for (const auto& entry : mRegions) {
        std::shared_ptr<OverlayRegion> region = entry;
        region->update();
    }
}

size_t VideoOverlay::regionCount() const {
    std::lock_guard<std::mutex> lock(mListMutex);
    return mRegions.size();
}
