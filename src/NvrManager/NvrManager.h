// The NVR client: records continuously into 30 s segments and serves a network
// video recorder service over its own channel (index of segments, a segment's
// description, a segment's content). Its thread "NVR Manager" runs the link and
// the requests every 100 ms. Nothing in the daemon creates it.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "NvrControl.h"
#include "NvrControlBaseMsg.h"
#include "NvrLinkFsm.h"
#include "NvrRecorder.h"
#include "RecordingChannel.h"

class NvrManager {
public:
    static constexpr int64_t kSegmentSeconds = 30;

    // Raises what the channel or the recorder raise ("Tried to create more than one NVR
    // Control", the clip recorder's channel errors). `directory` is where the segments go.
    explicit NvrManager(std::shared_ptr<RecordingChannelProvider> clipRecorder,
                        const std::string& directory = NvrRecorder::defaultDirectory());
    ~NvrManager();
    NvrManager(const NvrManager&) = delete;
    NvrManager& operator=(const NvrManager&) = delete;

private:
    friend class NvrLinkFsm;
    using Handler = bool (NvrManager::*)(const NvrControlBaseMsg&);

    void __loop();
    void __sendConnectionRequest();
    bool __dispatchMessage(const NvrControlBaseMsg& msg);
    bool __onConnectionResponse(const NvrControlBaseMsg& msg);
    bool __onSegmentMetadata(const NvrControlBaseMsg& msg);
    bool __onSegmentData(const NvrControlBaseMsg& msg);
    bool __onIndex(const NvrControlBaseMsg& msg);
    void __answer(const NvrControlBaseMsg& request, int32_t code, const std::string& description,
                  const nlohmann::json& args = nullptr);

    std::shared_ptr<NvrLinkFsm> linkFsm;
    std::string mac;
    NvrControl control;
    NvrRecorder recorder;
    std::atomic<bool> stopRequested{false};
    std::future<void> task;
    std::map<NvrControlMsgName, Handler> handlers;
};
