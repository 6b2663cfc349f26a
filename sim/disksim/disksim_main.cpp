// kivo-disksim: the FUSE daemon that serves a disk image with a volatile write cache
// (disk_cache.h) as one file, the backing file of the loop device behind /dev/hda, and a control
// file beside it: writing "powercut" cuts the disk's power, reading gives its state and counters.
//
//   kivo-disksim --image <file> --overlay <file> (--fd <n> | --mountpoint <dir>)
//
// The loop device turns the file system's flushes and FUA writes into fsync of its backing file,
// which arrives here as FSYNC: that, and nothing else, makes pending writes durable. Every file
// is opened with direct_io, so each write the loop device makes reaches the daemon as it is made
// (no page cache of this file system between them), and attribute and entry timeouts are zero.
// Single-threaded: requests are served in the order they arrive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "disksim/disk_cache.h"
#include "fusedaemon/fuse_daemon.h"

namespace {

using kivo::sim::DiskCache;

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kDiskIno = 2;
constexpr fuse_ino_t kControlIno = 3;

DiskCache& Of(fuse_req_t req) {
    return *static_cast<DiskCache*>(fuse_req_userdata(req));
}

bool FillAttr(const DiskCache& disk, fuse_ino_t ino, struct stat& st) {
    st = {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_nlink = 1;
    if (ino == kRootIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else if (ino == kDiskIno) {
        st.st_mode = S_IFREG | 0600;
        st.st_size = static_cast<off_t>(disk.Size());
        st.st_blocks = st.st_size / 512;
    } else if (ino == kControlIno) {
        st.st_mode = S_IFREG | 0600;
        st.st_size = static_cast<off_t>(disk.Status().size());
    } else {
        return false;
    }
    return true;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry{};
    if (parent == kRootIno && std::strcmp(name, kivo::sim::kDiskFileName) == 0)
        entry.ino = kDiskIno;
    if (parent == kRootIno && std::strcmp(name, kivo::sim::kDiskControlName) == 0) {
        entry.ino = kControlIno;
    }
    if (entry.ino == 0 || !FillAttr(Of(req), entry.ino, entry.attr)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_entry(req, &entry);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st {};
    if (!FillAttr(Of(req), ino, st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, 0.0);
}

// A disk keeps its size and owner: every change is accepted and the attributes stay.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
    GetAttr(req, ino, fi);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino == kRootIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (ino != kDiskIno && ino != kControlIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = 0;
    // A reader of the control file sees one consistent snapshot per open.
    if (ino == kControlIno) kivo::sim::OpenSnapshot(fi, Of(req).Status());
    fuse_reply_open(req, fi);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    kivo::sim::ReleaseSnapshot(fi);
    fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    if (ino == kControlIno) {
        kivo::sim::ReadSnapshot(req, fi, size, offset);
        return;
    }
    std::vector<std::uint8_t> data;
    if (const int error = Of(req).Read(static_cast<std::uint64_t>(offset), size, data)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(data.data()), data.size());
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
           fuse_file_info*) {
    DiskCache& disk = Of(req);
    if (ino == kControlIno) {
        kivo::sim::ReplyControlLines(req, {buf, size}, "kivo-disksim",
                                     [&](std::string_view line) { return disk.Control(line); });
        return;
    }
    if (ino != kDiskIno) {
        fuse_reply_err(req, EACCES);
        return;
    }
    std::size_t written = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);
    if (const int error = disk.Write(static_cast<std::uint64_t>(offset), {bytes, size}, written)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_write(req, written);
}

// The loop device's discard and zeroing requests: the range reads as zeros, pending like a write.
void Fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
               fuse_file_info*) {
    constexpr int kZeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
    if (ino != kDiskIno || (mode & FALLOC_FL_KEEP_SIZE) == 0 || (mode & kZeroing) == 0 ||
        (mode & ~(kZeroing | FALLOC_FL_KEEP_SIZE)) != 0) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    fuse_reply_err(
        req, Of(req).Zero(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)));
}

// A flush of the loop device (and of a FUA write) arrives as fsync of its backing file. Never
// ENOSYS: the kernel would stop sending them.
void Fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    fuse_reply_err(req, ino == kDiskIno ? Of(req).Flush() : 0);
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (ino != kRootIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    kivo::sim::ReplyDirectory(
        req, size, offset,
        {{".", kRootIno},
         {"..", kRootIno},
         {kivo::sim::kDiskFileName, kDiskIno},
         {kivo::sim::kDiskControlName, kControlIno}},
        [&](fuse_ino_t entry, struct stat& st) { FillAttr(Of(req), entry, st); });
}

struct Arguments {
    std::string image;
    std::string overlay;
    int fd = -1;
    std::string mountpoint;
};

std::optional<Arguments> ParseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--image") {
            args.image = value;
        } else if (option == "--overlay") {
            args.overlay = value;
        } else if (option == "--mountpoint") {
            args.mountpoint = value;
        } else if (option == "--fd") {
            char* end = nullptr;
            const long fd = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || fd < 0) return std::nullopt;
            args.fd = static_cast<int>(fd);
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || args.image.empty() || args.overlay.empty() ||
        (args.fd < 0) == args.mountpoint.empty()) {
        return std::nullopt;
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = ParseArguments(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: kivo-disksim --image <file> --overlay <file> (--fd <n> | "
                     "--mountpoint <dir>)\n");
        return 2;
    }
    const int image = open(args->image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (image < 0 || fstat(image, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "kivo-disksim: cannot use the image %s\n", args->image.c_str());
        return 1;
    }
    const int overlay = open(args->overlay.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (overlay < 0 || ftruncate(overlay, st.st_size) != 0) {
        std::fprintf(stderr, "kivo-disksim: cannot make the overlay %s\n", args->overlay.c_str());
        return 1;
    }
    DiskCache disk(image, overlay, static_cast<std::uint64_t>(st.st_size));

    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.open = Open;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.fallocate = Fallocate;
    ops.fsync = Fsync;
    ops.flush = Flush;
    ops.readdir = ReadDir;

    return kivo::sim::ServeFuse("kivo-disksim", ops, &disk, args->fd, args->mountpoint);
}
