#include "migration/settings_steps.h"

#include <string.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base64.h"
#include "corelib/byte_cipher.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/file_lock.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "corelib/section_file.h"
#include "services/sharing/domain_membership.h"
#include "services/sharing/nsswitch_conf.h"

namespace {

constexpr char kSettings[] = "/etc/kivoinfo.conf";
constexpr char kFactorySettings[] = "/etc.defaults/kivoinfo.conf";
constexpr char kSmsSettings[] = "/usr/kivo/etc/kivosms.conf";
constexpr char kSmsSection[] = "kivosms";
constexpr char kQuotedPairFormat[] = "%s=\"%s\"\n";
constexpr unsigned kKivoinfoExclusive = LOCK_ID_KIVOINFO | 0x6;
constexpr int kKivoinfoTimeoutSeconds = 5;

constexpr size_t kEventPassSize = 4095;
constexpr size_t kEventPassCryptedSize = 4096;
constexpr size_t kSmsPassSize = 4095;

// A buffer that is wiped when it goes: it holds a password.
template <size_t N>
struct SecretBuffer {
    char data[N] = {};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { explicit_bzero(data, sizeof data); }
};

void Wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// True when the first line of the key holds a NUL byte: the value reads as a text that ends
// there, and converting it would lose the rest of the line.
bool KeyLineHoldsNul(const char* path, const char* key) {
    kivo::File file = kivo::OpenForReading(path);
    std::string content;
    if (!file || !kivo::ReadAll(file.get(), content)) return false;
    bool nul = false;
    kivo::ForEachKeyLine(content, key, [&](size_t, std::string_view line) {
        nul = line.find('\0') != std::string_view::npos;
        return false;
    });
    return nul;
}

// A value read into a buffer of the step's size. None when the key is absent; a read error is
// logged and reported as failure. A value with a NUL byte in it cannot be handled as a text
// without losing what follows the NUL: it is refused, and the file keeps it.
enum class ReadResult { kValue, kAbsent, kFailed };

ReadResult ReadSetting(const char* key, char* buffer, size_t size) {
    const int read = KVLIBCFileGetKeyValue(kSettings, key, buffer, size, 0);
    if (read == 0) return ReadResult::kAbsent;
    if (read < 0) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key,
                     KIVO_ERROR_RECORD);
        return ReadResult::kFailed;
    }
    if (std::strlen(buffer) + 1 != static_cast<size_t>(read) || KeyLineHoldsNul(kSettings, key)) {
        KIVO_LOG_ERR("%s:%d %s of %s holds a NUL byte, left as it is", key, kSettings);
        return ReadResult::kFailed;
    }
    return ReadResult::kValue;
}

// The password a stored value holds: decoded, then every decoded byte deciphered (not only up
// to the first zero: the current form may hold zero bytes, the old one never does). None when
// the value is not Base64 (logged as the decoding failure) or does not decipher to a text.
std::optional<std::string> StoredPassword(const char* stored, size_t plainCapacity) {
    const size_t length = std::strlen(stored);
    std::vector<std::uint8_t> decoded;
    try {
        decoded.assign(length + 1, 0);  // never empty: an empty value decodes too
    } catch (const std::bad_alloc&) {
        KIVO_LOG_ERR("%s:%d KIVOEncodingBase64Decode failed");
        return std::nullopt;
    }
    const int decodedLength = KIVOEncodingBase64Decode(stored, length, decoded.data(), length);
    if (decodedLength < 0) {
        KIVO_LOG_ERR("%s:%d KIVOEncodingBase64Decode failed");
        return std::nullopt;
    }
    std::string plain(plainCapacity, '\0');
    const int deciphered = KIVOBufCrypt(decoded.data(), decodedLength, plain.data(),
                                        static_cast<int>(plain.size()) - 1);
    explicit_bzero(decoded.data(), decoded.size());
    if (deciphered < 0) {
        Wipe(plain);
        return std::nullopt;
    }
    plain.resize(static_cast<size_t>(deciphered));
    // A zero byte inside means tables other than ours wrote it: re-encoding the text up to it
    // would lose the rest.
    if (plain.find('\0') != std::string::npos) {
        KIVO_LOG_ERR("%s:%d the stored password does not decipher to a text, left as it is");
        Wipe(plain);
        return std::nullopt;
    }
    return plain;
}

// The current form of a stored value, or none (logged).
std::optional<std::string> CurrentForm(const char* stored, size_t size) {
    std::optional<std::string> plain = StoredPassword(stored, size);
    if (!plain) return std::nullopt;
    std::vector<char> encoded(size);
    const char* result =
        KVLIBCryptSzEncrypt(plain->c_str(), encoded.data(), static_cast<int>(encoded.size()));
    Wipe(*plain);
    if (result == nullptr) {
        KIVO_LOG_ERR("%s:%d KVLIBCryptSzEncrypt failed");
        return std::nullopt;
    }
    return std::string(result);
}

