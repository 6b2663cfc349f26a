// Writes, inside the simulated appliance, the files that the configuration upgrade never writes
// with these settings but the system's services do, so that the distribution's readers can judge
// them too:
//
//   service_file_writer dhcp-server IFNAME TAG LEASE START END NETMASK ROUTER DNS1 DNS2 DOMAIN
//       the DHCP server files of the interface and tag, switched on (DNS2 and DOMAIN may be "")
//   service_file_writer cache PATH DUPLICATES
//       a lookup-cache database file with the records of lookup_cache_records.h and every kind of
//       bookkeeping record; DUPLICATES 1 opens it with duplicate keys allowed
//
// Exit status 0 when everything was written; otherwise 1 with the failure and the error record on
// standard error, 2 for a wrong call.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/database_file.h"
#include "corelib/error.h"
#include "corelib/string_list.h"
#include "lookup_cache_records.h"
#include "services/network/dhcp_server.h"

namespace {

int Failed(const char* what) {
    std::fprintf(stderr, "%s failed [0x%04X %s:%d]\n", what,
                 static_cast<unsigned>(KVLIBCErrorCode()), KVLIBCErrorFile(), KVLIBCErrorLine());
    return 1;
}

// Copies a text into a fixed field; false when it does not fit.
template <size_t N>
bool Fill(char (&field)[N], const char* text) {
    if (std::strlen(text) >= N) return false;
    std::strcpy(field, text);
    return true;
}

int WriteDhcpServer(char** args) {
    KIVO_DHCP_SERVER_CONF conf{};
    conf.leaseTime = std::atoi(args[2]);
    if (!Fill(conf.ifname, args[0]) || !Fill(conf.tag, args[1]) ||
        !Fill(conf.rangeStart, args[3]) || !Fill(conf.rangeEnd, args[4]) ||
        !Fill(conf.netmask, args[5]) || !Fill(conf.router, args[6]) || !Fill(conf.dns1, args[7]) ||
        !Fill(conf.dns2, args[8]) || !Fill(conf.domainSearch, args[9])) {
        std::fprintf(stderr, "a value does not fit its field\n");
        return 2;
    }
    return KIVONetSetDHCPServerConfigFiles(&conf, 1) == 1
               ? 0
               : Failed("KIVONetSetDHCPServerConfigFiles");
}

int StoreList(KIVOBDB* db, const char* name, int hidden) {
    kivo::SzListOwner list(KVLIBCSzListAlloc(512));
    if (!list) return Failed("KVLIBCSzListAlloc");
    for (const auto& item : kivo::test::kCacheListItems) {
        if (KVLIBCSzListPush(list.address(), item.c_str()) < 0) return Failed("KVLIBCSzListPush");
    }
    return KVLIBCListDBSet(db, name, list.get(), hidden) == 0 ? 0 : Failed("KVLIBCListDBSet");
}

int FillCache(KIVOBDB* db) {
    for (const auto& record : kivo::test::CacheRecords()) {
        if (KVLIBCBdbSet(db, record.key.data(), record.key.size(), record.value.data(),
                         record.value.size()) != 0) {
            return Failed("KVLIBCBdbSet");
        }
    }
    if (KVLIBCBdbDeprecatedSet(db, kivo::test::kCacheDeprecatedMark) != 0) {
        return Failed("KVLIBCBdbDeprecatedSet");
    }
    if (KVLIBCBdbConfSyncTimeSet(db, kivo::test::kCacheSyncTime) != 0) {
        return Failed("KVLIBCBdbConfSyncTimeSet");
    }
    if (KVLIBCBdbFileSyncTimeSet(db, kivo::test::kCacheSourceFile) != 0) {
        return Failed("KVLIBCBdbFileSyncTimeSet");
    }
    if (const int failed = StoreList(db, kivo::test::kCacheHiddenListName, 1); failed != 0) {
        return failed;
    }
    return StoreList(db, kivo::test::kCacheVisibleListName, 0);
}

int WriteCache(const char* path, const char* duplicates) {
    KIVOBDB* db = KVLIBCBdbOpen(path, O_RDWR | O_CREAT, std::atoi(duplicates));
    if (db == nullptr) return Failed("KVLIBCBdbOpen");
    const int result = FillCache(db);
    if (KVLIBCBdbClose(db) != 0) return Failed("KVLIBCBdbClose");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "dhcp-server" && argc == 12) return WriteDhcpServer(argv + 2);
    if (command == "cache" && argc == 4) return WriteCache(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: %s dhcp-server IFNAME TAG LEASE START END NETMASK ROUTER DNS1 DNS2 "
                 "DOMAIN\n       %s cache PATH DUPLICATES\n",
                 argv[0], argv[0]);
    return 2;
}
