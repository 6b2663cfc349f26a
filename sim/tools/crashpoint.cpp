// crashpoint: runs a program under ptrace, counts its system calls and can kill it, or cut the
// appliance's power, at one of them: crash tests break a program at every point of its work from
// outside, power-cut tests at every point that matters for what is on the disk.
//
//   crashpoint [--window] [--kill-at N | --cut-at N | --kill-at-match RE | --cut-at-match RE
//              [--nth K]] [--power-off] [--list FILE] [--versions FILE] [--root DIR]... --
//              program [args...]
//
// The calls of the program itself are counted (its children are neither followed nor counted):
// all of them, or with --window only those between two marker calls write(-1, ...), which fail
// with EBADF and cost nothing; the first opens the window, the second closes it.
//
// --kill-at N   kills the program (SIGKILL) when it enters its Nth counted call, before that
//               call does anything.
// --cut-at N    cuts the power there instead: before the call does anything, the disk and the
//               flash lose their power (their control files get "powercut" and "powercut 0"),
//               then the program and every process it started are killed (SIGKILL); nothing is
//               synced.
// --kill-at-match RE, --cut-at-match RE
//               the same at the Kth counted call (--nth, default 1) whose description (below)
//               the regular expression (ECMAScript) matches anywhere.
// --list F      writes one line per counted call to F: "<n> <description>". A description is
//               the call's name, then what identifies it: for a call on a descriptor (fsync,
//               fdatasync, syncfs, write, pwrite64, ioctl, close ...) the path behind it; for an
//               ioctl the request (by name where it is a flash or block request, and in hex);
//               for open, rename, unlink, mkdir ... the paths (relative ones made absolute from
//               the directory they are relative to); for a write the first bytes, quoted with C
//               escapes. For example:
//                   17 openat /volume1/upd@te/b@ckup/mtd_zImage
//                   18 write /volume1/upd@te/b@ckup/mtd_zImage "zImage-1000\x00..." 65536
//                   40 ioctl /dev/mtd1 MEMERASE 0x40084d02
//                   41 renameat2 /tmp/update.progress.tmp -> /tmp/update.progress
// --power-off   at the chosen call, switches the machine off instead, at once and without a
//               sync (reboot(RB_POWER_OFF)): a power cut on a machine of its own (the emulated
//               board), where only what reached the disk survives. The kernel's log gets
//               "crashpoint: power off at <n> <description>" first.
// --versions F  records the versions the files below the roots pass through: the files as they
//               are before the program starts, after every counted call that renamed or deleted
//               a file (the moments a rewrite is complete) or waited for a child (one the program
//               ran to change files has finished), and after the end. F gets, for each of
//               those moments, a line "moment <n>" (n: the number of counted calls so far), then
//               "file <path> <length>", a newline and the content, for every file that is new or
//               changed since the moment before, and "gone <path>" for every file that went. A
//               symbolic link is recorded as the text "-> <target>".
//
// crashpoint becomes the reaper of the program's children: when the program has ended (or was
// killed), it waits until every process the program started has ended too, so the files are
// settled when it returns. Standard output: "calls <n>" (the counted calls that were entered),
// "status <s>" (the program's exit status, or 128 + the signal that ended it) and, when a kill
// or cut landed, "stopped <n> <description>". Exit status 0, 1 when tracing failed, 2 for a
// usage error.
#include <fcntl.h>
#include <linux/fs.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flash/mtd_requests.h"

namespace {

namespace fs = std::filesystem;

// The kernel's struct ptrace_syscall_info (linux/ptrace.h, which cannot be included together
// with the C library's sys/ptrace.h); the layout is part of the kernel's interface.
struct SyscallEntry {
    std::uint64_t nr;
    std::uint64_t args[6];
};
struct SyscallExit {
    std::int64_t rval;
    std::uint8_t isError;
};
struct SyscallInfo {
    std::uint8_t op;
    std::uint8_t pad[3];
    std::uint32_t arch;
    std::uint64_t instructionPointer;
    std::uint64_t stackPointer;
    union {
        SyscallEntry entry;
        SyscallExit exit;
    };
};
constexpr std::uint8_t kSyscallEntry = 1;
constexpr std::uint8_t kSyscallExit = 2;

// What happens at the chosen call.
enum class Stop { None, Kill, Cut };

struct Options {
    bool window = false;
    Stop stop = Stop::None;
    long at = 0;                      // the call by number (0: by description)
    std::optional<std::regex> match;  // the call by description
    std::string matchText;
    long nth = 1;  // the nth call the description matches
    std::string list;
    bool powerOff = false;
    std::string versions;
    std::vector<std::string> roots;
    std::vector<char*> program;
    [[nodiscard]] bool Describes() const { return !list.empty() || match.has_value(); }
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: crashpoint [--window] [--kill-at N | --cut-at N | --kill-at-match RE | "
                 "--cut-at-match RE [--nth K]] [--power-off] [--list FILE] [--versions FILE] "
                 "[--root DIR]... -- program [args...]\n");
    std::exit(2);
}

long Positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1) Usage();
    return value;
}

