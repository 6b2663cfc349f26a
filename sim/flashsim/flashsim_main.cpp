// kivo-flashsim: the FUSE daemon that serves a flash chip image as one file per /dev/mtdN, plus
// a control file for fault arming and the chip's state, and a map file with the flash map
// (windows, their CRC-32 and the FIS directory; see sim/README.md).
//
//   kivo-flashsim --image <file> --chip-base <address> --erase-block <bytes>
//                 --window mtd0=<base>,<size> ... [--fis-device mtdN] [--locked]
//                 [--power-cord <file>] (--fd <n> | --mountpoint <dir>)
//
// --power-cord names the control file of the disk on the same power supply: when the chip loses
// its power (a power cut armed with "powercut <n>"), the daemon writes the disk's power-cut line
// there before it answers the request that lost it, so both lose it at the same moment.
//
// With --fd the mount was made by the caller on an open /dev/fuse descriptor (the sandbox does
// this); with --mountpoint the daemon mounts itself. Single-threaded: requests are served in
// the order they arrive. Attribute and entry timeouts are zero and every file is opened with
// direct_io, so sizes follow geometry changes at once and no read is served from a cache.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disksim/disk_cache.h"
#include "flashsim/flash_chip.h"
#include "fusedaemon/fuse_daemon.h"

