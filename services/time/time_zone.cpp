#include "services/time/time_zone.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/file_lock.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

// Lock requests never block in flock: the lock is retried every 50 ms for up to 5 seconds.
constexpr int kLockTimeoutSeconds = 5;
constexpr size_t kZoneValueSize = 256;
constexpr size_t kZonePathSize = 256;
constexpr size_t kShortZoneSize = 80;

// Copies the zone file over /etc/localtime through the rewrite protocol: readers see the old
// zone or the new one, never a half-written file; a symbolic link at /etc/localtime is replaced
// instead of written through (into the zone database); and the new file is a new inode, so the
// C library's zone cache, which compares inode and modification second, always sees the change.
bool CopyToLocaltime(const char* szZoneFile) {
    kivo::File source(std::fopen(szZoneFile, "re"));
    if (!source) return false;
    kivo::AtomicRewrite rewrite;
    if (rewrite.BeginReplacement(kLocaltimePath, kivo::WholeFileOptions{}) != 0) return false;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, source.get())) > 0) {
        if (!rewrite.Put(std::string_view(buffer, count))) return false;
    }
    if (std::ferror(source.get()) != 0) return false;
    return rewrite.Commit(ERR_READ_FAILED) == 0;
}

// Writes the short zone string of tzlist to /etc/TZ; a zone tzlist does not know leaves the
// file as it is. The file is replaced whole (never truncated in place, which a power cut would
// leave empty). Never fails the caller.
void WriteShortZone(const char* szZone) {
    char shortZone[kShortZoneSize] = "";
    if (KVLIBCFileGetKeyValue(kZoneListPath, szZone, shortZone, sizeof shortZone, 0) < 1) {
        KVLIBILog(LOG_ERR, "%s (%d) Failed to get the short zone [%s] from [%s]", KIVO_MODULE,
                  __LINE__, szZone, kZoneListPath);
        return;
    }
    kivo::AtomicRewrite rewrite;
    if (rewrite.BeginReplacement(kShortZonePath, kivo::WholeFileOptions{}) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fopen %s failed", "KIVOZoneSet", __LINE__, kShortZonePath);
        return;
    }
    if (!rewrite.Put(std::string(shortZone) + "\n") || rewrite.Commit(ERR_WRITE_FAILED) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fsync failed", "KIVOZoneSet", __LINE__);
    }
}

// Writes /etc/sysconfig/clock through the rewrite protocol (a run cut short leaves the old file
// or the new one, and no temporary file). The UTC line follows the zone data the process had
// before the change: a zone with daylight-saving time keeps the hardware clock in UTC.
bool WriteClockFile(const char* szZone, bool daylightSaving) {
    kivo::AtomicRewrite rewrite;
    if (rewrite.BeginReplacement(kClockPath, kivo::WholeFileOptions{}) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fopen SZF_CLOCK_TMP failed", "KIVOZoneSet", __LINE__);
        return false;
    }
    const std::string content =
        std::string("ZONE=Timezone/") + szZone +
        (daylightSaving ? "\nUTC=true\nARC=false\n" : "\nUTC=false\nARC=false\n");
    if (!rewrite.Put(content) || rewrite.Commit(ERR_WRITE_FAILED) != 0) {
        const int code = KVLIBCErrorCode();
        KVLIBILog(LOG_ERR, "%s(%d): %s %s failed", "KIVOZoneSet", __LINE__,
                  code == ERR_RENAME_FAILED ? "rename" : "write", kClockPath);
        return false;
    }
    return true;
}

// Sets the kernel's time zone from the process's (new) zone data, leaving the time alone.
void SetKernelZone() {
    struct timezone zone {};
    zone.tz_minuteswest = kivo::ProcessZoneMinutesWest();
    zone.tz_dsttime = 0;
    if (settimeofday(nullptr, &zone) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): settimeofday failed, errno = %d", "KIVOZoneSet", __LINE__,
                  errno);
    }
}

// True when a component of the name is "..", which would lead out of the zone directory.
bool ClimbsOutOfTheDirectory(std::string_view name) {
    for (;;) {
        const size_t slash = name.find('/');
        if (name.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        name.remove_prefix(slash + 1);
    }
}

// The work of KIVOZoneSet under the settings lock.
int ApplyZone(const char* szZone) {
    if (szZone == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): szZone input null", "KIVOZoneSet", __LINE__);
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The name comes from a settings file: it may name any zone file of the zone directory,
    // but never a path elsewhere, nor a different file through a path cut by its buffer.
    const std::string zoneFile = std::string(kZoneInfoDirectory) + "/" + szZone;
    struct stat status {};
    if (zoneFile.size() >= kZonePathSize || ClimbsOutOfTheDirectory(szZone) ||
        stat(zoneFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        KVLIBILog(LOG_ERR, "%s(%d): stat [%s] failed", "KIVOZoneSet", __LINE__, zoneFile.c_str());
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }

    // The zone in force until now decides the clock file's UTC line.
    tzset();
    const bool daylightSaving = daylight != 0;

    if (!CopyToLocaltime(zoneFile.c_str())) {
        KVLIBILog(LOG_ERR, "%s(%d): copy [%s] to [%s] failed", "KIVOZoneSet", __LINE__,
                  zoneFile.c_str(), kLocaltimePath);
        return KIVO_ERROR(ERR_UNKNOWN), -1;
    }
    if (KVLIBCFileSetKeyValue(kSettingsPath, "timezone", szZone, kKeyValueQuotedFormat) != 1) {
        KVLIBILog(LOG_ERR, "%s(%d): set key value failed for timezone [%s]", "KIVOZoneSet",
                  __LINE__, szZone);
    }
    WriteShortZone(szZone);
    if (!WriteClockFile(szZone, daylightSaving)) return -1;

    tzset();
    SetKernelZone();
    return 1;
}

}  // namespace

namespace kivo {

int ProcessZoneMinutesWest() {
    return static_cast<int>(timezone / 60);
}

}  // namespace kivo

int KIVOZoneGet(char* szZone, int cbZone, int* pcbNeeded) {
    kivo::NamedLock lock(LOCK_ID_KIVOINFO | LOCK_SH | LOCK_NB, kLockTimeoutSeconds);
    if (!lock.Held()) {
        return KIVO_ERROR(ERR_LOCK_FAILED), -1;
    }
    int result = -1;
    if (pcbNeeded == nullptr || cbZone < 0 || (szZone == nullptr && cbZone != 0)) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
    } else {
        char value[kZoneValueSize] = "";
        const int needed = KVLIBCFileGetKeyValue(kSettingsPath, "timezone", value, sizeof value, 0);
        *pcbNeeded = needed;
        if (needed <= 0) {
            // No value (or an unreadable one): the read recorded why.
        } else if (szZone == nullptr && cbZone == 0) {
            result = 0;
        } else if (cbZone < needed) {
            KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY);
        } else {
            std::memcpy(szZone, value, static_cast<size_t>(needed));
            result = 0;
        }
    }
    if (lock.Release() != 0) {
        return KIVO_ERROR(ERR_UNLOCK_FAILED), -1;
    }
    return result;
}

int KIVOZoneSet(const char* szZone) {
    kivo::NamedLock lock(LOCK_ID_KIVOINFO | LOCK_EX | LOCK_NB, kLockTimeoutSeconds);
    if (!lock.Held()) {
        KVLIBILog(LOG_ERR, "%s(%d): lock file failed", "KIVOZoneSet", __LINE__);
        return -1;
    }
    const int result = ApplyZone(szZone);
    (void)lock.Release();
    return result;
}
