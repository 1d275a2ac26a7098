/*
 * Shares the camera's video inputs, audio inputs and audio outputs among independent users, and
 * maps a quality name and frame rate to a picture format. Acquiring a channel checks its slot,
 * brings up the media system if this is the first user, creates the channel in the kit and marks
 * the slot. Releasing takes these down, and the last user shuts down what was shared. Slots and
 * user counts are static and guarded by one mutex, which the public acquire, release and view
 * methods lock and the double-underscore helpers expect to be held already.
 */
#include "DeviceManager.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "Log.h"
#include "LogText.h"

// Not recursive: a helper that runs under this lock must call the double-underscore variants,
// because calling a public method that locks again would deadlock.
std::mutex DeviceManager::mMutex;
// One flag per channel, at pipe * kVirtualChannels + channel. With four channels per pipe, pipe 2
// channel 1 is entry 9. A flag is true from a completed acquire until the release has destroyed
// the channel.
bool DeviceManager::mVideoSlots[16] = {};
bool DeviceManager::mInputAudioSlots[16] = {};
bool DeviceManager::mOutputAudioSlots[16] = {};
// Counts video, audio input and audio output users together, plus direct callers of
// checkInitSystem, while mIspUsers counts video channels only. One video and one audio input
// channel give 2 here and 1 there.
int32_t DeviceManager::mSystemUsers = 0;
int32_t DeviceManager::mIspUsers = 0;

namespace {

std::string str(long long v) { return std::to_string(v); }

// Packs the first character into the lowest byte: 'N','M','2','1' gives 0x31324D4E. The cast to
// uint8_t stops a negative char from spreading its sign bits, and the one to uint32_t keeps the
// shift by 24 out of signed overflow.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
           (uint32_t(uint8_t(d)) << 24);
}

// Indexes outside the slot tables would write past them: refuse them up front.
void checkVideoIndex(int32_t pipe, int32_t channel) {
    // The highest accepted pair, pipe 3 and channel 3, lands on 3 * 4 + 3 = 15, the last of the 16
    // entries.
    if (pipe < 0 || pipe >= 4 || channel < 0 || channel >= 4)
        throw std::runtime_error("Invalid video input index " + str(pipe) + ", virtual channel: " + str(channel));
}

// Only device 0 is accepted, so the channel number alone picks one of the 16 entries. The kind
// goes into the message and does not affect the check.
void checkAudioIndex(const char* kind, int32_t device, int32_t channel) {
    if (device != 0 || channel < 0 || channel >= 16)
        throw std::runtime_error(std::string("Invalid audio ") + kind + " index " + str(device) +
                                 ", channel: " + str(channel));
}

}  // namespace

// A failing kit call inside a private step: logged as an error and raised.
#define KIT_STEP(call, text)                    \
    do {                                        \
        const int kitRc_ = (call);              \
        if (kitRc_ != 0) {                      \
            const std::string kitText_ = (text); \
            LOG_ERROR(kitText_);                \
            throw std::runtime_error(kitText_); \
        }                                       \
    } while (0)

