/*
 * Writes the line that gives localhost read access under the local community, adding it to the
 * daemon's configuration or replacing the file, depending on the runsnmpd switch.
 */
#include "migration/snmp_steps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

int UpdateSnmpdCommunity() {
    // The daemon's own settings are kept when it runs; otherwise the file starts afresh.
    const bool running = KVLIBCFileCheckKeyValue("/etc/kivoinfo.conf", "runsnmpd", "yes", 0) == 1;
    kivo::File conf(std::fopen(kSnmpdConfPath, running ? "ae" : "we"));
    if (!conf) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d fail to open [%s]! errno=%d/%s", kSnmpdConfPath, error,
                     std::strerror(error));
        return -1;
    }
    // The leading newline keeps the new line apart from a last line that has no line end.
    const bool written =
        (!running || std::fputs("\n", conf.get()) >= 0) &&
        std::fprintf(conf.get(), "rocommunity %s localhost\n", kSnmpLocalCommunity) > 0;
    // Close stands first in the test so that it runs even after a failed write, and because
    // buffered output may fail only there.
    if (conf.Close() != 0 || !written) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d fail to write [%s]! errno=%d/%s", kSnmpdConfPath, error,
                     std::strerror(error));
        return -1;
    }
    return 0;
}