Options Parse(int argc, char** argv) {
    Options options;
    int i = 1;
    const auto stopAt = [&](Stop stop) {
        if (options.stop != Stop::None) Usage();
        options.stop = stop;
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--window") {
            options.window = true;
        } else if (arg == "--power-off") {
            options.powerOff = true;
        } else if ((arg == "--kill-at" || arg == "--cut-at") && i + 1 < argc) {
            stopAt(arg == "--kill-at" ? Stop::Kill : Stop::Cut);
            options.at = Positive(argv[++i]);
        } else if ((arg == "--kill-at-match" || arg == "--cut-at-match") && i + 1 < argc) {
            stopAt(arg == "--kill-at-match" ? Stop::Kill : Stop::Cut);
            options.matchText = argv[++i];
            try {
                options.match.emplace(options.matchText, std::regex::ECMAScript);
            } catch (const std::regex_error&) {
                std::fprintf(stderr, "crashpoint: not a regular expression: %s\n", argv[i]);
                std::exit(2);
            }
        } else if (arg == "--nth" && i + 1 < argc) {
            options.nth = Positive(argv[++i]);
        } else if (arg == "--list" && i + 1 < argc) {
            options.list = argv[++i];
        } else if (arg == "--versions" && i + 1 < argc) {
            options.versions = argv[++i];
        } else if (arg == "--root" && i + 1 < argc) {
            options.roots.emplace_back(argv[++i]);
        } else {
            Usage();
        }
    }
    for (; i < argc; ++i) options.program.push_back(argv[i]);
    if (options.program.empty()) Usage();
    options.program.push_back(nullptr);
    return options;
}

// A call after which the files are complete: one that renamed or deleted a file, or waited for
// a child (a program the traced one ran to change files has finished).
bool CompletesChanges(std::uint64_t nr) {
    switch (nr) {
        case SYS_wait4:
        case SYS_waitid:
#ifdef SYS_rename
        case SYS_rename:
#endif
#ifdef SYS_unlink
        case SYS_unlink:
#endif
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlinkat:
            return true;
        default:
            return false;
    }
}

// The versions log of --versions.
class VersionLog {
  public:
    VersionLog(const std::string& path, std::vector<std::string> roots)
        : out_(path, std::ios::binary | std::ios::trunc), roots_(std::move(roots)) {}

    void Record(long moment) {
        std::map<std::string, std::string> now;
        for (const std::string& root : roots_) {
            std::error_code error;
            if (!fs::is_directory(root, error)) continue;
            for (auto it = fs::recursive_directory_iterator(root, error);
                 it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (error) break;
                if (it->is_symlink(error)) {
                    now[it->path().string()] = "-> " + fs::read_symlink(it->path(), error).string();
                    continue;
                }
                if (!it->is_regular_file(error)) continue;
                std::ifstream in(it->path(), std::ios::binary);
                std::ostringstream content;
                content << in.rdbuf();
                now[it->path().string()] = content.str();
            }
        }
        out_ << "moment " << moment << "\n";
        for (const auto& [path, content] : now) {
            const auto before = last_.find(path);
            if (before != last_.end() && before->second == content) continue;
            out_ << "file " << path << " " << content.size() << "\n" << content << "\n";
        }
        for (const auto& [path, content] : last_) {
            if (now.find(path) == now.end()) out_ << "gone " << path << "\n";
        }
        out_.flush();
        last_ = std::move(now);
    }

  private:
    std::ofstream out_;
    std::vector<std::string> roots_;
    std::map<std::string, std::string> last_;
};

// --- descriptions of calls -------------------------------------------------------------------

