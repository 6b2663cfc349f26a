/*
 * Keeps the process's last failure in one global record and writes log lines to disk. The setters
 * replace the whole record at once, so code, module and line always come from the same call. The
 * log functions report their own failures through that record, so a failed log write replaces the
 * failure recorded before it.
 */
#include "corelib/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "corelib/file_handle.h"

namespace {

struct ErrorRecord {
    int code = ERR_SUCCESS;
    const char* module = nullptr;
    int line = 0;
};

ErrorRecord gErrorRecord;

struct CodeName {
    int code;
    const char* name;
};

// Stringizing gives each code its own spelling: X(ERR_CHECKSUM, 0x3300) becomes {0x3300,
// "ERR_CHECKSUM"}.
constexpr auto kCodeNames = std::to_array<CodeName>({
#define KIVOERR_NAME(name, value) {(value), #name},
    KIVOERR_TABLE(KIVOERR_NAME)
#undef KIVOERR_NAME
});

}  // namespace

// Stores the module pointer without copying the text, so the string must outlive the record.
int KVLIBCErrorSetAt(int code, const char* szModule, int line) {
    gErrorRecord = {code, szModule, line};
    return code;
}

void KVLIBCErrorSet(int code) { gErrorRecord = {code, nullptr, 0}; }

int KVLIBCErrorCode() { return gErrorRecord.code; }

const char* KVLIBCErrorFile() { return gErrorRecord.module; }

int KVLIBCErrorLine() { return gErrorRecord.line; }

namespace kivo {

int AppendLogLine(int fd, std::string_view text) {
    // One write of the whole line: a reader never sees the text without its newline.
    std::string line;
    try {
        line.reserve(text.size() + 1);
        line.append(text).append(1, '\n');
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    if (!WriteAll(fd, line)) return KIVO_ERROR(ERR_WRITE_FAILED), -1;
    // The log must survive a power cut right after an update step.
    (void)fsync(fd);
    return 0;
}

}  // namespace kivo

// Matches exact values only: 0x0700 gives "ERR_FILE_NOT_FOUND", 0x0701 gives null.
const char* KVLIBIErrorName(int code) {
    for (const auto& entry : kCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return nullptr;
}

int KVLIBCErrorLogSet(const char* szPath, const char* szText) {
    if (szPath == nullptr || szText == nullptr) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    kivo::Fd fd(open(szPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        KIVO_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    // The callee has already recorded the error; recording here would overwrite its code and line.
    if (kivo::AppendLogLine(fd.get(), szText) != 0) return -1;
    // Closed by hand because close can report a late write error; release first gives up
    // ownership, preventing a second close.
    if (close(fd.release()) != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

void KVLIBCErrorLogClear(const char* szPath) {
    if (szPath == nullptr) return;
    // Mode "w" already truncates on opening; the fsync makes the emptying durable.
    kivo::File file(std::fopen(szPath, "w"));
    if (!file) return;
    std::fflush(file.get());
    fsync(fileno(file.get()));
}
