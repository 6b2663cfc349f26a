#include "migration/file_sharing_steps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/file_lock.h"
#include "corelib/keyvalue_file.h"
#include "corelib/line_reader.h"
#include "corelib/log.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "corelib/string_list.h"
#include "services/sharing/share_service.h"
#include "services/sharing/smb_conf.h"

namespace {

constexpr unsigned long kLastSystemUid = 1023;
constexpr char kSettings[] = "/etc/kivoinfo.conf";
constexpr char kRecycleBinKey[] = "cifs_recycle_bin_enabled";
// Every kind of share, hidden and encrypted ones included.
constexpr int kEveryShare = SHARE_ENUM_INTERNAL | SHARE_ENUM_USB | SHARE_ENUM_SATA |
                            SHARE_ENUM_HIDDEN | SHARE_ENUM_ENCRYPTED;
static_assert(kEveryShare == 0x307);
constexpr int kCollectionSize = 1024;
constexpr unsigned int kSettingsLock = LOCK_ID_KIVOINFO | LOCK_EX | LOCK_NB;
constexpr int kSettingsLockTimeout = 5;
constexpr unsigned int kSambaLock = LOCK_ID_SMB | LOCK_EX | LOCK_NB;
constexpr int kSambaLockTimeout = 10;
constexpr char kGlobalSection[] = "global";
constexpr char kMaxProtocolKey[] = "max protocol";

// An smbpasswd line (name:uid:...) of a system account: a uid field that reads as an unsigned
// decimal number of at most 1023, ended by ':'. An empty uid field reads as 0. Blank lines and
// comments are kept.
bool IsSystemAccount(std::string_view line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    if (line.front() == '#' || line.front() == '\r' || line.front() == '\n') return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // strtoul stops at an embedded NUL byte, which is no ':', so such a field is kept.
    const std::string field(line.substr(colon + 1));
    char* end = nullptr;
    const unsigned long uid = std::strtoul(field.c_str(), &end, 10);
    return *end == ':' && uid <= kLastSystemUid;
}

// The account name of an smbpasswd line, for messages: the rest of the line holds password
// hashes, which never go to the log.
std::string AccountOf(std::string_view line) {
    return std::string(line.substr(0, line.find(':')));
}

// Removes a key of /etc/kivoinfo.conf under its lock. False on failure.
bool RemoveSetting(const char* key) {
    kivo::NamedLock lock(kSettingsLock, kSettingsLockTimeout);
    return lock.Held() && KVLIBCFileRemoveKey(kSettings, key) >= 0;
}

bool SwitchOnEveryRecycleBin() {
    kivo::SzListOwner shares(KVLIBCSzListAlloc(kCollectionSize));
    if (!shares) return false;
    if (KIVOShareEnum(shares.address(), kEveryShare) < 0) return false;
    if (KIVOShareSetRecycleBin(kHomeShareName, 1) != 0) return false;
    for (int i = 0; i < static_cast<int>(shares.get()->nItem); ++i) {
        const char* name = KVLIBCSzListGet(shares.get(), i);
        if (name == nullptr || KIVOShareSetRecycleBin(name, 1) != 0) return false;
    }
    return true;
}

}  // namespace

