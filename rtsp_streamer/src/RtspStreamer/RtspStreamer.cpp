#include "RtspStreamer.hpp"

#include <lodepng.h>

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DevicePaths.h"
#include "FailurePacer.h"
#include "HevcTrackSource.h"
#include "Log.h"
#include "PcmaTrackSource.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

namespace {

std::mutex sInstanceMutex;
const RtspStreamer* sInstance = nullptr;

constexpr std::chrono::milliseconds kPauseStep{100};
constexpr std::chrono::milliseconds kFailureRest{20};

// A kit time stamp (microseconds of the steady clock) in a track clock of the given
// rate, on the same origin as the track sources' own clocks; 0 when there is none.
uint32_t trackTime(uint64_t microseconds, uint32_t ticksPerMs) {
    if (microseconds == 0) return 0;
    return static_cast<uint32_t>((microseconds + 500) / 1000 * ticksPerMs);
}

uint16_t checkedPort(int32_t port) {
    if (port < 0 || port > 65535) throw std::out_of_range("RTSP port out of range: " + std::to_string(port));
    return static_cast<uint16_t>(port);
}

}  // namespace

constexpr std::chrono::milliseconds RtspStreamer::kPauseAcknowledgeLimit;

RtspStreamer::RtspStreamer(const std::string& urlSuffix, const std::string& ip, int32_t port,
                           std::shared_ptr<VideoEncoder> videoEncoder, int32_t videoChannel,
                           std::shared_ptr<AudioEncoder> audioEncoder, int32_t audioChannel,
                           const std::string& vendorDir)
    : mPublisher(urlSuffix, ip, checkedPort(port)),
      mVideoEncoder(std::move(videoEncoder)),
      mVideoChannel(videoChannel),
      mAudioEncoder(std::move(audioEncoder)),
      mAudioChannel(audioChannel),
      mUrlSuffix(urlSuffix),
      mIp(ip),
      mPort(port),
      mVendorDir(vendorDir.empty() ? orv::devicePath("/vendor") : vendorDir) {
    {
        std::lock_guard<std::mutex> lock(sInstanceMutex);
        if (sInstance != nullptr) throw std::runtime_error("Tried to create more than one RTSP Streamer");
        // Held from here on, so that no second streamer starts while this one builds;
        // given back below when the construction fails.
        sInstance = this;
    }
    try {
        if (!mVideoEncoder || !mAudioEncoder) throw std::invalid_argument("RTSP Streamer needs both encoders");
        mHourOffset = parseHourOffset(PersistenceManager::getInstance().get("hour_offset"));
        loadConfiguration();
        if (mVideoChannel < 0 || mVideoChannel >= mVideoEncoder->getChannelCount()) {
            throw std::runtime_error("Invalid channel");
        }
        // A missing audio channel would leave the stream silent without a word.
        if (mAudioChannel < 0 || mAudioChannel >= mAudioEncoder->getChannelConfCount()) {
            throw std::runtime_error("Invalid channel");
        }
        mPublisher.start();
        mVideoTask = std::async(std::launch::async, &RtspStreamer::__videoLoop, this);
        mAudioTask = std::async(std::launch::async, &RtspStreamer::__audioLoop, this);
    } catch (...) {
        mRunning.store(false);
        mPauseCondition.notify_all();
        if (mVideoTask.valid()) mVideoTask.wait();
        if (mAudioTask.valid()) mAudioTask.wait();
        __removeOverlays();
        std::lock_guard<std::mutex> lock(sInstanceMutex);
        sInstance = nullptr;
        throw;
    }
}

RtspStreamer::~RtspStreamer() {
    __removeOverlays();
    {
        std::lock_guard<std::mutex> lock(mPauseMutex);
        mRunning.store(false);
    }
    mPauseCondition.notify_all();
    if (mVideoTask.valid()) mVideoTask.wait();
    if (mAudioTask.valid()) mAudioTask.wait();
    mPublisher.stop();
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    if (sInstance == this) sInstance = nullptr;
}

