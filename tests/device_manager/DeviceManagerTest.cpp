// DeviceManager against the host media kit: the kit calls it makes (read back
// from the kit's call log), user counts, slot tables and failure handling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "DeviceManager.h"
#include "TestSupport.h"
#include "mediakit_test.h"

namespace {

// Zeroes the struct first so that fields not set here have a known value. Size, fps and nbufs come
// back in the kit's log: 300 by 175 is logged as AW_MPI_VI_SetVippAttr(2,300,175,20,3).
VI_ATTR_S viAttributes(int w, int h) {
    VI_ATTR_S a;
    std::memset(&a, 0, sizeof(a));
    a.type = 9;
    a.memtype = 1;
    a.format.width = uint32_t(w);
    a.format.height = uint32_t(h);
    a.format.pixelformat = VI_FOURCC_NV21;
    a.format.field = 1;
    a.nbufs = 3;
    a.nplanes = 2;
    a.fps = 20;
    a.capturemode = 2;
    return a;
}

// The rate is the parameter because it shows up in the SetPubAttr log entries, where it tells the
// input side from the output side.
AIO_ATTR_S aioAttributes(uint32_t rate) {
    AIO_ATTR_S a;
    std::memset(&a, 0, sizeof(a));
    a.enSamplerate = rate;
    a.enBitwidth = 1;
    a.u32ChnCnt = 1;
    return a;
}

int eventCallback(void*, MPP_CHN_S*, int32_t, void*) { return 0; }

// DeviceManager is used through static calls, so its user counts carry over from one test to the
// next. A test must therefore give back every user it adds, including those a failed acquire or
// release leaves behind.
class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        // A fatal failure here skips the test body, because the expected counts and call lists
        // hold only from a start at zero.
        ASSERT_EQ(0, DeviceManager::systemUserCount()) << "an earlier test left users behind";
        ASSERT_EQ(0, DeviceManager::ispUserCount());
    }
    void TearDown() override {
        // The leak is reported first; the loop below then drops leftover system users so that one
        // failing test doesn't spoil the next.
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        EXPECT_EQ(0, DeviceManager::ispUserCount());
        while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
        mediakit_test::reset();
    }

    // Copies the log before clearing it, so the next call returns just the kit calls made in
    // between.
    static std::vector<std::string> takeLog() {
        auto log = mediakit_test::callLog();
        mediakit_test::clearCallLog();
        return log;
    }

    orvtest::LogCapture logs;
    MPPCallbackInfo callback{this, eventCallback};
};

