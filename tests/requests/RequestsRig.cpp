/*
 * Drives the control object of the program directly: a request goes in through the peer's analyze,
 * and what it sent is collected as text to be compared with an expected answer. The motor device
 * and its controller live as long as the test program, while settings and control object are
 * rebuilt for each test, so motor state has to be brought back to idle between tests. Video,
 * streamer, night shift and clip manager are absent until a test starts them; startVideo replaces
 * the control object and therefore comes before the others.
 */
#include "RequestsRig.h"

#include <lodepng.h>
#include <unistd.h>

#include <chrono>

#include "AudioTestHelpers.h"
#include "CameraControlRequestMsg.h"
#include "ClipManager.h"
#include "ControlRig.h"
#include "DevicePaths.h"
#include "DeviceManager.h"
#include "HostSysfs.h"
#include "MotorControl.h"
#include "PersistenceManager.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace reqtest {

const char* const kMac = "AA:BB:CC:00:11:22";

namespace {

using ctlrig::NoRecorder;
using ctlrig::StoppedClock;

// A constant reading, so night shift behaviour in a test never depends on changing light.
class SteadyLight : public LightSensor {
public:
    int32_t getLightValue() override { return 1000; }
};

// The motor controller is process-wide: one simulated device and one
// initialisation serve every test of the program.
class MotorEnvironment : public ::testing::Environment {
public:
    // The simulated device must be attached before initialize, and tests may start only once the
    // controller reports READY.
    void SetUp() override {
        env = std::make_unique<orvtest::ScopedBootEnv>();
        SimulatedSsp::Config config;
        config.stepsPerSecond = 20000.0;  // a 10 degree step takes a few milliseconds
        config.initTime = 20ms;
        device = SimulatedSsp::attach(orv::devicePath("/dev/ssp"), config);
        MotorControl::getInstance().initialize();
        ASSERT_TRUE(orvtest::waitFor([] { return MotorControl::getInstance().getState() == MotorState::READY; }, 20s));
    }
    std::unique_ptr<orvtest::ScopedBootEnv> env;
    std::shared_ptr<SimulatedSsp> device;
};

// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object. Its device stays null until SetUp has run.
MotorEnvironment* const gMotor =
    static_cast<MotorEnvironment*>(::testing::AddGlobalTestEnvironment(new MotorEnvironment));

}  // namespace

std::shared_ptr<SimulatedSsp> motorDevice() { return gMotor->device; }

// The hold goes first, because a held move never ends and the wait would run into its 20 s limit.
// Auto-panning is ended as well, since steps are refused while it is on. A failed assertion here
// leaves only this function, not the caller.
void waitMotorIdle() {
    motorDevice()->setHold(false);
    MotorControl& motor = MotorControl::getInstance();
    if (motor.isAutoPanning()) motor.autoPanning(false);
    ASSERT_TRUE(orvtest::waitFor([&] { return !motor.isBusy() && motor.getState() == MotorState::READY; }, 20s));
}

void RequestsTest::SetUp() {
    mediakit_test::reset();
    // Settings have to be stored before makeControl, because the constructor of the control object
    // reads them.
    ctlrig::seedChannelSettings(kMac);
    ctlrig::synthSounds(work, 2.0);
    makeControl();
    waitMotorIdle();
}

void RequestsTest::makeControl() {
    Orvanto::TestSeams seams;
    seams.buildModules = false;
    auto values = rssi;
    // Loads the three values anew on each call, so a test can change them while the control object
    // is running.
    seams.rssiValues = [values] {
        return std::array<int32_t, 3>{{(*values)[0].load(), (*values)[1].load(), (*values)[2].load()}};
    };
    orvanto = std::make_unique<Orvanto>(seams);
    peer = std::make_unique<OrvantoTestPeer>(*orvanto);
    peer->advertiser() = std::make_unique<Advertiser>(work.path() + "/");
    peer->startCameraControl();
}

void RequestsTest::TearDown() {
    // Null if SetUp stopped before makeControl had built the peer.
    if (peer) {
        peer->advertiser()->stop();
        peer->setClipManager(nullptr);
        peer->motionDetector().reset();
        peer->rtspStreamer().reset();
        peer->nightShift().reset();
    }
    // The peer refers to the control object, so it goes first.
    peer.reset();
    orvanto.reset();
    waitMotorIdle();
    while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
    mediakit_test::reset();
}

