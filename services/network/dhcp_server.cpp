#include "services/network/dhcp_server.h"

#include <cstring>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/fixed_text.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "services/network/net_address.h"

namespace {

using kivo::FixedText;

constexpr mode_t kFileMode = 0644;

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Interface and tag name the files; no value may break the line-per-setting format.
bool IsWritable(const KIVO_DHCP_SERVER_CONF& conf) {
    if (!kivo::NetNameIsPlain(std::string(FixedText(conf.ifname)).c_str()) ||
        !kivo::NetNameIsPlain(std::string(FixedText(conf.tag)).c_str())) {
        return false;
    }
    for (const std::string_view text :
         {FixedText(conf.rangeStart), FixedText(conf.rangeEnd), FixedText(conf.domainSearch),
          FixedText(conf.dns1), FixedText(conf.dns2), FixedText(conf.netmask),
          FixedText(conf.router)}) {
        if (HasLineBreak(text)) return false;
    }
    return true;
}

std::string ServerFile(const KIVO_DHCP_SERVER_CONF& conf, const char* suffix) {
    return std::string(kDhcpServerDirectory) + "/dhcpd-" + std::string(FixedText(conf.ifname)) +
           "-" + std::string(FixedText(conf.tag)) + suffix;
}

std::string ConfContent(const KIVO_DHCP_SERVER_CONF& conf) {
    const std::string tag(FixedText(conf.tag));
    std::string text = "interface=" + std::string(FixedText(conf.ifname)) + "\n";
    text += "dhcp-range=set:" + tag + "," + std::string(FixedText(conf.rangeStart)) + "," +
            std::string(FixedText(conf.rangeEnd)) + "," + std::string(FixedText(conf.netmask)) +
            "," + std::to_string(conf.leaseTime) + "\n";
    const auto option = [&](const char* name, std::string_view value) {
        text += "dhcp-option=tag:" + tag + "," + name + "," + std::string(value) + "\n";
    };
    option("option:router", FixedText(conf.router));
    if (!FixedText(conf.domainSearch).empty()) {
        option("option:domain-search", FixedText(conf.domainSearch));
    }
    std::string servers(FixedText(conf.dns1));
    if (!FixedText(conf.dns2).empty()) {
        // Appended piece by piece: g++ 12 at -O3 warns (wrongly) about "," + std::string.
        servers += ',';
        servers += FixedText(conf.dns2);
    }
    option("option:dns-server", servers);
    return text;
}

bool ReplaceFile(const std::string& path, const std::string& content) {
    kivo::WholeFileOptions options;
    options.newFileMode = kFileMode;
    options.keepOwnerAndMode = false;
    return kivo::ReplaceWholeFile(path.c_str(), content, options) == 0;
}

// Writes the pair's files: the .info file with the flag, and the .conf file when asked, before or
// after the .info file. 1 or 0.
int WriteServerFiles(const KIVO_DHCP_SERVER_CONF* pConf, bool enable, bool conf, bool confFirst) {
    if (pConf == nullptr || !IsWritable(*pConf)) {
        KIVO_LOG_ERR("%s:%d Bad DHCP server configuration");
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    // mkdir syncs nothing: the folder's entry is synced before files go into it.
    if (KVLIBCExec("/bin/mkdir", "-p", kDhcpServerDirectory, nullptr, nullptr) != 0 ||
        kivo::SyncEntry(kDhcpServerDirectory) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to mkdir [%s]", kDhcpServerDirectory);
        return 0;
    }
    const auto writeInfo = [&] {
        const std::string info = ServerFile(*pConf, ".info");
        if (!ReplaceFile(info, enable ? "enable=\"yes\"\n" : "enable=\"no\"\n")) {
            KIVO_LOG_ERR("%s:%d Failed to open file [%s].", info.c_str());
            return false;
        }
        return true;
    };
    const auto writeConf = [&] {
        const std::string path = ServerFile(*pConf, ".conf");
        if (!ReplaceFile(path, ConfContent(*pConf))) {
            KIVO_LOG_ERR("%s:%d Failed to set config file of dhcp server [%s].", path.c_str());
            return false;
        }
        return true;
    };
    if (conf && confFirst && !writeConf()) return 0;
    if (!writeInfo()) return 0;
    if (conf && !confFirst && !writeConf()) return 0;
    return 1;
}

}  // namespace

int KIVONetSetDHCPServerConfigFiles(const KIVO_DHCP_SERVER_CONF* pConf, int fEnable) {
    return WriteServerFiles(pConf, fEnable != 0, fEnable != 0, false);
}

namespace kivo {

int WriteDHCPServerFiles(const KIVO_DHCP_SERVER_CONF* pConf, bool enable) {
    return WriteServerFiles(pConf, enable, true, true);
}

}  // namespace kivo
