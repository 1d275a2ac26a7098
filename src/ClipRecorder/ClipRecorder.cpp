/*
 * Sits between the kit and the clip channels: one callback is registered for the muxer group, and
 * its events are routed by channel id to the matching ClipChannel. The channels share one encoders
 * handler, so its count covers all of them. The map's lock is taken shared for events and
 * exclusively for changes, so a change waits for events in progress. Teardown goes from the
 * recordings to the channels, then the callback, then the handler.
 */
#include "ClipRecorder.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Log.h"

namespace {

// Registered while the recorder goes away, so that an event the kit raises
// late never reaches a destroyed recorder.
ERRORTYPE ignoreMuxEvent(void*, MPP_CHN_S*, int32_t, void*) { return 0; }

}  // namespace

ClipRecorder::ClipRecorder(std::shared_ptr<VideoEncoder> videoEncoder, int32_t videoChannel,
                           std::shared_ptr<AudioEncoder> audioEncoder, int32_t audioChannel, int32_t group)
    : encoders(std::make_shared<EncodersHandler>(std::move(videoEncoder), videoChannel, std::move(audioEncoder),
                                                 audioChannel, group)),
      muxGroup(group) {
    // The kit hands this pointer back as the context, which is how the static callback finds its
    // recorder.
    const MPPCallbackInfo record{this, &ClipRecorder::__muxCallback};
    const ERRORTYPE result = AW_MPI_MUX_RegisterCallback(muxGroup, &record);
    if (result != 0) {
        const std::string text = "Error registering mux group (" + std::to_string(muxGroup) +
                                 ") callback. Error code: " + std::to_string(result);
        LOG_ERROR(text);
        throw std::runtime_error(text);  // the handler, and with it the group, goes with the members
    }
}

ClipRecorder::~ClipRecorder() {
    LOG_INFO("Clip recorder destroyed successfully");
    // Recordings end while the channels still receive their last reports.
    std::vector<std::shared_ptr<ClipChannel>> all;
    {
        std::shared_lock<std::shared_mutex> lock(channelsMutex);
        // The copies let stopRecording() wait for its last report without holding the map's lock,
        // which that report needs as well.
        for (const auto& entry : channels) all.push_back(entry.second);
    }
    for (const auto& channel : all) {
        if (channel->isRecording()) channel->stopRecording();
    }
    {
        std::unique_lock<std::shared_mutex> lock(channelsMutex);  // waits for a callback in progress
        // The copies still keep the channels alive here, so destructors that join a thread run
        // after the lock is released.
        channels.clear();
    }
    all.clear();
    const MPPCallbackInfo none{nullptr, &ignoreMuxEvent};
    AW_MPI_MUX_RegisterCallback(muxGroup, &none);
    encoders.reset();
}

std::weak_ptr<ClipChannel> ClipRecorder::createChannel(int32_t muxChannel, int32_t fileFormat,
                                                       int64_t segmentSeconds) {
    std::unique_lock<std::shared_mutex> lock(channelsMutex);
    // A number already taken throws and leaves the map unchanged.
    if (channels.count(muxChannel) != 0) {
        const std::string text = "Channel at that MUX channel" + std::to_string(muxChannel) + " already created";
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    auto channel = std::make_shared<ClipChannel>(muxChannel, fileFormat, segmentSeconds, encoders);
    channels[muxChannel] = channel;
    return channel;
}

ERRORTYPE ClipRecorder::__muxCallback(void* context, MPP_CHN_S* source, int32_t event, void* data) {
    auto* self = static_cast<ClipRecorder*>(context);
    if (!self || !source || source->mModId != MOD_ID_MUX || !data) return 0;
    const int32_t id = *static_cast<const int32_t*>(data);
    // Held until the channel has handled the event, so the destructor cannot clear the map in the
    // middle of it.
    std::shared_lock<std::shared_mutex> lock(self->channelsMutex);
    const auto it = self->channels.find(id);
    if (it == self->channels.end()) {
        LOG_WARNING("Mux channel " + std::to_string(id) + " not found in map!");
        return 0;
    }
    it->second->__muxCallback(event, id);
    return 0;
}
