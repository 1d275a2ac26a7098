// Starting and stopping what feeds a muxer group, counted over the channels
// that record (the encoders handler implements it).
#pragma once

#include <cstdint>

class CaptureControl {
public:
    virtual ~CaptureControl() = default;
    virtual int32_t muxGroup() const = 0;
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
};
