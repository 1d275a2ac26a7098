// Reads the set-up QR code shown to the lens: its own video capture, a grey scan
// of every tenth frame, the decoded text handed over through a future.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "QrScanner.h"

class VideoCapture;
struct VIDEO_FRAME_INFO_S;

class QrDecoder {
public:
    // Starts the scanning task at once; only one decoder may exist at a time.
    QrDecoder();
    ~QrDecoder();
    QrDecoder(const QrDecoder&) = delete;
    QrDecoder& operator=(const QrDecoder&) = delete;

    // Waits up to timeoutMs for the task: false while it scans; true with the decoded
    // text in out; raises the error the task ended with. One true result or error only.
    bool getResult(std::string& out, int timeoutMs);

private:
    std::string __startLoop();
    void __processFrame(const VIDEO_FRAME_INFO_S& frame);
    bool __scanGrayImage(const uint8_t* pixels, int width, int height, std::string& out);

    std::atomic<bool> running{true};
    std::future<std::string> result;
    std::string resultText;  // written by the task only
    QrScanner scanner;
    int frameCounter = 0;
    std::unique_ptr<VideoCapture> capture;
};
