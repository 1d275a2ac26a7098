#pragma once

#include <string>

// The night shift's file store: "Error opening file: " / "Error writing to file: "
// errors, each operation wrapping them in its own prefix.
void __writeFile(const std::string& path, const std::string& text);
// Runs __writeFile and re-raises its error as prefix + its text; returns the errno
// of the failure through the exception type SysfsError.
void writeWithPrefix(const std::string& path, const std::string& text, const std::string& prefix);