// Takes the size and format from the name and the bitrate from the pair of rate and name. "sd" at
// 15 gives 854x480 and 438000, while "hd" at 10 throws because that rate lists only the motion
// qualities. A rate of 0 skips the bitrate lookup. It touches no shared device state, so it takes
// no lock.
QualityConfiguration DeviceManager::getQualityConfiguration(const std::string& quality, int32_t fps) {
    struct Format {
        int32_t width, height;
        uint32_t fourcc;
        int32_t pixelFormat;
    };
    // Built once, on the first call, whatever it asks for; read-only afterwards.
    static const std::map<std::string, Format> qualities = {
        {"motion", {300, 175, fourcc('N', 'M', '2', '1'), 32}},
        {"motion_small", {150, 87, fourcc('N', 'M', '2', '1'), 32}},
        {"qr", {1280, 720, fourcc('N', 'M', '2', '1'), 32}},
        {"sd", {854, 480, fourcc('L', 'C', '2', '2'), 35}},
        {"hd", {1280, 720, fourcc('L', 'C', '2', '2'), 35}},
        {"fhd", {1920, 1080, fourcc('L', 'C', '2', '2'), 35}},
    };
    // Keyed by frame rate, then by quality name. A pair that is absent is refused, so a new
    // quality or rate needs an entry here before it can be used with a nonzero rate. "qr" has none
    // and therefore works only with a rate of 0.
    static const std::map<int32_t, std::map<std::string, int32_t>> bitrates = {
        {1, {{"motion", 0}, {"motion_small", 0}}},
        {5, {{"motion", 0}, {"motion_small", 0}}},
        {10, {{"motion", 0}, {"motion_small", 0}}},
        {15, {{"sd", 438000}, {"hd", 928000}, {"fhd", 1908000}}},
        {20, {{"sd", 610000}, {"hd", 1392000}, {"fhd", 2464000}}},
    };
    auto q = qualities.find(quality);
    if (q == qualities.end()) {
        const std::string text = "Video quality \"" + quality + "\" not found in map!";
        // The name may come from the server (an image resolution to set).
        LOG_ERROR("Video quality \"" + orv::logSafe(quality) + "\" not found in map!");
        // The exception carries the name exactly as it was passed in; only the logged copy went
        // through logSafe.
        throw std::runtime_error(text);
    }
    QualityConfiguration result;
    result.width = q->second.width;
    result.height = q->second.height;
    result.fourcc = q->second.fourcc;
    result.pixelFormat = q->second.pixelFormat;
    // With 0 the bitrate stays as QualityConfiguration initialises it, and even "qr" succeeds.
    if (fps != 0) {
        auto rates = bitrates.find(fps);
        // The second test runs only when the rate was found, so the end iterator is not
        // dereferenced. An unknown rate and a known rate without this quality end in the same
        // error.
        if (rates == bitrates.end() || rates->second.find(quality) == rates->second.end()) {
            const std::string text = "Bitrate for " + str(fps) + " FPS not found in map!";
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
        result.bitrate = rates->second.at(quality);
    }
    result.fps = fps;
    return result;
}

// ---------------------------------------------------------------- media system

void DeviceManager::__checkInitSystem() {
    if (mSystemUsers == 0) {
        MPP_SYS_CONF_S conf;
        // Clears the fields that are not set below, so that the kit does not read stack leftovers.
        // The configuration is handed over before AW_MPI_SYS_Init.
        std::memset(&conf, 0, sizeof(conf));
        conf.nAlignWidth = 32;
        AW_MPI_SYS_SetConf(&conf);
        const int rc = AW_MPI_SYS_Init();
        if (rc != 0) {
            const std::string text = "MPI init failed with code: " + str(rc);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
        LOG_INFO("MPI init success!");
    } else {
        LOG_INFO("MPI System already initialized");
    }
    // Reached only when the system is up. A failed initialisation throws earlier and leaves the
    // count at 0, so the next caller tries again.
    ++mSystemUsers;
}

// Must be paired with a successful __checkInitSystem. A surplus call at 0 only logs a warning,
// which keeps the count from going negative.
void DeviceManager::__checkDeinitSystem() {
    if (mSystemUsers == 0) {
        LOG_WARNING("MPI System not initialized");
        return;
    }
    // Going from 2 to 1 leaves the system running for the other user; going from 1 to 0 shuts it
    // down.
    if (--mSystemUsers == 0) {
        const int rc = AW_MPI_SYS_Exit();
        if (rc != 0) {
            const std::string text = "MPI exit failed with code: " + str(rc);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
        LOG_INFO("MPI System deinitialized");
    }
}

// For users that need the media system without a channel from this class. Each successful call
// holds the system up until a matching checkDeinitSystem.
void DeviceManager::checkInitSystem() {
    std::lock_guard<std::mutex> lock(mMutex);
    __checkInitSystem();
}

void DeviceManager::checkDeinitSystem() {
    std::lock_guard<std::mutex> lock(mMutex);
    __checkDeinitSystem();
}

// ---------------------------------------------------------------- ISP

void DeviceManager::__checkInitIsp() {
    if (mIspUsers == 0) {
        int rc = ispKitInit();
        if (rc != 0) {
            const std::string text = "ISP init failed with code: " + str(rc);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
        LOG_INFO("ISP subsystem initialized correctly");
        rc = ispKitRun(0);
        if (rc != 0) {
            ispKitExit();  // so that the next user can initialise it again
            const std::string text = "ISP run failed with code: " + str(rc);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
    } else {
        LOG_INFO("ISP subsystem already initialized");
    }
    // Both stages have succeeded here, or another user had already completed them.
    ++mIspUsers;
}

// Undoes the start in reverse, stop before exit, once the last video user leaves. At 0 it warns
// and returns without touching the kit.
void DeviceManager::__checkDeinitIsp() {
    if (mIspUsers == 0) {
        LOG_WARNING("ISP subsystem not initialized");
        return;
    }
    if (--mIspUsers == 0) {
        int rc = ispKitStop(0);
        if (rc != 0) {
            const std::string text = "ISP stop failed with code: " + str(rc);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
        rc = ispKitExit();
        if (rc != 0) {
            const std::string text = "ISP exit failed with code: " + str(rc);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
        LOG_INFO("ISP subsystem stopped");
    }
}

// ---------------------------------------------------------------- video input

bool DeviceManager::__isVideoDeviceInUse(int32_t pipe) {
    for (int c = 0; c < kVirtualChannels; ++c)
        if (mVideoSlots[pipe * kVirtualChannels + c]) return true;
    return false;
}

// Returns true when this call created the pipe, false when it joined one already in use. The
// caller needs this to know whether a later failure may remove the pipe too.
bool DeviceManager::__createAndEnableVideoChannel(int32_t pipe, int32_t virtualChannel, VI_ATTR_S& attributes) {
    bool created = false;
    bool channelCreated = false;
    try {
        // The requested channel's flag is still false here, so a hit means another channel holds
        // the pipe. The caller's attributes are then not applied; the argument is passed to the
        // kit to be filled with those in force.
        if (__isVideoDeviceInUse(pipe)) {
            LOG_INFO("Video input attributes already configured for this channel");
            AW_MPI_VI_GetVippAttr(pipe, &attributes);
        } else {
            // KIT_STEP builds its text only when the call fails, so the string work costs nothing
            // on the normal path.
            KIT_STEP(AW_MPI_VI_CreateVipp(pipe), "Unable to create Video input device index " + str(pipe));
            // Set right after the creation, before the attributes and the enabling, so that a
            // failure in either of those also removes the pipe.
            created = true;
            LOG_INFO("Video input device created");
            KIT_STEP(AW_MPI_VI_SetVippAttr(pipe, &attributes), "Unable to set video attributes at index " + str(pipe));
            LOG_INFO("Video input attributes configured correctly");
            KIT_STEP(AW_MPI_VI_EnableVipp(pipe), "Unable to enable video capture device at index " + str(pipe));
            LOG_INFO("Video capture devide enabled correctly");
        }
        KIT_STEP(AW_MPI_VI_CreateVirChn(pipe, virtualChannel, nullptr),
                 "Unable to create video virtual channel at video index " + str(pipe) + " and virtual channel " +
                     str(virtualChannel));
        channelCreated = true;
        LOG_INFO("Video input virtual channel created correctly");
        KIT_STEP(AW_MPI_VI_EnableVirChn(pipe, virtualChannel),
                 "Unable to enable virtual channel at video index " + str(pipe) + " and virtual channel " +
                     str(virtualChannel));
    } catch (const std::exception&) {
        // The flags say exactly what exists. If creating the channel fails on a shared pipe, both
        // are false and nothing is undone, so the other channels keep running. If enabling it
        // fails on a new pipe, both are true and channel and pipe go.
        __undoVideoChannel(pipe, virtualChannel, channelCreated, created);
        throw;
    }
    return created;
}

void DeviceManager::__undoVideoChannel(int32_t pipe, int32_t virtualChannel, bool channelCreated, bool pipeCreated) {
    // Best effort: a failed acquire takes back what it created in the kit, so
    // that the slot can be acquired again.
    if (channelCreated) {
        // Results are ignored because the caller is about to rethrow the original error, which a
        // second exception would replace. The channel goes before the pipe that carries it.
        AW_MPI_VI_DisableVirChn(pipe, virtualChannel);
        AW_MPI_VI_DestoryVirChn(pipe, virtualChannel);
    }
    if (pipeCreated) {
        AW_MPI_VI_DisableVipp(pipe);
        AW_MPI_VI_DestoryVipp(pipe);
    }
}

// Removes the channel, and the pipe as well if no other channel uses it. A failing channel step
// throws before the flag is cleared, so the slot still counts as held.
void DeviceManager::__disableAndDeleteVideoChannel(int32_t pipe, int32_t virtualChannel) {
    LOG_INFO("Destroying VirVi:" + str(virtualChannel));
    KIT_STEP(AW_MPI_VI_DisableVirChn(pipe, virtualChannel),
             "Error disabling virtual channel at video index " + str(pipe) + " and virtual channel " +
                 str(virtualChannel));
    KIT_STEP(AW_MPI_VI_DestoryVirChn(pipe, virtualChannel),
             "Error destroying virtual channel at video index " + str(pipe) + " and virtual channel " +
                 str(virtualChannel));
    // Must precede the in-use test below; otherwise this channel's own flag would make the pipe
    // look busy and it would stay up.
    mVideoSlots[pipe * kVirtualChannels + virtualChannel] = false;
    if (__isVideoDeviceInUse(pipe)) return;
    LOG_INFO("Destroying Vipp:" + str(pipe));
    KIT_STEP(AW_MPI_VI_DisableVipp(pipe), "Error disabling video channel at index " + str(pipe));
    KIT_STEP(AW_MPI_VI_DestoryVipp(pipe), "Error destroying video channel at index " + str(pipe));
}

// Brings things up in the order media system, pipe and channel, ISP. The result tells the caller
// whether its attributes configured a new pipe (true) or were replaced by those of a running one
// (false).
bool DeviceManager::acquireVideoChannel(int32_t pipe, int32_t virtualChannel, VI_ATTR_S& attributes) {
    checkVideoIndex(pipe, virtualChannel);
    std::lock_guard<std::mutex> lock(mMutex);
    // Thrown outside the try block, so a second request for the same channel reaches the caller
    // with its text and changes no count.
    if (mVideoSlots[pipe * kVirtualChannels + virtualChannel])
        throw std::runtime_error("Video input at index " + str(pipe) + ", virtual channel: " + str(virtualChannel) +
                                 " already taken!");
    try {
        __checkInitSystem();
        const bool created = __createAndEnableVideoChannel(pipe, virtualChannel, attributes);
        try {
            __checkInitIsp();
        } catch (const std::exception&) {
            // The channel surely exists at this point, hence the literal true; the pipe is removed
            // only if this call created it.
            __undoVideoChannel(pipe, virtualChannel, true, created);
            throw;
        }
        // The slot is taken only once everything is up, so that a failure leaves
        // it free for the next try.
        mVideoSlots[pipe * kVirtualChannels + virtualChannel] = true;
        return created;
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot start video input at index " + str(pipe) + ", virtual channel: " + str(virtualChannel) +
                    ".\n Reason: " + e.what());
        // The caller gets a plain std::exception without details; the reason is only in the log.
        throw std::exception();
    }
}

// Refuses a channel that is not held, before any count changes, so a double release cannot take
// away another user's share.
void DeviceManager::releaseVideoChannel(int32_t pipe, int32_t virtualChannel) {
    checkVideoIndex(pipe, virtualChannel);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mVideoSlots[pipe * kVirtualChannels + virtualChannel])
        throw std::runtime_error("Video input at index " + str(pipe) + ", virtual channel: " + str(virtualChannel) +
                                 " not initialized!");
    try {
        // Reverse order of the acquire. For the last video channel this stops the ISP while its
        // pipe still exists; with two channels held, the first release only lowers the count from
        // 2 to 1.
        __checkDeinitIsp();
        __disableAndDeleteVideoChannel(pipe, virtualChannel);
        __checkDeinitSystem();
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot release video input at index " + str(pipe) + ", virtual channel: " + str(virtualChannel) +
                    ".\n Reason: " + e.what());
        throw std::exception();
    }
}

// ---------------------------------------------------------------- audio input

bool DeviceManager::__isInputAudioDeviceInUse(int32_t device) {
    for (int c = 0; c < kAudioChannels; ++c)
        if (mInputAudioSlots[device * kAudioChannels + c]) return true;
    return false;
}

// Unlike the video path, the device attributes, enabling and volume are applied for each channel,
// even when another channel already holds the device.
void DeviceManager::__createAndEnableInputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes) {
    const std::string at = str(device) + " and channel " + str(channel);
    KIT_STEP(AW_MPI_AI_SetPubAttr(device, &attributes), "Unable to set audio device attributes at index " + at);
    KIT_STEP(AW_MPI_AI_Enable(device), "Unable to enable audio device at index " + at);
    KIT_STEP(AW_MPI_AI_SetDevVolume(device, 31), "Unable to set audio device volume at index " + at);
    KIT_STEP(AW_MPI_AI_CreateChn(device, channel), "Unable to create audio channel at index " + at);
    // Written out instead of using KIT_STEP because the channel just created has to be destroyed
    // before the exception leaves.
    if (AW_MPI_AI_EnableChn(device, channel) != 0) {
        AW_MPI_AI_DestroyChn(device, channel);  // leave the channel free for the next try
        const std::string text = "Unable to enable audio channel at index " + at;
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    // The last step, so a failure above leaves the slot unmarked. For audio the helper marks it,
    // whereas for video acquireVideoChannel does so after the ISP is up.
    mInputAudioSlots[device * kAudioChannels + channel] = true;
}

void DeviceManager::__disableAndDestroyInputAudioChannel(int32_t device, int32_t channel) {
    const std::string at = str(device) + " and channel " + str(channel);
    KIT_STEP(AW_MPI_AI_DisableChn(device, channel), "Unable to disable audio channel at index " + at);
    KIT_STEP(AW_MPI_AI_ResetChn(device, channel), "Unable to reset audio channel at index " + at);
    KIT_STEP(AW_MPI_AI_DestroyChn(device, channel), "Unable to destroy audio channel at index " + at);
    mInputAudioSlots[device * kAudioChannels + channel] = false;
    // The flag was cleared just above, so this sees only other channels. The device is switched
    // off when the last of them is gone.
    if (!__isInputAudioDeviceInUse(device))
        KIT_STEP(AW_MPI_AI_Disable(device), "Unable to disable audio device at index " + str(device));
}

// The media system comes first because the audio calls need it. No ISP user is counted for audio.
void DeviceManager::acquireInputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes) {
    checkAudioIndex("input", device, channel);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInputAudioSlots[device * kAudioChannels + channel])
        throw std::runtime_error("Audio input at index " + str(device) + ", channel: " + str(channel) +
                                 " already initialized!");
    try {
        __checkInitSystem();
        __createAndEnableInputAudioChannel(device, channel, attributes);
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot acquire audio input at index " + str(device) + ", channel: " + str(channel) +
                    ".\n Reason: " + e.what());
        throw std::exception();
    }
}

// Channel first, media system second, so that the kit is still up while the channel is being
// destroyed.
void DeviceManager::releaseInputAudioChannel(int32_t device, int32_t channel) {
    checkAudioIndex("input", device, channel);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mInputAudioSlots[device * kAudioChannels + channel])
        throw std::runtime_error("Audio input at index " + str(device) + ", channel: " + str(channel) +
                                 " not initialized!");
    try {
        __disableAndDestroyInputAudioChannel(device, channel);
        __checkDeinitSystem();
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot release audio input at index " + str(device) + ", channel: " + str(channel) +
                    ".\n Reason: " + e.what());
        throw std::exception();
    }
}

