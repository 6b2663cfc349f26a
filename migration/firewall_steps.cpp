#include "migration/firewall_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "corelib/durability.h"
#include "corelib/log.h"
#include "services/firewall/service_definitions.h"
#include "services/firewall/service_registration.h"

namespace {

constexpr char kTftpFile[] = "kivo_tftpsys.sc";
constexpr char kTftpSection[] = "TFTP";
constexpr int kTftpPort = 69;

// The lists come from the library's Compose calls, so they go back through its matching free
// function and not through delete.
struct PortListDeleter {
    void operator()(KIVO_SERVICE_CONF_PORT* list) const { KIVOServiceConfPortFree(list); }
};
struct SectionListDeleter {
    void operator()(KIVO_SERVICE_CONF_SECTION* list) const { KIVOServiceConfSectionFree(list); }
};

// N is deduced from the array, so a plain pointer does not compile. Longer text is cut to N - 1
// bytes and still terminated.
template <size_t N>
void Copy(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// The folder of the system definitions, made when it is missing. Its files are written by
// root: the folder is not left writable for others.
void EnsureDefinitionFolder() {
    struct stat status {};
    if (stat(kSystemServiceDefinitions, &status) == 0) return;
    if (kivo::MakeFolderDurably(kSystemServiceDefinitions, 0755) != 0) {
        KIVO_LOG_ERR("%s:%d failed to mkdir %s", kSystemServiceDefinitions);
    }
}

}  // namespace

int UpdateTftpFirewallService() {
    EnsureDefinitionFolder();

    KIVO_SERVICE_CONF_PORT portSettings{};
    portSettings.kind = 1;
    portSettings.fRange = 0;
    portSettings.protocols = SERVICE_PROTOCOL_UDP;
    portSettings.port = kTftpPort;
    KIVO_SERVICE_CONF_PORT* composedPorts = nullptr;
    if (KIVOServiceConfPortCompose(&portSettings, &composedPorts) != 0) return -1;
    // Owned from here on, so the early return below also frees the ports.
    const std::unique_ptr<KIVO_SERVICE_CONF_PORT, PortListDeleter> ports(composedPorts);

    KIVO_SERVICE_CONF_SECTION sectionSettings{};
    Copy(sectionSettings.szName, kTftpSection);
    Copy(sectionSettings.szTitle, "TFTP");
    Copy(sectionSettings.szTitleKeyPrefix, "firewall");
    Copy(sectionSettings.szTitleKey, "firewall_service_opt_tftp");
    Copy(sectionSettings.szDesc, "TFTP");
    Copy(sectionSettings.szDescKeyPrefix, "firewall");
    Copy(sectionSettings.szDescKey, "firewall_service_desc_tftp");
    sectionSettings.fPortForward = 1;
    sectionSettings.pDstPorts = ports.get();
    KIVO_SERVICE_CONF_SECTION* composedSections = nullptr;
    if (KIVOServiceConfSectionCompose(&sectionSettings, &composedSections) != 0) return -1;
    // Declared after ports and therefore destroyed first: the section list is released before the
    // port list its settings pointed at.
    const std::unique_ptr<KIVO_SERVICE_CONF_SECTION, SectionListDeleter> sections(composedSections);

    KIVO_SERVICE_CONF_REQUEST request{};
    request.action = SERVICE_CONF_WRITE;
    request.serviceBits = 1;
    request.writeMode = SERVICE_CONF_WRITE_SECTION;
    request.flags = SERVICE_CONF_WRITE_FILE;
    Copy(request.szFile, kTftpFile);
    // The same constant as szName above keeps the request and the record naming one section.
    Copy(request.szSection, kTftpSection);
    request.location = SERVICE_LOCATION_SYSTEM;
    if (KIVOServiceConfSetSection(&request, sections.get()) != 0) {
        KIVO_LOG_ERR("%s:%d set section fail! (%s, %s)\n", kTftpFile, std::strerror(errno));
        return -1;
    }
    return 0;
}
