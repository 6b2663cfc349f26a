// Opening the files the appliance holds, which someone else may have replaced: a FIFO would
// block the open (or the first read) until another process comes, a device such as
// /dev/urandom never ends, and a link may name a file that is not the one meant. A settings
// file, a copied file or a written file is only ever a regular file.
#pragma once

#include <sys/types.h>

#include "corelib/file_handle.h"

namespace kivo {

// Whether a symbolic link at the name itself is followed to the file it names, or refused.
enum class LinkPolicy { kFollow, kRefuse };

// Opens the path when it names a regular file, with the access flags given (O_RDONLY, O_WRONLY,
// O_RDWR, with O_APPEND, O_CREAT, O_TRUNC ...; mode for a file that O_CREAT makes). The open is
// close-on-exec and never waits: what the name holds is looked at before it is opened, so a
// FIFO or device that stands there is never opened at all, and the open itself carries
// O_NONBLOCK and O_NOCTTY, and the opened file is checked once more, for one that took the name
// in between. With LinkPolicy::kRefuse a link at the name is refused (O_NOFOLLOW); a file is
// never created through a link, also when links are followed (a dangling link is refused).
//
// An empty Fd on failure, with errno: ENOENT (nothing there, without O_CREAT), ELOOP (a refused
// link), EISDIR (a folder), EINVAL (a FIFO, socket or device), or the error of the failed call.
// Nothing is recorded: callers record the failure at their own site. The descriptor keeps
// O_NONBLOCK, which changes nothing for a regular file.
Fd OpenRegularFile(const char* path, int flags, LinkPolicy links = LinkPolicy::kFollow,
                   mode_t mode = 0666);

// The errno that OpenRegularFile gives for a name that holds a file of this kind: 0 for a
// regular file, ELOOP for a link, EISDIR for a folder, EINVAL for anything else.
int RefusalOf(mode_t mode);

// The same as a read stream, or an empty File.
File OpenRegularFileForReading(const char* path, LinkPolicy links = LinkPolicy::kFollow);

// The permission bits a file created by this process with the mode gets: the mode less the
// process's umask.
mode_t CreationMode(mode_t mode);

}  // namespace kivo
