/*
 * Builds a motion detector around one capture: the constructor settles the stored settings against
 * the real picture size and frame rate, then starts a thread that masks, copies and measures
 * frames until the destructor stops it. The setters run on their callers' threads. mGridMutex
 * keeps a zone change apart from the masking, while mDetectionMutex keeps a sensitivity change
 * apart from a measurement and the callback that follows it. Storing a change writes the whole
 * configuration document, so values corrected at the start reach the settings store with the next
 * stored change.
 */
#include "MotionDetector.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Base64.h"
#include "FailurePacer.h"
#include "JsonNumbers.h"
#include "Log.h"
#include "PersistenceManager.h"
#include "ThreadName.h"
#include "motion.h"

using nlohmann::json;

const std::map<std::string, int> motionSensitivityLevels = {{"high", 0}, {"mid", 1}, {"low", 2}};

namespace {

const char* const kSettingKey = "motion_detector";
constexpr int32_t kDefaultMotionFps = 10;
constexpr int32_t kDefaultGridSize = 25;
// After a failed frame request, so a kit that fails at once is not asked in a tight loop.
constexpr auto kFrameErrorPause = std::chrono::milliseconds(10);

}  // namespace

// The order matters: the capture has to exist before the limits can be checked, the limits come
// before the divisions below, and the grid, the buffer and the motion measure must be ready before
// the thread that uses them.
MotionDetector::MotionDetector(bool flip, bool mirror, Callback callback, void* callbackArgument)
    : mCallback(callback), mCallbackArgument(callbackArgument), mFlip(flip), mMirror(mirror) {
    const std::string stored = PersistenceManager::getInstance().get(kSettingKey);
    mConfiguration = __defaultConfiguration();
    if (!stored.empty()) {
        // With exceptions turned off, malformed text gives a discarded value, so broken JSON and a
        // document that lacks a member both leave the defaults in place.
        json parsed = json::parse(stored, nullptr, false);
        if (!parsed.is_discarded() && __validateConfiguration(parsed)) mConfiguration = std::move(parsed);
    }

    mCapture = std::make_shared<VideoCapture>(mConfiguration, flip, mirror);
    __applyWorkingLimits();

    mHorizontalGridSize = orv::jsonToInt32OrMin(mConfiguration["hor_grid_size"]);
    mVerticalGridSize = orv::jsonToInt32OrMin(mConfiguration["ver_grid_size"]);
    // Integer division can leave a remainder: a picture 640 pixels wide with 25 columns gives
    // blocks of 25 pixels and 15 pixels over, which __maskBlockedBlocks adds to the last column.
    mBlockWidth = mCapture->getWidth() / mHorizontalGridSize;
    mBlockHeight = mCapture->getHeight() / mVerticalGridSize;
    // At least 1, because motion_fps is already held to the frame rate; the loop uses the result
    // as a divisor. A rate of 25 with motion_fps 10 gives 2, so every second frame is analysed.
    mFramePace = mCapture->getFrameRate() / orv::jsonToInt32OrMin(mConfiguration["motion_fps"]);
    mGrid = std::make_unique<MotionGrid>(uint32_t(mHorizontalGridSize), uint32_t(mVerticalGridSize));

    const std::string activeGrid = mConfiguration["active_grid"].get<std::string>();
    if (!activeGrid.empty()) {
        std::vector<uint8_t> bytes;
        bool decoded = true;
        try {
            bytes = orv::base64Decode(activeGrid);
        } catch (const std::invalid_argument&) {
            decoded = false;
        }
        if (!decoded) {
            // A broken stored grid must not keep detection off for good: start
            // with no block blocked; the next stored zone repairs the setting.
            LOG_WARNING_AS("MotionDetector", "Stored active_grid is not valid base64, using an empty grid");
            mConfiguration["active_grid"] = "";
        } else {
            try {
                mGrid->setGrid(bytes);
            } catch (const std::runtime_error&) {
                // A grid of another size: no block blocked.
            }
        }
    }

    // One byte a pixel, matching the luma copy and the IMAGE_FORMAT_Y8 description in the loop.
    mFrameBuffer.size = uint32_t(mCapture->getWidth()) * uint32_t(mCapture->getHeight());
    if (ionBufferAlloc(&mFrameBuffer) != 0) throw std::runtime_error("Unable to allocate the motion frame buffer");

    ivaMotionInit(uint32_t(mCapture->getWidth()), uint32_t(mCapture->getHeight()));
    ivaMotionSetEdgeThreshold(0);
    ivaMotionSetSensitivity(__readSensitivity());

    try {
        mDetectionThread = std::thread(&MotionDetector::__detectionLoop, this);
    } catch (...) {
        // The destructor does not run for an object whose constructor raised, so the motion
        // measure and the buffer are given back here.
        ivaMotionRelease();
        ionBufferFree(&mFrameBuffer);
        throw;
    }
}