// How a call names what it works on, by the call's name (the same for every machine's numbers).
enum class Shape {
    Plain,        // the name alone
    Fd,           // arg0 is a descriptor
    FdWrite,      // arg0 a descriptor, arg1 and arg2 the bytes written
    FdIoctl,      // arg0 a descriptor, arg1 the request
    Path0,        // arg0 a path
    Path01,       // arg0 and arg1 paths (from -> to)
    AtPath1,      // arg0 a directory descriptor, arg1 a path
    AtPaths13,    // arg0/arg1 and arg2/arg3 directory descriptor and path (from -> to)
    Path0AtPath2  // arg0 a path, arg1/arg2 directory descriptor and path (symlink's target -> name)
};

struct CallShape {
    const char* name;
    Shape shape;
};

constexpr CallShape kShapes[] = {
    {"fsync", Shape::Fd},
    {"fdatasync", Shape::Fd},
    {"syncfs", Shape::Fd},
    {"close", Shape::Fd},
    {"ftruncate", Shape::Fd},
    {"fallocate", Shape::Fd},
    {"sync_file_range", Shape::Fd},
    {"fchmod", Shape::Fd},
    {"fchown", Shape::Fd},
    {"flock", Shape::Fd},
    {"read", Shape::Fd},
    {"pread64", Shape::Fd},
    {"write", Shape::FdWrite},
    {"pwrite64", Shape::FdWrite},
    {"writev", Shape::Fd},
    {"pwritev", Shape::Fd},
    {"ioctl", Shape::FdIoctl},
    {"open", Shape::Path0},
    {"creat", Shape::Path0},
    {"unlink", Shape::Path0},
    {"mkdir", Shape::Path0},
    {"rmdir", Shape::Path0},
    {"truncate", Shape::Path0},
    {"execve", Shape::Path0},
    {"chdir", Shape::Path0},
    {"rename", Shape::Path01},
    {"link", Shape::Path01},
    {"openat", Shape::AtPath1},
    {"unlinkat", Shape::AtPath1},
    {"mkdirat", Shape::AtPath1},
    {"renameat", Shape::AtPaths13},
    {"renameat2", Shape::AtPaths13},
    {"linkat", Shape::AtPaths13},
    {"symlink", Shape::Path01},
    {"symlinkat", Shape::Path0AtPath2},
};

// Requests worth naming: the flash's (host numbers, built as the engine builds them) and the
// block device size.
struct RequestName {
    unsigned long request;
    const char* name;
};
const RequestName kRequests[] = {
    {MEMGETINFO, "MEMGETINFO"},
    {MEMERASE, "MEMERASE"},
    {MEMLOCK, "MEMLOCK"},
    {MEMUNLOCK, "MEMUNLOCK"},
    {KIVO_MTD_SET_GEOMETRY, "KIVO_MTD_SET_GEOMETRY"},
    {KIVO_MTD_SET_FIS_ENTRY, "KIVO_MTD_SET_FIS_ENTRY"},
    {BLKGETSIZE64, "BLKGETSIZE64"},
};

// The first bytes of a write, shown quoted.
constexpr std::size_t kShownBytes = 24;

class CallDescriber {
  public:
    explicit CallDescriber(pid_t pid) : pid_(pid) {}

    std::string Describe(std::uint32_t arch, const SyscallEntry& entry) const {
        std::string name = NameOf(arch, entry.nr);
        const auto* found = std::find_if(std::begin(kShapes), std::end(kShapes),
                                         [&](const CallShape& c) { return name == c.name; });
        if (found == std::end(kShapes)) return name;
        const auto* a = entry.args;
        const auto fd = [](std::uint64_t value) { return static_cast<int>(value); };
        switch (found->shape) {
            case Shape::Plain:
                return name;
            case Shape::Fd:
                return name + " " + FdPath(fd(a[0]));
            case Shape::FdWrite:
                return name + " " + FdPath(fd(a[0])) + " " + Bytes(a[1], a[2]) + " " +
                       std::to_string(a[2]);
            case Shape::FdIoctl:
                return name + " " + FdPath(fd(a[0])) + " " + Request(a[1]);
            case Shape::Path0:
                return name + " " + At(AT_FDCWD, a[0]);
            case Shape::Path01:
                return name + " " + At(AT_FDCWD, a[0]) + " -> " + At(AT_FDCWD, a[1]);
            case Shape::AtPath1:
                return name + " " + At(fd(a[0]), a[1]);
            case Shape::AtPaths13:
                return name + " " + At(fd(a[0]), a[1]) + " -> " + At(fd(a[2]), a[3]);
            case Shape::Path0AtPath2:
                return name + " " + String(a[0]) + " -> " + At(fd(a[1]), a[2]);
        }
        return name;
    }

