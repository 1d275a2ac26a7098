// The audio configuration document: the encoder channel records and the
// capture's device attributes, with the exact error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "AudioCapture.h"
#include "AudioEncoderConf.h"
#include "DeviceManager.h"
#include "TestSupport.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

using nlohmann::json;

namespace {

// Builds JSON documents, hands them to AudioEncoderConf and AudioCapture, and checks what comes
// out: channel records, attribute words, log messages, kit calls and error texts. Small builders
// make one valid document and change a single key of a copy, so a bad case can differ from the
// good one in just the place under test. The encoder tests look at records and the log. The
// capture tests also use the global state of the kit and DeviceManager, so their fixture resets
// the kit around each test and checks that no system user is left behind.
const json kMain = {{"encoder_channel", 0}, {"encoder_output_format", "g711a"}};
const json kSecondary = {{"encoder_channel", 1}, {"encoder_output_format", "aac"}};

// Holds just the fields the encoder configuration reads. Passing another main stream swaps that
// record and keeps the rest valid.
json document(json main = kMain) {
    return json{{"audio_sample_rate", 8000}, {"audio_num_channels", 1}, {"main_stream", main}};
}

// Takes the document by value, so the caller's copy stays as it was and calls can be nested. The
// key is added or overwritten. The document must be an object or null, since a string key on an
// array makes the JSON library throw.
json with(json doc, const std::string& key, const json& value) {
    doc[key] = value;
    return doc;
}

// Expected values in the order the tests list them: {8000, 1, 16, 19, 1, 0} reads as rate,
// channels, bits, payload, header, encoder channel. Reordering the fields would silently change
// what those lists mean.
struct Record {
    uint32_t sampleRate;
    uint32_t numChannels;
    int32_t bitsPerSample;
    int32_t payloadType;
    int32_t aacHeader;
    int32_t encoderChannel;
};

// Uses EXPECT and not ASSERT, so one run reports every field that differs.
void expectRecord(const Record& want, const AudioEncoderChannelConf& got) {
    EXPECT_EQ(want.sampleRate, got.sampleRate);
    EXPECT_EQ(want.numChannels, got.numChannels);
    EXPECT_EQ(want.bitsPerSample, got.bitsPerSample);
    EXPECT_EQ(want.payloadType, got.payloadType);
    EXPECT_EQ(want.aacHeader, got.aacHeader);
    EXPECT_EQ(want.encoderChannel, got.encoderChannel);
}

const char* kDisabling =
    "[Information] Secondary encoder channel configuration not found or with wrong type. disabling second channel";

TEST(AudioEncoderConfTest, MainStreamOnlyGivesOneRecordAndTheMessages) {
    // The capture must exist before the configuration, because the messages are written while it
    // is constructed.
    orvtest::LogCapture log;
    AudioEncoderConf conf(document());
    EXPECT_EQ(1, conf.getChannelConfCount());
    expectRecord({8000, 1, 16, 19, 1, 0}, conf.getChannelConf(0));
    const std::string text = log.text();
    // One search for the whole block also fixes the order of its lines. The format appears with
    // its JSON quotes, while the numbers are bare.
    EXPECT_NE(std::string::npos, text.find("Creating audio encoder with:\nchannel: 0\nsamplerate: 8000\n"
                                           "num_channels: 1\noutput_format: \"g711a\"\n"))
        << text;
    EXPECT_TRUE(log.contains(kDisabling));
    EXPECT_LT(text.find("Creating audio encoder with:"), text.find("disabling second channel"));
    // With one record, index 1 is the first one past the end. The inner catch checks the text and
    // must rethrow, or EXPECT_THROW would see no exception and fail.
    EXPECT_THROW(
        try { conf.getChannelConf(1); } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Channel does not exist", e.what());
            throw;
        },
        std::runtime_error);
}

