#include "migration/snmp_steps.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "corelib/atomic_rewrite.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "corelib/regular_file.h"

int UpdateSnmpdCommunity() {
    // The daemon's own settings are kept when it runs; otherwise the file starts afresh. Either
    // way the file is replaced whole, and only when its name holds a regular file or nothing: a
    // link planted there is refused rather than written through, a FIFO or device rather than
    // waited on.
    const bool running = KVLIBCFileCheckKeyValue("/etc/kivoinfo.conf", "runsnmpd", "yes", 0) == 1;
    const kivo::File current =
        kivo::OpenRegularFileForReading(kSnmpdConfPath, kivo::LinkPolicy::kRefuse);
    if (!current && errno != ENOENT) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d fail to open [%s]! errno=%d/%s", kSnmpdConfPath, error,
                     std::strerror(error));
        return -1;
    }
    std::string content;
    if (running && current && !kivo::ReadAll(current.get(), content)) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d fail to read [%s]! errno=%d/%s", kSnmpdConfPath, error,
                     std::strerror(error));
        return -1;
    }
    if (running) content += '\n';
    content += std::string("rocommunity ") + kSnmpLocalCommunity + " localhost\n";
    kivo::WholeFileOptions options;
    options.newFileMode = kivo::DefaultCreationMode();
    options.refuseSymbolicLink = true;
    if (kivo::ReplaceWholeFile(kSnmpdConfPath, content, options) != 0) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d fail to write [%s]! errno=%d/%s", kSnmpdConfPath, error,
                     std::strerror(error));
        return -1;
    }
    return 0;
}