// Each answer must carry the uuid of this request; it is then replaced by "u", so that the text
// matches answer() whatever the counter says. Null args leave the key out, which differs from
// sending an empty object.
std::vector<std::string> RequestsTest::send(const std::string& msg, const json& args) {
    const std::string uuid = "u" + std::to_string(++uuidCounter);
    json request = {{"type", "request"}, {"msg", msg}, {"uuid", uuid}};
    if (!args.is_null()) request["args"] = args;
    peer->analyze(std::make_shared<CameraControlRequestMsg>(request));
    std::vector<std::string> out;
    for (json sent : ctlrig::takeSent(*peer->cameraControl())) {
        EXPECT_EQ(sent.value("uuid", ""), uuid) << sent.dump();
        sent["uuid"] = "u";
        out.push_back(sent.dump());
    }
    return out;
}

// No answer gives an empty string; a second one fails the test, and the first is still returned.
std::string RequestsTest::call(const std::string& msg, const json& args) {
    const auto answers = send(msg, args);
    EXPECT_LE(answers.size(), 1u);
    return answers.empty() ? std::string() : answers.front();
}

// Text comparison works because json objects keep their keys sorted: code 0 for execCmd without
// description or args gives
// {"errorCode":0,"msg":"execCmd","retry":false,"type":"response","uuid":"u"}.
std::string RequestsTest::answer(const std::string& msg, int code, const std::string& description, const json& args) {
    json expected = {{"type", "response"}, {"msg", msg}, {"uuid", "u"}, {"retry", false}, {"errorCode", code}};
    if (!description.empty()) expected["errorDescription"] = description;
    if (!args.is_null()) expected["args"] = args;
    return expected.dump();
}

std::vector<std::string> RequestsTest::warnings() const {
    std::vector<std::string> out;
    // The tag with its trailing space is 10 characters long, so only the message after it is kept.
    for (const auto& line : log.lines())
        if (line.find("[Warning] ") != std::string::npos) out.push_back(line.substr(line.find("[Warning] ") + 10));
    return out;
}

std::string RequestsTest::setting(const std::string& key) const { return PersistenceManager::getInstance().get(key); }

// Anything a test set on the earlier peer is lost here.
void RequestsTest::startVideo(const std::string& mainQuality) {
    json document = Orvanto::__defaultVideoConfig();
    document["main_stream"]["encoder_output_quality"] = mainQuality;
    document["video_quality"] = mainQuality;
    document["secondary_stream"]["encoder_output_quality"] = "sd";
    PersistenceManager::getInstance().set("video_config", document.dump());
    // The document is read by the constructor: build the control object again.
    peer.reset();
    orvanto.reset();
    makeControl();
    peer->videoEncoder() = std::make_shared<VideoEncoder>(peer->videoConfig(), false, false);
}

namespace {

void writePng(const std::string& path, unsigned width, unsigned height) {
    // Four bytes per pixel, all 120, alpha included: 224 by 40 takes 35840 bytes.
    std::vector<unsigned char> rgba(width * height * 4, 120);
    ASSERT_EQ(0u, lodepng::encode(path, rgba, width, height));
}

}  // namespace

// Hands the peer's current video encoder to the streamer, so startVideo has to run earlier. Call
// it once per test: symlink fails if the name already exists.
void RequestsTest::startStreamer() {
    // The overlay pictures and the font of the streamer's vendor folder.
    const std::string vendor = work.file("vendor");
    orvtest::makeDirs(vendor);
    for (const char* quality : {"sd", "hd", "fhd"}) {
        writePng(vendor + "/datetime-bg_" + quality + ".png", 224, 40);
        writePng(vendor + "/logo-ovl_" + quality + ".png", 40, 20);
    }
    ASSERT_EQ(0, ::symlink("/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf",
                           (vendor + "/Roboto-Regular.ttf").c_str()));
    json audio = Orvanto::__defaultAudioConfig();
    audio.erase("secondary_stream");
    peer->audioEncoder() = std::make_shared<AudioEncoder>(audio);
    peer->rtspStreamer() = std::make_unique<RtspStreamer>("ch0", "127.0.0.1", orvtest::freeTcpPort(),
                                                          peer->videoEncoder(), 0, peer->audioEncoder(), 0, vendor);
}

void RequestsTest::startNightShift() {
    NightShift::Paths paths;
    paths.gpioDir = work.file("sys/class/gpio");
    paths.pwmChipDir = work.file("sys/class/pwm/pwmchip0");
    // The directories stand in for the host's GPIO and PWM classes and must exist before
    // NightShift is built on them.
    hostsysfs::makeClasses(paths.gpioDir, paths.pwmChipDir);
    peer->nightShift() = std::make_unique<NightShift>(paths, std::make_unique<SteadyLight>());
}

void RequestsTest::startClipManager() {
    ClipCapture::Options options;
    options.clipDir = work.file("clips") + "/";
    orvtest::makeDirs(options.clipDir);
    options.clock = std::make_shared<StoppedClock>();
    options.startUploader = false;
    peer->setClipManager(std::make_unique<ClipManager>(std::make_shared<NoRecorder>(), options));
}

}  // namespace reqtest
