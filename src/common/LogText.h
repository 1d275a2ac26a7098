#pragma once

// Text that comes from outside the camera (cloud and NVR messages, the edge device's
// reply, HTTP answers, RTSP requests, Wi-Fi names) is passed through logSafe() before it
// reaches the log, so that a peer can neither start a line of its own nor send terminal
// escape codes. Valid UTF-8 stays as it is (network names are UTF-8); C0 controls, DEL
// and every byte that is not part of a valid UTF-8 sequence are written as \xNN.
// C1 controls (U+0080..U+009F), which some terminals obey like ESC sequences, are
// written as their two UTF-8 bytes (U+009B as \xc2\x9b): every \xNN in the log stands
// for one byte that arrived. A backslash is written as \x5c, so that no peer text can
// pass for an escaped byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// How much of a long outside text (a server's description, a reply) a line keeps.
constexpr std::size_t kOutsideTextLogBytes = 1024;

std::string logSafe(std::string_view text);

// The same for at most the first `limit` bytes of `text`; a longer text ends in
// "... (<total> bytes)" so the line still tells how much arrived.
std::string logSafe(std::string_view text, std::size_t limit);

}  // namespace orv
