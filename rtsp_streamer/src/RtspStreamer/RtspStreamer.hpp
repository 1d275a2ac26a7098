// Publishes the camera's live stream: owns the in-process RTSP server (through its
// publisher), starts the capture of one video and one audio encoder channel, feeds
// each encoded frame to the stream session from one thread per medium ("RTSP
// Streamer" for video, "RTSP-Audio"), and draws the stream's overlays (date and
// time, logo, optionally the Wi-Fi level) into the video.
//
// At most one streamer exists at a time. Construction, destruction, pause, resume,
// loadConfiguration and setWifiOverlayText belong to one owning thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "AudioEncoder.h"
#include "DateTimeOverlay.h"
#include "ImageOverlay.h"
#include "RtspPublisher.h"
#include "TextOverlay.h"
#include "VideoEncoder.h"

class RtspStreamer {
public:
    static constexpr int32_t kDefaultHourOffset = -3;
    // How long pause waits for the two threads to park before it goes on alone.
    static constexpr std::chrono::milliseconds kPauseAcknowledgeLimit{10000};

    // vendorDir: the folder of the overlay pictures and the font ("/vendor" under
    // the device root when empty). Throws when the overlays, the channel or the
    // listening socket cannot be set up, and when a streamer exists already.
    RtspStreamer(const std::string& urlSuffix, const std::string& ip, int32_t port,
                 std::shared_ptr<VideoEncoder> videoEncoder, int32_t videoChannel,
                 std::shared_ptr<AudioEncoder> audioEncoder, int32_t audioChannel,
                 const std::string& vendorDir = std::string());
    ~RtspStreamer();
    RtspStreamer(const RtspStreamer&) = delete;
    RtspStreamer& operator=(const RtspStreamer&) = delete;

    // (Re)creates the overlays for the channel's current quality and hands them to
    // the video encoder.
    void loadConfiguration();
    // Stop and restart the capture around a change of the encoder settings.
    void pause();
    void resume();
    // Draws and shows the text when the Wi-Fi overlay exists and the text changed.
    void setWifiOverlayText(const std::string& text);

    bool isStreamingStarted() const { return mStreamingStarted.load(); }
    bool isPaused() const { return mPaused.load(); }
    int32_t getHourOffset() const { return mHourOffset; }
    std::shared_ptr<DateTimeOverlay> getDateOverlay() const { return mDateOverlay; }
    std::shared_ptr<ImageOverlay> getLogoOverlay() const { return mLogoOverlay; }
    std::shared_ptr<TextOverlay> getWifiOverlay() const { return mWifiOverlay; }
    const std::string& getWifiText() const { return mWifiText; }

    // "hour_offset" as the streamer reads it: a decimal integer, leading blanks and
    // a sign allowed, trailing characters ignored; anything else gives the default.
    static int32_t parseHourOffset(const std::string& text);
    // Whether an "rtsp_streamer" document asks for the Wi-Fi overlay.
    static bool wantsWifiOverlay(const std::string& document);

private:
    void __videoLoop();
    void __audioLoop();
    // Parks the calling thread while paused; ack is its acknowledgement flag.
    void __waitWhilePaused(std::atomic<bool>& ack);
    // A short rest after a failed round, so a stopped channel does not spin.
    void __restAfterFailure(std::chrono::milliseconds rest);
    void __sendVideoFrame(const VENC_STREAM_S& stream);
    void __sendAudioFrame(const AUDIO_STREAM_S& stream);
    void __createImageOverlay(ImageOverlay& region, const std::string& path);
    // Takes the held overlays off the encoder's list and lets them go.
    void __removeOverlays();
    std::string __vendorPath(const std::string& name) const;

    std::atomic<bool> mRunning{true};
    std::atomic<bool> mPaused{false};
    std::mutex mPauseMutex;
    std::condition_variable mPauseCondition;
    std::future<void> mVideoTask;
    std::future<void> mAudioTask;
    RtspPublisher mPublisher;
    std::shared_ptr<VideoEncoder> mVideoEncoder;
    int32_t mVideoChannel = 0;
    std::shared_ptr<AudioEncoder> mAudioEncoder;
    int32_t mAudioChannel = 0;
    std::string mUrlSuffix;
    std::string mIp;
    int32_t mPort = 0;
    std::atomic<bool> mStreamingStarted{false};
    std::atomic<bool> mAudioStarted{false};  // the audio thread has started its capture
    int32_t mHourOffset = kDefaultHourOffset;
    std::shared_ptr<DateTimeOverlay> mDateOverlay;
    std::shared_ptr<ImageOverlay> mLogoOverlay;
    std::shared_ptr<TextOverlay> mWifiOverlay;
    std::atomic<bool> mVideoPaused{false};
    std::atomic<bool> mAudioPaused{false};
    std::string mWifiText;
    std::string mVendorDir;
};
