#include "services/firewall/service_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"

namespace {

constexpr int kHighestBits = 31;
constexpr char kRouterOverflow[] = "Exceed max router rule";

// A text field of a record: terminated inside its array.
template <size_t N>
bool Terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

// A text written as one value or header line of a definition file, or passed to the router
// tool: a line break would end it early and start a line of its own.
template <size_t N>
bool OneLine(const char (&field)[N]) {
    return Terminated(field) && std::strpbrk(field, "\r\n") == nullptr;
}

template <size_t N>
bool FilledLine(const char (&field)[N]) {
    return OneLine(field) && field[0] != '\0';
}

bool ValidSection(const KIVO_SERVICE_CONF_SECTION& section) {
    return FilledLine(section.szName) && OneLine(section.szTitleKeyPrefix) &&
           OneLine(section.szTitleKey) && FilledLine(section.szTitle) &&
           OneLine(section.szDescKeyPrefix) && OneLine(section.szDescKey) &&
           FilledLine(section.szDesc) && section.pDstPorts != nullptr;
}

// The file name is joined to a folder: it must name an entry of that folder.
bool PlainFileName(const char* name) {
    return std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

bool InRange(int value, int low, int high) {
    return value >= low && value <= high;
}

bool ValidRequest(const KIVO_SERVICE_CONF_REQUEST& request) {
    return InRange(request.action, SERVICE_CONF_WRITE, SERVICE_CONF_WRITE_AND_RESTART) &&
           InRange(request.serviceBits, 1, kHighestBits) && InRange(request.writeMode, 1, 3) &&
           InRange(request.flags, 1, kHighestBits) && InRange(request.location, 1, 3) &&
           FilledLine(request.szFile) && PlainFileName(request.szFile) &&
           FilledLine(request.szSection);
}

// "<prefix>:<key>" when both parts are set, else empty.
std::string TranslationKey(const char* prefix, const char* key) {
    if (prefix[0] == '\0' || key[0] == '\0') return {};
    return std::string(prefix) + ":" + key;
}

const char* DefinitionFolder(int location, const kivo::ServiceSources& sources) {
    switch (location) {
        case SERVICE_LOCATION_SYSTEM:
            return sources.systemDefinitions;
        case SERVICE_LOCATION_PACKAGE:
            return sources.packageDefinitions;
        default:
            return nullptr;
    }
}

// The parts this system leaves out are refused before anything changes. True when supported.
bool Supported(const KIVO_SERVICE_CONF_REQUEST& request) {
    if ((request.flags & SERVICE_CONF_CHECK_RULES) != 0) {
        KIVO_ERROR(ERR_NOT_SUPPORT);
        KIVO_LOG_ERR("%s:%d firewall rule check is not supported[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return false;
    }
    if (request.action == SERVICE_CONF_WRITE_AND_RESTART) {
        KIVO_ERROR(ERR_NOT_SUPPORT);
        KIVO_LOG_ERR("%s:%d service restart is not supported[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return false;
    }
    if ((request.flags & SERVICE_CONF_WRITE_FILE) != 0) {
        if (request.writeMode != SERVICE_CONF_WRITE_SECTION) {
            KIVO_ERROR(ERR_NOT_SUPPORT);
            KIVO_LOG_ERR("%s:%d write mode %d is not supported[0x%04X %s:%d]", request.writeMode,
                         KIVO_ERROR_RECORD);
            return false;
        }
        if (request.location != SERVICE_LOCATION_SYSTEM &&
            request.location != SERVICE_LOCATION_PACKAGE) {
            KIVO_ERROR(ERR_NOT_SUPPORT);
            KIVO_LOG_ERR("%s:%d location %d has no definition folder[0x%04X %s:%d]",
                         request.location, KIVO_ERROR_RECORD);
            return false;
        }
    }
    return true;
}

struct PortTexts {
    std::string dstPorts;
    int dstProtocols = 0;
    std::string srcPorts;
    int srcProtocols = 0;
};

bool ComposeTexts(const KIVO_SERVICE_CONF_SECTION& section, PortTexts& texts) {
    if (!kivo::PortListText(section.pDstPorts, texts.dstPorts, texts.dstProtocols) ||
        (section.pSrcPorts != nullptr &&
         !kivo::PortListText(section.pSrcPorts, texts.srcPorts, texts.srcProtocols))) {
        KIVO_LOG_ERR("%s:%d Port to Str fail![0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return false;
    }
    return true;
}

bool CheckConflict(const KIVO_SERVICE_CONF_REQUEST& request,
                   const KIVO_SERVICE_CONF_SECTION& section, const PortTexts& texts,
                   const kivo::ServiceSources& sources) {
    std::string conflicting;
    const int found = kivo::FindPortConflict(kivo::PortListRanges(section.pDstPorts),
                                             request.szSection, sources, conflicting);
    if (found < 0) return false;  // the reader recorded why
    if (found > 0) {
        KIVO_ERROR(ERR_SERVICE_EXISTS);
        KIVO_LOG_ERR("%s:%d Port conflict with existing ports! (port: %s)[0x%04X %s:%d]",
                     texts.dstPorts.c_str(), KIVO_ERROR_RECORD);
        return false;
    }
    return true;
}

// Makes sure the definition file's folder exists; created tells whether the file is new (the
// write makes it whole, never empty first, so a run cut short leaves no empty file behind).
bool PrepareFile(const char* folder, const std::string& file, bool& created) {
    created = false;
    struct stat status {};
    if (lstat(file.c_str(), &status) == 0 || errno != ENOENT) return true;
    const char* const argv[] = {"/bin/mkdir", "-p", folder, nullptr};
    const kivo::ChildOutcome outcome = kivo::RunToEnd(argv[0], argv, kivo::ChildSetup{});
    // mkdir syncs nothing: the folder's entry is synced before the file goes into it.
    if (!outcome.waited || kivo::ExitCodeOf(outcome.status) != 0 || kivo::SyncEntry(folder) != 0) {
        const std::string command = std::string("/bin/mkdir -p ") + folder;
        const int error = errno;
        KIVO_LOG_ERR("%s:%d %s failed.(errno:%d/%s)", command.c_str(), error, std::strerror(error));
        return false;
    }
    created = true;
    return true;
}

bool WriteDefinition(const KIVO_SERVICE_CONF_REQUEST& request,
                     const KIVO_SERVICE_CONF_SECTION& section, const PortTexts& texts,
                     const std::string& file) {
    kivo::ServiceDefinition definition;
    definition.name = section.szName;
    definition.portForward = section.fPortForward == 1;
    definition.title = section.szTitle;
    definition.titleKey = TranslationKey(section.szTitleKeyPrefix, section.szTitleKey);
    definition.desc = section.szDesc;
    definition.descKey = TranslationKey(section.szDescKeyPrefix, section.szDescKey);
    definition.dstPorts = texts.dstPorts + "/" + kivo::ProtocolText(texts.dstProtocols);
    if (!texts.srcPorts.empty()) {
        definition.srcPorts = texts.srcPorts + "/" + kivo::ProtocolText(texts.srcProtocols);
    }
    return kivo::WriteServiceDefinition(file.c_str(), request.szSection, definition) == 0;
}

// Announces the service to the router's port forwarding and reads the tool's first line.
bool RegisterWithRouter(const KIVO_SERVICE_CONF_REQUEST& request, const PortTexts& texts,
                        const char* tool) {
    std::string ports = texts.dstPorts;
    std::replace(ports.begin(), ports.end(), ':', '-');
    const std::string protocols = kivo::ProtocolText(texts.dstProtocols);
    const char* forward = (request.serviceBits & kServiceBitForward) != 0 ? "yes" : "no";
    const char* const argv[] = {
        tool, "--set", request.szSection, ports.c_str(), protocols.c_str(), forward, nullptr};
    const std::string command = std::string(tool) + " --set " + request.szSection + " " + ports +
                                " " + protocols + " " + forward;
    std::string output;
    const kivo::ChildOutcome outcome = kivo::RunForOutput(tool, argv, kivo::ChildSetup{}, output);
    if (!outcome.started) {
        errno = outcome.startError;
        KIVO_ERROR(ERR_FORK_FAIL);
        KIVO_LOG_ERR("%s:%d popen failed (%s)[0x%04X %s:%d]", command.c_str(), KIVO_ERROR_RECORD);
        return false;
    }
    if (output.empty()) {
        KIVO_ERROR(ERR_READ_FAILED);
        KIVO_LOG_ERR("%s:%d get line failed: %s[0x%04X %s:%d]", std::strerror(ENODATA),
                     KIVO_ERROR_RECORD);
        return false;
    }
    if (!outcome.waited) {
        errno = outcome.waitError;
        KIVO_ERROR(ERR_OP_FAILURE);
        KIVO_LOG_ERR("%s:%d pclose fail (%s)[0x%04X %s:%d]", command.c_str(), KIVO_ERROR_RECORD);
        return false;
    }
    const std::string_view firstLine = std::string_view(output).substr(0, output.find('\n'));
    if (firstLine.starts_with(kRouterOverflow)) {
        KIVO_ERROR(ERR_OP_FAILURE);
        KIVO_LOG_ERR("%s:%d Exceed max router rules![0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return false;
    }
    return true;
}

}  // namespace

int KIVOServiceConfSectionCompose(const KIVO_SERVICE_CONF_SECTION* pSettings,
                                  KIVO_SERVICE_CONF_SECTION** ppHead) {
    if (pSettings == nullptr || ppHead == nullptr || !Terminated(pSettings->szName) ||
        !Terminated(pSettings->szTitleKeyPrefix) || !Terminated(pSettings->szTitleKey) ||
        !Terminated(pSettings->szTitle) || !Terminated(pSettings->szDescKeyPrefix) ||
        !Terminated(pSettings->szDescKey) || !Terminated(pSettings->szDesc)) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        KIVO_LOG_ERR("%s:%d Bad Parameters![0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    auto* section = new (std::nothrow) KIVO_SERVICE_CONF_SECTION(*pSettings);
    bool failed = section == nullptr;
    if (!failed) {
        section->pSrcPorts = KIVOServiceConfPortCopy(pSettings->pSrcPorts, &failed);
        section->pDstPorts = KIVOServiceConfPortCopy(pSettings->pDstPorts, &failed);
    }
    if (failed) {
        if (section != nullptr) {
            section->pNext = nullptr;
            KIVOServiceConfSectionFree(section);
        }
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
        KIVO_LOG_ERR("%s:%d Failed to allocate KIVO_SERVICE_CONF_SECTION! [0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return -1;
    }
    section->pNext = *ppHead;
    *ppHead = section;
    return 0;
}

void KIVOServiceConfSectionFree(KIVO_SERVICE_CONF_SECTION* pHead) {
    while (pHead != nullptr) {
        KIVO_SERVICE_CONF_SECTION* next = pHead->pNext;
        KIVOServiceConfPortFree(pHead->pSrcPorts);
        KIVOServiceConfPortFree(pHead->pDstPorts);
        delete pHead;
        pHead = next;
    }
}

int KIVOServiceConfSetSection(const KIVO_SERVICE_CONF_REQUEST* pRequest,
                              const KIVO_SERVICE_CONF_SECTION* pSection) {
    if (pRequest == nullptr || pSection == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    return kivo::SetServiceSection(*pRequest, *pSection, kivo::ServiceRegistrationPaths{});
}

namespace kivo {

int SetServiceSection(const KIVO_SERVICE_CONF_REQUEST& request,
                      const KIVO_SERVICE_CONF_SECTION& section,
                      const ServiceRegistrationPaths& paths) {
    if (!ValidRequest(request) || !ValidSection(section)) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        KIVO_LOG_ERR("%s:%d Bad Parameters![0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    if (!Supported(request)) return -1;
    PortTexts texts;
    if (!ComposeTexts(section, texts)) return -1;

    std::string file;
    bool created = false;
    if ((request.flags & SERVICE_CONF_WRITE_FILE) != 0) {
        if (!CheckConflict(request, section, texts, paths.sources)) return -1;
        const char* folder = DefinitionFolder(request.location, paths.sources);
        file = std::string(folder) + "/" + request.szFile;
        if (!PrepareFile(folder, file, created)) return -1;
        if (!WriteDefinition(request, section, texts, file)) {
            if (created) (void)unlink(file.c_str());
            return -1;
        }
    }
    if ((request.flags & SERVICE_CONF_ROUTER) != 0 &&
        !RegisterWithRouter(request, texts, paths.routerTool)) {
        if (created) (void)unlink(file.c_str());
        return -1;
    }
    return 0;
}

}  // namespace kivo
