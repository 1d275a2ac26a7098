// Set-up shared by the tests that run the clip recorder over the real encoders: the
// encoders' configuration documents, a collector of finished-file reports and ffprobe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"

namespace cliptest {

// The fhd input with its encoder channels at 20 pictures a second; an empty
// `secondary` leaves the second channel out.
inline nlohmann::json videoDocument(const std::string& main = "sd", const std::string& secondary = "sd") {
    nlohmann::json d = {
        {"video_input", 0},
        {"video_virtual_channel", 0},
        {"video_quality", "fhd"},
        {"main_stream", {{"encoder_channel", 0}, {"encoder_output_quality", main}, {"encoder_output_fps", 20}}}};
    if (!secondary.empty())
        d["secondary_stream"] = {
            {"encoder_channel", 1}, {"encoder_output_quality", secondary}, {"encoder_output_fps", 20}};
    return d;
}

// The daemon's default audio configuration: A-law main, AAC secondary, 8000 Hz mono.
inline nlohmann::json audioDocument() {
    return nlohmann::json::parse(R"({"audio_device": 0, "audio_channel": 0, "audio_sample_rate": 8000,
        "audio_num_channels": 1, "audio_agc_enable": true,
        "main_stream": {"encoder_channel": 0, "encoder_output_format": "g711a"},
        "secondary_stream": {"encoder_channel": 1, "encoder_output_format": "aac"}})");
}

// Collects the names a recorder reports as finished (its callback, with the object as context).
struct Reports {
    std::mutex mu;
    std::vector<std::string> files;
    static void finished(const std::string& name, void* ctx) {
        auto* self = static_cast<Reports*>(ctx);
        std::lock_guard<std::mutex> lk(self->mu);
        self->files.push_back(name);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lk(mu);
        return files;
    }
};

// ffprobe's output (errors only besides what args ask for).
inline std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    orvtest::run(argv, &out);
    return out;
}

// ffprobe lists a TS stream twice (in its program and on its own): the first line is enough.
inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace cliptest