TEST(AudioEncoderConfTest, SecondaryStreamAndFormats) {
    {
        orvtest::LogCapture log;
        AudioEncoderConf conf(with(document(), "secondary_stream", kSecondary));
        // Stops the test here if the second record is missing, since asking for index 1 would then
        // throw.
        ASSERT_EQ(2, conf.getChannelConfCount());
        expectRecord({8000, 1, 16, 19, 1, 0}, conf.getChannelConf(0));
        // Rate and channel count come from the top of the document and are shared by both records.
        // Payload (37 for aac) and encoder channel come from the stream's own object.
        expectRecord({8000, 1, 16, 37, 1, 1}, conf.getChannelConf(1));
        EXPECT_TRUE(log.contains("channel: 1"));
        EXPECT_FALSE(log.contains("disabling second channel"));
    }
    struct Row {
        const char* format;
        int32_t payload;
    } rows[] = {{"aac", 37}, {"g711a", 19}, {"mp3", 43}, {"pcm", 41}};
    for (const Row& r : rows) {
        // Encoder channel 5 is still read back at index 0: the index is the place in the
        // configuration, not the number given in the document.
        AudioEncoderConf conf(document({{"encoder_channel", 5}, {"encoder_output_format", r.format}}));
        expectRecord({8000, 1, 16, r.payload, 1, 5}, conf.getChannelConf(0));
    }
    // Ignored secondary streams: not objects.
    for (const json& ignored : {json("aac"), json(3), json(nullptr), json::array({kSecondary})}) {
        // A fresh capture for each value, so a message from an earlier round cannot satisfy the
        // check. The last value wraps a valid record in an array, and that is ignored too.
        orvtest::LogCapture log;
        AudioEncoderConf conf(with(document(), "secondary_stream", ignored));
        EXPECT_EQ(1, conf.getChannelConfCount()) << ignored.dump();
        EXPECT_TRUE(log.contains(kDisabling));
    }
    // Fractions are dropped; unknown keys are ignored.
    json doc = with(document({{"encoder_channel", 2.8}, {"encoder_output_format", "pcm"}}), "audio_sample_rate", 8000.9);
    // The device and AGC keys are ones the capture reads from the same kind of document, so the
    // encoder configuration has to tolerate them.
    doc["audio_device"] = 0;
    doc["audio_agc_enable"] = true;
    doc["something_else"] = "x";
    AudioEncoderConf conf(doc);
    // 8000.9 became 8000 and 2.8 became 2, so the values are cut and not rounded.
    expectRecord({8000, 1, 16, 41, 1, 2}, conf.getChannelConf(0));
}

// The empty array and null lack every field yet report the sample rate, which shows that it is
// checked first. A boolean is no number, format names are case-sensitive ("AAC" fails), and the
// payload number 19 is not accepted in place of "g711a". A secondary stream that is an object gets
// the same checks as the main one.
TEST(AudioEncoderConfTest, BadDocumentsFailWithTheirTexts) {
    const json noRate = {{"audio_num_channels", 1}, {"main_stream", kMain}};
    const json noChannels = {{"audio_sample_rate", 8000}, {"main_stream", kMain}};
    struct Row {
        json doc;
        const char* error;
    } rows[] = {
        {json::array(), "Audio samplerate configuration not found!"},
        {json(nullptr), "Audio samplerate configuration not found!"},
        {noRate, "Audio samplerate configuration not found!"},
        {with(document(), "audio_sample_rate", "8000"), "Audio samplerate configuration not found!"},
        {noChannels, "Audio number of channels configuration not found!"},
        {with(document(), "audio_num_channels", true), "Audio number of channels configuration not found!"},
        {with(document(), "main_stream", "g711a"), "Main encoder channel configuration not found or with wrong type"},
        {json{{"audio_sample_rate", 8000}, {"audio_num_channels", 1}},
         "Main encoder channel configuration not found or with wrong type"},
        {document({{"encoder_output_format", "g711a"}}), "Encoder channel not found or with wrong type"},
        {document({{"encoder_channel", "0"}, {"encoder_output_format", "g711a"}}),
         "Encoder channel not found or with wrong type"},
        {document({{"encoder_channel", 0}}), "Encoder output quality not found or with wrong type"},
        {document({{"encoder_channel", 0}, {"encoder_output_format", 19}}),
         "Encoder output quality not found or with wrong type"},
        {document({{"encoder_channel", 0}, {"encoder_output_format", "AAC"}}), "Invalid audio encoder format"},
        {with(document(), "secondary_stream", json{{"encoder_channel", 1}, {"encoder_output_format", "opus"}}),
         "Invalid audio encoder format"},
        {with(document(), "secondary_stream", json{{"encoder_output_format", "aac"}}),
         "Encoder channel not found or with wrong type"},
        {with(document({{"encoder_channel", 2}, {"encoder_output_format", "g711a"}}), "secondary_stream",
              json{{"encoder_channel", 2}, {"encoder_output_format", "aac"}}),
         "Duplicated video encoder channel"},
    };
    // Only std::runtime_error is caught. The JSON library's own exceptions do not derive from it,
    // so a type error leaking out of the parsing would fail the test.
    for (const Row& r : rows) {
        try {
            AudioEncoderConf conf(r.doc);
            ADD_FAILURE() << "accepted " << r.doc.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(r.error, e.what()) << r.doc.dump();
        }
    }
}

