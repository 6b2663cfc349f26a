/*
 * Runs a libfuse low-level session and supplies reply helpers for its callbacks. A snapshot lives
 * on the heap with its pointer in fi->fh: OpenSnapshot allocates it, ReadSnapshot serves slices of
 * it, and ReleaseSnapshot frees it. ReplyDirectory and ReplyControlLines answer the request
 * themselves, so a caller must not reply again.
 */
#include "fusedaemon/fuse_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kivo::sim {

int ServeFuse(const char* program, const fuse_lowlevel_ops& ops, void* userdata, int fd,
              const std::string& mountpoint) {
    // fuse_args needs writable characters, hence the copy of the name.
    std::string name = program;
    char* fuseArgv[] = {name.data(), nullptr};
    fuse_args fuseArgs = FUSE_ARGS_INIT(1, fuseArgv);
    fuse_session* session = fuse_session_new(&fuseArgs, &ops, sizeof ops, userdata);
    if (session == nullptr) return 1;
    // With fd 5 the target is "/dev/fd/5", which libfuse takes as an already mounted descriptor.
    const std::string target = fd >= 0 ? "/dev/fd/" + std::to_string(fd) : mountpoint;
    if (fuse_set_signal_handlers(session) != 0 ||
        fuse_session_mount(session, target.c_str()) != 0) {
        fuse_session_destroy(session);
        return 1;
    }
    const int result = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return result == 0 ? 0 : 1;
}

void OpenSnapshot(fuse_file_info* fi, std::string text) {
    fi->fh = reinterpret_cast<std::uint64_t>(new std::string(std::move(text)));
}

void ReleaseSnapshot(fuse_file_info* fi) {
    // Deleting null does nothing, so a handle left at 0 by open may be released too.
    delete reinterpret_cast<std::string*>(fi->fh);
    fi->fh = 0;
}

void ReadSnapshot(fuse_req_t req, const fuse_file_info* fi, size_t size, off_t offset) {
    const auto* text = reinterpret_cast<const std::string*>(fi->fh);
    // For 10 bytes of text, offset 8 and size 4 yield 2 bytes; offset 12 is clamped to 10 and
    // yields an empty reply, the end of file.
    const auto at = std::min<std::size_t>(static_cast<std::size_t>(offset), text->size());
    fuse_reply_buf(req, text->data() + at, std::min(size, text->size() - at));
}

void ReplyDirectory(fuse_req_t req, size_t size, off_t offset,
                    const std::vector<std::pair<std::string, fuse_ino_t>>& names,
                    const std::function<void(fuse_ino_t, struct stat&)>& attributes) {
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // The offset is an index into names: entry i carries i + 1, where the next request resumes.
    for (std::size_t i = static_cast<std::size_t>(offset); i < names.size(); ++i) {
        struct stat st {};
        attributes(names[i].second, st);
        const std::size_t entry =
            fuse_add_direntry(req, buffer.data() + used, size - used, names[i].first.c_str(), &st,
                              static_cast<off_t>(i + 1));
        // An entry that does not fit is not written, only its needed size returned; it waits for
        // the next request.
        if (entry > size - used) break;
        used += entry;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void ReplyControlLines(fuse_req_t req, std::string_view text, const char* program,
                       const std::function<std::string(std::string_view)>& handle) {
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        // The last line needs no newline: "a\nb" and "a\nb\n" both hand over "a" and "b".
        if (end == std::string_view::npos) end = text.size();
        const std::string problem = handle(text.substr(begin, end - begin));
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
            // Lines before the refused one have already been handled and are not undone.
            fuse_reply_err(req, EINVAL);
            return;
        }
        begin = end + 1;
    }
    fuse_reply_write(req, text.size());
}

}  // namespace kivo::sim
