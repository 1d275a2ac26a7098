// The control object in-process: construction from the settings, module start and
// stop rules, the state table with its LED actions, tick counters, the Wi-Fi overlay.
// Runs in the sandbox with a private device root (GPIO files, wlan0's address);
// each test has a boot environment of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DevicePaths.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestSupport.h"

// Friend of the control object: reaches its members and private operations.
class OrvantoTestPeer {
public:
    // Keeps a reference only, so the control object must outlive its peer. The tests declare the
    // peer right after the object in the same scope, or use a temporary peer within one
    // expression.
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    Orvanto& o;

    std::string cameraMac() const { return o.cameraMac; }
    std::string hwMac() const { return o.hwMac; }
    std::string serverAddr() const { return o.serverAddr; }
    bool flip() const { return o.flipActive.load(); }
    bool mirror() const { return o.mirrorActive.load(); }
    nlohmann::json videoConfig() const { return o.videoConfig; }
    std::string interfaceIp() const { return o.interfaceIp; }
    // Hands out a plain pointer that the control object still owns. It is null while the module
    // does not exist, and a pointer taken earlier must not be used after stopLedManager().
    LedManager* ledManager() const { return o.ledManager.get(); }
    RtspStreamer* rtspStreamer() const { return o.rtspStreamer.get(); }
    int32_t overlayRedraws() const { return o.overlayRedraws; }
    void setEthernetMode(bool on) { o.ethernetMode = on; }
    // Writes the state member directly: no transition is logged and no LED action runs, unlike
    // transition(). Tests use it to start from a chosen state, or from a value outside the table.
    void setState(Orvanto::State s) { o.state = s; }
    void setSupplicant(std::shared_ptr<WpaSupplicant> s) { o.wpaSupplicant = std::move(s); }

    void setInterfaceIp(const std::string& ip) { o.interfaceIp = ip; }
    Advertiser* advertiser() const { return o.advertiser.get(); }
    bool hasClipManager() const { return o.clipManager != nullptr; }
    bool hasMotionDetector() const { return o.motionDetector != nullptr; }
    void startUpdater(const UpdateRequest& r) { o.__startUpdater(r); }
    void stopUpdater(bool keepStopped) { o.__stopUpdater(keepStopped); }
    // Port 554 on every address is the same port that the updater test occupies with a socket of
    // its own to make a restart fail.
    void startRtspServer() { o.__startRtspServer("ch0", "0.0.0.0", 554); }

    void transition(Orvanto::State s) { o.__transitionState(s); }
    void startLedManager() { o.__startLedManager(); }
    void stopLedManager() { o.__stopLedManager(); }
    bool wifiLossStep() { return o.__wifiLossStep(); }
    void updateOverlay() { o.__updateNetworkOverlay(); }
    // The counter belongs to the caller and is changed through the reference, so the tick rule can
    // be checked without building a control object.
    static bool tickFires(int32_t& counter) { return Orvanto::__tickCounterFires(counter); }
    static std::string overlayText(const std::array<int32_t, 3>& v) { return Orvanto::__networkOverlayText(v); }

