#pragma once

#include <string>

namespace orv {

// The text of an errno value, safe to call from any thread.
std::string systemError(int error);

// The same text followed by the number, for messages where both are wanted: "Text (5).".
std::string systemErrorWithCode(int error);

}  // namespace orv
