// Platform logging library (host implementation).
// The camera links the platform's own library with the same two entry points.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Configuration record handed to log_init: eight integers whose meaning belongs to
// the library, then the log directory and two further texts.
typedef struct log_init_param {
    int32_t params[8];
    char logDir[128];
    char text2[128];
    char text3[128];
} log_init_param_t;

// Starts logging into "<logDir>/<basename(program)>.INFO". Returns 0 on success.
int log_init(const char* program, const log_init_param_t* param);

// Writes one line: the caller's format with its arguments. level 0 info, 1 warning, 2 error.
void log_printf(const char* file, const char* function, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Host only: stops logging into the file (used by tests between cases).
void log_deinit(void);

#ifdef __cplusplus
}
#endif
