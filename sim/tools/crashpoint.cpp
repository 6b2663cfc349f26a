// crashpoint: runs a program under ptrace, counts its system calls and can kill it at one of
// them, for crash tests that break a program at every point of its work from outside.
//
//   crashpoint [--window] [--kill-at N [--power-off]] [--versions FILE] [--root DIR]... --
//              program [args...]
//
// The calls of the program itself are counted (its children are neither followed nor counted):
// all of them, or with --window only those between two marker calls write(-1, ...), which fail
// with EBADF and cost nothing; the first opens the window, the second closes it.
//
// --kill-at N   kills the program (SIGKILL) when it enters its Nth counted call, before that
//               call does anything.
// --power-off   at that call, switches the machine off instead, at once and without a sync
//               (reboot(RB_POWER_OFF)): a power cut, on a machine of its own (the emulated
//               board), where only what reached the disk survives.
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
// settled when it returns. Standard output: "calls <n>" (the counted calls that were entered)
// and "status <s>" (the program's exit status, or 128 + the signal that ended it). Exit status 0,
// 1 when tracing failed, 2 for a usage error.
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

struct Options {
    bool window = false;
    long killAt = 0;  // 0: never
    bool powerOff = false;
    std::string versions;
    std::vector<std::string> roots;
    std::vector<char*> program;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: crashpoint [--window] [--kill-at N [--power-off]] [--versions FILE] "
                 "[--root DIR]... -- program [args...]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--window") {
            options.window = true;
        } else if (arg == "--kill-at" && i + 1 < argc) {
            options.killAt = std::strtol(argv[++i], nullptr, 10);
            if (options.killAt < 1) Usage();
        } else if (arg == "--power-off") {
            options.powerOff = true;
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

    bool inWindow = !options.window;
    long counted = 0;
    bool killed = false;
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
            if (++counted == options.killAt) {
                if (options.powerOff) reboot(RB_POWER_OFF);
                kill(child, SIGKILL);
                killed = true;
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
    return 0;
}
