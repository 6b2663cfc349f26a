// Whole-file replacement from memory, for files that are rewritten as a whole (the task store and
// its working copy, the crontab the task scheduler mirrors into).
//
// The new content goes to a new file in the target's directory that has no name yet (O_TMPFILE;
// where the file system cannot make one, a file named "<target>.tmp.<pid>" created exclusively).
// It is written completely, synced when asked, given the owner, group and permission bits of the
// file it replaces (or the given mode for a new file), linked as "<target>.tmp.<pid>" and renamed
// over the target. Readers see the old file or the new one; a process killed at any point leaves
// the target old or new, and only a kill between the link and the rename leaves the name
// "<target>.tmp.<pid>" behind, which RemoveLeftoverTemporaries removes once that process is gone.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace kivo {

enum class ExistingLink {
    kFollow,  // the target may be a symbolic link: its file gives owner and mode, the rename
              // replaces the link
    kRefuse,  // a symbolic link at the target is refused (ERR_OPEN_FAILED)
};

// Replaces the file at szPath by the content. A directory at the path is refused
// (ERR_OPEN_FAILED). 0, or -1 with the error recorded (ERR_OPEN_FAILED, ERR_WRITE_FAILED,
// ERR_RENAME_FAILED); the target is unchanged on every failure.
int ReplaceFile(const char* szPath, std::string_view content, mode_t newFileMode, bool fSync,
                ExistingLink link);

// Removes "<target>.tmp.<pid>" names in the target's directory whose process no longer runs (or
// is this one, which has no replacement under way when it calls this).
void RemoveLeftoverTemporaries(const char* szPath);

}  // namespace kivo
