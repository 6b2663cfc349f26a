// What the simulator daemons share (kivo-flashsim, kivo-disksim): the FUSE low-level session on
// a descriptor the sandbox mounted or on a mount point of its own, the listing of their one
// directory, and their control files (a snapshot of the state per open, lines written to them).
#pragma once

#define FUSE_USE_VERSION 35

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::sim {

// Serves the file system until it is unmounted or the daemon is told to end: on the descriptor
// fd when it is not negative (mounted by the caller), else at the mount point. Returns the
// daemon's exit status (0, or 1 when the session could not be set up or ended in error).
int ServeFuse(const char* program, const fuse_lowlevel_ops& ops, void* userdata, int fd,
              const std::string& mountpoint);

// A control file's state as it was when it was opened: kept in the file handle.
void OpenSnapshot(fuse_file_info* fi, std::string text);
void ReleaseSnapshot(fuse_file_info* fi);
void ReadSnapshot(fuse_req_t req, const fuse_file_info* fi, size_t size, off_t offset);

// Answers a directory read with the entries from the offset on ("." and ".." included by the
// caller); attributes fill each entry's stat.
void ReplyDirectory(fuse_req_t req, size_t size, off_t offset,
                    const std::vector<std::pair<std::string, fuse_ino_t>>& names,
                    const std::function<void(fuse_ino_t, struct stat&)>& attributes);

// Hands each line of a control write to the handler ("" on success, else what was wrong, which
// the daemon logs); answers the write, EINVAL at the first refused line.
void ReplyControlLines(fuse_req_t req, std::string_view text, const char* program,
                       const std::function<std::string(std::string_view)>& handle);

}  // namespace kivo::sim
