// Analysis of the requests the camera-control server sends: the analysers and the
// table that binds each message name to its analyser.
#include "Orvanto.hpp"

#include <stdexcept>
#include <vector>

void Orvanto::__fillMsgAnalyzers() {
    struct Row {
        CameraControlMsgName name;
        MsgAnalyzer analyzer;
    };
    // One row per analysed message name.
    const std::vector<Row> rows = {};
    for (const Row& row : rows) {
        if (!msgAnalyzers.emplace(row.name, row.analyzer).second) throw std::logic_error("Duplicate analyser row");
    }
}
