// Records both channels of the video encoder, built from the default video
// configuration, with a date/time overlay on each channel, into raw H.265
// files (parameter sets first). The host kit's video input shows a still
// scene, so a run without overlays gives the same pictures outside the boxes.
//
// Usage: venc_record --out DIR [--seconds N] [--vendor DIR] [--no-overlay] [--timeout S]
// (a loaded host encodes slower than real time; --timeout bounds the wait for
// all pictures, 300 s by default)
// Prints one JSON line: the files and, per channel, where its overlay sits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DateTimeOverlay.h"
#include "DevicePaths.h"
#include "VideoEncoder.h"
#include "mediakit_test.h"

namespace {

const char* kDefaultDocument = R"({"video_input": 0, "video_virtual_channel": 0, "video_quality": "fhd",
    "main_stream": {"encoder_channel": 0, "encoder_output_quality": "fhd", "encoder_output_fps": 20},
    "secondary_stream": {"encoder_channel": 1, "encoder_output_quality": "hd", "encoder_output_fps": 20}})";

// A still scene in relative coordinates, so both pipe sizes show the same
// picture: a light top band (under the date box), a gradient and some blocks.
void drawScene(uint64_t, uint8_t* nv21, int width, int height) {
    for (int y = 0; y < height; ++y) {
        uint8_t* row = nv21 + size_t(y) * width;
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            int luma = v < 0.2 ? 190 : int(60 + 120 * u);
            if (u > 0.5 && u < 0.7 && v > 0.4 && v < 0.7) luma = 230;
            if (u > 0.15 && u < 0.3 && v > 0.5 && v < 0.9) luma = 40;
            row[x] = uint8_t(luma);
        }
    }
    uint8_t* vu = nv21 + size_t(width) * height;
    for (int y = 0; y < (height + 1) / 2; ++y) {
        for (int x = 0; x + 1 < width; x += 2) {
            const double u = double(x) / width;
            vu[size_t(y) * width + x] = uint8_t(110 + 40 * u);      // V
            vu[size_t(y) * width + x + 1] = uint8_t(150 - 40 * u);  // U
        }
    }
}

int usage() {
    std::cerr << "usage: venc_record --out DIR [--seconds N] [--vendor DIR] [--no-overlay] [--timeout S]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::string vendor = orv::devicePath("/vendor");
    int seconds = 5;
    bool overlays = true;
    int timeout = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--vendor" && i + 1 < argc) {
            vendor = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout = std::atoi(argv[++i]);
        } else if (a == "--no-overlay") {
            overlays = false;
        } else {
            return usage();
        }
    }
    if (out.empty() || seconds <= 0) return usage();

    try {
        for (int pipe = 0; pipe < 2; ++pipe) mediakit_test::setViSourceGenerator(pipe, drawScene);
        auto encoder = std::make_unique<VideoEncoder>(nlohmann::json::parse(kDefaultDocument), false, false);
        const int channels = encoder->getChannelCount();

        std::vector<std::shared_ptr<DateTimeOverlay>> dates;
        if (overlays) {
            for (int channel = 0; channel < channels; ++channel) {
                const std::string quality = encoder->getChannelQuality(channel);
                auto date = std::make_shared<DateTimeOverlay>(quality, 0, vendor + "/datetime-bg_" + quality + ".png",
                                                              vendor + "/Roboto-Regular.ttf");
                date->setTextColor(0x00FFFFFF);
                date->attachToChannel(MOD_ID_VENC, 0, encoder->getChannelConf(channel).encoderChannel);
                date->setPosition({0, 0, 2});
                encoder->addOverlayRegion(date);
                dates.push_back(date);
            }
            // The first drawing makes the kit region; wait for it before recording.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (const auto& date : dates) {
                while (!date->isCreated() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }

        nlohmann::json report = {{"channels", nlohmann::json::array()}};
        std::vector<std::thread> writers;
        std::vector<int> counts(size_t(channels), 0);
        std::atomic<bool> failed{false};
        for (int channel = 0; channel < channels; ++channel) {
            encoder->startCapturing(channel);
            const auto& conf = encoder->getChannelConf(channel);
            const std::string path = out + "/ch" + std::to_string(channel) + ".h265";
            nlohmann::json entry = {{"file", path}, {"width", conf.outputWidth}, {"height", conf.outputHeight}};
            if (overlays) {
                const auto size = dates[size_t(channel)]->getSize();
                entry["overlay"] = {{"x", dates[size_t(channel)]->getX()},
                                    {"y", dates[size_t(channel)]->getY()},
                                    {"width", size.width},
                                    {"height", size.height}};
            }
            report["channels"].push_back(entry);
            const int pictures = seconds * conf.outputFps;
            writers.emplace_back([&, channel, path, pictures] {
                std::ofstream file(path, std::ios::binary);
                const VencHeaderData& header = encoder->getHeaderData(channel);
                file.write(reinterpret_cast<const char*>(header.pBuffer), header.nLength);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
                while (counts[size_t(channel)] < pictures && std::chrono::steady_clock::now() < deadline) {
                    VENC_STREAM_S stream{};
                    try {
                        encoder->getStream(channel, stream);
                    } catch (const std::exception&) {
                        continue;  // no picture within 500 ms
                    }
                    for (uint32_t p = 0; p < stream.packCount; ++p) {
                        const VENC_PACK_S& pack = stream.packs[p];
                        file.write(reinterpret_cast<const char*>(pack.addr0), pack.len0);
                        if (pack.len1 > 0) file.write(reinterpret_cast<const char*>(pack.addr1), pack.len1);
                    }
                    ++counts[size_t(channel)];
                    encoder->releaseStream(channel, stream);
                }
                if (!file) failed = true;
            });
        }
        for (auto& w : writers) w.join();
        for (int channel = 0; channel < channels; ++channel) {
            encoder->stopCapturing(channel);
            report["channels"][size_t(channel)]["pictures"] = counts[size_t(channel)];
        }
        for (const auto& date : dates) encoder->getOverlay().removeRegion(date);
        dates.clear();
        encoder.reset();
        std::cout << report.dump() << std::endl;
        return failed ? 1 : 0;
    } catch (const std::exception& e) {
        std::cerr << "venc_record: " << e.what() << std::endl;
        return 1;
    }
}
