// The overlay regions of one video encoder. The encoder's capture thread calls
// updateRegions once per capture round so changed bitmaps reach the kit before
// the next pictures are encoded.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "OverlayRegion.h"

class VideoOverlay {
public:
    // Regions are compared by identity.
    void addRegion(const std::shared_ptr<OverlayRegion>& region);
    void removeRegion(const std::shared_ptr<OverlayRegion>& region);
    void updateRegions();
    size_t regionCount() const;

private:
    std::list<std::shared_ptr<OverlayRegion>> mRegions;
    mutable std::mutex mListMutex;
};