// ---------------------------------------------------------------- audio output

bool DeviceManager::__isOutputAudioDeviceInUse(int32_t device) {
    for (int c = 0; c < kAudioChannels; ++c)
        if (mOutputAudioSlots[device * kAudioChannels + c]) return true;
    return false;
}

void DeviceManager::__createAndEnableOutputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes,
                                                        MPPCallbackInfo& callback) {
    const std::string at = str(device) + " and channel " + str(channel);
    // Each output channel is paired with the clock channel of the same number. Since only device 0
    // is accepted, two output channels cannot claim the same clock.
    const MPP_CHN_S clock{MOD_ID_CLOCK, 0, channel};
    const MPP_CHN_S output{MOD_ID_AO, device, channel};
    // 1 means the audio channel is enabled, 2 that its clock exists as well. If registering the
    // callback fails, only the audio channel is taken back; if the bind fails, the clock is
    // destroyed first and then the audio channel.
    int step = 0;  // how far the set-up got, to take it back on a failure
    try {
        KIT_STEP(AW_MPI_AO_SetPubAttr(device, &attributes), "Unable to set audio device attributes at index " + at);
        KIT_STEP(AW_MPI_AO_EnableChn(device, channel), "Unable to enable audio channel at index " + at);
        step = 1;
        KIT_STEP(AW_MPI_AO_SetDevVolume(device, 60), "Unable to set audio device volume at index " + at);
        KIT_STEP(AW_MPI_AO_RegisterCallback(device, channel, &callback),
                 "Unable to register callback at index " + at);
        CLOCK_CHN_ATTR_S clockAttributes;
        // Fields other than the wait mask are passed as zero instead of stack leftovers.
        std::memset(&clockAttributes, 0, sizeof(clockAttributes));
        clockAttributes.nWaitMask = 1;
        KIT_STEP(AW_MPI_CLOCK_CreateChn(channel, &clockAttributes), "Unable to create clock channel at index " + at);
        step = 2;
        KIT_STEP(AW_MPI_SYS_Bind(&clock, &output), "Unable to bind clock and audio output channel at index " + at);
    } catch (const std::exception&) {
        // Leave the channel free for the next try.
        if (step >= 2) AW_MPI_CLOCK_DestroyChn(channel);
        if (step >= 1) {
            // This channel has no flag yet, so the test on the next line speaks only of other
            // channels, and a device they use stays enabled.
            AW_MPI_AO_DisableChn(device, channel);
            if (!__isOutputAudioDeviceInUse(device)) AW_MPI_AO_Disable(device);
        }
        throw;
    }
    // A clock or channel that does not start is only logged. The slot is still marked and the
    // acquire succeeds, so the caller has to release the channel in that case too.
    if (AW_MPI_CLOCK_Start(channel) != 0) LOG_ERROR("Unable to start clock at index " + at);
    if (AW_MPI_AO_StartChn(device, channel) != 0) LOG_ERROR("Unable to start audio channel at index " + at);
    mOutputAudioSlots[device * kAudioChannels + channel] = true;
}

