// The share service: the appliance's shared folders, kept as records of the share database
// /usr/kivo/etc/shares.conf, a sectioned file (corelib/section_file.h) with one section per
// share, named by the share:
//
//   [music]
//   	path="/volume1/music"
//   	comment="Music library"
//   	hidden="no"
//   	encrypted="no"
//   	recyclebin="yes"
//
//   path        the shared folder. Its volume gives the share's kind: a folder below
//               /volumeUSB<n> lies on a USB disk, below /volumeSATA<n> on an eSATA disk,
//               anywhere else on an internal volume.
//   comment     free text shown to users
//   hidden      "yes": the share is left out of browse lists
//   encrypted   "yes": the folder is an encrypted one
//   recyclebin  "yes": files deleted over the network go to the share's recycle bin
//
// A missing key reads as empty ("no" for the switches). Records are written back whole, with
// every key they hold (also keys not named here), in the section writer's slot order, pairs as
// "\t%s=\"%s\"\n". The file-sharing service builds its configuration from these records when it
// starts. Every write of the database holds the named lock lock_smb (exclusive).
//
// The users' home folders are no record of the database. Their recycle bin is the switch
// enable_homeshare_recyclebin of /etc/kivoinfo.conf, which the service sets for the reserved
// share name "home".
#pragma once

#include "corelib/string_hash.h"
#include "corelib/string_list.h"

inline constexpr char kShareDatabasePath[] = "/usr/kivo/etc/shares.conf";
inline constexpr char kHomeShareName[] = "home";

// Selection bits of KIVOShareEnum: the kinds of shares listed, and which of them are listed
// also when hidden or encrypted.
enum KIVO_SHARE_ENUM_FLAG : int {
    SHARE_ENUM_INTERNAL = 0x001,   // on internal volumes
    SHARE_ENUM_USB = 0x002,        // on USB disks
    SHARE_ENUM_SATA = 0x004,       // on eSATA disks
    SHARE_ENUM_HIDDEN = 0x100,     // hidden shares too
    SHARE_ENUM_ENCRYPTED = 0x200,  // encrypted shares too
};

// Appends the names of the shares the flags select, in database order. The number appended;
// 0 without a database; -1 (error recorded).
int KIVOShareEnum(KVLIBSZLIST** ppList, int flags);
// Reads a share's record into the hash. 1; 0 when there is no such share (ERR_NO_SUCH_SHARE);
// -1 on error.
int KIVOShareGet(const char* szName, KVLIBSZHASH** ppRecord);
// Writes a share's record back. 0, or -1 (ERR_NO_SUCH_SHARE when there is no such share).
int KIVOShareSet(const char* szName, const KVLIBSZHASH* pRecord);
// Switches a share's recycle bin on or off: reads its record, sets its recyclebin key, writes
// it back; for "home" sets enable_homeshare_recyclebin in /etc/kivoinfo.conf. 0, or -1.
int KIVOShareSetRecycleBin(const char* szName, int fEnable);

namespace kivo {

// The operations above on a database at another path ("home" still goes to the settings).
int ShareEnum(const char* database, KVLIBSZLIST** ppList, int flags);
int ShareGet(const char* database, const char* name, KVLIBSZHASH** ppRecord);
int ShareSet(const char* database, const char* name, const KVLIBSZHASH* pRecord);
int ShareSetRecycleBin(const char* database, const char* name, bool enable);

}  // namespace kivo
