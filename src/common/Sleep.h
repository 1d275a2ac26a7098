#pragma once

namespace orv {

// Sleeps the whole time even when a signal cuts a sleep short.
void sleepMs(long ms);

}  // namespace orv
