/*
 * Keeps the latest failure in one unsynchronized global record, which the setters replace whole
 * and the getters read field by field. Codes map to names through a table generated from
 * KIVOERR_TABLE. Of the two log functions, only the appending one reports failures through that
 * record.
 */
#include "corelib/error.h"

#include <unistd.h>

#include <array>
#include <cstdio>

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

constexpr auto kCodeNames = std::to_array<CodeName>({
#define KIVOERR_NAME(name, value) {(value), #name},
    KIVOERR_TABLE(KIVOERR_NAME)
#undef KIVOERR_NAME
});

}  // namespace

int KVLIBCErrorSetAt(int code, const char* szModule, int line) {
    // Stores the module pointer, not a copy of the text, so the string must outlive the record.
    gErrorRecord = {code, szModule, line};
    return code;
}

void KVLIBCErrorSet(int code) { gErrorRecord = {code, nullptr, 0}; }

int KVLIBCErrorCode() { return gErrorRecord.code; }

const char* KVLIBCErrorFile() { return gErrorRecord.module; }

int KVLIBCErrorLine() { return gErrorRecord.line; }

// Scans for an exact match: 0x0700 yields "ERR_FILE_NOT_FOUND", 0x0701 yields nullptr.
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
    kivo::File file(std::fopen(szPath, "a+"));
    if (!file) {
        KIVO_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    // A line that did not reach the file is a failure, also when only the flush finds out.
    if (std::fputs(szText, file.get()) == EOF || std::fputc('\n', file.get()) == EOF ||
        std::fflush(file.get()) != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    // The log must survive a power cut right after an update step.
    fsync(fileno(file.get()));
    // Close() empties the owner before calling fclose, so the destructor cannot close the stream
    // twice, even after a failure here.
    if (file.Close() != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

void KVLIBCErrorLogClear(const char* szPath) {
    if (szPath == nullptr) return;
    // Opening with "w" does the truncating; the fsync below pushes the new length to disk.
    kivo::File file(std::fopen(szPath, "w"));
    if (!file) return;
    std::fflush(file.get());
    fsync(fileno(file.get()));
}
