// The control object destroyed while the motion detector's thread is inside the
// motion callback: nothing the callback uses may be gone before that thread has been
// joined. The detector is the control object's own, fed a moving box by the host
// media kit; its callback is held in flight until the destruction has begun, then
// runs the control object's motion handling and reads what an event report reads.
// Meant for the AddressSanitizer and ThreadSanitizer builds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "mediakit_test.h"

namespace {

// The callback in flight: the first call waits until released, then does what the
// control object's callback does with the members it shares with the main thread.
struct HeldCallback {
    Orvanto* orvanto = nullptr;
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool released = false;
    std::atomic<bool> done{false};
    std::string macSeen;

    static void callback(void* argument);
};

}  // namespace

class OrvantoTestPeer {
public:
    static void setDetector(Orvanto& o, std::unique_ptr<MotionDetector> detector) {
        o.motionDetector = std::move(detector);
    }
    static void motion(Orvanto& o) { Orvanto::__motionEventCallback(&o); }
    static std::string mac(Orvanto& o) {
        std::lock_guard<std::mutex> lock(o.eventMutex);
        return o.cameraMac;
    }
};

namespace {

void HeldCallback::callback(void* argument) {
    auto* held = static_cast<HeldCallback*>(argument);
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        if (held->entered) return;  // later frames: nothing more to show
        held->entered = true;
        held->condition.notify_all();
        held->condition.wait(lock, [&] { return held->released; });
    }
    OrvantoTestPeer::motion(*held->orvanto);
    held->macSeen = OrvantoTestPeer::mac(*held->orvanto);
    held->done = true;
}

// A grey scene with a box of stripes that moves 4 pixels a frame.
void drawMovingBox(uint64_t frame, uint8_t* nv21, int w, int h) {
    std::memset(nv21, 128, size_t(w) * size_t(h));
    std::memset(nv21 + size_t(w) * size_t(h), 128, size_t(w) * size_t((h + 1) / 2));
    const int x0 = 40 + int((frame * 4) % 120);
    for (int y = 60; y < 100 && y < h; ++y)
        for (int x = x0; x < x0 + 32 && x < w; ++x)
            if (((x - x0) / 2) % 2) nv21[size_t(y) * size_t(w) + size_t(x)] = 240;
}

TEST(OrvantoTeardown, MotionCallbackInFlightWhileTheControlObjectIsDestroyed) {
    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
    mediakit_test::reset();
    mediakit_test::setViSourceGenerator(2, drawMovingBox);
    auto& settings = PersistenceManager::getInstance();
    settings.set("dovrak_mac", "AA:BB:CC:00:11:22");
    settings.set("server_addr", "cloud.test.invalid");

    HeldCallback held;
    std::thread releaser;
    {
        Orvanto::TestSeams seams;
        seams.buildModules = false;
        seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
        auto orvanto = std::make_unique<Orvanto>(seams);
        held.orvanto = orvanto.get();
        OrvantoTestPeer::setDetector(*orvanto, std::make_unique<MotionDetector>(false, false, &HeldCallback::callback,
                                                                                &held));
        // Released once the destruction below is well under way: the detector's
        // thread is then the only thing that keeps it from finishing.
        releaser = std::thread([&] {
            std::unique_lock<std::mutex> lock(held.mutex);
            held.condition.wait_for(lock, std::chrono::seconds(30), [&] { return held.entered; });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            lock.lock();
            held.released = true;
            held.condition.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(held.mutex);
            EXPECT_TRUE(held.condition.wait_for(lock, std::chrono::seconds(30), [&] { return held.entered; }))
                << "no motion reached the callback";
        }
        orvanto.reset();
    }
    releaser.join();
    EXPECT_TRUE(held.done.load());
    EXPECT_EQ(held.macSeen, "AA:BB:CC:00:11:22");
    EXPECT_FALSE(log.contains("Exception catched handling a motion event")) << log.text();
    mediakit_test::reset();
}

}  // namespace
