// The motion detector's thread calls into the control object while the main thread
// creates and destroys the clip manager and the control channel: the callback must
// only ever see them whole (eventMutex). Meant for the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestSupport.h"

class OrvantoTestPeer {
public:
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    Orvanto& o;
    void startClipManager() { o.__startClipManager(); }
    void stopClipManager() { o.__stopClipManager(); }
    void startCameraControl() { o.__startCameraControl(); }
    void stopCameraControl() { o.__stopCameraControl(); }
    void motionEvent() { Orvanto::__motionEventCallback(&o); }
};

namespace {

TEST(OrvantoEvents, MotionCallbackWhileModulesComeAndGo) {
    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
    PersistenceManager::getInstance().set("default_server_addr", "cloud.test.invalid");
    Orvanto::TestSeams seams;
    seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
    Orvanto o(seams);
    OrvantoTestPeer p(o);

    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread motion([&] {
        while (!stop.load()) {
            p.motionEvent();
            ++calls;
        }
    });
    for (int i = 0; i < 10; ++i) {
        p.startClipManager();
        p.startCameraControl();
        p.stopCameraControl();
        p.stopClipManager();
    }
    stop = true;
    motion.join();
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
