// The one rewrite protocol of every configuration-file writer.
//
// The new content goes to a file in the target's own directory that has no name yet (O_TMPFILE,
// mode 0600, close-on-exec). Once it is complete it is flushed, synced and given the old file's
// owner, group and permission bits; only then does it get a name, "<path>.tmp.<pid>", which is
// renamed over the file at once, and the directory is synced. A reader sees the old file or the
// new one, never a mixture, and a power cut after a successful Commit cannot bring the old one
// back. Until the rename the original is untouched; an abandoned rewrite (any early return)
// leaves nothing behind.
//
// A process killed at any point before the link leaves nothing at all: a file without a name
// goes with its last descriptor. Killed between the link and the rename it leaves
// "<path>.tmp.<pid>", and so does a rename that fails (unless the caller asks for its removal).
// The next rewrite of the same path removes such a leftover once that process is gone (the name
// says whose it was: a name of that shape whose process still runs is left alone), and only when
// it is what a rewrite leaves: a regular file of the user this process runs as, with one link and
// the mode the rewrite gives the file (or 0600, the mode it is made with). Anything else under
// such a name belongs to someone else and stays. Where the file system cannot make a file
// without a name, the temporary file has that name from the start, with the same clean-up.
//
// States: idle -> open (Begin/BeginFresh/BeginReplacement succeeded) -> committed, or ->
// abandoned.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "corelib/file_handle.h"

namespace kivo {

// How ReplaceWholeFile and AtomicRewrite::BeginReplacement treat the file they replace.
struct WholeFileOptions {
    // The mode of a file that does not exist yet (and of every new file without
    // keepOwnerAndMode).
    mode_t newFileMode = 0644;
    // An existing file's owner, group and permission bits go to its replacement; without it the
    // replacement gets newFileMode and this process's user and group.
    bool keepOwnerAndMode = true;
    // A symbolic link at the path is refused (ERR_OPEN_FAILED) instead of being replaced by the
    // new file (its target is never written through either way).
    bool refuseSymbolicLink = false;
};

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
    // For content that replaces the file whole, whether it exists or not: no input. Anything at
    // the path but a regular file (or, unless refused, a symbolic link to one) is refused with
    // ERR_OPEN_FAILED. 0 or -1 (error recorded).
    [[nodiscard]] int BeginReplacement(const char* path, const WholeFileOptions& options);

    // The errno of the failed open when Begin answered kCannotOpen (ENOENT: no such file).
    [[nodiscard]] int OpenError() const { return openError_; }

    [[nodiscard]] FILE* Input() const { return input_.get(); }
    // A stream over the temporary file, for writers that format into one; made on first use
    // (until then the rewrite writes the file itself, without a stream). None when it cannot be
    // made.
    [[nodiscard]] FILE* Output();

    // Writes bytes to the temporary file; false with ERR_WRITE_FAILED recorded.
    [[nodiscard]] bool Put(std::string_view bytes);

    // Goes back to the start of the input for a second pass; false with ERR_SEEK_FAILED
    // recorded when the seek failed (the input would go on from wherever it stood).
    [[nodiscard]] bool RewindInput();

    // Finishes: the input must have been read to its end (else incompleteReadCode), then flush,
    // fsync, owner, mode, link, close, rename and a sync of the directory. 0, or -1 with the
    // error recorded; the original is unchanged on every failure except a failed sync of the
    // directory (ERR_WRITE_FAILED), where the new file is in place but may not survive a power
    // cut. A failed rename leaves the complete temporary file under its name with
    // kKeepTemporary (until the next rewrite of the path removes it).
    [[nodiscard]] int Commit(int incompleteReadCode,
                             OnRenameFailure onRenameFailure = OnRenameFailure::kKeepTemporary);

    // Closes and deletes the temporary file; the original stays as it was.
    void Abandon();

    // Syncs the directory that holds the path, making a rename in it durable. 0, or -1 (errno
    // set; nothing recorded).
    static int SyncDirectoryOf(const char* path);

    // The name a rewrite of the path by this process gives its temporary file.
    [[nodiscard]] static std::string TemporaryNameOf(const char* path);

    // Whether a name in a folder is "<base>.tmp.<pid>" of a process that is gone, or of `self`
    // (which knows it has nothing under way there): what an interrupted run left.
    [[nodiscard]] static bool IsAbandonedTemporary(std::string_view name, std::string_view base,
                                                   pid_t self);

  private:
    [[nodiscard]] int CreateTemporary(const char* path);
    [[nodiscard]] int GiveOwnerAndMode(int fd) const;
    [[nodiscard]] bool GiveName();
    // Whether a file is one this rewrite's protocol could have left (see above).
    [[nodiscard]] bool IsLeftover(const struct stat& status) const;
    // Removes what rewrites of the path left behind: "<path>.tmp.<pid>" whose process no longer
    // runs (or is this one, which has no rewrite of the path under way when it calls this). It
    // reads the directory through directory_, once per rewrite.
    void RemoveLeftovers(pid_t self) const;
    // Writes out what Put holds back; false with ERR_WRITE_FAILED recorded.
    [[nodiscard]] bool WritePending();
    [[nodiscard]] int OutputFd() const;

    std::string path_;
    std::string name_;           // the file's name in its directory
    std::string temporaryPath_;  // the temporary file's name, once it has one
    File input_;
    // The directory that holds the file, open from the start of the rewrite to its end: the
    // temporary file is made, named and renamed in it, and it is synced through it.
    Fd directory_;
    // The temporary file; owned by output_ once a stream over it is asked for.
    Fd outputFd_;
    File output_;
    // Small pieces collected for one write (without a stream).
    std::string pending_;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    mode_t mode_ = 0;
    int openError_ = 0;
};

// Replaces the file at the path by the content, through the protocol above (the whole file
// written from memory). 0, or -1 with the error recorded (ERR_OPEN_FAILED, ERR_WRITE_FAILED,
// ERR_RENAME_FAILED); on a failure before the rename the file is unchanged and nothing is left
// beside it.
int ReplaceWholeFile(const char* path, std::string_view content,
                     const WholeFileOptions& options = {});

}  // namespace kivo
