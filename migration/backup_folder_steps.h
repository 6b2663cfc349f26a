// Migration step of the backup sets: earlier releases named the shares a set backs up
// (bkp_shares="music,photo"); the current one names folders (bkp_folders="/music:/photo").
// Each backup configuration file holds one section per backup set.
#pragma once

#include <cstddef>

inline constexpr char kLocalBackupConf[] = "/etc/kivolocalbkp.conf";
inline constexpr char kNetBackupConf[] = "/etc/kivonetbkp.conf";
inline constexpr char kS3BackupConf[] = "/etc/kivonetbkps3.conf";

// Converts the sets of the local, network and S3 backup files, in that order; the first file
// that fails stops the step. 0 or -1.
int UpdateBkpConf();

namespace kivo {

// The size of the folder list a share list converts into, its terminating zero included.
inline constexpr size_t kFolderListSize = 4095;

// Share list to folder list: "/" before the first name and ":/" for every ",", so music,photo
// becomes /music:/photo; an empty list stays empty. 0, or -1 when the result with its zero does
// not fit the size, or a "," would need the last two places before the zero.
int ShareListToFolderList(const char* shares, char* folders, size_t size);

// Converts every backup set of one file whose section has no bkp_folders: the folder list of its
// bkp_shares is set, bkp_shares dropped. A file that is not a regular file has nothing to
// convert. 0, or -1 (logged) when a set has neither key or a list does not fit, or the file
// cannot be read or rewritten; sets converted before stay converted.
int ConvertBackupSets(const char* file);

}  // namespace kivo
