// Copying a file into a folder of the appliance without starting a program: a copy that
// neither writes through a link someone planted nor waits on a FIFO, and leaves the destination
// whole at its old or its new content, whatever happens.
//
// The source must be a regular file, named without a link. The destination is a file `name` in
// the folders `folders` below `base`: `base` is a folder of the system that already exists (it
// is reached as it stands); the folders below it are made where they are missing (mode 0777
// less the umask, as mkdir -p makes them, each synced into its folder at once), and each must be
// a real folder, never a link to one.
// The file is written through the rewrite protocol (corelib/atomic_rewrite.h): a complete,
// synced new file is renamed over the name. The name may hold nothing or a regular file, whose
// owner, group and mode the copy keeps, as cp does; a link, FIFO, device or folder there is
// refused and left as it is. A new file gets the source's permission bits less the umask.
//
// The folders are checked when the copy starts: one that is swapped for a link while the copy
// runs is not noticed.
#pragma once

#include "corelib/file_handle.h"

namespace kivo {

// Makes the folders (a relative path such as "packages/MailDepot/OldConf"; "" for none) below
// the existing folder base, where they are missing. An open descriptor of the last folder, or an
// empty Fd with ERR_MKDIR_FAILED recorded and errno set (ELOOP: a link stands where a folder
// should; ENOTDIR: something else does).
Fd MakeFolders(const char* base, const char* folders);

struct CopyDestination {
    const char* base;     // an existing folder of the system: "/usr/kivo/etc"
    const char* folders;  // made below it where missing: "ssl/ssl.intercrt", or ""
    const char* name;     // the file in the last folder: "server-ca.crt"
};

// Copies the source to the destination. 0, or -1 with the error recorded: ERR_OPEN_FAILED (the
// source, or what stands at the destination, is not a regular file or is a link),
// ERR_MKDIR_FAILED (a folder), ERR_READ_FAILED, ERR_WRITE_FAILED, ERR_RENAME_FAILED; errno tells
// the cause. On every failure the destination is as it was.
int CopyRegularFile(const char* source, const CopyDestination& destination);

}  // namespace kivo