void DeviceManager::__disableAndDestroyOutputAudioChannel(int32_t device, int32_t channel) {
    const std::string at = str(device) + " and channel " + str(channel);
    const MPP_CHN_S clock{MOD_ID_CLOCK, 0, channel};
    const MPP_CHN_S output{MOD_ID_AO, device, channel};
    // Stops both ends before separating them, and removes the binding before the clock it refers
    // to is destroyed. The first failing step throws and leaves the flag set.
    KIT_STEP(AW_MPI_AO_StopChn(device, channel), "Unable to stop audio channel at index " + at);
    KIT_STEP(AW_MPI_CLOCK_Stop(channel), "Unable to stop clock channel at index " + at);
    KIT_STEP(AW_MPI_SYS_UnBind(&clock, &output), "Unable to unbind clock channel at index " + at);
    KIT_STEP(AW_MPI_CLOCK_DestroyChn(channel), "Unable to destroy clock channel at index " + at);
    KIT_STEP(AW_MPI_AO_DisableChn(device, channel), "Unable to disable audio channel at index " + at);
    // Cleared before the device test for the same reason as on the input side: the channel must
    // not count itself as a remaining user.
    mOutputAudioSlots[device * kAudioChannels + channel] = false;
    if (!__isOutputAudioDeviceInUse(device))
        KIT_STEP(AW_MPI_AO_Disable(device), "Unable to disable audio device at index " + str(device));
}

