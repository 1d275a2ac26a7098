/*
 * Tells whether the local calendar year is past 2020, reading the time through a replaceable
 * clock.
 */
#include "DateGate.h"

namespace DateGate {

namespace {

std::function<std::time_t()>& clockFunction() {
    static std::function<std::time_t()> clock;
    return clock;
}

}  // namespace

std::time_t now() {
    const std::function<std::time_t()>& clock = clockFunction();
    return clock ? clock() : std::time(nullptr);
}

bool dateSynched() {
    const std::time_t current = now();
    std::tm local{};
    if (localtime_r(&current, &local) == nullptr) return false;
    // tm_year counts from 1900: 121 gives 2021 and passes, 120 gives 2020 and fails.
    return local.tm_year + 1900 > 2020;
}

void setClock(std::function<std::time_t()> clock) { clockFunction() = std::move(clock); }

}  // namespace DateGate
