// The one rewrite protocol of every configuration-file writer.
//
// The new content goes to "<path>.XXXXXX" (created exclusively, mode 0600, close-on-exec) in
// the file's own directory; once it is complete it is flushed, synced, given the old file's
// owner, group and permission bits and renamed over the file, and the directory is synced, so a
// reader sees the old file or the new one, never a mixture, and a power cut after a successful
// Commit cannot bring the old one back. Until the rename the original is untouched; an
// abandoned rewrite (any early return) closes and deletes the temporary file. A process killed
// before the rename leaves its temporary file behind: nothing can tell it later from an
// administrator's file of the same name shape, so it is never deleted automatically.
//
// States: idle -> open (Begin/BeginFresh succeeded) -> committed, or -> abandoned.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "corelib/file_handle.h"

namespace kivo {

class AtomicRewrite {
public:
    enum class Start {
        kOk,          // input open, temporary file created
        kCannotOpen,  // the file cannot be opened for reading (ERR_OPEN_FAILED recorded)
        kFailed,      // anything else (error recorded)
    };
    enum class OnRenameFailure { kKeepTemporary, kRemoveTemporary };
    // Whether a file that does not exist is a failure to record (the operation needs the file)
    // or an expected answer (the operation creates the file then, and a call that succeeds
    // must not leave a failure in the error record).
    enum class Missing { kIsFailure, kIsExpected };

    AtomicRewrite() = default;
    AtomicRewrite(const AtomicRewrite&) = delete;
    AtomicRewrite& operator=(const AtomicRewrite&) = delete;
    ~AtomicRewrite() { Abandon(); }

    // Opens the existing file without waiting (a FIFO never blocks the caller), reads its
    // status (anything but a regular file is refused with ERR_OPEN_FAILED: a directory, and a
    // FIFO or device that a rename would replace by a regular file) and creates the temporary
    // file next to it. With Missing::kIsExpected a file that does not
    // exist answers kCannotOpen (OpenError ENOENT) without recording anything.
    [[nodiscard]] Start Begin(const char* path, Missing missing = Missing::kIsFailure);
    // For a file that does not exist yet: no input; the result gets this mode and the calling
    // process's user and group. 0 or -1 (error recorded).
    [[nodiscard]] int BeginFresh(const char* path, mode_t mode);

    // The errno of the failed open when Begin answered kCannotOpen (ENOENT: no such file).
    [[nodiscard]] int OpenError() const { return openError_; }

    [[nodiscard]] FILE* Input() const { return input_.get(); }
    [[nodiscard]] FILE* Output() const { return output_.get(); }

    // Writes bytes to the temporary file; false with ERR_WRITE_FAILED recorded.
    [[nodiscard]] bool Put(std::string_view bytes);

    // Goes back to the start of the input for a second pass; false with ERR_SEEK_FAILED
    // recorded when the seek failed (the input would go on from wherever it stood).
    [[nodiscard]] bool RewindInput();

    // Finishes: the input must have been read to its end (else incompleteReadCode), then flush,
    // fsync, owner, mode, close, rename and a sync of the directory. 0, or -1 with the error
    // recorded; the original is unchanged on every failure except a failed sync of the
    // directory (ERR_WRITE_FAILED), where the new file is in place but may not survive a power
    // cut.
    [[nodiscard]] int Commit(int incompleteReadCode,
                             OnRenameFailure onRenameFailure = OnRenameFailure::kKeepTemporary);

    // Closes and deletes the temporary file; the original stays as it was.
    void Abandon();

    // Syncs the directory that holds the path, making a rename in it durable. 0, or -1 (errno
    // set; nothing recorded).
    static int SyncDirectoryOf(const char* path);

private:
    [[nodiscard]] int CreateTemporary(const char* path);
    [[nodiscard]] int GiveOwnerAndMode(int fd) const;

    std::string path_;
    std::string temporaryPath_;
    File input_;
    File output_;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    mode_t mode_ = 0;
    int openError_ = 0;
};

}  // namespace kivo