MotionDetector::~MotionDetector() {
    mRunning = false;
    // The thread uses the grid, the buffer and the capture, so it has to end before they go. The
    // join waits for the current pass, including a callback in progress, so the detector must not
    // be destroyed from its own callback.
    if (mDetectionThread.joinable()) mDetectionThread.join();
    mGrid.reset();
    // The buffer goes back while the capture still holds the media system up.
    ionBufferFree(&mFrameBuffer);
    mCapture.reset();
    ivaMotionRelease();
    // The daemon's shutdown order (detector before clip manager) is read from the log.
    LOG_INFO_AS("~MotionDetector", "Motion detector destroyed");
}

// Changes mConfiguration in memory only. With a frame rate of 5, a stored motion_fps of 10 is over
// the maximum and becomes min(10, 5) = 5, so the fallback itself also fits a slow or small
// capture.
void MotionDetector::__applyWorkingLimits() {
    struct Limit {
        const char* key;
        int32_t maximum;
        int32_t fallback;
    };
    const int32_t frameRate = mCapture->getFrameRate();
    const Limit limits[] = {
        {"motion_fps", frameRate, std::min(kDefaultMotionFps, frameRate)},
        {"hor_grid_size", mCapture->getWidth(), std::min(kDefaultGridSize, mCapture->getWidth())},
        {"ver_grid_size", mCapture->getHeight(), std::min(kDefaultGridSize, mCapture->getHeight())},
    };
    for (const Limit& limit : limits) {
        const int32_t value = orv::jsonToInt32OrMin(mConfiguration[limit.key]);
        if (value >= 1 && value <= limit.maximum) continue;
        // Zero would divide by zero, and out-of-range values give empty blocks
        // or no analysed frame: use the default instead of failing every start.
        LOG_WARNING_AS("MotionDetector", std::string("Stored ") + limit.key + " " + mConfiguration[limit.key].dump() +
                                             " is outside 1 to " + std::to_string(limit.maximum) + ", using " +
                                             std::to_string(limit.fallback));
        mConfiguration[limit.key] = limit.fallback;
    }
}

// Checks presence and type only: ranges are left to __applyWorkingLimits and unknown sensitivity
// names to __readSensitivity. The numeric members may also hold fractions, and extra members are
// ignored.
bool MotionDetector::__validateConfiguration(const json& document) {
    if (!document.is_object()) return false;
    const std::pair<const char*, json::value_t> members[] = {
        {"video_input", json::value_t::number_integer},   {"video_virtual_channel", json::value_t::number_integer},
        {"video_quality", json::value_t::string},         {"motion_fps", json::value_t::number_integer},
        {"sensitivity", json::value_t::string},           {"hor_grid_size", json::value_t::number_integer},
        {"ver_grid_size", json::value_t::number_integer}, {"active_grid", json::value_t::string},
    };
    for (const auto& member : members) {
        const auto it = document.find(member.first);
        if (it == document.end()) return false;
        const bool ok = member.second == json::value_t::string ? it->is_string() : it->is_number();
        if (!ok) return false;
    }
    return true;
}

