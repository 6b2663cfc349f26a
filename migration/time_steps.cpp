#include "migration/time_steps.h"

#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "services/tasks/crontab_schedule.h"
#include "services/time/ntp_conf.h"
#include "services/time/time_zone.h"

namespace {

constexpr char kNtpPoolPath[] = "/etc/ntp.conf.pool";
constexpr char kNtpPoolInclude[] = "includefile /etc/ntp.conf.pool";
constexpr char kLocalClockServer[] = "server 127.127.1.0 prefer";
constexpr int kZoneBufferSize = 256;
constexpr size_t kSwitchValueSize = 32;
// The switch steps read, set and remove keys of /etc/kivoinfo.conf as one edit under its lock,
// as every other writer of that file does; waited for as long as the zone service waits.
constexpr int kSettingsLockSeconds = 5;

bool SettingsLocked(const kivo::NamedLock& lock) {
    if (lock.Held()) return true;
    KIVO_LOG_ERR("%s:%d Failed to lock /etc/kivoinfo.conf.[0x%04X %s:%d]", KIVO_ERROR_RECORD);
    return false;
}

// The preferred server line of ntp.conf: its prefer line, else its first server line marked
// prefer, else the local clock. Empty when a line could not be read (logged).
std::string PreferredServerLine() {
    char line[128] = "";
    const int prefer = KVLIBCFileGetLine(kNtpConfPath, "prefer", line, sizeof line, 0);
    if (prefer < 0) {
        KIVO_LOG_ERR("%s:%d Failed to get prefer line in /etc/ntp.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return {};
    }
    if (prefer > 0) return line;
    const int server = KVLIBCFileGetLine(kNtpConfPath, "server", line, sizeof line, 0);
    if (server < 0) {
        KIVO_LOG_ERR("%s:%d Failed to get server line in /etc/ntp.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return {};
    }
    if (server > 0) return std::string(line) + " prefer";
    return kLocalClockServer;
}

// What the server edits need to know of ntp.conf's lines (comments aside, matched as the line
// editors match them).
struct NtpConfLines {
    int servers = 0;       // lines containing "server"
    int otherPrefers = 0;  // lines containing "prefer" but not "server", such as a peer line
};

// Reads ntp.conf's lines; none when the file cannot be read.
std::optional<NtpConfLines> ReadNtpConfLines() {
    kivo::File file = kivo::OpenForReading(kNtpConfPath);
    std::string content;
    if (!file || !kivo::ReadAll(file.get(), content)) return std::nullopt;
    NtpConfLines lines;
    std::string_view rest(content);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string line(kivo::CText(rest.substr(0, end)));
        if (KVLIBCFileLineMatch(line.c_str(), "server", 0) == 1) {
            ++lines.servers;
        } else if (KVLIBCFileLineMatch(line.c_str(), "prefer", 0) == 1) {
            ++lines.otherPrefers;
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
}

// Deletes the first (KVLIB_FLAG_LAST_MATCH: the last) server line: 1, 0 when there is none, -1
// (logged).
int RemoveServerLine(int flags) {
    const int removed = KVLIBCFileSetLine(kNtpConfPath, "server", nullptr, flags);
    if (removed < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove server line in /etc/ntp.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    }
    return removed;
}

// Deletes server lines, first to last, until `keep` are left. False when a deletion failed
// (logged) or, with lines to keep, the file could not be read.
bool RemoveServerLines(int keep) {
    for (;;) {
        if (keep > 0) {
            const std::optional<NtpConfLines> lines = ReadNtpConfLines();
            if (!lines) return false;
            if (lines->servers <= keep) return true;
        }
        const int removed = RemoveServerLine(0);
        if (removed == 0) return true;
        if (removed < 0) return false;
    }
}

void LogInsertFailure() {
    KIVO_LOG_ERR("%s:%d Failed to insert prefer server in /etc/ntp.conf.[0x%04X %s:%d]",
                 KIVO_ERROR_RECORD);
}

// Leaves the preferred server line as the only server line: in place of the first line that
// still says "prefer" once the server lines are gone (a peer line, say), else at the end.
//
// The line goes in at the end before the other server lines go, and the deletion stops at the
// last one: a run cut short in between never leaves the file without the server, which the next
// run would replace by the local clock. A line that says "prefer" without being a server line
// then gets the preferred line in its place, and only after that does the one at the end go.
void KeepPreferredServer(const std::string& preferred) {
    if (kivo::AppendNtpConfLine(preferred.c_str()) != 0) {
        LogInsertFailure();
        return;
    }
    if (!RemoveServerLines(1)) return;
    const std::optional<NtpConfLines> lines = ReadNtpConfLines();
    if (!lines || lines->otherPrefers == 0) return;
    if (KIVOTimeUpdateConf("prefer", preferred.c_str()) < 0) {
        LogInsertFailure();
        return;
    }
    (void)RemoveServerLine(KVLIB_FLAG_LAST_MATCH);
}

}  // namespace

int UpdateZoneInfo() {
    char buffer[kZoneBufferSize] = "";
    std::unique_ptr<char[]> allocated;
    const char* zone = buffer;
    int needed = 0;
    if (KIVOZoneGet(buffer, sizeof buffer, &needed) != 0) {
        if (KVLIBCErrorCode() != ERR_NOT_ENOUGH_MEMORY || needed <= 0) {
            KIVO_LOG_ERR("%s:%d get timezone failed");
            return -1;
        }
        allocated.reset(new (std::nothrow) char[static_cast<size_t>(needed)]());
        if (!allocated) return -1;
        if (KIVOZoneGet(allocated.get(), needed, &needed) != 0) {
            KIVO_LOG_ERR("%s:%d get timezone failed");
            return -1;
        }
        zone = allocated.get();
    }
    KVLIBILog(LOG_WARNING, "update zoneinfo: %s", zone);
    if (KIVOZoneSet(zone) < 0) {
        KIVO_LOG_ERR("%s:%d set timezone failed");
        return -1;
    }
    return 0;
}

int UpdateNtpToNtpd() {
    int result = 0;
    char value[kSwitchValueSize] = "";
    kivo::NamedLock lock(LOCK_ID_KIVOINFO | LOCK_EX | LOCK_NB, kSettingsLockSeconds);
    if (!SettingsLocked(lock)) {
        result = -1;
    } else if (KVLIBCFileGetKeyValue(kSettingsPath, "run_ntpdate", value, sizeof value, 0) < 1) {
        KIVO_LOG_ERR("%s:%d Failed to get run_ntpdate in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    } else if (KVLIBCFileSetKeyValue(kSettingsPath, "run_ntpd", value, kKeyValueQuotedFormat) !=
               1) {
        // The old key stays, so the setting is not lost and the next run converts it.
        KIVO_LOG_ERR("%s:%d Failed to add run_ntpd in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        result = -1;
    } else if (KVLIBCFileRemoveKey(kSettingsPath, "run_ntpdate") < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove run_ntpdate in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        result = -1;
    }
    KIVO_LOG_ERR("%s:%d updater: %s, err=%d", "UpdateNtpToNtpd", result);
    return result;
}

int UpdateNtpdToNtpClient() {
    int result = 0;
    char value[kSwitchValueSize] = "";
    kivo::NamedLock lock(LOCK_ID_KIVOINFO | LOCK_EX | LOCK_NB, kSettingsLockSeconds);
    if (!SettingsLocked(lock)) return -1;
    if (KVLIBCFileGetKeyValue(kSettingsPath, "run_ntpd", value, sizeof value, 0) < 1) {
        KIVO_LOG_ERR("%s:%d Failed to get run_ntpd in /etc/kivoinfo.conf. [0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    } else if (KVLIBCFileSetKeyValue(kSettingsPath, "run_ntp_client", value,
                                     kKeyValueQuotedFormat) != 1) {
        // The old key stays, so the setting is not lost and the next run converts it.
        KIVO_LOG_ERR("%s:%d Failed to add run_ntp_client in /etc/kivoinfo.conf. [0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        result = -1;
    } else if (KVLIBCFileRemoveKey(kSettingsPath, "run_ntpd") < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove run_ntpd in /etc/kivoinfo.conf. [0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        result = -1;
    }
    if (KVLIBCFileSetKeyValue(kSettingsPath, "run_ntp_server", "no", kKeyValueQuotedFormat) != 1) {
        KIVO_LOG_ERR("%s:%d Failed to add run_ntp_server in /etc/kivoinfo.conf. [0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return -1;
    }
    return result;
}

int UpdateNtpConf() {
    if (KIVOScheduleUpdateCrontab("/usr/sbin/ntpdate", nullptr, 0) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove ntpdate in /etc/crontab.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    }
    if (KVLIBCFileExist(kNtpConfPath) != 1) return 0;

    if (KIVOTimeUpdateConf("logfile", nullptr) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove logfile in /etc/ntp.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    }
    if (KIVOTimeUpdateConf("fudge", nullptr) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove fudge in /etc/ntp.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    }
    if (KIVOTimeUpdateConf("driftfile", nullptr) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove driftfile in /etc/ntp.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    }

    // Without a readable preferred line the server lines stay as they are: removing them would
    // leave the time service without any server.
    const std::string preferred = PreferredServerLine();
    if (!preferred.empty() && KVLIBCFileLineMatch(preferred.c_str(), "server", 0) == 1) {
        KeepPreferredServer(preferred);
    } else if (!preferred.empty()) {
        (void)RemoveServerLines(0);
        if (KIVOTimeUpdateConf("prefer", preferred.c_str()) < 0) LogInsertFailure();
    }

    if (KIVOTimeUpdateConf(kNtpPoolInclude, nullptr) == 0) {
        (void)kivo::UnlinkDurably(kNtpPoolPath);
    } else {
        KIVO_LOG_ERR("%s:%d Failed to remove includefile /etc/ntp.conf.pool");
    }
    return 0;
}
