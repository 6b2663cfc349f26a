#include "updater/root_mount.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_copy.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "updater/mount_table.h"

namespace {

constexpr char kDeviceDirectory[] = "/dev";
constexpr char kDiskPrefix[] = "hd";
constexpr char kRootMountPoint[] = "/tmpRoot";

// The files of the new package that system migration boots from, in copy order.
constexpr char kSystemPatchFiles[][kSystemPatchNameSize] = {"zImage", "rd.bin", "updater",
                                                            "VERSION"};
constexpr int kSystemPatchFileCount = 4;
// Four slots of 64 bytes make the 256 that the header promises to callers. A fifth name stops the
// build here until kSystemPatchListSize is raised; the count above is not checked by this, so it
// has to change along with the list.
static_assert(sizeof kSystemPatchFiles == kSystemPatchListSize);

struct FsMagicKind {
    unsigned long magic;
    int kind;
};
// File-system kinds by statfs magic number; "ext4" is recognised by its type name first.
constexpr FsMagicKind kFsKinds[] = {
    {0x25521814, 0},                                    // ufsd NTFS
    {0x4D44, 1},                                        // FAT
    {0xEF53, 2},     {0x6969, 2},     {0x01021994, 2},  // ext2/3, NFS, tmpfs
    {0x5346544E, 4}, {0x65735546, 4},                   // NTFS, FUSE
    {0xFF534D42, 5},                                    // CIFS
    {0x482B, 6},                                        // HFS+
    {0x9660, 7},                                        // ISO 9660
    {0x15013346, 8},                                    // UDF
};
// Kept out of the table because ext4 shares the magic number 0xEF53 with ext2/3, so a row for it
// could never be told apart from theirs.
constexpr int kExt4Kind = 3;

// Runs a tool with an argument vector, in the caller's directory and environment, and gives its
// exit status as a shell running the same command line would report it: the exit code, 128 plus
// the signal of a killed tool, 127 for a tool that cannot be executed and 255 when it could not
// be started or waited for. Device and folder paths reach the tool as single arguments and are
// never read by a shell.
int RunTool(std::initializer_list<const char*> args, bool quiet) {
    // Five slots give room for four arguments and the null pointer that ends the vector. The
    // longest call here, cp with -f, a file and a folder, uses exactly four; a fifth argument
    // would be refused with 255 below.
    std::array<const char*, 5> argv{};
    if (args.size() >= argv.size()) return 255;
    std::copy(args.begin(), args.end(), argv.begin());
    kivo::ChildSetup setup;
    setup.nullStreams = quiet;
    setup.onExecFailure = kivo::ChildSetup::ExecFailure::kExit127;
    const kivo::ChildOutcome outcome = kivo::RunToEnd(argv[0], argv.data(), setup);
    if (!outcome.waited) return 255;
    // The signal case has to be split off first, as WEXITSTATUS has a meaning only for a normal
    // exit. A tool killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(outcome.status)) return 128 + WTERMSIG(outcome.status);
    return WEXITSTATUS(outcome.status);
}

// Fills one record per mount point from the mount table; the number of entries found in all.
int FillFsInfo(std::span<const char* const> mountPoints, KIVO_FS_INFO* pInfo) {
    std::vector<kivo::MountEntry> mounts;
    if (!kivo::ReadMountTable(mounts)) {
        KIVO_LOG_ERR("%s:%d Failed to open /proc/mounts, errno=%s", std::strerror(errno));
        return -1;
    }
    // Counts matching mount entries, not mount points: two file systems stacked on one directory
    // add 2, so the result can exceed the number of points asked for.
    int found = 0;
    for (std::size_t i = 0; i < mountPoints.size(); ++i) {
        KIVO_FS_INFO& info = pInfo[i];
        // A point with nothing mounted keeps this zeroed record. Its fsType 0 is also the code for
        // ufsd NTFS, so an empty szPath, not the kind, marks a record that was not filled.
        std::memset(&info, 0, sizeof info);
        for (const kivo::MountEntry& mount : mounts) {
            // The directory must match as text, so "/tmpRoot/" does not find a mount listed as
            // "/tmpRoot". The loop goes on after a match, which lets a later entry for the same
            // directory overwrite the earlier one.
            if (mount.type == "aufs" || mount.dir != mountPoints[i]) continue;
            struct statfs status {};
            if (statfs(mountPoints[i], &status) != 0) {
                KIVO_LOG_ERR("%s:%d Failed to statfs %s", mountPoints[i]);
                continue;
            }
            const int kind = kivo::FileSystemKind(mount.type.c_str(), status.f_type);
            // An unknown kind is neither counted nor written, so the record stays zeroed or keeps
            // what an earlier entry put there.
            if (kind < 0) continue;
            std::snprintf(info.szPath, sizeof info.szPath, "%s", mountPoints[i]);
            std::snprintf(info.szSource, sizeof info.szSource, "%s", mount.source.c_str());
            info.rw = mount.options.starts_with("ro") ? KIVO_FS_READ_ONLY : KIVO_FS_READ_WRITE;
            // Widened before the products below, so that they are computed in 64 bits even where
            // the statfs fields are narrower: 2,000,000 blocks of 4096 bytes are 8,192,000,000,
            // more than 32 bits hold.
            const auto blockSize = static_cast<std::uint64_t>(status.f_bsize);
            info.availBytes = static_cast<std::uint64_t>(status.f_bavail) * blockSize;
            info.totalBytes = static_cast<std::uint64_t>(status.f_blocks) * blockSize;
            info.fsType = kind;
            ++found;
        }
    }
    return found;
}

}  // namespace