namespace {

using kivo::sim::FlashChip;
using kivo::sim::FlashWindow;

// FUSE reserves inode 1 for the root, and 0 means no entry. Windows follow from 2 in index order,
// then control and map: 8 windows get 2 to 9, control 10 and map 11.
constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kFirstWindowIno = 2;
constexpr char kControlName[] = "control";
constexpr char kMapName[] = "map";

struct Daemon {
    std::unique_ptr<FlashChip> chip;
    std::string powerCord;  // the disk's control file, "" when none shares the supply
    bool cordCut = false;
    // Called after every request: the disk loses its power with the chip's.
    void FollowPower() {
        if (powerCord.empty() || cordCut || chip->Powered()) return;
        cordCut = true;
        const int fd = open(powerCord.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string line = std::string(kivo::sim::kDiskPowerCutLine) + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("kivo-flashsim: cannot cut the disk's power");
        }
        if (fd >= 0) close(fd);
    }
    [[nodiscard]] fuse_ino_t ControlIno() const { return kFirstWindowIno + chip->WindowCount(); }
    [[nodiscard]] fuse_ino_t MapIno() const { return ControlIno() + 1; }
    // The text a file shows: the status for the control file, the map for the map file.
    [[nodiscard]] std::optional<std::string> TextOf(fuse_ino_t ino) const {
        if (ino == ControlIno()) return chip->Status();
        if (ino == MapIno()) return chip->Map();
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::size_t> WindowOf(fuse_ino_t ino) const {
        if (ino >= kFirstWindowIno && ino < ControlIno()) return ino - kFirstWindowIno;
        return std::nullopt;
    }
};

Daemon& Of(fuse_req_t req) {
    return *static_cast<Daemon*>(fuse_req_userdata(req));
}

// Fills st afresh from the chip's present state, so a window's size follows a geometry change.
// Returns false for an inode that is not in use, which Lookup and GetAttr turn into ENOENT.
bool FillAttr(const Daemon& daemon, fuse_ino_t ino, struct stat& st) {
    st = {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == kRootIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else if (const auto window = daemon.WindowOf(ino)) {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = daemon.chip->Window(*window).size;
    } else if (ino == daemon.ControlIno()) {
        // The size of the status as it is now, for readers that go by the size.
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(daemon.chip->Status().size());
    } else if (ino == daemon.MapIno()) {
        // Computing the map reads the whole chip: the size is only an upper bound, readers
        // stop at the end of what is read.
        st.st_mode = S_IFREG | 0400;
        st.st_nlink = 1;
        st.st_size = 1 << 16;
    } else {
        return false;
    }
    return true;
}

// The zeroed entry does two jobs: inode 0 means that no name matched, and zero timeouts make the
// kernel ask again. The fixed names are compared last, so they win over a window called control or
// map.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const Daemon& daemon = Of(req);
    fuse_entry_param entry{};
    if (parent == kRootIno) {
        for (std::size_t i = 0; i < daemon.chip->WindowCount(); ++i) {
            if (daemon.chip->Window(i).device == name) entry.ino = kFirstWindowIno + i;
        }
        if (std::strcmp(name, kControlName) == 0) entry.ino = daemon.ControlIno();
        if (std::strcmp(name, kMapName) == 0) entry.ino = daemon.MapIno();
    }
    if (entry.ino == 0 || !FillAttr(daemon, entry.ino, entry.attr)) {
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

// A flash device cannot be truncated or re-owned; opening with O_TRUNC (as dd does) must still
// work, so every change is accepted and the attributes stay as they are.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
    GetAttr(req, ino, fi);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const Daemon& daemon = Of(req);
    if (ino == kRootIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = 0;
    if (const auto text = daemon.TextOf(ino)) {
        // Readers see one consistent snapshot per open.
        kivo::sim::OpenSnapshot(fi, *text);
    } else if (!daemon.WindowOf(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_open(req, fi);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    kivo::sim::ReleaseSnapshot(fi);
    fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    Daemon& daemon = Of(req);
    if (ino == daemon.ControlIno() || ino == daemon.MapIno()) {
        kivo::sim::ReadSnapshot(req, fi, size, offset);
        return;
    }
    const auto window = daemon.WindowOf(ino);
    std::vector<std::uint8_t> data;
    if (const int error =
            daemon.chip->Read(*window, static_cast<std::uint64_t>(offset), size, data)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(data.data()), data.size());
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
           fuse_file_info*) {
    Daemon& daemon = Of(req);
    if (ino == daemon.ControlIno()) {
        kivo::sim::ReplyControlLines(req, {buf, size}, "kivo-flashsim", [&](std::string_view line) {
            std::string problem = daemon.chip->Control(line);
            daemon.FollowPower();
            return problem;
        });
        return;
    }
    const auto window = daemon.WindowOf(ino);
    if (!window) {
        fuse_reply_err(req, EACCES);
        return;
    }
    std::size_t written = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);
    const int error =
        daemon.chip->Write(*window, static_cast<std::uint64_t>(offset), {bytes, size}, written);
    daemon.FollowPower();
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_write(req, written);
}

void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*, unsigned flags,
           const void* inBuf, size_t inSize, size_t outSize) {
    Daemon& daemon = Of(req);
    const auto window = daemon.WindowOf(ino);
    if (!window || (flags & FUSE_IOCTL_COMPAT) != 0) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    std::vector<std::uint8_t> out;
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    const int error = daemon.chip->Request(*window, cmd, {in, inSize}, out);
    daemon.FollowPower();
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_ioctl(req, 0, out.empty() ? nullptr : out.data(), std::min(out.size(), outSize));
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    const Daemon& daemon = Of(req);
    if (ino != kRootIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", kRootIno}, {"..", kRootIno}};
    for (std::size_t i = 0; i < daemon.chip->WindowCount(); ++i) {
        names.emplace_back(daemon.chip->Window(i).device, kFirstWindowIno + i);
    }
    names.emplace_back(kControlName, daemon.ControlIno());
    names.emplace_back(kMapName, daemon.MapIno());
    kivo::sim::ReplyDirectory(req, size, offset, names, [&](fuse_ino_t entry, struct stat& st) {
        FillAttr(daemon, entry, st);
    });
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}
// Answers success without syncing the mapping; main does that once, after the loop has ended.
void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

struct Arguments {
    std::string image;
    std::uint32_t chipBase = 0;
    std::uint32_t eraseBlock = 0;
    std::vector<FlashWindow> windows;
    std::string fisDevice;
    std::string powerCord;
    bool locked = false;
    int fd = -1;
    std::string mountpoint;
};

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 0x10000 is 65536 and 010 is 8.
// Trailing text as in 64k, an empty string and values above 32 bits give nullopt. errno is cleared
// first because strtoull sets it only on failure.
std::optional<std::uint32_t> Number32(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<Arguments> ParseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--locked") {
            args.locked = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        if (option == "--image") {
            args.image = value;
        } else if (option == "--chip-base" || option == "--erase-block" || option == "--fd") {
            const auto number = Number32(value);
            if (!number) return std::nullopt;
            if (option == "--chip-base") args.chipBase = *number;
            if (option == "--erase-block") args.eraseBlock = *number;
            if (option == "--fd") args.fd = static_cast<int>(*number);
        } else if (option == "--mountpoint") {
            args.mountpoint = value;
        } else if (option == "--fis-device") {
            args.fisDevice = value;
        } else if (option == "--power-cord") {
            args.powerCord = value;
        } else if (option == "--window") {
            const std::string spec = value;
            const auto equals = spec.find('=');
            const auto comma = spec.find(',');
            if (equals == std::string::npos || comma == std::string::npos || comma < equals) {
                return std::nullopt;
            }
            const auto base = Number32(spec.substr(equals + 1, comma - equals - 1).c_str());
            const auto size = Number32(spec.substr(comma + 1).c_str());
            if (!base || !size) return std::nullopt;
            args.windows.push_back({spec.substr(0, equals), *base, *size});
        } else {
            return std::nullopt;
        }
    }
    if (args.image.empty() || args.eraseBlock == 0 || args.windows.empty() ||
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
                     "usage: kivo-flashsim --image <file> --chip-base <address> --erase-block "
                     "<bytes> --window mtdN=<base>,<size> ... [--fis-device mtdN] [--locked] "
                     "[--power-cord <file>] (--fd <n> | --mountpoint <dir>)\n");
        return 2;
    }
    const int imageFd = open(args->image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (imageFd < 0 || fstat(imageFd, &st) != 0 || st.st_size <= 0 ||
        st.st_size % args->eraseBlock != 0) {
        std::fprintf(stderr, "kivo-flashsim: cannot use the image %s\n", args->image.c_str());
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, imageFd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("kivo-flashsim: mmap");
        return 1;
    }
    for (const auto& window : args->windows) {
        if (window.base < args->chipBase ||
            std::uint64_t{window.base} + window.size > std::uint64_t{args->chipBase} + size) {
            std::fprintf(stderr, "kivo-flashsim: window %s lies outside the chip\n",
                         window.device.c_str());
            return 1;
        }
    }
    Daemon daemon;
    daemon.chip = std::make_unique<FlashChip>(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(mapped), size), args->chipBase,
        args->eraseBlock, args->windows, args->locked, args->fisDevice);
    daemon.powerCord = args->powerCord;

    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.open = Open;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.ioctl = Ioctl;
    ops.readdir = ReadDir;
    ops.flush = Flush;
    ops.fsync = Fsync;

    const int result =
        kivo::sim::ServeFuse("kivo-flashsim", ops, &daemon, args->fd, args->mountpoint);
    msync(mapped, size, MS_SYNC);
    return result;
}
