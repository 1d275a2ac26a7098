#include "KitCore.h"

#include <pthread.h>

#include "AudioKit.h"

#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include "mediakit_test.h"

namespace kit {
namespace {

struct Fault {
    std::string function;
    int32_t code;
    int skip;   // calls to let through first
    int count;  // calls to fail; -1 for all
};

struct LogState {
    std::mutex mu;
    std::deque<std::string> lines;
    std::vector<Fault> faults;
    bool recording = false;  // set by the test controls; a daemon keeps no log
};

// Read on every kit call: true while calls are recorded or a fault is pending.
std::atomic<bool> gWatched{false};

std::atomic<bool> gRecording{false};

void updateWatched(const LogState& st) {
    gRecording.store(st.recording);
    gWatched.store(st.recording || !st.faults.empty());
}

// Long runs (a daemon polling the light level) must not grow the log for ever.
constexpr size_t kMaxLogLines = 200000;

LogState& logState() {
    static LogState* s = new LogState;  // lives until exit; kit threads may log late
    return *s;
}

struct SysState {
    bool ready = false;
    MPP_SYS_CONF_S conf{};
};

SysState& sys() {
    // Like every table of the kit, it lives until the process ends: a control
    // object kept in a function-local static releases its kit objects during exit,
    // after the statics first used later than it would already be gone.
    static SysState& s = *new SysState;
    return s;
}

}  // namespace

std::mutex& mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& viCond() {
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}

bool systemReady() { return sys().ready; }

void nameKitThread(const char* name) { pthread_setname_np(pthread_self(), name); }

KitThreadName::KitThreadName(const char* name) {
    ok = pthread_getname_np(pthread_self(), saved, sizeof saved) == 0;
    if (ok) nameKitThread(name);
}

KitThreadName::~KitThreadName() {
    if (ok) pthread_setname_np(pthread_self(), saved);
}

std::string args(std::initializer_list<long long> values) {
    std::string s;
    for (long long v : values) {
        if (!s.empty()) s += ',';
        s += std::to_string(v);
    }
    return s;
}

bool watched() { return gWatched.load(std::memory_order_relaxed); }
bool testTaps() { return gRecording.load(std::memory_order_relaxed); }

void note(const std::string& text) {
    LogState& st = logState();
    std::lock_guard<std::mutex> lk(st.mu);
    if (!st.recording) return;
    st.lines.push_back(text);
    if (st.lines.size() > kMaxLogLines) st.lines.pop_front();
}

int32_t enter(const char* function, const std::string& argText) {
    LogState& st = logState();
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.recording) {
        st.lines.push_back(std::string(function) + "(" + argText + ")");
        if (st.lines.size() > kMaxLogLines) st.lines.pop_front();
    }
    for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
        if (it->function != function) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        int32_t code = it->code;
        if (it->count > 0 && --it->count == 0) {
            st.faults.erase(it);
            updateWatched(st);
        }
        return code;
    }
    return 0;
}

static void teardownEverything() {
    muxTeardownAll();  // before the encoders that feed it
    vencTeardownAll();
    audioTeardownAll();
    std::lock_guard<std::mutex> lk(mutex());
    rgnTeardownAll();
    bindTeardownAll();
    clockTeardownAll();
    aoTeardownAll();
    aiTeardownAll();
    ispTeardownAll();
    viTeardownAll();
    ionTeardownAll();
    viCond().notify_all();
}

}  // namespace kit

using namespace kit;

extern "C" ERRORTYPE AW_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pConf) {
    KIT_ENTER("AW_MPI_SYS_SetConf", pConf ? args({(long long)pConf->nAlignWidth}) : "null");
    if (!pConf) return err(MOD_ID_SYS, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(mutex());
    if (sys().ready) return err(MOD_ID_SYS, EN_ERR_NOT_PERM);
    sys().conf = *pConf;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_SYS_Init(void) {
    KIT_ENTER("AW_MPI_SYS_Init", "");
    std::lock_guard<std::mutex> lk(mutex());
    if (sys().ready) return err(MOD_ID_SYS, EN_ERR_EXIST);
    sys().ready = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_SYS_Exit(void) {
    KIT_ENTER("AW_MPI_SYS_Exit", "");
    {
        std::lock_guard<std::mutex> lk(mutex());
        if (!sys().ready) return err(MOD_ID_SYS, EN_ERR_SYS_NOTREADY);
    }
    // Whatever the callers left behind goes with the system.
    teardownEverything();
    std::lock_guard<std::mutex> lk(mutex());
    sys().ready = false;
    sys().conf = MPP_SYS_CONF_S{};
    return SUCCESS;
}

namespace mediakit_test {

void reset() {
    kit::teardownEverything();
    {
        std::lock_guard<std::mutex> lk(kit::mutex());
        kit::sys().ready = false;
        kit::sys().conf = MPP_SYS_CONF_S{};
        kit::resetSources();
    }
    kit::resetVencTestState();
    kit::muxResetTestState();
    kit::resetAudioTestState();
    clearFaults();
    clearCallLog();
}

std::vector<std::string> callLog() {
    LogState& st = logState();
    std::lock_guard<std::mutex> lk(st.mu);
    return std::vector<std::string>(st.lines.begin(), st.lines.end());
}

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const std::string& line : callLog()) names.push_back(line.substr(0, line.find('(')));
    return names;
}

void clearCallLog() {
    LogState& st = logState();
    std::lock_guard<std::mutex> lk(st.mu);
    st.lines.clear();
    st.recording = true;
    updateWatched(st);
}

void injectFault(const std::string& function, int32_t code, int nth, int count) {
    LogState& st = logState();
    std::lock_guard<std::mutex> lk(st.mu);
    st.faults.push_back(Fault{function, code, nth > 1 ? nth - 1 : 0, count == 0 ? 1 : count});
    updateWatched(st);
}

void clearFaults() {
    LogState& st = logState();
    std::lock_guard<std::mutex> lk(st.mu);
    st.faults.clear();
    updateWatched(st);
}

bool systemInitialised() {
    std::lock_guard<std::mutex> lk(kit::mutex());
    return kit::sys().ready;
}

}  // namespace mediakit_test

namespace kit {
namespace {
std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::map<int, BoundSink>& sinks() {
    static std::map<int, BoundSink>* s = new std::map<int, BoundSink>;
    return *s;
}
}  // namespace

void setBoundSink(int module, BoundSink sink) {
    std::lock_guard<std::mutex> lk(sinkMutex());
    sinks()[module] = std::move(sink);
}

BoundSink boundSink(int module) {
    std::lock_guard<std::mutex> lk(sinkMutex());
    auto it = sinks().find(module);
    return it == sinks().end() ? BoundSink() : it->second;
}

}  // namespace kit

// The codec libraries keep a few allocations for the life of the process (and
// leak some per encoder); they are not ours to fix, so the leak checker of
// sanitizer builds leaves them out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libavcodec.so\nleak:libavformat.so\nleak:libavutil.so\n";
}
