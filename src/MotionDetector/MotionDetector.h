// Motion detection on the small grey picture of a capture of its own. Every
// N-th frame has its blocked blocks blanked, its luma copied into a contiguous
// buffer and measured; on motion the creator's callback runs on the
// "MotionDetector" thread. Sensitivity and blocked blocks are kept in the
// motion_detector setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "MotionGrid.h"
#include "VideoCapture.h"
#include "nna_g2d.h"

class MotionDetectorTestPeer;

class MotionDetector {
public:
    using Callback = void (*)(void* argument);

    // Opens the capture named by the stored configuration (or the defaults)
    // and starts detecting. Raises what the settings store or the capture
    // raise, and a runtime error when the frame buffer cannot be allocated.
    MotionDetector(bool flip, bool mirror, Callback callback, void* callbackArgument);
    ~MotionDetector();
    MotionDetector(const MotionDetector&) = delete;
    MotionDetector& operator=(const MotionDetector&) = delete;

    // "low", "mid" or "high"; stored at once.
    void setSensitivity(const std::string& name);
    // A JSON array of {"x": column, "y": row}: those blocks become the only
    // blocked ones, and the grid is stored. Refused input changes nothing.
    void setBlockingZone(const nlohmann::json& zones);
    // The blocked blocks as [{"x": .., "y": ..}, ...] (x, then y ascending);
    // null when none is blocked.
    nlohmann::json getBlockingZone();

    // The configuration document in force.
    nlohmann::json getConfiguration() const { return mConfiguration; }
    std::shared_ptr<VideoCapture> getVideoCapture() const { return mCapture; }
    bool isFlipped() const { return mFlip; }
    bool isMirrored() const { return mMirror; }
    // Apply to the detector's capture and remember.
    void flip(bool status);
    void mirror(bool status);

private:
    friend class MotionDetectorTestPeer;

    void __detectionLoop();
    void __maskBlockedBlocks(VIDEO_FRAME_INFO_S& frame);
    int __readSensitivity();
    void __applyWorkingLimits();
    static bool __validateConfiguration(const nlohmann::json& document);
    static const nlohmann::json& __defaultConfiguration();

    std::atomic<bool> mRunning{true};
    std::thread mDetectionThread;
    nlohmann::json mConfiguration;
    std::shared_ptr<VideoCapture> mCapture;
    Callback mCallback = nullptr;
    void* mCallbackArgument = nullptr;
    IonBuffer mFrameBuffer{};
    int32_t mHorizontalGridSize = 0;
    int32_t mVerticalGridSize = 0;
    int32_t mBlockWidth = 0;
    int32_t mBlockHeight = 0;
    int32_t mFramePace = 1;  // every mFramePace-th frame is analysed
    std::mutex mGridMutex;
    std::mutex mDetectionMutex;
    std::unique_ptr<MotionGrid> mGrid;
    std::atomic<bool> mFlip{false};
    std::atomic<bool> mMirror{false};
};

// Sensitivity names and their levels of the motion measure.
extern const std::map<std::string, int> motionSensitivityLevels;
