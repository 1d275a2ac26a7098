// The one owner of the media kit's process-wide resources: the media system,
// the ISP, video input pipes and virtual channels, the audio input and output
// devices with their channels and the clocks that pace the outputs. Users are
// counted; shared resources come up with the first user and go with the last.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "QualityConfiguration.h"
#include "mediakit.h"

class DeviceManager {
public:
    DeviceManager() = delete;

    // Looks a quality name up; with a non-zero frame rate also its bit rate.
    static QualityConfiguration getQualityConfiguration(const std::string& quality, int32_t fps);

    // Returns true when this call created and configured the pipe; for a pipe
    // already open, attributes is overwritten with the pipe's attributes.
    static bool acquireVideoChannel(int32_t pipe, int32_t virtualChannel, VI_ATTR_S& attributes);
    static void releaseVideoChannel(int32_t pipe, int32_t virtualChannel);

    static void acquireInputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes);
    static void releaseInputAudioChannel(int32_t device, int32_t channel);

    static void acquireOutputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes,
                                          MPPCallbackInfo& callback);
    static void releaseOutputAudioChannel(int32_t device, int32_t channel);

    // One more / one fewer user of the media system (overlay regions).
    static void checkInitSystem();
    static void checkDeinitSystem();

    // Read-only views of the counts and slots, for diagnostics and tests.
    static int32_t systemUserCount();
    static int32_t ispUserCount();
    static bool isVideoChannelHeld(int32_t pipe, int32_t virtualChannel);
    static bool isInputAudioChannelHeld(int32_t device, int32_t channel);
    static bool isOutputAudioChannelHeld(int32_t device, int32_t channel);

private:
    static void __checkInitSystem();
    static void __checkDeinitSystem();
    static void __checkInitIsp();
    static void __checkDeinitIsp();
    static bool __createAndEnableVideoChannel(int32_t pipe, int32_t virtualChannel, VI_ATTR_S& attributes);
    static void __disableAndDeleteVideoChannel(int32_t pipe, int32_t virtualChannel);
    static void __undoVideoChannel(int32_t pipe, int32_t virtualChannel, bool channelCreated, bool pipeCreated);
    static void __createAndEnableInputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes);
    static void __disableAndDestroyInputAudioChannel(int32_t device, int32_t channel);
    static void __createAndEnableOutputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes,
                                                    MPPCallbackInfo& callback);
    static void __disableAndDestroyOutputAudioChannel(int32_t device, int32_t channel);
    static bool __isVideoDeviceInUse(int32_t pipe);
    static bool __isInputAudioDeviceInUse(int32_t device);
    static bool __isOutputAudioDeviceInUse(int32_t device);

    static constexpr int kVideoPipes = 4;
    static constexpr int kVirtualChannels = 4;
    static constexpr int kAudioDevices = 1;
    static constexpr int kAudioChannels = 16;

    static std::mutex mMutex;
    static bool mVideoSlots[16];
    static bool mInputAudioSlots[16];
    static bool mOutputAudioSlots[16];
    static int32_t mSystemUsers;
    static int32_t mIspUsers;
};
