#pragma once

#include <cstdint>

// How one status LED behaves, counted in the LED manager's 100 ms ticks.
struct LedPattern {
    int32_t onTicks = 0;        // ticks on in a blink; > 0 also means "start on"
    int32_t offTicks = 0;       // ticks off in a blink
    int32_t durationTicks = 0;  // ticks until finalOn is applied; <= 0: no end
    int32_t finalOn = 0;        // non-zero: on when the duration ends
};
