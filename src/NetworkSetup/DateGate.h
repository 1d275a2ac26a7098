// Whether the system clock has been set: a camera starts with a clock in the past and
// must not talk TLS to the server (certificate dates) before the time service set it.
//
// Read by the control object on the main thread (state "Waiting for date
// synchronization"). Tests replace the clock.
#pragma once

#include <ctime>
#include <functional>
#include <utility>

namespace DateGate {

// True when the local date's year is after 2020.
bool dateSynched();
// The clock the gate reads (the system clock unless a test replaced it).
std::time_t now();
// Replaces the clock (an empty function restores the system clock). Not thread-safe:
// for tests, before the control object runs.
void setClock(std::function<std::time_t()> clock);

}  // namespace DateGate
