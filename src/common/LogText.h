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

// How many bytes of one outside text (a peer's message, a value or a name it sent, a
// server's description, an exception text built from any of them) a log line may carry,
// escapes included.
constexpr std::size_t kOutsideTextLogBytes = 1024;

// The escaped form of `text`, at most `limit` bytes of it. A longer text is cut before the
// first character or escape that would pass the limit (never inside one) and ends in
// "... (<n> of <total> bytes left out)", counted in the bytes that arrived, so the line
// still tells how much came. The bound is the default: a peer cannot grow a line by what
// it sends.
std::string logSafe(std::string_view text, std::size_t limit = kOutsideTextLogBytes);

// Every byte of `text`, escaped the same way: only for long texts the camera wrote itself.
std::string logSafeWhole(std::string_view text);

}  // namespace orv
