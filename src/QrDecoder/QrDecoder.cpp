#include "QrDecoder.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "FailurePacer.h"
#include "Log.h"
#include "PersistenceManager.h"
#include "ThreadName.h"
#include "VideoCapture.h"

namespace {

std::atomic<QrDecoder*> instance{nullptr};

}  // namespace

QrDecoder::QrDecoder() {
    QrDecoder* none = nullptr;
    if (!instance.compare_exchange_strong(none, this)) {
        throw std::runtime_error("Tried to create more than one Qr Decoder");
    }
    try {
        result = std::async(std::launch::async, &QrDecoder::__startLoop, this);
    } catch (...) {
        // A decoder that never started must not block the next one.
        instance = nullptr;
        throw;
    }
}

QrDecoder::~QrDecoder() {
    if (result.valid()) {
        running = false;
        result.wait();
    }
    instance = nullptr;
    capture.reset();
}

bool QrDecoder::getResult(std::string& out, int timeoutMs) {
    if (result.valid() &&
        result.wait_for(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) != std::future_status::ready) {
        return false;
    }
    // Raises the task's error, or a no-state future error when the result was taken.
    out = result.get();
    return true;
}

std::string QrDecoder::__startLoop() {
    nlohmann::json config;
    std::string setting = PersistenceManager::getInstance().get("qr_decoder");
    if (!setting.empty()) {
        config = nlohmann::json::parse(setting);
    } else {
        config = {{"video_input", 2}, {"video_virtual_channel", 0}, {"video_quality", "qr"}};
        LOG_WARNING("Using QR Decoder default configuration: \n" + config.dump());
    }
    LOG_INFO("Started QR Decoder loop");
    if (!orv::setThreadName("QR Decoder")) LOG_WARNING("Cannot set thread name!");

    resultText.clear();
    capture = std::make_unique<VideoCapture>(config, false, false);
    // A capture that keeps failing is retried after a rest, not at once, and its
    // warning does not flood the log.
    orv::FailurePacer failures;
    do {
        VIDEO_FRAME_INFO_S frame{};
        try {
            capture->getFrame(frame);
        } catch (const std::exception& e) {
            if (const auto line = failures.failed(e.what())) LOG_WARNING(*line);
            failures.rest();
            continue;
        }
        try {
            __processFrame(frame);
        } catch (const std::exception& e) {
            LOG_WARNING(e.what());
        }
        // The frame goes back to the capture even when it could not be scanned.
        try {
            capture->releaseFrame(frame);
        } catch (const std::exception& e) {
            LOG_WARNING(e.what());
        }
    } while (running && resultText.empty());
    capture.reset();
    LOG_INFO("Exited QR Decoder loop");
    if (!running) throw std::runtime_error("Stopped externally");
    return resultText;
}

void QrDecoder::__processFrame(const VIDEO_FRAME_INFO_S& frame) {
    frameCounter = (frameCounter + 1) % 10;
    if (frameCounter != 0) return;
    // The text carries the Wi-Fi key and the enrolment token: it is never logged.
    // It is kept byte for byte so that UTF-8 network names arrive intact.
    __scanGrayImage(static_cast<const uint8_t*>(frame.virAddr[0]), static_cast<int>(frame.width),
                    static_cast<int>(frame.height), resultText);
}

bool QrDecoder::__scanGrayImage(const uint8_t* pixels, int width, int height, std::string& out) {
    return scanner.scanGrayImage(pixels, width, height, out);
}
