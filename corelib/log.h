// The one logging mechanism of the system.
//
// Every diagnostic is formatted by the caller's format, whose first two conversions are "%s:%d "
// filled with the logging site's module and line (KIVO_LOG supplies both), and handed to the
// current sink: the system log at the given priority by default, a capture in unit tests.
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <functional>
#include <string_view>

void KVLIBILog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KVLIBIVLog(int priority, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The module name of the error record for a "[0x%04X %s:%d]" suffix; "(null)" when none is set,
// as the C library prints a null string.
const char* KVLIBIErrorFileText();

namespace kivo {

using LogSink = std::function<void(int priority, std::string_view message)>;

// Installs a sink and returns the previous one; an empty sink means the system log.
LogSink SetLogSink(LogSink sink);

}  // namespace kivo

// Logs with the calling site's module and line in front of the remaining arguments.
#define KIVO_LOG(priority, format, ...) \
    KVLIBILog((priority), format, KIVO_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KIVO_LOG_ERR(format, ...) KIVO_LOG(LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define KIVO_LOG_DEBUG(format, ...) KIVO_LOG(LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)

// The three values of the "[0x%04X %s:%d]" error-record suffix.
#define KIVO_ERROR_RECORD \
    static_cast<unsigned>(KVLIBCErrorCode()), KVLIBIErrorFileText(), KVLIBCErrorLine()