TEST(AudioEncoderConfTest, DuplicateChannelFailsAfterBothMessagesAndFormatFailsAfterItsMessage) {
    orvtest::LogCapture log;
    EXPECT_THROW(AudioEncoderConf(with(document({{"encoder_channel", 2}, {"encoder_output_format", "g711a"}}),
                                       "secondary_stream", json{{"encoder_channel", 2}, {"encoder_output_format", "aac"}})),
                 std::runtime_error);
    // Both streams ask for encoder channel 2 but are logged as channel 0 and 1: the message prints
    // the index. Finding both shows that duplicates are detected after the second message.
    EXPECT_TRUE(log.contains("channel: 0"));
    EXPECT_TRUE(log.contains("channel: 1"));
    EXPECT_TRUE(log.contains("output_format: \"aac\""));
    EXPECT_THROW(AudioEncoderConf(document({{"encoder_channel", 0}, {"encoder_output_format", "opus"}})),
                 std::runtime_error);
    // "opus" occurs only in the second document, so the same log can be searched again. The
    // message comes before the format is rejected.
    EXPECT_TRUE(log.contains("output_format: \"opus\""));
}

// ---------------------------------------------------------------- capture

class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { mediakit_test::reset(); }
    // Runs after the test body's local objects are gone, so a capture that did not give the system
    // back shows up in this count.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }
};

// A new document on each call, which a test may edit freely.
json captureDocument() {
    return json{{"audio_device", 0},       {"audio_channel", 0},      {"audio_sample_rate", 8000},
                {"audio_agc_enable", true}, {"audio_num_channels", 1}, {"main_stream", kMain}};
}

TEST_F(AudioCaptureTest, DefaultDocumentFillsTheAttributeWords) {
    AudioCapture capture(captureDocument());
    EXPECT_EQ(0, capture.getDevice());
    EXPECT_EQ(0, capture.getChannel());
    const AIO_ATTR_S& a = capture.getDeviceAttributes();
    // Word by word, as the kit reads the record.
    uint32_t words[28];
    // 28 words of 4 bytes make 112 bytes. If the record grew or shrank, the copy below would miss
    // fields or read past its end.
    static_assert(sizeof(words) == sizeof(AIO_ATTR_S), "28 words");
    std::memcpy(words, &a, sizeof(words));
    for (int i = 0; i < 28; ++i) {
        switch (i) {
            case 0: EXPECT_EQ(8000u, words[i]); break;
            case 1: case 7: case 14: case 19: EXPECT_EQ(1u, words[i]) << i; break;
            // This word holds a float, so the field is compared by value. Read as an integer its
            // bits would be 0x45FA0000, not 8000.
            case 15: EXPECT_EQ(8000.0f, a.fAgcSampleRate); break;
            case 16: EXPECT_EQ(1024u, words[i]); break;
            case 17: case 18: EXPECT_EQ(2u, words[i]) << i; break;
            // Words without a case of their own must be zero, so a value written to the wrong
            // place is caught.
            default: EXPECT_EQ(0u, words[i]) << i;
        }
    }
    EXPECT_TRUE(DeviceManager::isInputAudioChannelHeld(0, 0));
    // The kit calls of taking the channel.
    auto names = mediakit_test::callNames();
    std::vector<std::string> audio;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (auto& n : names)
        if (n.rfind("AW_MPI_AI_", 0) == 0) audio.push_back(n);
    // The lists must be equal, so a missing, extra or reordered call fails: the device is set up
    // and enabled before its channel is created and enabled.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AI_SetPubAttr", "AW_MPI_AI_Enable", "AW_MPI_AI_SetDevVolume",
                                        "AW_MPI_AI_CreateChn", "AW_MPI_AI_EnableChn"}),
              audio);
}

