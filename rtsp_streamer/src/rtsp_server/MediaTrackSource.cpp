#include "MediaTrackSource.h"

#include <chrono>

uint64_t MediaTrackSource::clockMs() {
    const uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    return (ns / 1000 + 500) / 1000;
}