    // The stop operations with the warning each gives when its module is absent.
    struct StopRow {
        // The text without its "[Warning] " prefix, which the test adds when it searches the log.
        const char* warning;
        std::function<void(Orvanto&)> stop;
    };
    // The lambdas are written inside this class because the friendship covers its member
    // functions. A test body could not name the private stop operations itself, but it can call
    // them through these rows.
    static std::vector<StopRow> stopRows() {
        return {
            {"Tried to stop LED Manager thread but it is not created", [](Orvanto& x) { x.__stopLedManager(); }},
            {"Tried to stop QR Decoder thread but it is not created", [](Orvanto& x) { x.__stopQrDecoder(); }},
            {"Tried to stop Camera Control thread but it is not created", [](Orvanto& x) { x.__stopCameraControl(); }},
            {"Tried to stop Register Tunnel thread but it is not created",
             [](Orvanto& x) { x.__stopRegisterTunnel(); }},
            {"Tried to stop RTSP Server thread but it is not created", [](Orvanto& x) { x.__stopRtspServer(); }},
            {"Tried to stop Clip Recorder but it is not created", [](Orvanto& x) { x.__stopClipRecorder(); }},
            {"Tried to stop Clip Manager thread but it is not created", [](Orvanto& x) { x.__stopClipManager(); }},
            {"Tried to stop Motion Detector but it is not created", [](Orvanto& x) { x.__stopMotionDetector(); }},
            {"Tried to stop edge negotiator thread but it is not created",
             [](Orvanto& x) { x.__stopEdgeNegotiator(); }},
            {"Tried to stop Updater thread but it is not created", [](Orvanto& x) { x.__stopUpdater(false); }},
        };
    }
    struct FinishedRow {
        // One text serves two checks: the operation logs it as a warning and also throws it as the
        // error's message.
        const char* text;
        std::function<void(Orvanto&)> ask;
    };
    // Unlike the stop operations, asking an absent module for its result is an error. The caller
    // needs an answer that nobody can give, so a warning alone would leave it with an unset output
    // value.
    static std::vector<FinishedRow> finishedRows() {
        return {
            {"Tried to get QR Decoder result but it is not already created",
             [](Orvanto& x) {
                 // Only there to satisfy the output parameter. The call throws before a result
                 // exists, so the value is not looked at.
                 std::string t;
                 x.__qrDecoderFinished(0, t);
             }},
            {"Tried to get Register Tunnel result but it is not created",
             [](Orvanto& x) {
                 int32_t s = 0;
                 x.__registerTunnelFinished(0, s);
             }},
            {"Tried to wait for Updater state change it is not created",
             [](Orvanto& x) {
                 int r = 0;
                 x.__waitForUpdaterStateChange(0, r);
             }},
        };
    }
};

