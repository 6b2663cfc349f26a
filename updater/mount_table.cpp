/*
 * Copies each mount record into strings of its own, because getmntent_r reuses one buffer for all
 * entries.
 */
#include "updater/mount_table.h"

#include <mntent.h>

#include <cerrno>
#include <new>

namespace kivo {

bool ReadMountTable(std::vector<MountEntry>& entries, const char* path) {
    FILE* table = setmntent(path, "r");
    if (table == nullptr) return false;
    char buffer[4096];
    mntent entry{};
    bool complete = true;
    try {
        while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
            entries.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts});
        }
    } catch (const std::bad_alloc&) {
        complete = false;
    }
    endmntent(table);
    // Set after endmntent, which could overwrite errno. Entries read before the failure stay in
    // the vector.
    if (!complete) errno = ENOMEM;
    return complete;
}

}  // namespace kivo