// The steps share state and depend on their order: each starts from the slots and counts the
// previous one left. The system and ISP counts run 1,1 then 2,2, stay there for the refused
// acquire, and fall through 1,1 to 0,0.
TEST_F(DeviceManagerTest, VideoCallOrderTable) {
    // The sizes differ on purpose: the second acquire on pipe 2 has to overwrite 1280 by 720 with
    // 300 by 175.
    VI_ATTR_S first = viAttributes(300, 175);
    VI_ATTR_S second = viAttributes(1280, 720);
    struct Step {
        const char* what;
        std::function<void()> action;
        std::vector<std::string> calls;
        int system, isp;
    };
    std::vector<Step> steps = {
        {"first acquire (2,0)",
         [&] { EXPECT_TRUE(DeviceManager::acquireVideoChannel(2, 0, first)); },
         {"AW_MPI_SYS_SetConf(32)", "AW_MPI_SYS_Init()", "AW_MPI_VI_CreateVipp(2)",
          "AW_MPI_VI_SetVippAttr(2,300,175,20,3)", "AW_MPI_VI_EnableVipp(2)", "AW_MPI_VI_CreateVirChn(2,0,null)",
          "AW_MPI_VI_EnableVirChn(2,0)", "ispKitInit()", "ispKitRun(0)"},
         1, 1},
        {"second acquire (2,1) takes the pipe's attributes",
         [&] {
             // False means the pipe was already configured. The caller's attributes are then an
             // output, filled from AW_MPI_VI_GetVippAttr, and the requested size is not applied.
             EXPECT_FALSE(DeviceManager::acquireVideoChannel(2, 1, second));
             EXPECT_EQ(300u, second.format.width);
             EXPECT_EQ(175u, second.format.height);
         },
         {"AW_MPI_VI_GetVippAttr(2)", "AW_MPI_VI_CreateVirChn(2,1,null)", "AW_MPI_VI_EnableVirChn(2,1)"},
         2, 2},
        {"double acquire (2,0)",
         [&] {
             // The message is compared as well as the type, hence the try block. The refusal comes
             // before any kit call and leaves both counts at 2.
             try {
                 DeviceManager::acquireVideoChannel(2, 0, first);
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ("Video input at index 2, virtual channel: 0 already taken!", e.what());
             }
         },
         {},
         2, 2},
        {"release (2,1)", [] { DeviceManager::releaseVideoChannel(2, 1); },
         {"AW_MPI_VI_DisableVirChn(2,1)", "AW_MPI_VI_DestoryVirChn(2,1)"}, 1, 1},
        {"release (2,0)", [] { DeviceManager::releaseVideoChannel(2, 0); },
         {"ispKitStop(0)", "ispKitExit()", "AW_MPI_VI_DisableVirChn(2,0)", "AW_MPI_VI_DestoryVirChn(2,0)",
          "AW_MPI_VI_DisableVipp(2)", "AW_MPI_VI_DestoryVipp(2)", "AW_MPI_SYS_Exit()"},
         0, 0},
        {"release never acquired",
         [] {
             // Releasing twice is an error, not a no-op: the slot was given up in the step before,
             // so this throws and the counts stay at zero.
             try {
                 DeviceManager::releaseVideoChannel(2, 0);
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ("Video input at index 2, virtual channel: 0 not initialized!", e.what());
             }
         },
         {},
         0, 0},
        {"an overlay user keeps the system up",
         [&] {
             // checkInitSystem adds a system user without a channel. The system count goes 1, 2,
             // 1, so AW_MPI_SYS_Exit is missing from the expected calls, while the ISP count goes
             // 1, 0 and its stop and exit do appear.
             DeviceManager::checkInitSystem();
             DeviceManager::acquireVideoChannel(0, 0, first);
             DeviceManager::releaseVideoChannel(0, 0);
         },
         {"AW_MPI_SYS_SetConf(32)", "AW_MPI_SYS_Init()", "AW_MPI_VI_CreateVipp(0)",
          "AW_MPI_VI_SetVippAttr(0,300,175,20,3)", "AW_MPI_VI_EnableVipp(0)", "AW_MPI_VI_CreateVirChn(0,0,null)",
          "AW_MPI_VI_EnableVirChn(0,0)", "ispKitInit()", "ispKitRun(0)", "ispKitStop(0)", "ispKitExit()",
          "AW_MPI_VI_DisableVirChn(0,0)", "AW_MPI_VI_DestoryVirChn(0,0)", "AW_MPI_VI_DisableVipp(0)",
          "AW_MPI_VI_DestoryVipp(0)"},
         1, 0},
        {"the overlay's release ends the system", [] { DeviceManager::checkDeinitSystem(); }, {"AW_MPI_SYS_Exit()"}, 0,
         0},
        {"checkDeinitSystem with no user", [] { DeviceManager::checkDeinitSystem(); }, {}, 0, 0},
    };
    // Empties the log so that the first step is compared with its own calls alone.
    takeLog();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.action();
        EXPECT_EQ(s.calls, takeLog());
        EXPECT_EQ(s.system, DeviceManager::systemUserCount());
        EXPECT_EQ(s.isp, DeviceManager::ispUserCount());
    }
    // These messages are looked up in the log of the whole run, so the checks prove that they were
    // written but not by which step or in what order.
    EXPECT_TRUE(logs.contains("MPI init success!"));
    EXPECT_TRUE(logs.contains("MPI System already initialized"));
    EXPECT_TRUE(logs.contains("ISP subsystem initialized correctly"));
    EXPECT_TRUE(logs.contains("ISP subsystem already initialized"));
    EXPECT_TRUE(logs.contains("Video input attributes already configured for this channel"));
    EXPECT_TRUE(logs.contains("Video capture devide enabled correctly"));
    EXPECT_TRUE(logs.contains("Destroying VirVi:1"));
    EXPECT_TRUE(logs.contains("Destroying Vipp:2"));
    EXPECT_TRUE(logs.contains("ISP subsystem stopped"));
    EXPECT_TRUE(logs.contains("MPI System deinitialized"));
    // Releasing the system without a user is tolerated with a warning, unlike releasing a channel
    // that isn't held, which throws.
    EXPECT_TRUE(logs.contains("[Warning] MPI System not initialized"));
}