// Re-encodes a stored value and has `store` write the current form when it differs (a value
// already current is left alone, its file not even rewritten). 0, or -1 (logged).
template <typename Store>
int ReEncode(const char* stored, size_t size, Store store) {
    std::optional<std::string> current = CurrentForm(stored, size);
    if (!current) return -1;
    const bool written = *current == stored || store(current->c_str());
    Wipe(*current);
    if (!written) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileSetKeyValue failed");
        return -1;
    }
    return 0;
}

bool FileHoldsNul(const char* path) {
    kivo::File file = kivo::OpenForReading(path);
    std::string content;
    return file && kivo::ReadAll(file.get(), content) && content.find('\0') != std::string::npos;
}

// The three databases whose directory sources are ordered, in the order they are edited.
constexpr const char* kDirectoryDatabases[] = {"passwd", "shadow", "group"};

// Puts `first` before `second` in every database's line: `second` is taken out, then both are
// added at the end in that order. Each line gets its three edits in one write, so a failure
// never leaves a line with `second` taken out and not put back. A database without a line is
// skipped. Stops at the first failing line.
bool PutSourceFirst(const char* first, const char* second) {
    constexpr int kEdits = 3;
    const KIVONSS_EDIT order[kEdits] = {{second, 0}, {first, 1}, {second, 1}};
    for (const char* database : kDirectoryDatabases) {
        if (KIVONssSetSources(database, order, kEdits) < 0) return false;
    }
    return true;
}

}  // namespace

int MigrateSetConfigureToNo() {
    if (KVLIBCFileExist("/.WEBINST_OK") == 1 || KVLIBCFileExist("/.GRINST_OK") == 1) return 0;
    if (KVLIBCINFOSetKeyValue("configured", "no") != 0) {
        KIVO_LOG_ERR("%s:%d [%s] Failed to set 'configured' of /etc/kivoinfo.conf to no", __func__);
        return -1;
    }
    KIVO_LOG_ERR("%s:%d [%s] Success to set 'configured' of /etc/kivoinfo.conf to no", __func__);
    return 0;
}

int MigrateReserved() {
    return 0;
}

