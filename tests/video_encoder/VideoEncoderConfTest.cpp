// The "video_config" document: valid documents, refused ones with their error
// texts, the secondary stream that is left out, and the log lines.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VideoEncoderConf.h"

namespace {

using nlohmann::json;

// The tests edit this baseline: fhd on channel 0 and hd on channel 1, both at 20 FPS. The sizes,
// rates and channel counts expected further down follow from these values, so a change here has to
// be matched there.
json defaultDocument() {
    return json::parse(R"({"video_input": 0, "video_virtual_channel": 0, "video_quality": "fhd",
        "main_stream": {"encoder_channel": 0, "encoder_output_quality": "fhd", "encoder_output_fps": 20},
        "secondary_stream": {"encoder_channel": 1, "encoder_output_quality": "hd", "encoder_output_fps": 20}})");
}

// Edits a fresh copy of the default document at a JSON pointer, so one case cannot affect another.
// A discarded value means that the member is erased; other values, null included, are stored at
// that place.
json withChange(const std::string& pointer, const json& value) {
    json document = defaultDocument();
    if (value.is_discarded()) {
        // Erasing works on the enclosing object, so the pointer is split:
        // "/main_stream/encoder_channel" gives the parent "/main_stream" and the key
        // "encoder_channel", while "/video_quality" gives the empty pointer, which is the whole
        // document.
        const json::json_pointer p(pointer);
        document.at(p.parent_pointer()).erase(p.back());
    } else {
        document[json::json_pointer(pointer)] = value;
    }
    return document;
}

// Null cannot serve as the removal marker, because a null secondary stream is a case of its own
// below.
const json kRemove = json(json::value_t::discarded);

TEST(VideoEncoderConfTest, DefaultDocumentGivesTwoChannels) {
    // The capture has to exist before the configuration, because the messages are written while
    // the constructor runs.
    orvtest::LogCapture logs;
    VideoEncoderConf conf(defaultDocument());
    ASSERT_EQ(2, conf.getChannelCount());
    const auto& main = conf.getChannelConf(0);
    EXPECT_EQ(35, main.inputPixelFormat);
    EXPECT_EQ(1920, main.outputWidth);
    EXPECT_EQ(1080, main.outputHeight);
    EXPECT_EQ("fhd", main.outputQuality);
    EXPECT_EQ(265, main.payloadType);
    EXPECT_EQ(20, main.outputFps);
    EXPECT_EQ(0, main.rotation);
    EXPECT_EQ(0, main.encoderChannel);
    const auto& secondary = conf.getChannelConf(1);
    EXPECT_EQ(1280, secondary.outputWidth);
    EXPECT_EQ(720, secondary.outputHeight);
    EXPECT_EQ("hd", secondary.outputQuality);
    EXPECT_EQ(1, secondary.encoderChannel);
    // One five-line message per channel.
    const std::string text = logs.text();
    // Searched as one string with its line breaks, so the order of the lines and their adjacency
    // are checked too, which separate searches would miss.
    EXPECT_NE(std::string::npos,
              text.find("Creating encoder with:\nchannel: 0\nInput quality: fhd\nOutput quality: fhd\nOutput FPS: 20\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Creating encoder with:\nchannel: 1\nInput quality: fhd\nOutput quality: hd\nOutput FPS: 20\n"));
    EXPECT_FALSE(logs.contains("disabling second channel"));
}

TEST(VideoEncoderConfTest, AMissingOrMalformedSecondaryStreamOnlyDisablesChannel1) {
    // The four values are a missing member, an array, a string and an explicit null. What they
    // share is that the stream is not an object; an object with a bad member is refused instead,
    // as "secondary without fps" shows in the next test.
    for (const json& secondary : {kRemove, json::array({1, 2}), json("hd"), json(nullptr)}) {
        SCOPED_TRACE(secondary.dump());
        orvtest::LogCapture logs;
        VideoEncoderConf conf(withChange("/secondary_stream", secondary));
        EXPECT_EQ(1, conf.getChannelCount());
        EXPECT_EQ(1920, conf.getChannelConf(0).outputWidth);
        EXPECT_EQ(20, conf.getChannelConf(0).outputFps);
        EXPECT_TRUE(logs.contains(
            "Secondary encoder channel configuration not found or with wrong type. disabling second channel"));
    }
}