TEST_F(DeviceManagerTest, AudioCallOrderTable) {
    AIO_ATTR_S in = aioAttributes(8000), out = aioAttributes(16000);
    takeLog();
    DeviceManager::acquireInputAudioChannel(0, 1, in);
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_SYS_SetConf(32)", "AW_MPI_SYS_Init()", "AW_MPI_AI_SetPubAttr(0,8000)",
                                        "AW_MPI_AI_Enable(0)", "AW_MPI_AI_SetDevVolume(0,31)",
                                        "AW_MPI_AI_CreateChn(0,1)", "AW_MPI_AI_EnableChn(0,1)"}),
              takeLog());
    // The same numbers on the output side coexist with the input channel.
    DeviceManager::acquireOutputAudioChannel(0, 1, out, callback);
    // No system start appears because the input channel already brought the system up. The clock
    // here has the channel's number, 1; it is bound to the output before it starts, and it starts
    // before the channel does.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AO_SetPubAttr(0,16000)", "AW_MPI_AO_EnableChn(0,1)",
                                        "AW_MPI_AO_SetDevVolume(0,60)", "AW_MPI_AO_RegisterCallback(0,1)",
                                        "AW_MPI_CLOCK_CreateChn(1,1)", "AW_MPI_SYS_Bind({103,0,1},{22,0,1})",
                                        "AW_MPI_CLOCK_Start(1)", "AW_MPI_AO_StartChn(0,1)"}),
              takeLog());
    // One user for the input channel and one for the output channel.
    EXPECT_EQ(2, DeviceManager::systemUserCount());
    // The next log comparison holds only release calls, so this refused acquire must not reach the
    // kit.
    EXPECT_THROW(DeviceManager::acquireOutputAudioChannel(0, 1, out, callback), std::runtime_error);
    DeviceManager::releaseOutputAudioChannel(0, 1);
    // Tear-down undoes the set-up in reverse: channel, clock, binding, then the device, which is
    // disabled because no output channel is left. AW_MPI_SYS_Exit is absent since the input
    // channel still counts as a user.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AO_StopChn(0,1)", "AW_MPI_CLOCK_Stop(1)",
                                        "AW_MPI_SYS_UnBind({103,0,1},{22,0,1})", "AW_MPI_CLOCK_DestroyChn(1)",
                                        "AW_MPI_AO_DisableChn(0,1)", "AW_MPI_AO_Disable(0)"}),
              takeLog());
    // Input and output slots are kept apart, so releasing output (0,1) leaves input (0,1) held.
    EXPECT_TRUE(DeviceManager::isInputAudioChannelHeld(0, 1));
    EXPECT_FALSE(DeviceManager::isOutputAudioChannelHeld(0, 1));
    DeviceManager::acquireOutputAudioChannel(0, 1, out, callback);  // again, after the release
    DeviceManager::acquireOutputAudioChannel(0, 2, out, callback);
    // Drops the calls of the two acquires above before the last call of each release is examined.
    takeLog();
    DeviceManager::releaseOutputAudioChannel(0, 1);
    EXPECT_EQ("AW_MPI_AO_DisableChn(0,1)", takeLog().back());  // channel 2 keeps the device
    DeviceManager::releaseOutputAudioChannel(0, 2);
    EXPECT_EQ("AW_MPI_AO_Disable(0)", takeLog().back());
    // A second input channel repeats the device set-up.
    DeviceManager::acquireInputAudioChannel(0, 0, in);
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AI_SetPubAttr(0,8000)", "AW_MPI_AI_Enable(0)",
                                        "AW_MPI_AI_SetDevVolume(0,31)", "AW_MPI_AI_CreateChn(0,0)",
                                        "AW_MPI_AI_EnableChn(0,0)"}),
              takeLog());
    DeviceManager::releaseInputAudioChannel(0, 1);
    // The device stays enabled because channel 0 still uses it, so AW_MPI_AI_Disable is not
    // expected yet.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AI_DisableChn(0,1)", "AW_MPI_AI_ResetChn(0,1)",
                                        "AW_MPI_AI_DestroyChn(0,1)"}),
              takeLog());
    DeviceManager::releaseInputAudioChannel(0, 0);
    // The last channel takes down the device and then, as the last user, the whole system.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AI_DisableChn(0,0)", "AW_MPI_AI_ResetChn(0,0)",
                                        "AW_MPI_AI_DestroyChn(0,0)", "AW_MPI_AI_Disable(0)", "AW_MPI_SYS_Exit()"}),
              takeLog());
    try {
        DeviceManager::releaseInputAudioChannel(0, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Audio input at index 0, channel: 0 not initialized!", e.what());
    }
    try {
        // Channel 3 was never acquired in this test, so the answer is "not initialized" just as
        // for a slot already released.
        DeviceManager::releaseOutputAudioChannel(0, 3);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Audio output at index 0, channel: 3 not initialized!", e.what());
    }
}