// Same sequence as for audio input, with a callback registered for the channel. Input and output
// have separate flags, so channel 0 can be held in both directions at once, counting as two media
// system users.
void DeviceManager::acquireOutputAudioChannel(int32_t device, int32_t channel, AIO_ATTR_S& attributes,
                                              MPPCallbackInfo& callback) {
    checkAudioIndex("output", device, channel);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOutputAudioSlots[device * kAudioChannels + channel])
        throw std::runtime_error("Audio output at index " + str(device) + ", channel: " + str(channel) +
                                 " already initialized!");
    try {
        __checkInitSystem();
        __createAndEnableOutputAudioChannel(device, channel, attributes, callback);
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot acquire audio output at index " + str(device) + ", channel: " + str(channel) +
                    ".\n Reason: " + e.what());
        throw std::exception();
    }
}

// The kit calls run under mMutex, so no other acquire or release can see the channel half torn
// down.
void DeviceManager::releaseOutputAudioChannel(int32_t device, int32_t channel) {
    checkAudioIndex("output", device, channel);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOutputAudioSlots[device * kAudioChannels + channel])
        throw std::runtime_error("Audio output at index " + str(device) + ", channel: " + str(channel) +
                                 " not initialized!");
    try {
        __disableAndDestroyOutputAudioChannel(device, channel);
        __checkDeinitSystem();
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot release audio output at index " + str(device) + ", channel: " + str(channel) +
                    ".\n Reason: " + e.what());
        throw std::exception();
    }
}