int MigrateCheckInfoMaxLanPort() {
    char value[32] = "";
    if (KVLIBCFileGetKeyValue(kFactorySettings, "maxlanport", value, sizeof value, 0) < 1) {
        KIVO_LOG_ERR(
            "%s:%d [%s] failed to get maxlanport from /etc.defaults/kivoinfo.conf "
            "errno=[0x%04X %s:%d]",
            __func__, KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d [%s] %s !", __func__, "Failed");
        return -1;
    }
    if (KVLIBCINFOSetKeyValue("maxlanport", value) != 0) {
        KIVO_LOG_ERR(
            "%s:%d [%s] failed to set maxlanport(%s) into /etc/kivoinfo.conf errno=[0x%04X %s:%d]",
            __func__, value, KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d [%s] %s !", __func__, "Failed");
        return -1;
    }
    KIVO_LOG_ERR("%s:%d [%s] %s !", __func__, "Success");
    return 0;
}

int MigrateCheckDomainConf() {
    const int isSupport = KVLIBCFileCheckKeyValue(kFactorySettings, "supportdomain", "yes", 0);
    int isEnabled = 0;
    KIVOWININFO1 info{};
    if (WINIQuery1(&info) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to WINIQuery1.[0x%04X %s:%d]", KIVO_ERROR_RECORD);
    } else {
        isEnabled = info.fEnabled;
    }
    if (isSupport != 0 || isEnabled == 0) {
        KIVO_LOG_ERR("%s:%d [%s] Skip removing domain config (is_support: %d, is_enabled: %d)",
                     __func__, isSupport, isEnabled);
        return 0;
    }

    const KIVOWINJOIN1 leave = {0, 1, "WorkGroup", "", ""};
    if (KIVOWinJoin1(&leave) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to clear domain info, errno=[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d [%s] %s to removing config of domain", __func__, "Failed");
        return -1;
    }
    if (KVLIBCINFOSetKeyValue("domainjoined", "no") != 0) {
        KIVO_LOG_ERR("%s:%d set domain config fail, errno=[0x%04X %s:%d]", KIVO_ERROR_RECORD);
    }
    {
        const kivo::NamedLock lock(kKivoinfoExclusive, kKivoinfoTimeoutSeconds);
        if (lock.Held()) {
            (void)KVLIBCFileSetKeyValue(kSettings, "enableduserhome", "no", kQuotedPairFormat);
        }
    }
    KIVO_LOG_ERR("%s:%d [%s] %s to removing config of domain", __func__, "Success");
    return 0;
}

int MigrateCheckDeepSleepConf() {
    char value[8] = "";
    if (KVLIBCFileGetKeyValue(kFactorySettings, "sata_deep_sleep_en", value, sizeof value, 0) !=
        0) {
        return 0;
    }
    if (KVLIBCFileRemoveKey(kSettings, "sata_deep_sleep_en") < 0) {
        KIVO_LOG_ERR("%s:%d Failed to KVLIBCFiIleRemoveKey: %s", "sata_deep_sleep_en");
    }
    if (KVLIBCFileRemoveKey(kSettings, "satadeepsleeptimer") < 0) {
        KIVO_LOG_ERR("%s:%d Failed to KVLIBCFileRemoveKey: %s", "satadeepsleeptimer");
    }
    return 0;
}

int UpdateEventPassCrypt() {
    SecretBuffer<kEventPassSize> plain;
    const ReadResult read = ReadSetting("eventpass", plain.data, sizeof plain.data);
    if (read != ReadResult::kValue) return read == ReadResult::kAbsent ? 0 : -1;
    SecretBuffer<kEventPassSize> enciphered;
    const int length = KIVOStrCrypt(plain.data, enciphered.data, sizeof enciphered.data);
    if (length < 0) return -1;  // cannot happen: the value was read into a buffer of that size
    // The whole cipher output is encoded, zero bytes included: cut at the first zero (as
    // earlier releases did) the password could never be deciphered whole again.
    std::string encoded =
        kivo::Base64Encode(std::string_view(enciphered.data, static_cast<size_t>(length)));
    const int set =
        KVLIBCFileSetKeyValue(kSettings, "eventpasscrypted", encoded.c_str(), kQuotedPairFormat);
    Wipe(encoded);
    if (set != 1) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileSetKeyValue failed");
        return -1;
    }
    if (KVLIBCFileRemoveKey(kSettings, "eventpass") < 0) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileRemoveKey failed");
        return -1;
    }
    return 0;
}

int UpdateEventPassReEncrypt() {
    SecretBuffer<kEventPassCryptedSize> stored;
    const ReadResult read = ReadSetting("eventpasscrypted", stored.data, sizeof stored.data);
    if (read != ReadResult::kValue) return read == ReadResult::kAbsent ? 0 : -1;
    return ReEncode(stored.data, kEventPassCryptedSize, [](const char* current) {
        return KVLIBCFileSetKeyValue(kSettings, "eventpasscrypted", current, kQuotedPairFormat) ==
               1;
    });
}

int UpdateSmsPassReEncrypt() {
    SecretBuffer<kSmsPassSize> stored;
    if (KVLIBCFileGetSectionValue(kSmsSettings, kSmsSection, "passwd", stored.data,
                                  sizeof stored.data) < 0) {
        // No file, section or key: no SMS password to convert. A value too long for the step
        // is one it cannot convert.
        if (KVLIBCErrorCode() != ERR_NOT_ENOUGH_MEMORY) return 0;
        KIVO_LOG_ERR("%s:%d KVLIBCFileGetSectionValue(%s) failed [0x%04X %s:%d]", "passwd",
                     KIVO_ERROR_RECORD);
        return -1;
    }
    // The section is written back whole from what was read, and reading stops each line at a
    // NUL byte: the rest of such a line would be lost.
    if (FileHoldsNul(kSmsSettings)) {
        KIVO_LOG_ERR("%s:%d %s holds a NUL byte, left as it is", kSmsSettings);
        return -1;
    }
    return ReEncode(stored.data, kSmsPassSize, [](const char* current) {
        return KVLIBCFileSetSectionValue(kSmsSettings, kSmsSection, "passwd", current,
                                         kQuotedPairFormat) == 0;
    });
}

int UpdateNsswitchConf() {
    if (KVLIBCFileCheckKeyValue(kSettings, "ldapbinded", "yes", 0) == 1) {
        if (!PutSourceFirst("ldap", "winbind")) {
            KIVO_LOG_ERR("%s:%d Failed to set ldap to [%s]", kNsswitchPath);
            return -1;
        }
    } else if (KVLIBCFileCheckKeyValue(kSettings, "domainjoined", "yes", 0) == 1) {
        if (!PutSourceFirst("winbind", "ldap")) {
            KIVO_LOG_ERR("%s:%d Failed to set winbind to [%s]", kNsswitchPath);
            return -1;
        }
    }
    return 0;
}