// Which failures are wrapped how: a plain std::exception, a warning with the
// reason, counts as the steps left them, and the slot free for the next try.
TEST_F(DeviceManagerTest, FailureInjectionTable) {
    struct Row {
        const char* function;
        // Which call of the function is to fail; injectFault also gets -1 as the result, which the
        // logged reasons for ispKitRun and AW_MPI_SYS_Init repeat.
        int nth;
        std::string warning;
        // A failed acquire doesn't give back the system user it added. The count is therefore 1
        // when a later step fails, and 0 when AW_MPI_SYS_Init itself fails and no user was added.
        int systemAfter;  // system users right after the failed acquire
    } rows[] = {
        {"AW_MPI_VI_CreateVipp", 1,
         "Cannot start video input at index 1, virtual channel: 0.\n Reason: Unable to create Video input device index 1",
         1},
        {"AW_MPI_VI_EnableVirChn", 1,
         "Cannot start video input at index 1, virtual channel: 0.\n Reason: Unable to enable virtual channel at video "
         "index 1 and virtual channel 0",
         1},
        {"ispKitRun", 1,
         "Cannot start video input at index 1, virtual channel: 0.\n Reason: ISP run failed with code: -1",
         1},
        {"AW_MPI_SYS_Init", 1, "Cannot start video input at index 1, virtual channel: 0.\n Reason: MPI init failed with code: -1",
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.function);
        // A fresh capture for each row keeps the warning of an earlier row from satisfying this
        // one.
        orvtest::LogCapture rowLogs;
        mediakit_test::injectFault(r.function, -1, r.nth);
        VI_ATTR_S a = viAttributes(320, 240);
        try {
            DeviceManager::acquireVideoChannel(1, 0, a);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // Catching by reference also accepts derived types, so the dynamic type is compared.
            // Failures of kit steps arrive as a plain std::exception with the reason only in the
            // log, while a slot already taken gives a std::runtime_error.
            EXPECT_TRUE(typeid(e) == typeid(std::exception)) << typeid(e).name();
        }
        EXPECT_TRUE(rowLogs.contains(r.warning)) << rowLogs.text();
        EXPECT_EQ(r.systemAfter, DeviceManager::systemUserCount());
        EXPECT_EQ(0, DeviceManager::ispUserCount());
        EXPECT_FALSE(DeviceManager::isVideoChannelHeld(1, 0));
        // Nothing is left taken: the same slot can be acquired and released.
        EXPECT_TRUE(DeviceManager::acquireVideoChannel(1, 0, a));
        // This drops only the user of the retry. In the first three rows the count runs 1 after
        // the failure, 2 after the retry and 1 here, and the loop below takes it to 0.
        DeviceManager::releaseVideoChannel(1, 0);
        while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
        mediakit_test::reset();
    }
}

TEST_F(DeviceManagerTest, ReleaseFailureIsWrappedAndClockStartFailureOnlyLogged) {
    VI_ATTR_S a = viAttributes(320, 240);
    DeviceManager::acquireVideoChannel(3, 2, a);
    // Destroying the pipe comes after the ISP and channel steps and before the system exit, so a
    // failure here splits the release in two.
    mediakit_test::injectFault("AW_MPI_VI_DestoryVipp", -7);
    try {
        DeviceManager::releaseVideoChannel(3, 2);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(std::exception));
    }
    EXPECT_TRUE(logs.contains("Cannot release video input at index 3, virtual channel: 2.\n Reason: Error destroying "
                              "video channel at index 3"));
    // As the steps left it: the ISP user and the slot are gone, the system user stays.
    EXPECT_FALSE(DeviceManager::isVideoChannelHeld(3, 2));
    EXPECT_EQ(0, DeviceManager::ispUserCount());
    EXPECT_EQ(1, DeviceManager::systemUserCount());
    // The release stopped before its system step, so that user has to be dropped by hand.
    DeviceManager::checkDeinitSystem();

    AIO_ATTR_S out = aioAttributes(16000);
    // A clock that doesn't start is logged as an error but doesn't fail the acquire: the channel
    // is held and needs a normal release.
    mediakit_test::injectFault("AW_MPI_CLOCK_Start", -3);
    DeviceManager::acquireOutputAudioChannel(0, 0, out, callback);
    EXPECT_TRUE(DeviceManager::isOutputAudioChannelHeld(0, 0));
    EXPECT_TRUE(logs.contains("[Error] Unable to start clock at index 0 and channel 0"));
    DeviceManager::releaseOutputAudioChannel(0, 0);

    mediakit_test::injectFault("AW_MPI_SYS_Bind", -3);
    // A failed bind, in contrast, aborts the acquire. The system count is 1 after it, 2 after the
    // acquire that follows, 1 after that one's release and 0 after the final checkDeinitSystem.
    EXPECT_THROW(DeviceManager::acquireOutputAudioChannel(0, 0, out, callback), std::exception);
    EXPECT_TRUE(logs.contains("Cannot acquire audio output at index 0, channel: 0.\n Reason: Unable to bind clock and "
                              "audio output channel at index 0 and channel 0"));
    EXPECT_FALSE(DeviceManager::isOutputAudioChannelHeld(0, 0));
    DeviceManager::acquireOutputAudioChannel(0, 0, out, callback);  // nothing was left behind
    DeviceManager::releaseOutputAudioChannel(0, 0);
    DeviceManager::checkDeinitSystem();  // the failed acquire's system user
}

