// The parts of a multipart/form-data request the test kit's HTTPS peer recorded.
#pragma once

#include <string>
#include <vector>

#include "TestKit.h"

namespace cliptest {

// A field stays empty when the part's head does not carry it.
struct Part {
    std::string name, filename, type, body;
};

// Expects the boundary unquoted and last in the content type, as everything after "boundary=" is
// taken. Without a boundary the result is empty; a part cut off in the middle ends the parse with
// the parts read so far.
inline std::vector<Part> parseMultipart(const orvtest::RecordedRequest& r) {
    std::vector<Part> parts;
    const std::string ct = r.header("content-type");
    const auto b = ct.find("boundary=");
    if (b == std::string::npos) return parts;
    const std::string boundary = "--" + ct.substr(b + 9);
    size_t pos = r.body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        if (r.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const size_t headEnd = r.body.find("\r\n\r\n", pos);
        // The CRLF before a boundary belongs to the delimiter, so it is searched for with it and
        // kept out of the body.
        const size_t next = r.body.find("\r\n" + boundary, headEnd);
        if (headEnd == std::string::npos || next == std::string::npos) break;
        Part p;
        const std::string head = r.body.substr(pos, headEnd - pos);
        // `name="` also occurs inside `filename="`, so the name has to come first in the head.
        auto field = [&](const std::string& key) {
            const auto k = head.find(key + "=\"");
            if (k == std::string::npos) return std::string();
            const auto s = k + key.size() + 2;
            return head.substr(s, head.find('"', s) - s);
        };
        p.name = field("name");
        p.filename = field("filename");
        const auto t = head.find("Content-Type: ");
        if (t != std::string::npos) p.type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
        p.body = r.body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(p);
        // Skips that CRLF, leaving pos on the boundary as the first find did.
        pos = next + 2;
    }
    return parts;
}

}  // namespace cliptest