namespace kivo {

int FileSystemKind(const char* type, long magic) {
    if (type != nullptr && std::strcmp(type, "ext4") == 0) return kExt4Kind;
    // Keeps the low 32 bits, since a magic with its top bit set may arrive sign-extended:
    // 0xFFFFFFFFFF534D42 becomes 0xFF534D42 and matches the CIFS row.
    const auto value = static_cast<unsigned long>(magic) & 0xFFFFFFFFUL;
    for (const FsMagicKind& entry : kFsKinds) {
        if (entry.magic == value) return entry.kind;
    }
    return -1;
}

}  // namespace kivo

int DiskSysDevicePathGet(char* szDevPath, int cbDevPath) {
    if (szDevPath == nullptr || cbDevPath <= 0) {
        KIVO_LOG_ERR("%s:%d out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    char path[64];
    const int length = std::snprintf(path, sizeof path, "%s/%sa1", kDeviceDirectory, kDiskPrefix);
    // The length leaves out the terminator, hence the >=: "/dev/hda1" has 9 characters, so a
    // buffer of 9 is refused and one of 10 is enough.
    if (length >= cbDevPath) return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    std::memcpy(szDevPath, path, static_cast<std::size_t>(length) + 1);
    return 0;
}

int SystemPatchFileGet(char* szBuf, int cbBuf, int* pCount) {
    if (szBuf == nullptr || pCount == nullptr) {
        KIVO_LOG_ERR("%s:%d parameter cannot be NULL");
        return -1;
    }
    if (cbBuf < kSystemPatchListSize) return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    // Copies whole slots including their zero padding, so each name arrives terminated and name i
    // starts at byte i * 64.
    std::memcpy(szBuf, kSystemPatchFiles, kSystemPatchListSize);
    *pCount = kSystemPatchFileCount;
    return 0;
}

int FSInfoGet(const char* szMountPoint, KIVO_FS_INFO* pInfo) {
    if (szMountPoint == nullptr || pInfo == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    const char* const points[] = {szMountPoint};
    return FillFsInfo(points, pInfo);
}

int FSInfoGetAll(const KVLIBSZLIST* pMountPoints, KIVO_FS_INFO* pInfo, int cInfo) {
    if (pMountPoints == nullptr || pInfo == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    const int count = static_cast<int>(pMountPoints->nItem);
    if (cInfo < count) return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    // Covers the vector built here as well as the mount list that FillFsInfo reads, so running out
    // of memory becomes an error code instead of an exception.
    try {
        std::vector<const char*> points;
        for (int i = 0; i < count; ++i) {
            const char* point = KVLIBCSzListGet(pMountPoints, i);
            // A null entry becomes an empty string rather than being skipped; skipping it would
            // shift the later records away from their list positions.
            points.push_back(point != nullptr ? point : "");
        }
        return FillFsInfo(points, pInfo);
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
}

int UPDTMountRoot(const char* szDevPath, const char* szMountPoint) {
    if (szDevPath == nullptr || szMountPoint == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    int status = RunTool({"/bin/mkdir", "-p", szMountPoint}, true);
    if (status != 0) {
        KIVO_LOG_ERR("%s:%d fail to make directory :%s", szMountPoint);
        return status;
    }
    KIVO_FS_INFO mounted{};
    // The device is compared too, because another file system on this directory must not pass for
    // the root partition. A failed query (-1) counts as not mounted, and the mount is then tried.
    if (FSInfoGet(szMountPoint, &mounted) > 0 && std::strcmp(mounted.szSource, szDevPath) == 0) {
        KIVO_LOG_ERR("%s:%d already mounted. dev=%s, path=%s", szDevPath, szMountPoint);
        return 0;
    }
    status = RunTool({"/bin/mount", szDevPath, szMountPoint}, false);
    if (status != 0) {
        KIVO_LOG_ERR("%s:%d mount root partition failed. devPath=%s, path=%s", szDevPath,
                     szMountPoint);
    }
    return status;
}

int UPDTUmountRoot(const char* szMountPoint) {
    if (szMountPoint == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    return RunTool({"/bin/umount", "-f", szMountPoint}, false);
}

int UPDTCheckImageSpace(int count, const char szNames[][kSystemPatchNameSize],
                        const char* szMountPoint) {
    if (szNames == nullptr || szMountPoint == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    struct statfs status {};
    if (statfs(szMountPoint, &status) != 0) {
        KIVO_LOG_ERR("%s:%d failed to statfs %s", szMountPoint);
        return -1;
    }
    // Signed, so that the subtractions below can drop under zero and be noticed at the end; a
    // remainder of exactly 0 still passes. The old image folder is still on the disk at this
    // point, so its blocks do not count as free.
    std::int64_t room =
        static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat file {};
        if (stat(szNames[i], &file) != 0) {
            // The copy could not succeed either; failing here keeps the image folder that is
            // on the disk now, which the copy step would first remove.
            KIVO_LOG_ERR("%s:%d can't stat file %s", szNames[i]);
            return -1;
        }
        // st_blocks counts units of 512 bytes whatever the block size of the file system is: 8
        // blocks are 4096 bytes.
        room -= static_cast<std::int64_t>(file.st_blocks) * 512;
    }
    if (room < 0) {
        KIVO_LOG_ERR("%s:%d not enough space.");
        return -1;
    }
    return 0;
}

int UPDTPrepareBootFolder(const char* szFolder) {
    if (szFolder == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    int status = RunTool({"/bin/rm", "-rf", szFolder}, false);
    if (status != 0) {
        KIVO_LOG_ERR("%s:%d fail to clear kivo boot folder (%s). WEXITSTATUS()=%d", szFolder,
                     status);
    }
    // Overwrites the status of rm, so a failed removal is only logged and the result tells whether
    // mkdir succeeded.
    status = RunTool({"/bin/mkdir", "-p", szFolder}, false);
    if (status != 0) {
        KIVO_LOG_ERR("%s:%d fail to create kivo boot folder (%s). WEXITSTATUS()=%d", szFolder,
                     status);
    }
    return status;
}

int UPDTCopyImageFiles(int count, const char szNames[][kSystemPatchNameSize],
                       const char* szFolder) {
    if (szNames == nullptr || szFolder == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    for (int i = 0; i < count; ++i) {
        // Copied in the process instead of by "cp -f": only a regular file of the package, named
        // without a link, is taken (a FIFO would hang the copy, a link could name any file), and
        // the copy is synced into the folder. A failure counts as cp's status 1.
        if (kivo::CopyRegularFile(szNames[i], {szFolder, "", szNames[i]}) != 0) {
            constexpr int kCopyFailed = 1;
            KIVO_LOG_ERR("%s:%d cannot copy %s into %s: %s", szNames[i], szFolder,
                         std::strerror(errno));
            KIVO_LOG_ERR(
                "%s:%d fail to backup image files. file(%s), to path(%s), "
                "WEXITSTATUS()=%d",
                szNames[i], szFolder, kCopyFailed);
            return kCopyFailed;
        }
    }
    return 0;
}

namespace {

// The backup proper; the caller unmounts whatever happened here.
int BackupImageMounted(int count, const char names[][kSystemPatchNameSize]) {
    char device[32];
    int result = DiskSysDevicePathGet(device, sizeof device);
    if (result == 0) result = UPDTMountRoot(device, kRootMountPoint);
    if (result != 0) {
        KIVO_LOG_ERR("%s:%d fail to mount root partition at %s", kRootMountPoint);
        return result;
    }
    char folder[256];
    std::snprintf(folder, sizeof folder, "%s%s", kRootMountPoint, kImageFolder);
    if ((result = UPDTCheckImageSpace(count, names, kRootMountPoint)) != 0) {
        KIVO_LOG_ERR("%s:%d not enough space for backup kivo image.");
        return result;
    }
    if ((result = UPDTPrepareBootFolder(folder)) != 0) {
        KIVO_LOG_ERR("%s:%d fail to make kivo boot folder (%s).", folder);
        return result;
    }
    if ((result = UPDTCopyImageFiles(count, names, folder)) != 0) {
        KIVO_LOG_ERR("%s:%d fail to back up image to %s", folder);
        return result;
    }
    // The copies are synced into the folder; the folder, made afresh, is synced into the
    // partition here, not left to the unmount (which may fail, or never come before a power cut).
    const std::string inFolder = std::string(folder) + "/" + names[0];
    if (kivo::SyncEntry(inFolder.c_str()) != 0) {
        KIVO_LOG_ERR("%s:%d fail to sync %s: %s", folder, std::strerror(errno));
        return -1;
    }
    KIVO_LOG_ERR("%s:%d successfully backup image for System Migration in path (%s).", folder);
    return 0;
}

}  // namespace

int UPDTBackupMigrationImage() {
    // 1024 / 64 gives 16 slots, of which the list fills the first four. Passing names[0] with the
    // size of the whole array hands the slots over as one flat buffer.
    char names[1024 / kSystemPatchNameSize][kSystemPatchNameSize] = {};
    int count = 0;
    if (SystemPatchFileGet(names[0], sizeof names, &count) != 0) {
        KIVO_LOG_ERR("%s:%d fail to get system patch file names");
        return -1;
    }
    // Held in its own variable so that the exit status of the unmount cannot replace the outcome
    // of the backup.
    const int result = BackupImageMounted(count, names);
    (void)UPDTUmountRoot(kRootMountPoint);
    return result;
}