// Tries the first values past the ends: 4 for a video pipe or channel, 1 for an audio input
// device, 16 for an audio channel, and -1 below the start.
TEST_F(DeviceManagerTest, IndexesOutsideTheTablesAreRefused) {
    VI_ATTR_S a = viAttributes(320, 240);
    AIO_ATTR_S aio = aioAttributes(8000);
    takeLog();
    EXPECT_THROW(DeviceManager::acquireVideoChannel(4, 0, a), std::runtime_error);
    EXPECT_THROW(DeviceManager::acquireVideoChannel(0, 4, a), std::runtime_error);
    EXPECT_THROW(DeviceManager::acquireVideoChannel(-1, 0, a), std::runtime_error);
    EXPECT_THROW(DeviceManager::releaseVideoChannel(0, -1), std::runtime_error);
    EXPECT_THROW(DeviceManager::acquireInputAudioChannel(1, 0, aio), std::runtime_error);
    EXPECT_THROW(DeviceManager::acquireInputAudioChannel(0, 16, aio), std::runtime_error);
    EXPECT_THROW(DeviceManager::acquireOutputAudioChannel(0, -1, aio, callback), std::runtime_error);
    EXPECT_THROW(DeviceManager::releaseOutputAudioChannel(0, 16), std::runtime_error);
    // An empty log shows that indexes are checked before any kit call, and TearDown confirms that
    // no user was counted.
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(DeviceManagerTest, EightThreadsAcquiringAndReleasingLeaveEveryCountAtZero) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            // Gives each thread a slot of its own, so no acquire should be refused as taken:
            // thread 5 gets pipe 2, channel 1. Threads 4 and 5 share pipe 2, and all eight compete
            // for the system and ISP counts.
            const int pipe = t / 2, chn = t % 2;
            for (int i = 0; i < 500; ++i) {
                // Built anew in every round because an acquire on a pipe already in use writes
                // into it.
                VI_ATTR_S a = viAttributes(64, 32);
                try {
                    DeviceManager::acquireVideoChannel(pipe, chn, a);
                    DeviceManager::releaseVideoChannel(pipe, chn);
                    if (t == 0) {  // an overlay user now and then
                        DeviceManager::checkInitSystem();
                        DeviceManager::checkDeinitSystem();
                    }
                } catch (...) {
                    // An exception leaving the thread function would end the process, so it is
                    // counted here and reported after the join.
                    ++failures;
                }
            }
        });
    }
    // The checks below are valid only once all threads have finished.
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load()) << logs.text().substr(0, 3000);
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    EXPECT_EQ(0, DeviceManager::ispUserCount());
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 4; ++c) EXPECT_FALSE(DeviceManager::isVideoChannelHeld(p, c));
    int inits = 0, exits = 0, ispInits = 0, ispExits = 0;
    for (const std::string& n : mediakit_test::callNames()) {
        // The comparison adds 1 for a match and 0 otherwise.
        inits += n == "AW_MPI_SYS_Init";
        exits += n == "AW_MPI_SYS_Exit";
        ispInits += n == "ispKitInit";
        ispExits += n == "ispKitExit";
    }
    // The system stops whenever its count falls to zero, so the number of starts depends on how
    // the threads interleave: at least 1, at most 4500 from 4000 channel acquires and 500 overlay
    // users. Only the balance of starts and stops can be checked exactly.
    EXPECT_GT(inits, 0);
    EXPECT_EQ(inits, exits);
    EXPECT_EQ(ispInits, ispExits);
    EXPECT_FALSE(mediakit_test::systemInitialised());
}

}  // namespace