namespace kivo {

int RemoveSystemAccounts(const char* path) {
    // The new file goes through the rewrite protocol: it takes the old one's owner and mode (the
    // hashes stay as private as they were), and a run cut short leaves no temporary file.
    AtomicRewrite rewrite;
    switch (rewrite.Begin(path)) {
        case AtomicRewrite::Start::kOk:
            break;
        case AtomicRewrite::Start::kCannotOpen:
            return -1;
        case AtomicRewrite::Start::kFailed:
            KIVO_LOG_ERR("%s:%d mkstemp tmpfile failed, %s", std::strerror(errno));
            return -1;
    }
    const std::string temporary = AtomicRewrite::TemporaryNameOf(path);
    LineReader reader(rewrite.Input());
    bool written = true;
    while (reader.Next()) {
        const std::string_view line = reader.Line();
        if (IsSystemAccount(line)) continue;
        // Written whole: a line may hold NUL bytes.
        if (!rewrite.Put(line)) {
            written = false;
            KIVO_LOG_ERR("%s:%d fputs failed (%s) %s", std::strerror(errno),
                         AccountOf(line).c_str());
        }
    }
    if (!reader.AtEnd()) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d read smbpasswd failed (%s) %d", std::strerror(error), error);
        rewrite.Abandon();
        return 1;
    }
    if (!written ||
        rewrite.Commit(ERR_READ_FAILED, AtomicRewrite::OnRenameFailure::kRemoveTemporary) != 0) {
        const int error = errno;
        if (written && KVLIBCErrorCode() == ERR_RENAME_FAILED) {
            KIVO_LOG_ERR("%s:%d rename [%s] failed (%s) %d", temporary.c_str(),
                         std::strerror(error), error);
        } else {
            KIVO_LOG_ERR("%s:%d write [%s] failed (%s) %d", temporary.c_str(), std::strerror(error),
                         error);
        }
        rewrite.Abandon();
        return 1;
    }
    return 0;
}

int RemoveMaxProtocol(const char* path) {
    SzHashOwner global(KVLIBCSzHashAlloc(kCollectionSize));
    if (!global) {
        KIVO_LOG_ERR("%s:%d Failed to alloc hash, (%s)[0x%04X %s:%d]", std::strerror(errno),
                     KIVO_ERROR_RECORD);
        return -1;
    }
    NamedLock lock(kSambaLock, kSambaLockTimeout);
    if (!lock.Held()) {
        KIVO_LOG_ERR("%s:%d Failed to lock %s[0x%04X %s:%d]", path, KIVO_ERROR_RECORD);
        return -1;
    }
    // The section is written back as it was read but for the key removed: every other value
    // keeps its quotes and its continued lines.
    const int found = ReadSection(path, kGlobalSection, global.address(), kSmbConfAsWritten);
    if (found <= 0) {
        if (found == 0) KIVO_ERROR(ERR_SECTION_NOT_FOUND);
        KIVO_LOG_ERR("%s:%d KVLIBCFileGetSection(%s, %s) fail (%s)[0x%04X %s:%d]", path,
                     kGlobalSection, std::strerror(errno), KIVO_ERROR_RECORD);
        return -1;
    }
    // A [global] without the key, an empty one included, has nothing to remove.
    if (LookupValue(global.get(), kMaxProtocolKey) == nullptr) return 0;
    if (KVLIBCSzHashRemoveKey(global.get(), kMaxProtocolKey) == nullptr) {
        KIVO_LOG_ERR("%s:%d Fail to KVLIBCSzHashRemoveKey(%s) for [%s = %s][0x%04X %s:%d]",
                     kMaxProtocolKey, "smb2", path, KIVO_ERROR_RECORD);
        return -1;
    }
    if (ReplaceSection(path, kGlobalSection, global.get(), kSmbConfPairFormat, kSmbConfAsWritten) !=
        1) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileSetSection(%s, %s) fail[0x%04X %s:%d]", path, kGlobalSection,
                     KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

}  // namespace kivo

int UpdateSmbPasswd() {
    return kivo::RemoveSystemAccounts(kSmbPasswdPath);
}

int UpdateRecycleBinConf() {
    if (KVLIBCFileCheckKeyValue(kSettings, kRecycleBinKey, "yes", 0) != 1) {
        if (!RemoveSetting(kRecycleBinKey)) {
            KIVO_LOG_ERR("%s:%d Failed to remove %s[0x%04X %s:%d]", kRecycleBinKey,
                         KIVO_ERROR_RECORD);
        }
        return 0;
    }
    if (!SwitchOnEveryRecycleBin() || !RemoveSetting(kRecycleBinKey)) {
        KIVO_LOG_ERR("%s:%d Upgrade recycle bin conf failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

int UpdateSmbMaxProtocol() {
    // Both files, whatever the first one gave.
    const int defaults = kivo::RemoveMaxProtocol(kDefaultSmbConfPath);
    const int current = kivo::RemoveMaxProtocol(kSmbConfPath);
    return defaults == 0 && current == 0 ? 0 : -1;
}