TEST(VideoEncoderConfTest, RefusedDocuments) {
    struct Case {
        const char* name;
        json document;
        std::string error;
    };
    // The empty array and null lack every member, yet the error names the video quality, so that
    // is reported before the main stream. The later cases pass the type checks and fail
    // afterwards: 25 is a valid number without a bit rate, and 1e30 does not fit an int, so its
    // text is matched without the number.
    const Case cases[] = {
        {"not an object", json::array(), "Video quality not found or with wrong type"},
        {"null", json(nullptr), "Video quality not found or with wrong type"},
        {"no video_quality", withChange("/video_quality", kRemove), "Video quality not found or with wrong type"},
        {"numeric video_quality", withChange("/video_quality", 3), "Video quality not found or with wrong type"},
        {"no main_stream", withChange("/main_stream", kRemove),
         "Main encoder channel configuration not found or with wrong type"},
        {"main_stream an array", withChange("/main_stream", json::array()),
         "Main encoder channel configuration not found or with wrong type"},
        {"no encoder_channel", withChange("/main_stream/encoder_channel", kRemove),
         "Encoder channel not found or with wrong type"},
        {"text encoder_channel", withChange("/main_stream/encoder_channel", "0"),
         "Encoder channel not found or with wrong type"},
        {"no output quality", withChange("/main_stream/encoder_output_quality", kRemove),
         "Encoder output quality not found or with wrong type"},
        {"numeric output quality", withChange("/main_stream/encoder_output_quality", 1080),
         "Encoder output quality not found or with wrong type"},
        {"no fps", withChange("/main_stream/encoder_output_fps", kRemove),
         "Encoder output FPS not found or with wrong type"},
        {"text fps", withChange("/main_stream/encoder_output_fps", "20"),
         "Encoder output FPS not found or with wrong type"},
        {"secondary without fps", withChange("/secondary_stream/encoder_output_fps", kRemove),
         "Encoder output FPS not found or with wrong type"},
        {"duplicated channel", withChange("/secondary_stream/encoder_channel", 0), "Duplicated video encoder channel"},
        {"fps without bit rate", withChange("/main_stream/encoder_output_fps", 25), "Bitrate for 25 FPS not found in map!"},
        {"unknown output quality", withChange("/main_stream/encoder_output_quality", "uhd"),
         "Video quality \"uhd\" not found in map!"},
        {"unknown input quality", withChange("/video_quality", "4k"), "Video quality \"4k\" not found in map!"},
        {"huge fps", withChange("/main_stream/encoder_output_fps", 1e30), "FPS not found in map!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VideoEncoderConf conf(c.document);
            // A non-fatal failure, so the remaining cases still run after one document is wrongly
            // accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // A substring is enough, so the message may carry text around the expected part; the
            // full message is printed when the match fails.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << e.what();
        }
    }
}

TEST(VideoEncoderConfTest, NumbersAndInputQualities) {
    {
        orvtest::LogCapture logs;
        // A fraction is cut off, not rounded: 20.9 is stored as 20, while the log keeps the number
        // as it was written.
        VideoEncoderConf conf(withChange("/main_stream/encoder_output_fps", 20.9));
        EXPECT_EQ(20, conf.getChannelConf(0).outputFps);
        EXPECT_TRUE(logs.contains("Output FPS: 20.9"));
    }
    {
        VideoEncoderConf conf(withChange("/main_stream/encoder_channel", 2.7));
        // Truncation again, since rounding 2.7 would give 3.
        EXPECT_EQ(2, conf.getChannelConf(0).encoderChannel);
    }
    {
        // The input quality does not set the output size: with sd input, channel 0 still gets the
        // 1920x1080 of its own fhd output quality.
        json document = withChange("/video_quality", "sd");
        VideoEncoderConf conf(document);
        EXPECT_EQ(35, conf.getChannelConf(0).inputPixelFormat);
        EXPECT_EQ(1920, conf.getChannelConf(0).outputWidth);
        EXPECT_EQ(1080, conf.getChannelConf(0).outputHeight);
    }
    {
        VideoEncoderConf conf(withChange("/video_quality", "qr"));
        // The pixel format follows the document-wide video_quality, so qr changes it from 35 to 32
        // on both channels, although neither stream was edited.
        EXPECT_EQ(32, conf.getChannelConf(0).inputPixelFormat);
        EXPECT_EQ(32, conf.getChannelConf(1).inputPixelFormat);
    }
    {
        VideoEncoderConf conf(withChange("/secondary_stream/encoder_output_fps", 15));
        EXPECT_EQ(15, conf.getChannelConf(1).outputFps);
    }
}

TEST(VideoEncoderConfTest, ChannelIndexesOutsideTheConfigurationDoNotExist) {
    VideoEncoderConf one(withChange("/secondary_stream", kRemove));
    VideoEncoderConf two(defaultDocument());
    // With one channel the valid index is 0, so 1 is the first past the end. The same index is
    // accepted for the two-channel configuration below, which shows that the limit is the
    // configured count and not a fixed maximum.
    for (int index : {-1, 1, 2}) {
        try {
            one.getChannelConf(index);
            ADD_FAILURE() << index;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Channel does not exist", e.what());
        }
    }
    EXPECT_THROW(two.getChannelConf(2), std::runtime_error);
    EXPECT_THROW(two.getChannelConf(-1), std::runtime_error);
    EXPECT_NO_THROW(two.getChannelConf(1));
}

TEST(VideoEncoderConfTest, SetOutputQualityKeepsTheRestAndRefusesUnknownNames) {
    // Starts from 15 FPS and not the default 20, so the check after the change can tell a kept
    // rate from one reset to the default.
    VideoEncoderConf conf(withChange("/main_stream/encoder_output_fps", 15));
    conf.setOutputQuality(0, "hd");
    EXPECT_EQ("hd", conf.getChannelConf(0).outputQuality);
    EXPECT_EQ(1280, conf.getChannelConf(0).outputWidth);
    EXPECT_EQ(720, conf.getChannelConf(0).outputHeight);
    EXPECT_EQ(15, conf.getChannelConf(0).outputFps);
    EXPECT_EQ(35, conf.getChannelConf(0).inputPixelFormat);
    EXPECT_EQ(0, conf.getChannelConf(0).encoderChannel);

    EXPECT_THROW(conf.setOutputQuality(0, "uhd"), std::runtime_error);
    // Unlike "uhd", qr is a known name, but the bit rate is looked up for the quality and the
    // current rate together, and that pair has no entry.
    EXPECT_THROW(conf.setOutputQuality(0, "qr"), std::runtime_error) << "no bit rate for qr at 15 FPS";
    // A refused change must leave the channel as it was: after both failures the name and the
    // width still belong to hd, not to a half-applied update.
    EXPECT_EQ("hd", conf.getChannelConf(0).outputQuality);
    EXPECT_EQ(1280, conf.getChannelConf(0).outputWidth);
    EXPECT_THROW(conf.setOutputQuality(2, "hd"), std::runtime_error);
}

}  // namespace
