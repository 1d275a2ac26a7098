// Internal state and helpers shared by the modules of the host media kit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

#include "mpi_sys.h"

namespace kit {

using Clock = std::chrono::steady_clock;

// One lock guards the bookkeeping of every module (tables, states, VI pools).
// Encoder queues have locks of their own; no code holds both at once.
std::mutex& mutex();
std::condition_variable& viCond();  // VI frames and buffers, used with mutex()

bool systemReady();  // call with mutex() held

// The kit's threads carry names starting "kit " so that figures of the daemon can
// leave out what the camera's hardware does. KitThreadName names the calling thread
// for its lifetime (threads a library starts meanwhile inherit the name).
void nameKitThread(const char* name);
class KitThreadName {
public:
    explicit KitThreadName(const char* name);
    ~KitThreadName();
    KitThreadName(const KitThreadName&) = delete;
    KitThreadName& operator=(const KitThreadName&) = delete;

private:
    char saved[16] = {};
    bool ok = false;
};

// Records the call in the call log and returns the injected fault for it, or 0.
int32_t enter(const char* function, const std::string& args);
// Whether enter() has anything to do: calls are recorded or a fault is pending.
// Lets a kit call skip formatting its arguments in a running daemon.
bool watched();
// Whether a test controls the kit (it called reset() or clearCallLog()): only then
// does the kit keep what tests read back, such as the audio heard.
bool testTaps();
std::string args(std::initializer_list<long long> values);
void note(const std::string& text);  // free-form line in the call log

inline ERRORTYPE err(int mod, int code) { return MPP_DEF_ERR(mod, code); }

// Teardown of every module, in dependency order; called with mutex() NOT held.
void muxTeardownAll();
void muxResetTestState();
void vencTeardownAll();
void rgnTeardownAll();   // mutex() held
void viTeardownAll();    // mutex() held
void ispTeardownAll();   // mutex() held
void ionTeardownAll();   // mutex() held
void clockTeardownAll(); // mutex() held
void aiTeardownAll();    // mutex() held
void aoTeardownAll();    // mutex() held
void bindTeardownAll();  // mutex() held
void resetSources();     // mutex() held
void resetVencTestState();

// Binding table: what a source channel's output is routed to.
bool boundDestination(const MPP_CHN_S& src, MPP_CHN_S* dst);  // mutex() held

// Encoded output of a channel bound to a muxer group. The muxer module installs
// the sink; without one, bound output is discarded. Called on encoder threads,
// with no kit lock held.
struct EncodedUnit {
    MPP_CHN_S source;       // {MOD_ID_VENC or MOD_ID_AENC, 0, channel}
    MPP_CHN_S destination;  // the group it is bound to
    const uint8_t* data;    // Annex-B access unit (video) or one encoded frame (audio)
    size_t size;
    uint64_t pts;           // microseconds
    bool keyFrame;
};
using BoundSink = std::function<void(const EncodedUnit&)>;
void setBoundSink(int module, BoundSink sink);  // module: MOD_ID_MUX
BoundSink boundSink(int module);

// Makes the next picture of an encoder channel an IDR (a muxer starting a file).
void vencRequestIdr(int chn);
// The parameter-set header of an encoder channel; empty when it does not exist.
std::string vencHeader(int chn);

}  // namespace kit

#define KIT_ENTER(name, argtext)                             \
    do {                                                     \
        if (::kit::watched()) {                              \
            int32_t kitFault_ = ::kit::enter(name, argtext); \
            if (kitFault_ != 0) return kitFault_;            \
        }                                                    \
    } while (0)
