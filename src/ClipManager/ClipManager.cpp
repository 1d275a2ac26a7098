/*
 * Runs the capture loop on its own thread; the destructor clears running and joins, so the loop
 * has ended before the base class members it uses are destroyed.
 */
#include "ClipManager.h"

#include "Log.h"

ClipManager::ClipManager(std::shared_ptr<RecordingChannelProvider> recorder)
    : ClipManager(std::move(recorder), Options()) {}

ClipManager::ClipManager(std::shared_ptr<RecordingChannelProvider> recorder, const Options& options)
    : ClipCapture(std::move(recorder), 0, 15, 60, options) {
    captureThread = std::thread(std::ref(static_cast<ClipCapture&>(*this)));
}

ClipManager::~ClipManager() {
    running = false;
    if (captureThread.joinable()) captureThread.join();
    LOG_INFO("Clip manager destroyed successfully");
}
