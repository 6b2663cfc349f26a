#include "services/sharing/domain_membership.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "services/sharing/smb_conf.h"

namespace {

constexpr char kGlobalSection[] = "global";
constexpr unsigned kSmbExclusive = LOCK_ID_SMB | 0x6;
constexpr int kLockTimeoutSeconds = 5;
constexpr size_t kSectionPool = 4096;

bool IsDomainSecurity(const char* security) {
    return strcasecmp(security, "domain") == 0 || strcasecmp(security, "ads") == 0;
}

// Copies a value into a field; false (ERR_NOT_ENOUGH_MEMORY) when it does not fit.
bool CopyField(char* field, size_t size, const char* value) {
    const size_t length = std::strlen(value);
    if (length >= size) {
        KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::memcpy(field, value, length + 1);
    return true;
}

// Reads [global] into the hash with the syntax (smb_conf.h). False with the error record set.
bool ReadGlobal(kivo::SzHashOwner& global, const kivo::SectionSyntax& syntax) {
    global = kivo::SzHashOwner(KVLIBCSzHashAlloc(kSectionPool));
    if (!global) return false;
    const int found = kivo::ReadSection(kSmbConfPath, kGlobalSection, global.address(), syntax);
    if (found < 0) return false;
    if (found == 0 || global.get()->nPair == 0) {
        KIVO_ERROR(ERR_SECTION_NOT_FOUND);
        return false;
    }
    return true;
}

bool IsUsableName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
    }
    return true;
}

int Leave(const char* szWorkgroup) {
    const kivo::NamedLock lock(kSmbExclusive, kLockTimeoutSeconds);
    if (!lock.Held()) return -1;
    // Written back as read but for the membership keys: every other value keeps its quotes.
    kivo::SzHashOwner global;
    if (!ReadGlobal(global, kivo::kSmbConfAsWritten)) return -1;
    if (KVLIBCSzHashSetValue(global.address(), "security", "user") < 0 ||
        KVLIBCSzHashSetValue(global.address(), "workgroup", szWorkgroup) < 0) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    (void)KVLIBCSzHashRemoveKey(global.get(), "realm");
    (void)KVLIBCSzHashRemoveKey(global.get(), "password server");
    return kivo::ReplaceSection(kSmbConfPath, kGlobalSection, global.get(),
                                kivo::kSmbConfPairFormat, kivo::kSmbConfAsWritten) == 1
               ? 0
               : -1;
}

}  // namespace

int WINIQuery1(KIVOWININFO1* pInfo) {
    if (pInfo == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    // No lock: every writer replaces the file in one rename, so a reader sees it whole.
    kivo::SzHashOwner global;
    if (!ReadGlobal(global, kivo::kSmbConfValues)) return -1;
    const char* security = KVLIBCSzHashGetValue(global.get(), "security");
    if (security == nullptr) security = "user";
    const bool enabled = IsDomainSecurity(security);
    const bool ads = strcasecmp(security, "ads") == 0;
    const char* domain = KVLIBCSzHashGetValue(global.get(), ads ? "realm" : "workgroup");
    KIVOWININFO1 info{};
    if (!CopyField(info.szSecurity, sizeof info.szSecurity, security) ||
        !CopyField(info.szDomain, sizeof info.szDomain, domain != nullptr ? domain : "")) {
        return -1;
    }
    info.fEnabled = enabled ? 1 : 0;
    *pInfo = info;
    return 0;
}

int KIVOWinJoin1(const KIVOWINJOIN1* pRequest) {
    if (pRequest == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    if (pRequest->fJoin != 0 || pRequest->fKeepServiceRunning != 1) {
        return KIVO_ERROR(ERR_NOT_SUPPORT), -1;
    }
    if (!IsUsableName(pRequest->szWorkgroup)) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    return Leave(pRequest->szWorkgroup);
}
