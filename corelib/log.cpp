/*
 * Formats a diagnostic and hands it to one process-wide sink, or to syslog while that sink is
 * empty. The variadic entry point only forwards to the va_list one.
 */
#include "corelib/log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "corelib/error.h"

namespace {

kivo::LogSink& CurrentSink() {
    static kivo::LogSink sink;
    return sink;
}

}  // namespace

namespace kivo {

LogSink SetLogSink(LogSink sink) { return std::exchange(CurrentSink(), std::move(sink)); }

}  // namespace kivo

void KVLIBIVLog(int priority, const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses args up, so the second pass for a long message needs its own copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    std::string message;
    if (needed < 0) {
        message = format;
    } else if (static_cast<size_t>(needed) < sizeof small) {
        message.assign(small, static_cast<size_t>(needed));
    } else {
        // A 600-byte message gets 601 bytes, room for vsnprintf's terminator, and is then cut back
        // to 600.
        message.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<size_t>(needed));
    }
    va_end(again);

    if (const auto& sink = CurrentSink()) {
        sink(priority, message);
    } else {
        // Passed through "%s" so that percent signs in the message are not read as conversions.
        syslog(priority, "%s", message.c_str());
    }
}

void KVLIBILog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KVLIBIVLog(priority, format, args);
    va_end(args);
}

const char* KVLIBIErrorFileText() {
    const char* module = KVLIBCErrorFile();
    return module != nullptr ? module : "(null)";
}
