// fileops: file operations done by one process, in order, so that a test can trace, kill or cut
// the power at any one of them (a shell would run most of them in children).
//
//   fileops <operation> <arguments> [<operation> <arguments>]...
//
//   write <path> <text>      create or truncate, write, close: nothing synced
//   overwrite <path> <text>  write the text over the file's first bytes (no truncation, so no
//                            new block and no change of size)
//   fsync <path>             fsync of a file or a folder
//   fdatasync <path>
//   syncfs <path>            the whole file system the path is on
//   writeback <path>         the file's data written to the disk and waited for
//                            (sync_file_range), which makes nothing durable: no flush
//   rename <from> <to>
//   mkdir <path>
//   unlink <path>
//
// Exit status 0; 1 with "fileops: <operation> <path>: <reason>" on standard error at the first
// operation that fails (the rest are not done); 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Operation {
    const char* name;
    int arguments;
};

constexpr Operation kOperations[] = {
    {"write", 2},     {"overwrite", 2}, {"fsync", 1}, {"fdatasync", 1}, {"syncfs", 1},
    {"writeback", 1}, {"rename", 2},    {"mkdir", 1}, {"unlink", 1},
};

int Arguments(std::string_view name) {
    for (const auto& operation : kOperations) {
        if (name == operation.name) return operation.arguments;
    }
    return -1;
}

bool WriteText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens, does one thing with the descriptor, closes; false (errno kept) when any of it failed.
template <typename Action>
bool WithFile(const char* path, int flags, Action action) {
    const int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = action(fd);
    const int error = errno;
    if (close(fd) != 0 && ok) return false;
    errno = error;
    return ok;
}

bool Do(std::string_view name, char** args) {
    if (name == "write") {
        return WithFile(args[0], O_WRONLY | O_CREAT | O_TRUNC,
                        [&](int fd) { return WriteText(fd, args[1]); });
    }
    if (name == "overwrite") {
        return WithFile(args[0], O_WRONLY, [&](int fd) { return WriteText(fd, args[1]); });
    }
    if (name == "fsync") return WithFile(args[0], O_RDONLY, [](int fd) { return fsync(fd) == 0; });
    if (name == "fdatasync") {
        return WithFile(args[0], O_RDONLY, [](int fd) { return fdatasync(fd) == 0; });
    }
    if (name == "syncfs")
        return WithFile(args[0], O_RDONLY, [](int fd) { return syncfs(fd) == 0; });
    if (name == "writeback") {
        return WithFile(args[0], O_RDONLY, [](int fd) {
            return sync_file_range(fd, 0, 0,
                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                       SYNC_FILE_RANGE_WAIT_AFTER) == 0;
        });
    }
    if (name == "rename") return rename(args[0], args[1]) == 0;
    if (name == "mkdir") return mkdir(args[0], 0755) == 0;
    return unlink(args[0]) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The whole command line is checked before anything is done.
    for (int i = 1; i < argc;) {
        const int count = Arguments(argv[i]);
        if (count < 0 || i + count >= argc) {
            std::fprintf(stderr,
                         "usage: fileops <operation> <arguments> ... (operations: write "
                         "overwrite fsync fdatasync syncfs writeback rename mkdir unlink)\n");
            return 2;
        }
        i += count + 1;
    }
    if (argc < 2) return 2;
    for (int i = 1; i < argc; i += Arguments(argv[i]) + 1) {
        if (!Do(argv[i], argv + i + 1)) {
            std::fprintf(stderr, "fileops: %s %s: %s\n", argv[i], argv[i + 1],
                         std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