TEST_F(AudioCaptureTest, DocumentTable) {
    {
        json doc = captureDocument();
        doc["audio_agc_enable"] = false;
        doc["audio_sample_rate"] = 16000.7;
        doc["audio_channel"] = 3.9;
        AudioCapture capture(doc);
        const AIO_ATTR_S& a = capture.getDeviceAttributes();
        EXPECT_EQ(16000u, a.enSamplerate);
        EXPECT_EQ(3, capture.getChannel());
        EXPECT_EQ(0u, a.bAgcEnable);
        EXPECT_EQ(0.0f, a.fAgcSampleRate);
        // One sum covers four AGC words: with unsigned values this small, it is zero only when
        // each is zero. With AGC off the record has to carry none of the settings.
        EXPECT_EQ(0u, a.agcFrameSamples + a.agcWord17 + a.agcGainLevel + a.agcWord19);
    }
    struct Row {
        json doc;
        const char* error;
    } rows[] = {
        {json::array(), "Audio device field missing or with wrong type"},
        {json(nullptr), "Audio device field missing or with wrong type"},
        {with(captureDocument(), "audio_device", "0"), "Audio device field missing or with wrong type"},
        {with(captureDocument(), "audio_channel", nullptr), "Audio channel field missing or with wrong type"},
        {with(captureDocument(), "audio_sample_rate", "8000"), "Audio sample rate field missing or with wrong type"},
        {with(captureDocument(), "audio_agc_enable", 1), "Audio AGC enable field missing or with wrong type"},
    };
    for (const Row& r : rows) {
        // Drops the calls of earlier captures, so the check at the end of the loop sees this row
        // alone. It holds because the fields are checked before the kit is touched.
        mediakit_test::clearCallLog();
        try {
            AudioCapture capture(r.doc);
            ADD_FAILURE() << "accepted " << r.doc.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(r.error, e.what()) << r.doc.dump();
        }
        EXPECT_TRUE(mediakit_test::callLog().empty()) << "nothing is taken from the kit";
    }
}

TEST_F(AudioCaptureTest, OneCapturePerChannelAndFramesFlow) {
    // Held by pointer so that the test can end its life midway and then take the channel again.
    auto first = std::make_unique<AudioCapture>(captureDocument());
    try {
        AudioCapture second(captureDocument());
        ADD_FAILURE() << "a second capture took the same channel";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Audio input at index 0, channel: 0 already initialized!", e.what());
    }
    AUDIO_FRAME_S frame{};
    // The first capture still delivers after the second was refused, so the failed attempt did not
    // release a channel it never owned.
    first->getFrame(frame);
    EXPECT_EQ(8000u, frame.mSamplerate);
    EXPECT_GT(frame.mLen, 0u);
    first->releaseFrame(frame);
    try {
        first->releaseFrame(frame);
        ADD_FAILURE() << "a frame went back twice";
    } catch (const std::runtime_error& e) {
        // Only the text up to the minus sign is compared, which accepts any negative code.
        EXPECT_EQ(0u, std::string(e.what()).rfind("Unable to release audio frame. Error code: -", 0)) << e.what();
    }
    first.reset();
    EXPECT_FALSE(DeviceManager::isInputAudioChannelHeld(0, 0));
    AudioCapture again(captureDocument());
    EXPECT_TRUE(DeviceManager::isInputAudioChannelHeld(0, 0));
}

TEST_F(AudioCaptureTest, FailuresOfTheKitReachTheCallerOrTheLog) {
    orvtest::LogCapture log;
    mediakit_test::injectFault("AW_MPI_AI_CreateChn", -1);
    // The variable needs a name: AudioCapture(captureDocument()); would be parsed as the
    // declaration of a function, and nothing would be constructed.
    EXPECT_THROW(AudioCapture capture(captureDocument()), std::exception);
    // The slot is free again after the failed construction. The loop below hands back any system
    // user still counted, so that TearDown finds zero.
    EXPECT_FALSE(DeviceManager::isInputAudioChannelHeld(0, 0));
    while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();

    auto capture = std::make_unique<AudioCapture>(captureDocument());
    mediakit_test::setAiSourceStalled(0, 0, true);
    AUDIO_FRAME_S frame{};
    try {
        capture->getFrame(frame);
        ADD_FAILURE() << "a stalled input gave a frame";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Unable to capture audio frame. Error code: -", 0)) << e.what();
    }
    mediakit_test::injectFault("AW_MPI_AI_Disable", -1);  // after the slot is cleared
    capture.reset();  // never throws
    // The destructor turns the failure into a log line. Letting it escape would end the process,
    // since destructors are noexcept by default.
    EXPECT_TRUE(log.contains("[Error] Error releasing audio channel: std::exception"));
    while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
}

}  // namespace