namespace {

PersistenceManager& settings() { return PersistenceManager::getInstance(); }

// Seams for tests that need no running modules. With buildModules false the object has no LED
// manager or streamer until a test starts one, and three zero signal values are what the overlay
// shows as "No network!".
Orvanto::TestSeams light() {
    Orvanto::TestSeams seams;
    seams.buildModules = false;
    seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
    return seams;
}

// Computes the expected address from the same device file, so the tests hold whatever address the
// sandbox was given. The trailing newline is dropped and the letters are raised, because the
// control object reports MACs in upper case.
std::string wlanMac() {
    std::string mac = orvtest::readFile(orv::devicePath("/sys/class/net/wlan0/address"));
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
    // toupper is undefined for negative values other than EOF, and a plain char may be signed,
    // hence the step through unsigned char.
    for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
}

// Reads what the LED code last wrote for one GPIO. The trailing newline is removed so that the
// result compares equal to "0" or "1".
std::string gpioValue(int gpio) {
    std::string v = orvtest::readFile(orv::devicePath("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value"));
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

// The keys are in alphabetical order because nlohmann::json sorts object keys by default. A new
// key in the default configuration must be placed here in that order or the log search fails.
const char* const kDefaultVideoLine =
    "Video config: {\"main_stream\":{\"encoder_channel\":0,\"encoder_output_fps\":20,\"encoder_output_quality\":"
    "\"fhd\"},\"secondary_stream\":{\"encoder_channel\":1,\"encoder_output_fps\":20,\"encoder_output_quality\":"
    "\"hd\"},\"video_input\":0,\"video_quality\":\"fhd\",\"video_virtual_channel\":0}";

class OrvantoTest : public ::testing::Test {
protected:
    // Declared before env and so destroyed after it: the capture still runs while the boot
    // environment is taken down.
    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
    // Runs once the test's own boot environment exists, so the host is provisioned there. Tests
    // that need another starting point change or delete settings before they build the control
    // object.
    void SetUp() override { settings().set("default_server_addr", "cloud.test.invalid"); }
};

// ---- construction from the settings

TEST_F(OrvantoTest, IdentityFromTheSettings) {
    {
        // Nothing stored: the hardware address and the provisioned host, both written back.
        Orvanto o(light());
        OrvantoTestPeer p(o);
        EXPECT_EQ(p.hwMac(), wlanMac());
        EXPECT_EQ(p.cameraMac(), wlanMac());
        // The value is read back from the settings and not from the object, which shows that the
        // fallback was stored and not only used.
        EXPECT_EQ(settings().get("dovrak_mac"), wlanMac());
        EXPECT_EQ(p.serverAddr(), "cloud.test.invalid");
        EXPECT_EQ(settings().get("server_addr"), "cloud.test.invalid");
        EXPECT_TRUE(log.contains("[Warning] MAC Address not found. Using default:" + wlanMac()));
        EXPECT_TRUE(log.contains("[Warning] Video server address not found. Using default:cloud.test.invalid"));
        EXPECT_TRUE(log.contains("[Information] Software version: 0.2.2"));
        EXPECT_TRUE(log.contains("[Information] HW MAC Address: " + wlanMac()));
        EXPECT_EQ(p.interfaceIp(), "0.0.0.0");
    }
    {
        // A lower-case MAC is used in upper case; the stored text stays as it was.
        settings().set("dovrak_mac", "aa:bb:cc:dd:ee:0f");
        // Both settings now hold values other than the defaults, so a constructor that still fell
        // back would show the wlan0 address or the provisioned host here.
        settings().set("server_addr", "server.test.invalid");
        Orvanto o(light());
        OrvantoTestPeer p(o);
        EXPECT_EQ(p.cameraMac(), "AA:BB:CC:DD:EE:0F");
        EXPECT_EQ(settings().get("dovrak_mac"), "aa:bb:cc:dd:ee:0f");
        EXPECT_EQ(p.serverAddr(), "server.test.invalid");
        EXPECT_TRUE(log.contains("[Information] Camera MAC: AA:BB:CC:DD:EE:0F"));
        EXPECT_TRUE(log.contains("[Information] Video server address: server.test.invalid"));
    }
}

TEST_F(OrvantoTest, NoProvisionedServerHostLeavesTheSettingUnset) {
    // fw_setenv with a name and no value deletes the variable, which undoes what SetUp stored.
    orvtest::run({orv::systemProgram("fw_setenv"), "default_server_addr"});
    Orvanto o(light());
    EXPECT_EQ(OrvantoTestPeer(o).serverAddr(), "");
    // find() tells an unset key from a stored empty text. With get() an empty server_addr written
    // back by mistake would look the same as no setting.
    EXPECT_FALSE(settings().find("server_addr").has_value());
    EXPECT_TRUE(log.contains("default_server_addr"));
}

// A settings tool that fails on a key that exists must not be taken for an unset key:
// the provisioned identity is never overwritten, the start fails instead.
TEST_F(OrvantoTest, FailedReadNeverOverwritesTheIdentity) {
    settings().set("dovrak_mac", "AA:BB:CC:00:11:22");
    orvtest::TempDir broken;
    // Remembered before the variable is redirected, because the settings must be readable again
    // for the checks at the end.
    const std::string good = env.configPath();
    // The environment image would live below a plain file: every read fails.
    orvtest::writeFile(broken.file("blocker"), "");
    // A path that goes through a plain file cannot be opened by any user, root included. Taking
    // away read permission would not stop a test that runs as root.
    orvtest::writeFile(broken.file("fw_env.config"), broken.file("blocker") + "/env.bin 0x0000 0x4000\n");
    setenv("ORV_FW_ENV_CONFIG", broken.file("fw_env.config").c_str(), 1);
    EXPECT_THROW(Orvanto o(light()), std::runtime_error);
    // Must come before the next lines: they read the settings, and with the broken configuration
    // those reads would throw as well.
    setenv("ORV_FW_ENV_CONFIG", good.c_str(), 1);
    EXPECT_EQ(settings().get("dovrak_mac"), "AA:BB:CC:00:11:22");
    EXPECT_FALSE(settings().find("server_addr").has_value());
}

// Without a wlan0 address the camera still starts when its MAC is provisioned.
TEST_F(OrvantoTest, MissingHardwareAddressIsFatalOnlyWithoutACameraMac) {
    const std::string path = orv::devicePath("/sys/class/net/wlan0/address");
    // Kept so that the file can be put back, since the device root is not renewed for each test as
    // the boot environment is.
    const std::string saved = orvtest::readFile(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // SetUp stores no camera MAC, so with the hardware address gone as well there is no identity
    // left to start with.
    EXPECT_THROW(Orvanto o(light()), std::runtime_error);
    // The failed start must not leave an empty or partial MAC behind, because the next start would
    // take it for a provisioned one.
    EXPECT_FALSE(settings().find("dovrak_mac").has_value());
    settings().set("dovrak_mac", "AA:BB:CC:00:11:22");
    {
        Orvanto o(light());
        EXPECT_EQ(OrvantoTestPeer(o).cameraMac(), "AA:BB:CC:00:11:22");
    }
    // Later tests read this address through wlanMac(). The checks above are EXPECTs and not
    // ASSERTs, so a failed one does not return before this line.
    orvtest::writeFile(path, saved);
}

TEST_F(OrvantoTest, FlipAndMirrorOnlyForOne) {
    struct Row {
        const char* value;  // nullptr: unset
        bool on;
    };
    // Only the exact text "1" switches on. "0" and "true" are off but count as found, so they give
    // no warning, while the unset row is off and does warn.
    for (const Row& row : {Row{"1", true}, Row{"0", false}, Row{"true", false}, Row{nullptr, false}}) {
        if (row.value) {
            settings().set("flip_active", row.value);
            settings().set("mirror_active", row.value);
        } else {
            orvtest::run({orv::systemProgram("fw_setenv"), "flip_active"});
            orvtest::run({orv::systemProgram("fw_setenv"), "mirror_active"});
        }
        // The capture keeps the lines of all rows. Without this mark, a warning from one row could
        // be credited to a later one.
        const size_t before = log.lines().size();
        Orvanto o(light());
        OrvantoTestPeer p(o);
        EXPECT_EQ(p.flip(), row.on) << (row.value ? row.value : "unset");
        EXPECT_EQ(p.mirror(), row.on) << (row.value ? row.value : "unset");
        const std::vector<std::string> lines = log.lines();
        const std::string logged = [&] {
            std::string s;
            for (size_t i = before; i < lines.size(); ++i) s += lines[i] + "\n";
            return s;
        }();
        const bool warned = logged.find("[Warning] Flip configuration not found. Not flipping.") != std::string::npos &&
                            logged.find("[Warning] Mirror configuration not found. Not mirroring.") != std::string::npos;
        // Checks both directions: the unset row must give the two warnings, and a row with a
        // stored value must not give the pair.
        EXPECT_EQ(warned, row.value == nullptr) << (row.value ? row.value : "unset");
    }
}

TEST_F(OrvantoTest, VideoConfigurationFallsBackToTheDefault) {
    {
        settings().set("video_config", "{bad");
        Orvanto o(light());
        EXPECT_EQ(OrvantoTestPeer(o).videoConfig(), Orvanto::__defaultVideoConfig());
        EXPECT_TRUE(log.contains("[Warning] Failed parsing video configuration: "));
        EXPECT_TRUE(log.contains(". Using default configuration"));
        EXPECT_TRUE(log.contains(std::string("[Information] ") + kDefaultVideoLine));
        EXPECT_EQ(settings().get("video_config"), "{bad") << "a default is never written back";
    }
    {
        orvtest::run({orv::systemProgram("fw_setenv"), "video_config"});
        Orvanto o(light());
        EXPECT_TRUE(log.contains("[Warning] Video configuration not found. Using default configuration"));
        EXPECT_FALSE(settings().find("video_config").has_value());
    }
    {
        // Compact and with its keys in sorted order, so that the text the parser gives back is
        // identical to the text stored. The log check below relies on that.
        const std::string custom =
            R"({"main_stream":{"encoder_channel":0,"encoder_output_fps":15,"encoder_output_quality":"hd"},)"
            R"("video_input":0,"video_quality":"fhd","video_virtual_channel":0})";
        settings().set("video_config", custom);
        Orvanto o(light());
        EXPECT_EQ(OrvantoTestPeer(o).videoConfig(), nlohmann::json::parse(custom));
        EXPECT_TRUE(log.contains("[Information] Video config: " + custom));
    }
}

// The syntax is checked here, the content by the encoder: a document it refuses
// ends the construction with the encoder's error, and nothing is left running.
TEST_F(OrvantoTest, DocumentTheEncoderRefusesEndsTheConstruction) {
    // Well-formed JSON without any stream entries: it passes the syntax check, so the fallback to
    // the default does not apply and the encoder gets to see it.
    settings().set("video_config", R"({"video_input":0})");
    // Not light(): buildModules keeps its default here, because the encoder has to be built for
    // its refusal to happen.
    Orvanto::TestSeams seams;
    seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
    EXPECT_ANY_THROW(Orvanto o(seams));
    EXPECT_FALSE(log.contains("Audio config: "));
    // Every single module was released: a second control object can be built.
    orvtest::run({orv::systemProgram("fw_setenv"), "video_config"});
    Orvanto again(light());
}

// ---- module operations

TEST_F(OrvantoTest, StartTwiceAndStopAbsentOnlyWarn) {
    Orvanto o(light());
    OrvantoTestPeer p(o);
    p.startLedManager();
    LedManager* first = p.ledManager();
    ASSERT_NE(first, nullptr);
    p.startLedManager();
    // The same pointer as before shows that the second start kept the running manager and did not
    // replace it.
    EXPECT_EQ(p.ledManager(), first);
    EXPECT_TRUE(log.contains("[Warning] Tried to create LED Manager thread but it is already created"));
    p.stopLedManager();
    EXPECT_EQ(p.ledManager(), nullptr);

    // The rows need every module absent. The LED manager started above has to be stopped first, or
    // its row would stop a real module in place of warning.
    for (const auto& row : OrvantoTestPeer::stopRows()) {
        EXPECT_NO_THROW(row.stop(o)) << row.warning;
        EXPECT_TRUE(log.contains(std::string("[Warning] ") + row.warning)) << row.warning;
    }
    // Stopping an absent updater restarts nothing.
    EXPECT_EQ(p.rtspStreamer(), nullptr);
    for (const auto& row : OrvantoTestPeer::finishedRows()) {
        try {
            row.ask(o);
            // Records the failure without leaving the loop, so the remaining rows are still asked.
            ADD_FAILURE() << "no error: " << row.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.text);
        }
        EXPECT_TRUE(log.contains(std::string("[Warning] ") + row.text));
    }
}

// ---- state machine

TEST_F(OrvantoTest, StateTableNamesEveryStateOnce) {
    // In the order of the State enum, because the loop below uses the state's number as the index.
    // The texts are compared letter for letter, and a renamed state needs its entry changed here
    // too.
    const char* const names[] = {"Reset",
                                 "Advertising waiting configuration",
                                 "Advertising configuration error",
                                 "Waiting Configuration",
                                 "Advertising QR code read",
                                 "Advertising connecting to temporal configuration",
                                 "Connecting to edge device",
                                 "Connecting to temporal configuration",
                                 "Advertising connection to temporal config error",
                                 "Advertising connecting to persistent configuration",
                                 "Connecting to persistent configuration",
                                 "Advertising connection to persistent config error",
                                 "Waiting for date synchronization",
                                 "Performing comissioning process",
                                 "Connecting signaling channel to server",
                                 "Authenticating",
                                 "Advertising connected",
                                 "Connected",
                                 "Waiting for stream ok",
                                 "Waiting for tunnel ok",
                                 "Streaming",
                                 "Updating firmware"};
    // The sizes come first: together with 22 successful lookups they prove that the maps hold
    // these states and no others. A new state means changing the counts and the name list.
    ASSERT_EQ(Orvanto::stateNames.size(), 22u);
    ASSERT_EQ(Orvanto::stateHandlers.size(), 22u);
    for (int s = 0; s < 22; ++s) {
        EXPECT_EQ(Orvanto::stateNames.at(Orvanto::State(s)), names[s]);
        EXPECT_NE(Orvanto::stateHandlers.at(Orvanto::State(s)), nullptr);
    }
    // 22 is the first value after the last state, Updating firmware, which is 21.
    EXPECT_THROW(Orvanto::stateHandlers.at(Orvanto::State(22)), std::out_of_range);

    // A state value without a handler ends the tick with the lookup's error, which
    // the main loop turns into exit status 1.
    Orvanto o(light());
    OrvantoTestPeer(o).setState(Orvanto::State(22));
    EXPECT_THROW(o.runTick(), std::out_of_range);
}

// Each state's LED action, seen on the GPIO value files (LED 0 = GPIO 145, LED 1 =
// GPIO 237). From both LEDs off and from both on, a state without an action leaves
// them as they were.
TEST_F(OrvantoTest, TransitionsLogAndRunTheirLedActions) {
    Orvanto o(light());
    OrvantoTestPeer p(o);
    p.startLedManager();
    // The manager exports both GPIOs on its own thread.
    ASSERT_TRUE(orvtest::waitFor([] { return access(orv::devicePath("/sys/class/gpio/gpio145/value").c_str(), F_OK) == 0 &&
                                              access(orv::devicePath("/sys/class/gpio/gpio237/value").c_str(), F_OK) == 0; },
                                 std::chrono::seconds(5)));
    // Each value doubles as an index into the after array. None is 0, and its entry holds null
    // pointers that are never compared.
    enum Leds { None, WaitingConfig, Connecting, ServerConnecting, Connected, Streaming, Updating };
    // Indexed by state number. For example state 17, Connected, gives Leds value 4, and after[4]
    // expects LED 0 off and LED 1 on. State 2 gives None, so both LEDs must keep their starting
    // value.
    const Leds table[22] = {WaitingConfig, WaitingConfig, None, None, None, Connecting, None, Connecting,
                            WaitingConfig, Connecting, Connecting, Connecting, None, ServerConnecting,
                            ServerConnecting, None, Connected, Connected, None, None, Streaming, Updating};
    // LED 0, LED 1 right after the action (a blink starts on).
    const std::pair<const char*, const char*> after[] = {
        {nullptr, nullptr}, {"1", "0"}, {"1", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1"}, {"1", "1"}};
    // A new control object is in Reset, so that is the name the first logged transition comes
    // from.
    Orvanto::State previous = Orvanto::Reset;
    for (int s = 0; s < 22; ++s) {
        // Two starting points are needed for the states without an action: from "0" alone, an
        // action that turned both LEDs off would go unnoticed.
        for (const char* start : {"0", "1"}) {
            if (std::string(start) == "1") {
                p.ledManager()->turnOn(0);
                p.ledManager()->turnOn(1);
            } else {
                p.ledManager()->turnOff(0);
                p.ledManager()->turnOff(1);
            }
            p.transition(Orvanto::State(s));
            // For None the expected pair is the starting value twice, so from "1" both files must
            // still read "1". gpioValue() returns a std::string, so the comparison is by text and
            // not by pointer.
            const auto expected = table[s] == None ? std::make_pair(start, start) : after[table[s]];
            EXPECT_EQ(gpioValue(145), expected.first) << "state " << s << " from " << start;
            EXPECT_EQ(gpioValue(237), expected.second) << "state " << s << " from " << start;
            EXPECT_EQ(o.getState(), Orvanto::State(s));
            EXPECT_TRUE(log.contains("[Information] Transitioning FSM from <" +
                                     Orvanto::stateNames.at(previous) + "> to <" +
                                     Orvanto::stateNames.at(Orvanto::State(s)) + ">"))
                << s;
            // Updated inside the inner loop, so the second pass expects the state as its own
            // predecessor.
            previous = Orvanto::State(s);
        }
    }
    // The second pass of each row was a transition to itself: logged with the same name twice.
    EXPECT_TRUE(log.contains("Transitioning FSM from <Connected> to <Connected>"));
}

// A status LED that fails never ends the daemon: the state still changes.
TEST_F(OrvantoTest, FailingLedActionIsLogged) {
    Orvanto o(light());
    OrvantoTestPeer p(o);
    // light() builds no LED manager and Connected does have an LED action, so this transition is
    // certain to meet the failure.
    EXPECT_NO_THROW(p.transition(Orvanto::Connected));
    EXPECT_EQ(o.getState(), Orvanto::Connected);
    EXPECT_TRUE(log.contains("[Error] LED action failed: Tried to command the LED Manager but it is not started"));
}

// Calls 1 to 299 return false and leave the counter at 299. Call 300 returns true and sets it back
// to 0, so the next wait is again a full 300 ticks.
TEST(OrvantoTicks, WaitFiresOnThe300thTick) {
    int32_t counter = 0;
    for (int i = 1; i < 300; ++i) ASSERT_FALSE(OrvantoTestPeer::tickFires(counter)) << i;
    EXPECT_EQ(counter, 299);
    EXPECT_TRUE(OrvantoTestPeer::tickFires(counter));
    EXPECT_EQ(counter, 0) << "the counter starts again";
}

// Over Ethernet no supplicant of ours runs: a stray "lost" message is consumed and
// changes nothing (no restart of a supplicant that is not there).
TEST_F(OrvantoTest, WifiLossOverEthernetChangesNothing) {
    orvtest::TempDir dir;
    WpaSupplicant::Paths paths = WpaSupplicant::Paths::defaults();
    paths.fifoPath = dir.file("fifo");
    paths.configPath = dir.file("wpa.conf");
    paths.pidPath = dir.file("wpa.pid");
    Orvanto o(light());
    OrvantoTestPeer p(o);
    // Has to exist before the FIFO is opened below, since a non-blocking open for writing fails
    // when nobody holds the reading end.
    p.setSupplicant(std::make_shared<WpaSupplicant>(paths));
    p.setEthernetMode(true);
    p.setState(Orvanto::Connected);
    const int fd = ::open(paths.fifoPath.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The message is the character '0', one byte, and not a zero byte.
    ASSERT_EQ(::write(fd, "0", 1), 1);
    ::close(fd);
    // False although a message was waiting: the loss is logged, but over Ethernet the step does
    // not act on it.
    EXPECT_FALSE(p.wifiLossStep());
    EXPECT_EQ(o.getState(), Orvanto::Connected);
    EXPECT_TRUE(log.contains("[Warning] WiFi connection lost! Current state: Connected"));
    EXPECT_FALSE(log.contains("Tried to stop WPA Supplicant"));
}

// ---- the Wi-Fi level overlay

TEST(OrvantoOverlay, TextByLevel) {
    struct Row {
        std::array<int32_t, 3> values;
        const char* text;
    };
    // The rows sit on both sides of each limit: -81 is Really bad and -80 Bad, -71 Bad and -70
    // Acceptable, -61 Acceptable and -60 Good, -41 Good and -40 Ideal. A level of 0 still counts
    // as a level when another value is not zero; only three zeros mean no network.
    const Row rows[] = {
        {{-81, 1, 1}, "WiFi level: Really bad (-81)"}, {{-80, 1, 1}, "WiFi level: Bad (-80)"},
        {{-71, 1, 1}, "WiFi level: Bad (-71)"},        {{-70, 1, 1}, "WiFi level: Acceptable (-70)"},
        {{-65, 1, 1}, "WiFi level: Acceptable (-65)"}, {{-61, 1, 1}, "WiFi level: Acceptable (-61)"},
        {{-60, 1, 1}, "WiFi level: Good (-60)"},       {{-41, 1, 1}, "WiFi level: Good (-41)"},
        {{-40, 1, 1}, "WiFi level: Ideal (-40)"},      {{0, 5, 0}, "WiFi level: Ideal (0)"},
        {{0, 0, 0}, "No network!"},
    };
    for (const Row& row : rows) EXPECT_EQ(OrvantoTestPeer::overlayText(row.values), row.text);
}

// A whole control object with its streamer showing the Wi-Fi level: redrawn only
// when the signal values (or, over Ethernet, the text) change.
TEST_F(OrvantoTest, OverlayRedrawsOnlyOnChange) {
    settings().set("rtsp_streamer", R"({"wifi_overlay":true})");
    // The meter below captures this array by reference. It is declared before the control object
    // so that it is still alive while that object is being destroyed.
    std::array<int32_t, 3> values{{-55, 10, 20}};
    Orvanto::TestSeams seams;
    seams.rssiValues = [&values] { return values; };
    Orvanto o(seams);
    OrvantoTestPeer p(o);
    // ASSERT, because the loop below goes through this pointer and a failed EXPECT would carry on
    // into a null one.
    ASSERT_NE(p.rtspStreamer(), nullptr);
    ASSERT_NE(p.rtspStreamer()->getWifiOverlay(), nullptr);
    struct Step {
        std::array<int32_t, 3> values;
        bool ethernet;
        const char* text;
        // The total since construction, not the redraws of this step, so an unchanged step repeats
        // the number before it.
        int32_t redraws;
    };
    // The steps build on each other and their order matters. The third changes a signal value but
    // not the text, and the total stays at 1. In the last two the level of -30 is ignored, because
    // Ethernet mode has a fixed text.
    const Step steps[] = {
        {{-55, 10, 20}, false, "WiFi level: Good (-55)", 1},
        {{-55, 10, 20}, false, "WiFi level: Good (-55)", 1},
        {{-55, 11, 20}, false, "WiFi level: Good (-55)", 1},  // new values, same text
        {{0, 0, 0}, false, "No network!", 2},
        {{0, 0, 0}, false, "No network!", 2},
        {{-30, 0, 0}, true, "Ethernet mode.", 3},
        {{-30, 0, 0}, true, "Ethernet mode.", 3},
    };
    for (const Step& step : steps) {
        values = step.values;
        p.setEthernetMode(step.ethernet);
        p.updateOverlay();
        EXPECT_EQ(p.rtspStreamer()->getWifiText(), step.text);
        EXPECT_EQ(p.overlayRedraws(), step.redraws) << step.text;
    }
}

// A cancelled or failed update brings the services back on every address, whatever
// interface the last stream request named (it may be gone); a port that cannot be
// taken is logged and leaves the daemon running.
TEST_F(OrvantoTest, UpdaterStopRestartsServicesOnEveryAddress) {
    // Built with its modules, since the test needs a running streamer for the updater to stop and
    // an advertiser to play the sounds.
    Orvanto::TestSeams seams;
    seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
    Orvanto o(seams);
    OrvantoTestPeer p(o);
    UpdateRequest request;
    request.url = "https://127.0.0.1:9/bundle.zip";  // nothing listens: the update fails on its own
    request.md5 = std::string(32, '0');

    // Starting the updater takes the services down. In this first round only the streamer was
    // running, so the other two stops give the warnings checked below.
    p.startUpdater(request);
    EXPECT_EQ(p.rtspStreamer(), nullptr);
    EXPECT_TRUE(log.contains("[Warning] Tried to stop Clip Manager thread but it is not created"));
    EXPECT_TRUE(log.contains("[Warning] Tried to stop Motion Detector but it is not created"));
    // If the restart bound to this stored address it would fail, so a streamer that exists
    // afterwards shows that the address was not used.
    p.setInterfaceIp("10.9.9.9");  // an address this machine does not have
    // An alarm was active before: the restarted clip manager plays it in place of
    // the prompt that is playing, which must not swallow it.
    settings().set("system_alarmed", "1");
    settings().set("alarm_active", "1");
    p.advertiser()->advertise(AdvertiserSound::ShowQr, false);
    // A precondition: unless the prompt is playing now, hearing the alarm later would not show
    // that it replaced a sound in progress.
    ASSERT_EQ(p.advertiser()->getCurrentSound(), AdvertiserSound::ShowQr);
    // The argument is keepStopped. False asks for the services to come back after the updater has
    // been stopped.
    p.stopUpdater(false);
    EXPECT_NE(p.rtspStreamer(), nullptr) << "listening on 0.0.0.0";
    EXPECT_TRUE(p.hasClipManager());
    EXPECT_TRUE(p.hasMotionDetector());
    EXPECT_TRUE(log.contains("[Information] System was previously alarmed, playing alarm sound"));
    EXPECT_EQ(p.advertiser()->getCurrentSound(), AdvertiserSound::Alarm);
    p.advertiser()->stop();
    // Cleared so that the clip manager restarted in the second round does not find an alarm still
    // active.
    settings().set("alarm_active", "0");

    // The second round differs from the first: the clip manager and the motion detector now exist,
    // so this start has to stop real modules.
    p.startUpdater(request);
    EXPECT_EQ(p.rtspStreamer(), nullptr);
    EXPECT_FALSE(p.hasClipManager());
    EXPECT_FALSE(p.hasMotionDetector());
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(554);
    // The order matters: the port is free only after startUpdater() has removed the streamer, and
    // it must be taken before stopUpdater() tries to listen on it again.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    EXPECT_NO_THROW(p.stopUpdater(false));
    // A failed start leaves no half-built streamer behind. The start at the end depends on that,
    // because a module that already exists is only warned about and not built again.
    EXPECT_EQ(p.rtspStreamer(), nullptr);
    EXPECT_TRUE(log.contains("[Error] Cannot restart the RTSP server: "));
    EXPECT_TRUE(p.hasClipManager()) << "the rest still comes back";
    EXPECT_TRUE(p.hasMotionDetector());
    ::close(taken);
    p.startRtspServer();
    // With the socket closed the same call succeeds, so the earlier failure came from the occupied
    // port and did not block a later start.
    EXPECT_NE(p.rtspStreamer(), nullptr);
}

}  // namespace
