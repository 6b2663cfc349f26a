// The mount table as /proc/mounts lists it, for the room checks and the root mount.
#pragma once

#include <string>
#include <vector>

namespace kivo {

struct MountEntry {
    std::string source;   // the mounted device or file system name
    std::string dir;      // the mount point (escapes such as "\040" decoded)
    std::string type;     // file-system type
    std::string options;  // mount options, comma separated
};

// Reads every entry of the mount table. False (errno set) when it cannot be opened.
bool ReadMountTable(std::vector<MountEntry>& entries, const char* path = "/proc/mounts");

}  // namespace kivo