// ---- settings

int32_t RtspStreamer::parseHourOffset(const std::string& text) {
    if (text.empty()) return kDefaultHourOffset;
    try {
        return static_cast<int32_t>(std::stoi(text));
    } catch (const std::exception&) {
        return kDefaultHourOffset;
    }
}

bool RtspStreamer::wantsWifiOverlay(const std::string& document) {
    if (document.empty()) return false;
    const nlohmann::json value = nlohmann::json::parse(document, nullptr, false, false);
    if (value.is_discarded() || !value.is_object()) return false;
    const auto it = value.find("wifi_overlay");
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

std::string RtspStreamer::__vendorPath(const std::string& name) const { return mVendorDir + "/" + name; }

// ---- overlays

void RtspStreamer::loadConfiguration() {
    // Overlays of an earlier call would otherwise stay in the encoder's list for good.
    __removeOverlays();

    const std::string quality = mVideoEncoder->getChannelQuality(mVideoChannel);
    const std::string background = __vendorPath("datetime-bg_" + quality + ".png");
    const std::string font = __vendorPath("Roboto-Regular.ttf");
    try {
        mDateOverlay = std::make_shared<DateTimeOverlay>(quality, mHourOffset, background, font);
    } catch (const std::exception&) {
        throw std::exception();
    }
    VideoCapture& capture = mVideoEncoder->getVideoCapture(mVideoChannel);
    const int32_t pipe = capture.getPipe();
    const int32_t virtualChannel = capture.getVirtualChannel();
    mDateOverlay->attachToChannel(MOD_ID_VENC, pipe, virtualChannel);
    mDateOverlay->setPosition(OverlayRegionPosition{0, 0, 2});
    mDateOverlay->setTextColor(0x00FFFFFF);
    mVideoEncoder->addOverlayRegion(mDateOverlay);

    mLogoOverlay = std::make_shared<ImageOverlay>();
    mLogoOverlay->attachToChannel(MOD_ID_VENC, pipe, virtualChannel);
    __createImageOverlay(*mLogoOverlay, __vendorPath("logo-ovl_" + quality + ".png"));
    if (mVideoEncoder->getChannelCount() == 0) throw std::runtime_error("Invalid channel");
    const int32_t width = mVideoEncoder->getChannelConf(mVideoChannel).outputWidth;
    mLogoOverlay->setPosition(OverlayRegionPosition{width - mLogoOverlay->getSize().width, 0, 1});
    mLogoOverlay->show();
    mVideoEncoder->addOverlayRegion(mLogoOverlay);

    // Whatever goes wrong here only leaves the stream without its Wi-Fi overlay.
    try {
        if (wantsWifiOverlay(PersistenceManager::getInstance().get("rtsp_streamer"))) {
            auto wifi = std::make_shared<TextOverlay>(quality, background, font);
            wifi->attachToChannel(MOD_ID_VENC, pipe, virtualChannel);
            int32_t below = mDateOverlay->getSize().height;
            if (below <= 0) below = mDateOverlay->getBackgroundHeight();
            wifi->setPosition(OverlayRegionPosition{0, below, 2});
            wifi->setTextColor(0x00FFFFFF);
            mVideoEncoder->addOverlayRegion(wifi);
            mWifiOverlay = wifi;
            // A new overlay shows nothing yet: the next text must be drawn even if
            // it equals the one the previous overlay showed.
            mWifiText.clear();
        }
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Stream goes on without the Wi-Fi overlay: ") + e.what());
    }
}

void RtspStreamer::__createImageOverlay(ImageOverlay& region, const std::string& path) {
    std::vector<unsigned char> rgba;
    unsigned width = 0;
    unsigned height = 0;
    if (lodepng::decode(rgba, width, height, path) != 0) return;  // no logo, silently
    region.setImage(rgba, width, height);
}

void RtspStreamer::__removeOverlays() {
    if (!mDateOverlay && !mLogoOverlay && !mWifiOverlay) return;
    VideoOverlay& list = mVideoEncoder->getOverlay();
    list.removeRegion(mWifiOverlay);
    list.removeRegion(mLogoOverlay);
    list.removeRegion(mDateOverlay);
    mWifiOverlay.reset();
    mLogoOverlay.reset();
    mDateOverlay.reset();
}

void RtspStreamer::setWifiOverlayText(const std::string& text) {
    if (!mWifiOverlay || text == mWifiText) return;
    mWifiText = text;
    mWifiOverlay->setText(text);
    mWifiOverlay->show();
}

// ---- pause and resume

void RtspStreamer::pause() {
    if (mPaused.load()) {
        LOG_WARNING("Tried to pause the RTSP Stream but it is already paused");
        return;
    }
    // Bounded: a thread stuck in the kit must not freeze the caller for ever.
    const auto deadline = std::chrono::steady_clock::now() + kPauseAcknowledgeLimit;
    // A thread that has not started its capture yet would start it after the stop.
    while (!(mStreamingStarted.load() && mAudioStarted.load()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mPaused.store(true);
    mVideoEncoder->stopCapturing(mVideoChannel);
    mAudioEncoder->stopCapturing(mAudioChannel);
    while (!(mVideoPaused.load() && mAudioPaused.load())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_WARNING("RTSP Streamer threads did not pause in time");
            break;
        }
        std::this_thread::sleep_for(kPauseStep);
    }
    __removeOverlays();
}

void RtspStreamer::resume() {
    if (!mPaused.load()) {
        LOG_WARNING("Tried to resume the RTSP Stream but it is not paused");
        return;
    }
    mPaused.store(false);
    // The capture restarts even when the overlays cannot be made: a stream without
    // them beats no stream. The failure still reaches the caller.
    std::exception_ptr failure;
    try {
        loadConfiguration();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mPauseMutex);
    }
    mPauseCondition.notify_all();
    mVideoEncoder->startCapturing(mVideoChannel);
    mAudioEncoder->startCapturing(mAudioChannel);
    if (failure) std::rethrow_exception(failure);
}

// ---- feeding threads

void RtspStreamer::__waitWhilePaused(std::atomic<bool>& ack) {
    std::unique_lock<std::mutex> lock(mPauseMutex);
    ack.store(true);
    while (mPaused.load() && mRunning.load()) mPauseCondition.wait_for(lock, kPauseStep);
    ack.store(false);
}

void RtspStreamer::__restAfterFailure(std::chrono::milliseconds rest) {
    std::unique_lock<std::mutex> lock(mPauseMutex);
    mPauseCondition.wait_for(lock, rest, [this] { return !mRunning.load(); });
}

void RtspStreamer::__videoLoop() {
    orv::setThreadName("RTSP-Video");
    orv::setThreadName("RTSP Streamer");
    try {
        mVideoEncoder->startCapturing(mVideoChannel);
    } catch (const std::exception& e) {
        // The loop still runs: a capture started later (resume) feeds it.
        LOG_WARNING(std::string("Cannot start the video capture: ") + e.what());
    }
    mStreamingStarted.store(true);
    // A stream that keeps failing is retried after a rest; its warning is thinned.
    orv::FailurePacer failures(kFailureRest);
    do {
        if (mPaused.load()) {
            __waitWhilePaused(mVideoPaused);
            continue;
        }
        std::string failure;
        try {
            VENC_STREAM_S stream{};
            mVideoEncoder->getStream(mVideoChannel, stream);
            try {
                if (!mPaused.load()) __sendVideoFrame(stream);
            } catch (...) {
                mVideoEncoder->releaseStream(mVideoChannel, stream);
                throw;
            }
            mVideoEncoder->releaseStream(mVideoChannel, stream);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown error in the video loop";
        }
        if (failure.empty()) continue;
        if (const auto line = failures.failed(failure)) LOG_WARNING(*line);
        __restAfterFailure(failures.pause());
    } while (mRunning.load());
    try {
        mVideoEncoder->stopCapturing(mVideoChannel);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Cannot stop the video capture: ") + e.what());
    }
}

void RtspStreamer::__audioLoop() {
    orv::setThreadName("RTSP-Audio");
    try {
        mAudioEncoder->startCapturing(mAudioChannel);
    } catch (const std::exception& e) {
        // The loop still runs: a capture started later (resume) feeds it.
        LOG_WARNING(std::string("Cannot start the audio capture: ") + e.what());
    }
    mAudioStarted.store(true);
    orv::FailurePacer failures(kFailureRest);
    do {
        if (mPaused.load()) {
            __waitWhilePaused(mAudioPaused);
            continue;
        }
        std::string failure;
        try {
            AUDIO_STREAM_S stream{};
            mAudioEncoder->getStream(mAudioChannel, stream);
            try {
                if (!mPaused.load()) __sendAudioFrame(stream);
            } catch (...) {
                mAudioEncoder->releaseStream(mAudioChannel, stream);
                throw;
            }
            mAudioEncoder->releaseStream(mAudioChannel, stream);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown error in the audio loop";
        }
        if (failure.empty()) continue;
        if (const auto line = failures.failed(failure)) LOG_WARNING(*line);
        __restAfterFailure(failures.pause());
    } while (mRunning.load());
    try {
        mAudioEncoder->stopCapturing(mAudioChannel);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Cannot stop the audio capture: ") + e.what());
    }
}

void RtspStreamer::__sendVideoFrame(const VENC_STREAM_S& stream) {
    if (stream.packCount == 0 || stream.packs == nullptr) return;
    const VENC_PACK_S& pack = stream.packs[0];
    if (pack.addr0 == nullptr || pack.len0 == 0) return;
    const uint32_t secondLength = pack.addr1 != nullptr ? pack.len1 : 0;
    uint8_t type = MediaFrame::VideoFrame;
    const uint8_t* header = nullptr;
    uint32_t headerLength = 0;
    if (HevcTrackSource::isKeyFrameNalType(pack.naluType)) {
        // The channel's header is rewritten only while the channel is stopped; a key
        // frame left over from before a stop is dropped and the next one starts.
        if (!mVideoEncoder->isChannelRunning(mVideoChannel)) return;
        const VencHeaderData& headerData = mVideoEncoder->getHeaderData(mVideoChannel);
        if (headerData.pBuffer != nullptr) {
            header = headerData.pBuffer;
            headerLength = headerData.nLength;
        }
        type = MediaFrame::KeyFrame;
    }
    const uint32_t size = headerLength + pack.len0 + secondLength;
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[size]);
    uint8_t* out = buffer.get();
    if (headerLength > 0) {
        std::memcpy(out, header, headerLength);
        out += headerLength;
    }
    std::memcpy(out, pack.addr0, pack.len0);
    out += pack.len0;
    if (secondLength > 0) std::memcpy(out, pack.addr1, secondLength);
    // The capture time, not the time of sending: encoding takes longer for some
    // pictures (key frames), and players choke on the uneven spacing that gives.
    uint32_t timestamp = trackTime(pack.pts, 90);
    if (timestamp == 0) timestamp = HevcTrackSource::now();
    mPublisher.pushVideoFrame(std::move(buffer), size, type, timestamp);
}

void RtspStreamer::__sendAudioFrame(const AUDIO_STREAM_S& stream) {
    if (stream.pStream == nullptr || stream.mLen == 0) return;
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[stream.mLen]);
    std::memcpy(buffer.get(), stream.pStream, stream.mLen);
    // Stamped like the video, so that both tracks keep to one time line.
    uint32_t timestamp = trackTime(stream.mTimeStamp, 8);
    if (timestamp == 0) timestamp = PcmaTrackSource::now();
    mPublisher.pushAudioFrame(std::move(buffer), stream.mLen, MediaFrame::AudioFrame, timestamp);
}