  private:
    static std::string NameOf(std::uint32_t arch, std::uint64_t nr) {
        char* resolved = seccomp_syscall_resolve_num_arch(arch, static_cast<int>(nr));
        std::string name = resolved != nullptr ? resolved : "syscall_" + std::to_string(nr);
        std::free(resolved);
        return name;
    }

    std::string Link(const std::string& path) const {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }

    std::string FdPath(int fd) const {
        return Link("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd));
    }

    // Memory of the program: up to `length` bytes (fewer where it is not mapped).
    std::string Memory(std::uint64_t address, std::size_t length) const {
        std::string out(length, '\0');
        iovec local{out.data(), length};
        iovec remote{reinterpret_cast<void*>(address), length};
        ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        // A kernel without cross-memory attach (the emulated board's) lets the tracer read the
        // program's memory file instead; opened for each read, as an exec changes what it shows.
        if (n < 0 && errno == ENOSYS) n = MemoryFile(out.data(), length, address);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    ssize_t MemoryFile(char* into, std::size_t length, std::uint64_t address) const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/mem";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        const ssize_t n = pread64(fd, into, length, static_cast<off64_t>(address));
        close(fd);
        return n;
    }

    // A string of the program, read in pieces so that one ending near unmapped memory is read.
    std::string String(std::uint64_t address) const {
        std::string text;
        while (text.size() < 4096) {
            const std::size_t toPage = 256 - (address + text.size()) % 256;
            const std::string piece = Memory(address + text.size(), toPage);
            const auto end = piece.find('\0');
            text += piece.substr(0, end);
            if (end != std::string::npos || piece.size() < toPage) break;
        }
        return text;
    }

    // A path as the call sees it: relative ones from the directory they are relative to.
    std::string At(int dirfd, std::uint64_t address) const {
        const std::string path = String(address);
        if (path.starts_with("/")) return path;
        const std::string base =
            dirfd == AT_FDCWD ? Link("/proc/" + std::to_string(pid_) + "/cwd") : FdPath(dirfd);
        return fs::path(base + "/" + path).lexically_normal().string();
    }

    std::string Bytes(std::uint64_t address, std::uint64_t length) const {
        const std::string bytes =
            Memory(address, static_cast<std::size_t>(std::min<std::uint64_t>(length, kShownBytes)));
        std::string shown = "\"";
        for (const char c : bytes) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '\n') {
                shown += "\\n";
            } else if (c == '"' || c == '\\') {
                shown += std::string("\\") + c;
            } else if (u >= 0x20 && u < 0x7F) {
                shown += c;
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
                shown += escaped;
            }
        }
        return shown + (length > kShownBytes ? "\"..." : "\"");
    }

    static std::string Request(std::uint64_t request) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(request));
        for (const auto& known : kRequests) {
            if (known.request == request) return std::string(known.name) + " " + hex;
        }
        return hex;
    }

    pid_t pid_;
};

// --- the power cut ----------------------------------------------------------------------------

// The control files of what the appliance's power supply feeds, and the line that cuts each.
struct PoweredDevice {
    const char* control;
    const char* cut;
};
constexpr PoweredDevice kPowered[] = {
    {"/dev/.disk/control", "powercut\n"},
    {"/dev/.flash/control", "powercut 0\n"},
};

// Cuts the power of every device the appliance has; false when one refused.
bool CutPower() {
    bool ok = true;
    for (const auto& device : kPowered) {
        const int fd = open(device.control, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) ok = false;
            continue;
        }
        const std::size_t length = std::strlen(device.cut);
        if (write(fd, device.cut, length) != static_cast<ssize_t>(length)) ok = false;
        close(fd);
    }
    return ok;
}

