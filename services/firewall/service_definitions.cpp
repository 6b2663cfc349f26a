/*
 * Reads the service sections of definition files into KnownService entries and writes single
 * sections back. Reading goes from folder to file to section, and each section's dst.ports value
 * is turned into ranges and protocols by ParsePortsValue. Writing merges the definition's pairs
 * over those already in the file, then replaces or adds the section. The lists and hashes are held
 * by owner objects, so the early returns need no cleanup of their own.
 */
#include "services/firewall/service_definitions.h"

#include <sys/stat.h>

#include <cerrno>

#include "corelib/error.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "corelib/string_list.h"

namespace {

constexpr int kListSize = 1024;
constexpr int kHashSize = 1024;

constexpr char kPortForwardKey[] = "port_forward";
constexpr char kDescKey[] = "desc";
constexpr char kDescKeyKey[] = "desc_key";
constexpr char kTitleKey[] = "title";
constexpr char kTitleKeyKey[] = "title_key";
constexpr char kDstPortsKey[] = "dst.ports";
constexpr char kSrcPortsKey[] = "src.ports";

std::string Quoted(const std::string& value) {
    return '"' + value + '"';
}

// The quotes become part of the stored value, so the text 69/udp is held in the hash as "69/udp"
// with both quote characters.
bool SetQuoted(kivo::SzHashOwner& hash, const char* key, const std::string& value) {
    return KVLIBCSzHashSetValue(hash.address(), key, Quoted(value).c_str()) >= 0;
}

// The services of one definition file, in section order.
int ReadFileServices(const std::string& file, std::vector<kivo::KnownService>& services) {
    // Services are appended as soon as they are read, so after a -1 the vector may already hold
    // earlier sections and files. A caller should drop the whole list then, as FindPortConflict
    // does by returning at once.
    kivo::SzListOwner sections(KVLIBCSzListAlloc(kListSize));
    if (!sections || KVLIBCFileEnumSection(file.c_str(), sections.address()) < 0) return -1;
    for (int i = 0; i < static_cast<int>(sections.get()->nItem); ++i) {
        const char* name = KVLIBCSzListGet(sections.get(), i);
        // A fresh hash for each section keeps one section's pairs out of the next; a leftover
        // dst.ports would give a service ports it does not name.
        kivo::SzHashOwner pairs(KVLIBCSzHashAlloc(kHashSize));
        if (name == nullptr || !pairs ||
            KVLIBCFileGetSection(file.c_str(), name, pairs.address()) < 0) {
            return -1;
        }
        kivo::KnownService service{name, {}};
        const char* ports = kivo::LookupValue(pairs.get(), kDstPortsKey);
        // One section without usable ports is skipped and the rest of the file still counts,
        // whereas a section that cannot be read at all fails the whole file.
        if (ports == nullptr || !kivo::ParsePortsValue(ports, service.ports)) {
            KIVO_LOG_DEBUG("%s:%d no ports in section(%s) of %s", name, file.c_str());
            continue;
        }
        services.push_back(std::move(service));
    }
    return 0;
}

}  // namespace

namespace kivo {

int ReadKnownServices(const char* szDirectory, std::vector<KnownService>& services) {
    if (szDirectory == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    struct stat status {};
    // Only a folder that does not exist counts as empty. With another lstat error the code goes on
    // to the listing, so that a failure there is reported as -1 and not taken for "no services".
    if (lstat(szDirectory, &status) != 0 && errno == ENOENT) return 0;
    SzListOwner files(KVLIBCSzListAlloc(kListSize));
    if (!files || KVLIBCFileEnumDir(szDirectory, nullptr, files.address(), KVLIB_ENUM_FILES) < 0) {
        return -1;
    }
    // Name order: the same folder gives the same answer (and the same conflict) every time.
    KVLIBCSzListSort(files.get(), OP_SORTED);
    for (int i = 0; i < static_cast<int>(files.get()->nItem); ++i) {
        const char* name = KVLIBCSzListGet(files.get(), i);
        if (name == nullptr) return -1;
        if (ReadFileServices(std::string(szDirectory) + "/" + name, services) != 0) return -1;
    }
    return 0;
}

int WriteServiceDefinition(const char* szFile, const char* szReadName,
                           const ServiceDefinition& definition) {
    SzHashOwner pairs(KVLIBCSzHashAlloc(kHashSize));
    if (!pairs) {
        KIVO_LOG_ERR("%s:%d Out of memory[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    struct stat status {};
    // A path that cannot be examined for a reason other than ENOENT is treated as existing. The
    // section read below then has to succeed before anything is written, so such a file is not
    // mistaken for a new one.
    const bool exists = lstat(szFile, &status) == 0 || errno != ENOENT;
    if (exists && KVLIBCFileGetSection(szFile, szReadName, pairs.address()) < 0) {
        KIVO_LOG_ERR("%s:%d failed to get section(%s) from %s", szReadName, szFile);
        return -1;
    }
    // Keys with an empty value are left out (the translation keys and the source ports are
    // optional); the others are written even when empty.
    const struct {
        const char* key;
        std::string value;
        bool optional;
    } values[] = {
        {kPortForwardKey, definition.portForward ? "yes" : "no", false},
        {kDescKey, definition.desc, false},
        {kDescKeyKey, definition.descKey, true},
        {kTitleKey, definition.title, false},
        {kTitleKeyKey, definition.titleKey, true},
        {kDstPortsKey, definition.dstPorts, false},
        {kSrcPortsKey, definition.srcPorts, true},
    };
    for (const auto& value : values) {
        // An empty dst.ports is still written, as a pair of quotes. It has no slash, so
        // ParsePortsValue refuses it and ReadKnownServices leaves the service out.
        if (value.optional && value.value.empty()) continue;
        if (!SetQuoted(pairs, value.key, value.value)) {
            KIVO_LOG_ERR("%s:%d Failed ot set %s into Hash", value.key);
            return -1;
        }
    }
    const char* name = definition.name.c_str();
    // A result of 0 leads to the add: it is preset for a new file, and comes from the replacement
    // when it changed no section. A negative result skips the add and is reported as a failure,
    // since only 1 counts as written.
    int written = exists ? KVLIBCFileSetSection(szFile, name, nullptr, pairs.get(), nullptr) : 0;
    if (written == 0) written = KVLIBCFileAddSection(szFile, name, pairs.get(), nullptr);
    if (written != 1) {
        KIVO_LOG_ERR("%s:%d failed to write section(%s) into %s[0x%04X %s:%d]", name, szFile,
                     KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

}  // namespace kivo