// ---------------------------------------------------------------- views

int32_t DeviceManager::systemUserCount() {
    // Locked even for a single read, since another thread may be changing the count. The value is
    // a snapshot and may be outdated once the lock is released.
    std::lock_guard<std::mutex> lock(mMutex);
    return mSystemUsers;
}

int32_t DeviceManager::ispUserCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mIspUsers;
}

bool DeviceManager::isVideoChannelHeld(int32_t pipe, int32_t virtualChannel) {
    // An index outside the table answers false instead of throwing as acquire and release do, and
    // is rejected before it can be used to read the array.
    if (pipe < 0 || pipe >= kVideoPipes || virtualChannel < 0 || virtualChannel >= kVirtualChannels) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    return mVideoSlots[pipe * kVirtualChannels + virtualChannel];
}

// Reports only what was acquired through this class, not the state of the audio hardware.
bool DeviceManager::isInputAudioChannelHeld(int32_t device, int32_t channel) {
    if (device < 0 || device >= kAudioDevices || channel < 0 || channel >= kAudioChannels) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    return mInputAudioSlots[device * kAudioChannels + channel];
}

bool DeviceManager::isOutputAudioChannelHeld(int32_t device, int32_t channel) {
    if (device < 0 || device >= kAudioDevices || channel < 0 || channel >= kAudioChannels) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    // True also for a channel whose clock or start call failed, because the flag records ownership
    // and not playback.
    return mOutputAudioSlots[device * kAudioChannels + channel];
}
