// The commands of "execCmd" requests and the table that binds their names.
#include "Orvanto.hpp"

#include <stdexcept>
#include <vector>

void Orvanto::__fillCommandExecutors() {
    struct Row {
        const char* name;
        CommandExecutor executor;
    };
    // One row per command.
    const std::vector<Row> rows = {};
    for (const Row& row : rows) {
        if (!commandExecutors.emplace(row.name, row.executor).second) throw std::logic_error("Duplicate command row");
    }
}