const json& MotionDetector::__defaultConfiguration() {
    static const json defaults = {
        {"video_input", 2},      {"video_virtual_channel", 0},          {"video_quality", "motion"},
        {"motion_fps", 10},      {"sensitivity", "high"},               {"hor_grid_size", kDefaultGridSize},
        {"ver_grid_size", kDefaultGridSize}, {"active_grid", ""},
    };
    return defaults;
}

// Also repairs the document: a name missing from the map becomes "mid", level 1, so the document
// and the level in use agree. Once the thread runs, call it with mDetectionMutex held, as
// setSensitivity does.
int MotionDetector::__readSensitivity() {
    const json& value = mConfiguration["sensitivity"];
    if (value.is_string()) {
        const auto it = motionSensitivityLevels.find(value.get<std::string>());
        if (it != motionSensitivityLevels.end()) return it->second;
    }
    mConfiguration["sensitivity"] = "mid";
    return motionSensitivityLevels.at("mid");
}

void MotionDetector::setSensitivity(const std::string& name) {
    // Waits for a running measurement to end, so the level does not change in the middle of one.
    std::lock_guard<std::mutex> lock(mDetectionMutex);
    if (motionSensitivityLevels.find(name) == motionSensitivityLevels.end())
        throw std::runtime_error("Sensitivity \"" + name + "\" not found in sensitivity map.");
    mConfiguration["sensitivity"] = name;
    PersistenceManager::getInstance().set(kSettingKey, mConfiguration.dump());
    ivaMotionSetSensitivity(__readSensitivity());
}

void MotionDetector::setBlockingZone(const json& zones) {
    if (!zones.is_array()) throw std::runtime_error("JSON Object to configure grid is not an array");
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    blocks.reserve(zones.size());
    for (const json& item : zones) {
        const bool isObject = item.is_object();
        if (!isObject || !item.contains("x") || !item["x"].is_number())
            throw std::runtime_error("Item with x field missing or with wrong type");
        if (!item.contains("y") || !item["y"].is_number())
            throw std::runtime_error("Item with y field missing or with wrong type");
        // Compared as a double, before the conversion to 32 bits. A value equal to the size still
        // passes here: with 25 columns x = 25 gets through, and blockIndex below refuses it
        // because the last column is 24.
        if (item["x"].get<double>() > double(mHorizontalGridSize))
            throw std::runtime_error("Item with x size greater than the grid itself");
        if (item["y"].get<double>() > double(mVerticalGridSize))
            throw std::runtime_error("Item with y size greater than the grid itself");
        blocks.emplace_back(uint32_t(orv::jsonToInt32OrMin(item["x"])), uint32_t(orv::jsonToInt32OrMin(item["y"])));
    }
    // Every block must lie inside the grid before the grid changes, so a
    // refused zone leaves the blocked blocks as they were.
    for (const auto& block : blocks) mGrid->blockIndex(block.first, block.second);

    // Held from clear to the last setBlocked, so the detection thread never masks with a
    // half-built grid.
    std::lock_guard<std::mutex> lock(mGridMutex);
    mGrid->clear();
    for (const auto& block : blocks) mGrid->setBlocked(block.first, block.second);
    // A 25 by 25 grid takes 79 bytes, which become 108 base64 characters.
    mConfiguration["active_grid"] = orv::base64Encode(mGrid->getGrid());
    PersistenceManager::getInstance().set(kSettingKey, mConfiguration.dump());
}

json MotionDetector::getBlockingZone() {
    std::lock_guard<std::mutex> lock(mGridMutex);
    json result;  // null when nothing is blocked
    // The first push_back turns the null into an array.
    for (const auto& block : mGrid->getBlockedBlocks()) result.push_back({{"x", block.first}, {"y", block.second}});
    return result;
}

void MotionDetector::flip(bool status) {
    // The flag is set after the capture call, so it keeps its old value if that call raises.
    mCapture->flip(status);
    mFlip = status;
}

void MotionDetector::mirror(bool status) {
    mCapture->mirror(status);
    mMirror = status;
}

