// The disk's system partition at /tmpRoot: the mount and unmount used by the version checks and
// by the image backup, the mount-table query they rely on, and the backup of the package's boot
// files into the image folder that system migration reads.
#pragma once

#include <cstdint>

#include "corelib/string_list.h"

// Size of one name slot of the system patch file list.
inline constexpr int kSystemPatchNameSize = 64;
// Bytes of the whole list (four slots).
inline constexpr int kSystemPatchListSize = 256;

// The image folder under the mount point of the disk's system partition.
inline constexpr char kImageFolder[] = "/.kivo/patch";

// What a mounted file system looks like.
enum KIVO_FS_RW : int {
    KIVO_FS_READ_WRITE = 1,
    KIVO_FS_READ_ONLY = 2,
};

// One mount point as FSInfoGet reports it.
struct KIVO_FS_INFO {
    char szPath[256];          // the mount point asked for
    char szSource[256];        // the mounted device as /proc/mounts writes it
    int rw;                    // KIVO_FS_READ_ONLY when the options begin with "ro", else 1
    std::uint64_t availBytes;  // free blocks for unprivileged users x block size
    std::uint64_t totalBytes;  // blocks x block size
    int fsType;                // file-system kind code
};

// "/dev/hda1" into the buffer. 0, or -1 (a missing buffer or zero size is logged; a buffer too
// small records ERR_NOT_ENOUGH_MEMORY).
int DiskSysDevicePathGet(char* szDevPath, int cbDevPath);

// The four system patch file names ("zImage", "rd.bin", "updater", "VERSION"), each in a slot of
// kSystemPatchNameSize bytes, and their count. The buffer needs kSystemPatchListSize bytes
// (smaller: ERR_NOT_ENOUGH_MEMORY, nothing copied). 0, or -1.
int SystemPatchFileGet(char* szBuf, int cbBuf, int* pCount);

// The file system mounted exactly at the mount point (entries of type "aufs" ignored; the last
// of several reported). The number of file systems found there (0: none, *pInfo zeroed), or -1
// when /proc/mounts cannot be read.
int FSInfoGet(const char* szMountPoint, KIVO_FS_INFO* pInfo);
// The same for every listed mount point, one record each (cInfo at least the list's item count,
// else ERR_NOT_ENOUGH_MEMORY). The number of file systems found in all, or -1.
int FSInfoGetAll(const KVLIBSZLIST* pMountPoints, KIVO_FS_INFO* pInfo, int cInfo);

// Creates the mount point and mounts the device there, unless that device is mounted there
// already. 0, or the exit status of the failing command.
int UPDTMountRoot(const char* szDevPath, const char* szMountPoint);
// Force-unmounts the mount point; the command's exit status.
int UPDTUmountRoot(const char* szMountPoint);

// Copies the package's boot files (taken from the current directory) into the image folder of
// the disk's system partition. 0, or non-zero on failure.
int UPDTBackupMigrationImage();
// 0 when the file system at the mount point has room for the listed files, else non-zero.
int UPDTCheckImageSpace(int count, const char szNames[][kSystemPatchNameSize],
                        const char* szMountPoint);
// Empties and recreates the folder. 0, or the exit status of the failed creation.
int UPDTPrepareBootFolder(const char* szFolder);
// Copies the listed files into the folder, stopping at the first failure. 0, or its exit status.
int UPDTCopyImageFiles(int count, const char szNames[][kSystemPatchNameSize], const char* szFolder);

namespace kivo {

// The file-system kind code of a mount: 3 for type "ext4", otherwise from the statfs magic
// number; -1 for a kind that is not reported.
int FileSystemKind(const char* type, long magic);

}  // namespace kivo
