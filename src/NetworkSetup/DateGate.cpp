#include "DateGate.h"

namespace DateGate {

namespace {

std::function<std::time_t()>& clockFunction() {
    static std::function<std::time_t()> clock;
    return clock;
}

}  // namespace

bool dateSynched() {
    const std::function<std::time_t()>& clock = clockFunction();
    const std::time_t now = clock ? clock() : std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return false;
    return local.tm_year + 1900 > 2020;
}

void setClock(std::function<std::time_t()> clock) { clockFunction() = std::move(clock); }

}  // namespace DateGate
