// Status and configuration attributes: one row per attribute fills the getter and
// setter maps together, so they cannot drift apart.
#include "Orvanto.hpp"

#include <stdexcept>
#include <vector>

void Orvanto::__fillAttributeMaps() {
    struct StatusRow {
        const char* name;
        StatusGetter getter;
    };
    struct ConfigRow {
        const char* name;
        ConfigGetter getter;
        ConfigSetter setter;
    };
    // One row per attribute.
    const std::vector<StatusRow> statusRows = {};
    const std::vector<ConfigRow> configRows = {};
    for (const StatusRow& row : statusRows) {
        if (!statusGetters.emplace(row.name, row.getter).second) throw std::logic_error("Duplicate status row");
    }
    for (const ConfigRow& row : configRows) {
        if (!configGetters.emplace(row.name, row.getter).second || !configSetters.emplace(row.name, row.setter).second)
            throw std::logic_error("Duplicate attribute row");
    }
}
