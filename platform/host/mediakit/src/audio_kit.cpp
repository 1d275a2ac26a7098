// Start-up and teardown of the audio half of the host media kit.
#include "AudioKit.h"

namespace kit {

void audioTeardownAll() {
    aoTeardownOutputs();
    aencTeardownAll();
    aiTeardownFrames();
}

void resetAudioTestState() {
    aiResetSources();
    aoResetSinks();
}

}  // namespace kit
