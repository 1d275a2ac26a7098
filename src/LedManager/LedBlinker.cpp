/*
 * Steps an LED through its pattern one tick at a time, writing the level through a function the
 * caller supplies.
 */
#include "LedBlinker.h"

void LedBlinker::set(bool on, const Writer& write) {
    // Written first, so a write that raises leaves isOn_ at the old level.
    write(on);
    isOn_ = on;
}

void LedBlinker::apply(const LedPattern& pattern, const Writer& write) {
    pattern_ = pattern;
    set(pattern.onTicks > 0, write);
    counter_ = 0;
}

void LedBlinker::step(const Writer& write) {
    bool hasHold = pattern_.onTicks != 0 && pattern_.offTicks != 0;
    int hold = 0;
    if (hasHold) {
        ++counter_;
        hold = isOn_ ? pattern_.onTicks : pattern_.offTicks;
    }
    if (pattern_.durationTicks > 0) {
        // The end of the duration wins over a blink change due in the same tick. The count then
        // stays at 0, so finalOn is applied once.
        if (--pattern_.durationTicks == 0) {
            set(pattern_.finalOn != 0, write);
            counter_ = 0;
            return;
        }
    }
    if (hasHold && counter_ >= hold) {
        set(!isOn_, write);
        counter_ = 0;
    }
}