// The live processes below this one (the program and every process it started: as the reaper
// of its children, crashpoint is the ancestor of every one of them).
std::vector<pid_t> LiveDescendants() {
    std::map<pid_t, pid_t> parents;
    std::set<pid_t> live;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = '?';
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(name);
        parents[pid] = parent;
        if (state != 'Z' && state != 'X') live.insert(pid);
    }
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (const pid_t pid : live) {
        for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
            if (up == self) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Kills every process below this one, also those started while it does so.
void KillDescendants() {
    for (int round = 0; round < 1000; ++round) {
        const std::vector<pid_t> live = LiveDescendants();
        if (live.empty()) return;
        for (const pid_t pid : live) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Switches the machine off at once, without a sync. What crashpoint printed now would not get
// out before the machine goes off; the kernel's log, whose console gets each line before the
// power-off, says where the power went.
void PowerOff(const std::string& stopped) {
    const std::string line = "crashpoint: power off at " + stopped + "\n";
    const int kmsg = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (kmsg >= 0) {
        if (write(kmsg, line.data(), line.size()) < 0) {
            // The power goes off all the same.
        }
        close(kmsg);
    }
    reboot(RB_POWER_OFF);
}

int StatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    // Orphans of the program (a shell command it waited for when it was killed) come to us.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("crashpoint: PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    std::unique_ptr<VersionLog> versions;
    if (!options.versions.empty()) {
        versions = std::make_unique<VersionLog>(options.versions, options.roots);
        versions->Record(0);
    }

    const pid_t child = fork();
    if (child < 0) {
        std::perror("crashpoint: fork");
        return 1;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
        raise(SIGSTOP);
        execv(options.program[0], options.program.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "crashpoint: the program did not stop for the tracer\n");
        return 1;
    }
    // The program dies with the tracer; system-call stops are told apart from signals.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));

    std::ofstream list;
    if (!options.list.empty()) list.open(options.list, std::ios::binary | std::ios::trunc);
    const CallDescriber describer(child);
    bool inWindow = !options.window;
    long counted = 0;
    long matched = 0;
    bool killed = false;
    std::string stopped;
    bool recordAtExit = false;  // the call now running completes changes
    int deliver = 0;
    int programStatus = -1;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(deliver))) != 0 &&
            errno != ESRCH) {
            std::perror("crashpoint: PTRACE_SYSCALL");
            return 1;
        }
        deliver = 0;
        if (waitpid(child, &status, 0) != child) {
            std::perror("crashpoint: waitpid");
            return 1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            programStatus = StatusOf(status);
            break;
        }
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // An ordinary signal is passed on (the SIGTRAP that follows execve is not one).
            if (WSTOPSIG(status) != SIGTRAP) deliver = WSTOPSIG(status);
            continue;
        }
        SyscallInfo info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <=
            0) {
            continue;
        }
        if (info.op == kSyscallEntry) {
            if (options.window && info.entry.nr == SYS_write &&
                static_cast<std::int32_t>(info.entry.args[0]) == -1) {
                inWindow = !inWindow;
                continue;
            }
            if (!inWindow) continue;
            ++counted;
            std::string description;
            if (options.Describes()) description = describer.Describe(info.arch, info.entry);
            if (list.is_open()) list << counted << " " << description << "\n";
            const bool chosen = !killed && options.stop != Stop::None &&
                                (options.match ? std::regex_search(description, *options.match) &&
                                                     ++matched == options.nth
                                               : counted == options.at);
            if (chosen) {
                // Described while the program's memory can still be read.
                if (description.empty()) description = describer.Describe(info.arch, info.entry);
                if (options.powerOff) PowerOff(std::to_string(counted) + " " + description);
                if (options.stop == Stop::Cut && !CutPower()) {
                    std::fprintf(stderr, "crashpoint: a device refused the power cut\n");
                }
                kill(child, SIGKILL);
                if (options.stop == Stop::Cut) KillDescendants();
                killed = true;
                stopped = std::to_string(counted) + " " + description;
                continue;
            }
            recordAtExit = versions != nullptr && CompletesChanges(info.entry.nr);
        } else if (info.op == kSyscallExit && recordAtExit) {
            recordAtExit = false;
            if (info.exit.isError == 0) versions->Record(counted);
        }
    }
    // Every process the program started ends before the files are looked at.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (versions && !killed) versions->Record(counted);
    std::printf("calls %ld\nstatus %d\n", counted, programStatus);
    if (killed) std::printf("stopped %s\n", stopped.c_str());
    return 0;
}
