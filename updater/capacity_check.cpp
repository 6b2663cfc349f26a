#include "updater/capacity_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status_files.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/settings_shortcuts.h"
#include "updater/mount_table.h"

namespace {

constexpr char kRaidDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/hda";
constexpr char kPartitionTool[] = "/sbin/sfdisk";
constexpr char kVolumePrefix[] = "/volume";

// Room kept free on the system partition besides the unpacked archive.
constexpr std::int64_t kSystemReserveKB = 10240;
// The next boot grows partition 1 only when partition 3 starts above this sector ...
constexpr std::uint64_t kLastFixedPartition3Start = 1333331;
// ... and partition 1 has one of the sizes the factory layouts gave it.
constexpr std::uint64_t kGrowableSystemSectors[] = {273042, 530082};

// The most kilobytes a volume can have: its size in bytes is a 64-bit count.
constexpr std::int64_t kLargestVolumeKB = static_cast<std::int64_t>(UINT64_MAX / 1024);

// Limits of the partition tool's command line and of the line read from it.
constexpr std::size_t kPartitionCommandLimit = 63;
constexpr std::size_t kPartitionLineLimit = 255;

bool IsFieldSeparator(char c) {
    return c == ' ' || c == '\t';
}

// Size of /dev/md0 in kilobytes; false when it cannot be asked.
bool RaidSystemSizeKB(std::uint32_t& sizeKB) {
    kivo::Fd device(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!device) {
        KIVO_LOG_ERR("%s:%d Failed to open [%s]", kRaidDevice);
        return false;
    }
    std::uint64_t bytes = 0;
    if (ioctl(device.get(), BLKGETSIZE64, &bytes) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    // The cast keeps 32 bits, which in kilobytes covers devices below 4 TiB.
    sizeKB = static_cast<std::uint32_t>(bytes / 1024);
    return true;
}

// Size of partition 1 of the disk in kilobytes, counted as the next boot will size it.
bool DiskSystemSizeKB(std::uint32_t& sizeKB) {
    std::uint64_t start = 0;
    int id = 0;
    const std::int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
    if (sectors < 0) {
        KIVO_LOG_ERR("%s:%d RCPartitionConfigs(/dev/hda1) failed");
        return false;
    }
    std::uint64_t counted = static_cast<std::uint64_t>(sectors);
    // With partition 3 starting above the limit, a partition of 530082 sectors counts as 722862,
    // which gives 361431 KB instead of 265041 KB.
    if (IsSystemPartitionResizeable(counted) == 1) counted = kResizedSystemSectors;
    // Sectors are 512 bytes here, so two of them make a kilobyte.
    sizeKB = static_cast<std::uint32_t>(counted / 2);
    return true;
}

bool AllDigits(const char* text) {
    // Without this test an empty text would pass the loop and count as a number, and a bare
    // "/volume" would be accepted as a volume path.
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    }
    return true;
}

// "<digits>" or "<digits>/<anything>".
bool DigitsThenEndOrSlash(const char* rest) {
    const char* slash = std::strchr(rest, '/');
    const std::string digits = slash ? std::string(rest, slash) : std::string(rest);
    return AllDigits(digits.c_str());
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

namespace kivo {

// Collects up to five fields, then converts three of them. "/dev/hda1 63 530144 530082 83 Linux"
// gives start 63, sectors 530082 and id 0x83, which is 131. The output is written only once the
// line has passed the length test.
bool ParsePartitionLine(std::string_view line, PartitionLine& out) {
    std::string fields[5];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < 5) {
        while (pos < line.size() && IsFieldSeparator(line[pos])) ++pos;
        if (pos >= line.size()) break;
        const std::size_t begin = pos;
        while (pos < line.size() && !IsFieldSeparator(line[pos])) ++pos;
        fields[count++] = std::string(line.substr(begin, pos - begin));
    }
    // The scan stops right behind the fifth field. If the line ends there, the id may have been
    // cut short by the length limit of the caller, so the line is refused.
    if (count < 5 || pos >= line.size() || !IsFieldSeparator(line[pos])) return false;
    out.start = std::strtoull(fields[1].c_str(), nullptr, 10);
    out.sectors = std::strtoll(fields[3].c_str(), nullptr, 10);
    out.id = static_cast<int>(std::strtol(fields[4].c_str(), nullptr, 16));
    return true;
}

}  // namespace kivo

std::int64_t RCPartitionConfigs(int partition, const char* szDisk, std::uint64_t* pStart,
                                int* pId) {
    if (partition <= 0 || szDisk == nullptr) return -1;
    std::string_view disk(szDisk);
    // Both "/dev/hda" and "hda" become "hda" here, and the prefix is put back once below.
    if (disk.starts_with("/dev/")) disk.remove_prefix(5);

    try {
        const std::string option = "-N" + std::to_string(partition);
        const std::string device = "/dev/" + std::string(disk);
        // The tool is started with an argument vector: a disk name reaches it as one argument
        // and is never read by a shell. Its standard error goes to /dev/null.
        const std::string commandLine =
            std::string(kPartitionTool) + " -l -uS " + option + " " + device + " 2>/dev/null";
        // The limit is measured on the full text, redirection included, although that text is only
        // used for this test and the log. Partition 1 of "/dev/hda" makes 44 characters, well
        // within 63.
        if (commandLine.size() > kPartitionCommandLimit) {
            KIVO_LOG_ERR("%s:%d command too long: %s", commandLine.c_str());
            return -1;
        }
        const char* const argv[] = {kPartitionTool, "-l",           "-uS",
                                    option.c_str(), device.c_str(), nullptr};
        std::string output;
        const kivo::ChildOutcome outcome =
            kivo::RunForOutput(kPartitionTool, argv, kivo::ChildSetup{}, output);
        // Only a tool that could not be started ends here. The exit status is not consulted: empty
        // or unusable output fails in the parser below.
        if (!outcome.started) return -1;
        std::string_view line(output);
        // Without a newline, find returns npos and substr keeps the whole output.
        line = line.substr(0, line.find('\n'));
        line = line.substr(0, kPartitionLineLimit);

        kivo::PartitionLine fields;
        if (!kivo::ParsePartitionLine(line, fields)) return -1;
        // Reached only after a complete parse, so on failure the caller's variables keep their old
        // values. Either pointer may be null.
        if (pStart != nullptr) *pStart = fields.start;
        if (pId != nullptr) *pId = fields.id;
        return fields.sectors;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Looks at partition 3 first, because partition 1 can only grow if there is space in front of it.
// A listing that fails means "not resizeable", so the caller falls back to the present size.
int IsSystemPartitionResizeable(std::uint64_t systemSectors) {
    std::uint64_t start = 0;
    int id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        KIVO_LOG_ERR("%s:%d RCPartitionConfigs(/dev/hda3) failed");
        return 0;
    }
    if (start <= kLastFixedPartition3Start) {
        KIVO_LOG_ERR("%s:%d System Partition is not resizeable. (%llu)",
                     static_cast<unsigned long long>(start));
        return 0;
    }
    for (const std::uint64_t growable : kGrowableSystemSectors) {
        // Only an exact match counts: 530082 qualifies, 530081 does not.
        if (systemSectors == growable) return 1;
    }
    return 0;
}

int IsSystemPartitionSufficient(std::int64_t extractSizeKB) {
    std::uint32_t sizeKB = 0;
    const bool known =
        KVLIBCConfSupportRaid() == 1 ? RaidSystemSizeKB(sizeKB) : DiskSystemSizeKB(sizeKB);
    if (!known) return 0;
    // A VERSION value near the 64-bit limit must not wrap round to a small room.
    long long requiredKB = 0;
    if (__builtin_add_overflow(extractSizeKB, kSystemReserveKB, &requiredKB)) {
        requiredKB = INT64_MAX;
    }
    if (requiredKB > static_cast<long long>(sizeKB)) {
        KIVO_LOG_ERR("%s:%d System Partition is not sufficient. (%lu < %lld)",
                     static_cast<unsigned long>(sizeKB), requiredKB);
        return 0;
    }
    return 1;
}

int CheckSystemPartitionSize(const UPDT_PATCH_INFO* pPatchInfo) {
    if (pPatchInfo == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    if (IsSystemPartitionSufficient(pPatchInfo->extractsize) == 0) {
        UPDTSetMessage(kMsgSystemVolumeInsufficient);
        return -1;
    }
    return 0;
}

int FSPathEnum(const char* szPrefix, int flags, KVLIBSZLIST** ppList) {
    // The caller must pass a list that is already allocated; entries are appended to it.
    if (ppList == nullptr || *ppList == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    std::vector<kivo::MountEntry> mounts;
    if (!kivo::ReadMountTable(mounts)) {
        // Kept at once, because the calls below may change errno before it is used to choose the
        // error code.
        const int err = errno;
        // "%s" with strerror prints what "%m" would.
        KIVO_LOG_DEBUG("%s:%d Failed to open /proc/mounts, errno=%s", std::strerror(err));
        KIVO_ERROR(err == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_OPEN_FAILED);
        return -1;
    }
    for (const kivo::MountEntry& mount : mounts) {
        if (mount.type == "aufs") continue;
        // A plain text comparison, so "/volume" also lets "/volumeUSB1" and "/volumeX2" through.
        // Callers that need one class must sort the paths themselves.
        if (szPrefix != nullptr && !mount.dir.starts_with(szPrefix)) continue;
        if (flags != 0) {
            const bool readOnly = mount.options.starts_with("ro");
            const bool readWrite = mount.options.starts_with("rw");
            if (!((readOnly && (flags & FS_PATH_RO)) || (readWrite && (flags & FS_PATH_RW)))) {
                continue;
            }
        }
        // Entries pushed before a failure stay in the list, which still belongs to the caller.
        if (KVLIBCSzListPush(ppList, mount.dir.c_str()) < 0) return -1;
    }
    return 0;
}

std::uint64_t FSGetAvailSize(const char* szMountPoint) {
    if (szMountPoint == nullptr) return 0;
    struct statfs info {};
    if (statfs(szMountPoint, &info) != 0) return 0;
    // Both factors are widened before the multiplication, so the product is not cut to 32 bits
    // where these fields are narrow.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_bsize);
}

int VolumePathParse(const char* szPath, int* pClass, int* pNumber) {
    if (szPath == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    struct Prefix {
        const char* text;
        int volumeClass;
        bool strictDigits;  // the rest must be digits, optionally followed by "/..."
    };
    // Tried in order. "/volume" is the beginning of the other three, so it must stay last, or
    // "/volumeX1" would be compared with the wrong entry and rejected.
    static constexpr Prefix kPrefixes[] = {
        {"/volumeX", KIVO_VOLUME_X, true},
        {"/volumeUSB", KIVO_VOLUME_USB, false},
        {"/volumeSATA", KIVO_VOLUME_SATA, false},
        {"/volume", KIVO_VOLUME_INTERNAL, true},
    };
    for (const Prefix& prefix : kPrefixes) {
        if (!StartsWith(szPath, prefix.text)) continue;
        const char* rest = szPath + std::strlen(prefix.text);
        // Nothing after a failed digit test could match, so the search ends and the path is
        // reported as unsupported. "/volume1a" and "/volume" end here.
        if (prefix.strictDigits && !DigitsThenEndOrSlash(rest)) break;
        if (pClass != nullptr) *pClass = prefix.volumeClass;
        // strtol stops at the first character that is no digit: "/volume12/data" gives 12.
        if (pNumber != nullptr) *pNumber = static_cast<int>(std::strtol(rest, nullptr, 10));
        return 0;
    }
    KIVO_LOG_DEBUG("%s:%d NOT supported volume path: %s", szPath);
    return -1;
}

namespace {

void SetInsufficientCapacityMessage(std::int64_t requiredKB) {
    char message[256];
    // Whole megabytes plus one, since the free space must exceed the requirement: 2047 KB is shown
    // as 2, and 2048 KB as 3.
    const double megabytes = static_cast<double>(requiredKB / 1024 + 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(message, sizeof message, kMsgInsufficientCapacityFormat, megabytes);
#pragma GCC diagnostic pop
    UPDTSetMessage(message);
}

// Returns 0 as soon as one internal volume has room, and also when none is mounted. The user
// message is set only when internal volumes exist and all are too small; a failed listing returns
// -1 without it.
int CheckPackageSizeOn(kivo::SzListOwner& volumes, std::int64_t requiredKB) {
    if (FSPathEnum(kVolumePrefix, FS_PATH_RW, volumes.address()) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to enumerate file system path, errno=%d \n", KVLIBCErrorCode());
        return -1;
    }
    const int listed = static_cast<int>(volumes.get()->nItem);
    int external = 0;
    bool roomFound = false;
    for (int i = 0; i < listed && !roomFound; ++i) {
        const char* path = KVLIBCSzListGet(volumes.get(), i);
        int volumeClass = 0;
        int number = 0;
        if (path == nullptr || VolumePathParse(path, &volumeClass, &number) != 0 ||
            volumeClass != KIVO_VOLUME_INTERNAL) {
            // Paths that cannot be read or parsed are counted here too, so they never take part in
            // the space comparison.
            ++external;
            continue;
        }
        const std::uint64_t availableKB = FSGetAvailSize(path) / 1024;
        // The sign is tested first, because a negative requirement cast to unsigned would become
        // huge and no volume would pass. The comparison is strict: 1000000 KB free does not
        // satisfy a requirement of 1000000 KB.
        roomFound = requiredKB < 0 || availableKB > static_cast<std::uint64_t>(requiredKB);
    }
    // Packages are only staged on internal volumes: without one there is nothing to check.
    if (external == listed) return 0;

    KIVO_LOG_ERR("%s:%d [%s] Find [%d] internal volume, external volume count= [%d]",
                 "CheckPackageSize", listed, external);
    if (roomFound) return 0;
    SetInsufficientCapacityMessage(requiredKB);
    return -1;
}

// Twice the packages' size, the room they need; at the 64-bit limits it stays there instead of
// wrapping round.
std::int64_t PackageRoomKB(std::int64_t packageKB) {
    std::int64_t requiredKB = 0;
    if (__builtin_mul_overflow(packageKB, std::int64_t{2}, &requiredKB)) {
        requiredKB = packageKB < 0 ? INT64_MIN : INT64_MAX;
    }
    return requiredKB;
}

}  // namespace

int CheckPackageSize(const UPDT_PATCH_INFO* pPatchInfo) {
    if (pPatchInfo == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    const std::int64_t requiredKB = PackageRoomKB(pPatchInfo->packageextractsize);
    kivo::SzListOwner volumes(KVLIBCSzListAlloc(0));
    int result = -1;
    if (requiredKB > kLargestVolumeKB) {
        // No volume can hold it, internal or external: the package is refused outright.
        KIVO_LOG_ERR("%s:%d [%s] %lld KB needed, more than any volume can hold", "CheckPackageSize",
                     static_cast<long long>(requiredKB));
        SetInsufficientCapacityMessage(requiredKB);
    } else if (volumes) {
        result = CheckPackageSizeOn(volumes, requiredKB);
    }
    KIVO_LOG_ERR("%s:%d %s, err=%d", "CheckPackageSize", result);
    return result;
}