// The lock covers the whole walk because getBlockedBlocks returns a reference to the grid's own
// list, which is rebuilt after a zone change. Zeros go straight into the capture's frame, whose
// rows are taken as width bytes apart.
void MotionDetector::__maskBlockedBlocks(VIDEO_FRAME_INFO_S& frame) {
    std::lock_guard<std::mutex> lock(mGridMutex);
    const int32_t width = mCapture->getWidth();
    const int32_t height = mCapture->getHeight();
    auto* luma = static_cast<uint8_t*>(frame.virAddr[0]);
    for (const auto& block : mGrid->getBlockedBlocks()) {
        const int32_t x = int32_t(block.first);
        const int32_t y = int32_t(block.second);
        const int32_t column0 = x * mBlockWidth;
        // The last column and row run to the picture's edge: with 25 columns on 640 pixels, column
        // 24 covers pixels 600 to 639.
        const int32_t column1 = x == mHorizontalGridSize - 1 ? width : (x + 1) * mBlockWidth;
        const int32_t row0 = y * mBlockHeight;
        const int32_t row1 = y == mVerticalGridSize - 1 ? height : (y + 1) * mBlockHeight;
        for (int32_t row = row0; row < row1; ++row)
            std::memset(luma + size_t(row) * size_t(width) + size_t(column0), 0, size_t(column1 - column0));
    }
}

void MotionDetector::__detectionLoop() {
    orv::setThreadName("MotionDetector");
    const int32_t width = mCapture->getWidth();
    const int32_t height = mCapture->getHeight();
    const int32_t pace = mFramePace;
    int32_t counter = 0;
    // A failing capture is retried after a short rest; repeated warnings are thinned.
    orv::FailurePacer failures(kFrameErrorPause);
    orv::FailurePacer frameFailures;
    while (mRunning) {
        const MotionRect rectangle{0, 0, width - 1, height - 1};
        int32_t result = 0;
        VIDEO_FRAME_INFO_S frame;
        std::memset(&frame, 0, sizeof(frame));
        try {
            mCapture->getFrame(frame);
        } catch (const std::exception& e) {
            if (const auto line = failures.failed(e.what())) LOG_WARNING(*line);
            failures.rest();
            // No frame was obtained, so there is nothing to release and the counter stays as it
            // is.
            continue;
        }
        // Counts before the test: with a pace of 2 it runs 1, 0, 1, 0, so the second frame is the
        // first one analysed.
        counter = (counter + 1) % pace;
        // A frame of another size than the capture's (a pipe opened elsewhere
        // at another size) would be blanked and copied past its ends: skip it.
        if (counter == 0 && frame.width == uint32_t(width) && frame.height == uint32_t(height) &&
            frame.virAddr[0] != nullptr) {
            try {
                __maskBlockedBlocks(frame);
                std::memcpy(mFrameBuffer.virAddr, frame.virAddr[0], size_t(frame.width) * size_t(frame.height));
                // Stays locked until the callback has returned, so a callback must not call
                // setSensitivity, which takes the same mutex.
                std::lock_guard<std::mutex> lock(mDetectionMutex);
                ImageDescriptor image;
                if (ivaFillImage(&image, &mFrameBuffer, uint32_t(width), uint32_t(height), IMAGE_FORMAT_Y8) ==
                        FILL_IMAGE_OK &&
                    ivaMotionDetect(&image, rectangle, &result) == 0 && result > 0 && mCallback != nullptr)
                    mCallback(mCallbackArgument);
            } catch (const std::exception& e) {
                // One bad frame or callback must not end detection.
                if (const auto line = frameFailures.failed(std::string("Motion detection failed: ") + e.what()))
                    LOG_WARNING(*line);
            } catch (...) {
                if (const auto line = frameFailures.failed("Motion detection failed")) LOG_WARNING(*line);
            }
        }
        try {
            mCapture->releaseFrame(frame);
        } catch (const std::exception& e) {
            if (const auto line = frameFailures.failed(e.what())) LOG_WARNING(*line);
        }
    }
}
