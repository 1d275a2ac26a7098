// The state of one LED and its pattern stepping, apart from the file it drives.
#pragma once

#include <functional>

#include "LedPattern.h"

class LedBlinker {
public:
    // Writes the LED level; raises when the write fails.
    using Writer = std::function<void(bool on)>;

    // Stores the pattern and switches the LED to its starting level. When the write
    // fails the pattern stays stored while counter and level keep their old values.
    void apply(const LedPattern& pattern, const Writer& write);
    // One tick.
    void step(const Writer& write);

    const LedPattern& pattern() const { return pattern_; }
    int counter() const { return counter_; }
    bool isOn() const { return isOn_; }

private:
    void set(bool on, const Writer& write);

    LedPattern pattern_;
    int counter_ = 0;
    bool isOn_ = false;
};
