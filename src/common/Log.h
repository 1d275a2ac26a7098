// Logging helpers of the daemon: every message goes through the platform's
// log_printf in one of the three line formats below.
#pragma once

#include <string>

#include "log.h"

namespace orv {

enum LogLevel : int { LogInfo = 0, LogWarning = 1, LogError = 2 };

inline void logMessage(const char* file, const char* function, int line, int level, const std::string& text) {
    switch (level) {
        case LogInfo:
            log_printf(file, function, line, level, "\033[1;32m<%s:%d> \033[90D\033[90C\033[0m[Information] %s",
                       function, line, text.c_str());
            break;
        case LogWarning:
            log_printf(file, function, line, level, "\033[1;33m<%s:%d> \033[90D\033[90C\033[0m[Warning] %s",
                       function, line, text.c_str());
            break;
        default:
            log_printf(file, function, line, LogError, "\033[1;31m<%s:%d> \033[90D\033[90C\033[0m[Error] %s",
                       function, line, text.c_str());
            break;
    }
}

}  // namespace orv

#define LOG_INFO(text) ::orv::logMessage(__FILE__, __func__, __LINE__, ::orv::LogInfo, (text))
#define LOG_WARNING(text) ::orv::logMessage(__FILE__, __func__, __LINE__, ::orv::LogWarning, (text))
#define LOG_ERROR(text) ::orv::logMessage(__FILE__, __func__, __LINE__, ::orv::LogError, (text))
// For places that must log under a fixed function name (constructors, lambdas).
#define LOG_INFO_AS(function, text) ::orv::logMessage(__FILE__, (function), __LINE__, ::orv::LogInfo, (text))
#define LOG_WARNING_AS(function, text) ::orv::logMessage(__FILE__, (function), __LINE__, ::orv::LogWarning, (text))
#define LOG_ERROR_AS(function, text) ::orv::logMessage(__FILE__, (function), __LINE__, ::orv::LogError, (text))
