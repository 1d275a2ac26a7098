#pragma once

#include <string>

namespace orv {

// Names the calling thread (at most 15 characters reach the kernel). Returns false on failure.
bool setThreadName(const std::string& name);

}  // namespace orv
