// kivo-sim: a simulated appliance for people.
//
//   kivo-sim shell [--junior] [--flash] [--disk] [--package [DIR]]
//       starts an appliance (build 1000 installed; --flash: the board's boot flash, --disk: the
//       disk /dev/hda, real root only), optionally with an update package in /volume1/upd@te
//       (DIR copied in, or without DIR the package of build 1001), and opens a shell in it. When
//       the shell ends, the appliance is torn down: nothing is left behind.
//   kivo-sim flash-map      (inside) the flash devices, their windows and the FIS directory
//   kivo-sim log            (inside) the system log received so far
//
// The shell runs in the appliance's namespaces and root like its other programs: the flash
// driver's buffer call is answered as the appliance's kernel does, and the kernel time zone (a
// setting of the whole host) cannot be changed from inside.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/call_filter.h"
#include "sim/kernel_calls.h"
#include "sim/package_builder.h"
#include "sim/sandbox_init.h"

namespace {

using namespace kivo::sim;

constexpr char kPackageDir[] = "/volume1/upd@te";

int Usage() {
    std::fprintf(stderr,
                 "usage: kivo-sim shell [--junior] [--flash] [--disk] [--package [DIR]]\n"
                 "       kivo-sim flash-map     (inside the appliance)\n"
                 "       kivo-sim log           (inside the appliance)\n");
    return 2;
}

bool InsideAppliance() {
    return access(kivo::sim::detail::kSystemLogFile, F_OK) == 0;
}

int NotInside() {
    std::fprintf(stderr, "kivo-sim: run this inside a simulated appliance (kivo-sim shell)\n");
    return 2;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int FlashMap() {
    if (!InsideAppliance()) return NotInside();
    if (access("/dev/.flash/map", R_OK) != 0) {
        std::fprintf(stderr, "kivo-sim: this appliance has no flash (start it with --flash)\n");
        return 1;
    }
    std::fputs(ReadAll("/dev/.flash/map").c_str(), stdout);
    return 0;
}

int Log() {
    if (!InsideAppliance()) return NotInside();
    std::istringstream lines(ReadAll(kivo::sim::detail::kSystemLogFile));
    for (std::string datagram; std::getline(lines, datagram);) {
        const LogLine line = ParseLogLine(datagram);
        std::printf("%s: %s\n", line.ident.c_str(), line.text.c_str());
    }
    return 0;
}

struct ShellOptions {
    Board board = Board::Normal;
    bool flash = false;
    bool disk = false;
    bool package = false;
    std::string packageDir;  // empty: the package of build 1001
};

// Copies a host directory into the appliance; programs bring their shared libraries.
void CopyPackage(Appliance& appliance, const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    if (!fs::is_directory(from)) throw SimError("no such directory: " + from);
    appliance.MakeDirectories(to);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const std::string inside = to + "/" + fs::relative(entry.path(), from).string();
        if (entry.is_directory()) {
            appliance.MakeDirectories(inside);
        } else if (entry.is_regular_file()) {
            const auto perms = entry.status().permissions();
            if ((perms & fs::perms::owner_exec) != fs::perms::none) {
                appliance.InstallProgram(entry.path().string(), inside);
            } else {
                appliance.WriteFile(inside, ReadAll(entry.path().string()),
                                    static_cast<mode_t>(perms) & 07777);
            }
        }
    }
}

// Serves the buffer calls of the shell and what it runs until the shell ends; its status.
int ServeUntilExit(pid_t shell, int listener) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, shell, 0));
    for (;;) {
        pollfd fds[] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 200) < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0) kivo::sim::detail::AnswerBufferCall(listener);
        int status = 0;
        const pid_t done = waitpid(shell, &status, WNOHANG);
        if (done == shell) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return 1;
}

// In a child: joins the appliance's namespaces and root, supervises the buffer call, keeps the
// kernel time zone out of reach, and runs /bin/sh with this process's terminal or streams.
[[noreturn]] void RunShellInside(const Appliance& appliance) {
    const std::string proc = "/proc/" + std::to_string(appliance.InitPid());
    const int root = open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::pair<int, int>> spaces;
    if (appliance.InUserNamespace()) spaces.emplace_back(0, CLONE_NEWUSER);
    for (const auto& [name, type] : std::vector<std::pair<const char*, int>>{
             {"mnt", CLONE_NEWNS}, {"uts", CLONE_NEWUTS}, {"ipc", CLONE_NEWIPC},
             {"net", CLONE_NEWNET}, {"pid", CLONE_NEWPID}}) {
        spaces.emplace_back(open((proc + "/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC), type);
    }
    if (appliance.InUserNamespace()) {
        spaces.front().first = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    for (const auto& [fd, type] : spaces) {
        if (fd < 0 || setns(fd, type) != 0) {
            std::fprintf(stderr, "kivo-sim: cannot enter the appliance: %s\n", std::strerror(errno));
            _exit(1);
        }
    }
    if (root < 0 || fchdir(root) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        std::fprintf(stderr, "kivo-sim: cannot enter the appliance root: %s\n",
                     std::strerror(errno));
        _exit(1);
    }
    int listener = -1;
    try {
        listener = kivo::sim::detail::SuperviseBufferCall();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-sim: %s\n", error.what());
        _exit(1);
    }
    CallAnswer zone;
    zone.number = SYS_settimeofday;
    zone.action = SECCOMP_RET_ERRNO | EPERM;
    if (LoadCallFilter(zone) != 0) {
        std::fprintf(stderr, "kivo-sim: cannot guard the kernel time zone: %s\n",
                     std::strerror(errno));
        _exit(1);
    }
    const pid_t shell = fork();
    if (shell == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        const char* term = std::getenv("TERM");
        std::vector<std::string> env = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin:/.sim/bin", "HOME=/",
                                         "PS1=KivoNAS:\\w# ", std::string("TERM=") +
                                                                   (term != nullptr ? term : "dumb")};
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char sh[] = "/bin/sh";
        char* argv[] = {sh, nullptr};
        execve(sh, argv, envp.data());
        std::fprintf(stderr, "kivo-sim: cannot run /bin/sh: %s\n", std::strerror(errno));
        _exit(127);
    }
    _exit(shell < 0 ? 1 : ServeUntilExit(shell, listener));
}

std::string Traces(const Appliance& appliance) {
    std::string text = "init pid " + std::to_string(appliance.InitPid()) + " on the host";
    if (!appliance.Loops().empty()) {
        text += ", loop devices";
        for (const auto& [number, backing] : appliance.Loops()) text += " " + std::to_string(number);
    }
    struct stat st {};
    if (appliance.HasFlash() && stat(appliance.HostPath("/dev/.flash").c_str(), &st) == 0) {
        text += ", flash FUSE connection " + std::to_string(minor(st.st_dev));
    }
    return text;
}

int Shell(const ShellOptions& shell) {
    ApplianceOptions options;
    Install(options, StandardRelease(shell.board, 1000));
    if (!shell.flash) options.flash.reset();
    if (shell.disk) {
        if (!HaveRealRoot()) throw SimError("--disk needs real root (loop devices)");
        options.disk = StandardDisk(
            {{"/etc.defaults/VERSION", options.files.at("/etc.defaults/VERSION")}});
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) options.programs["/.sim/bin/kivo-sim"] = self.string();
    Appliance appliance(options);
    for (const auto& reason : appliance.SkipReasons()) {
        std::fprintf(stderr, "kivo-sim: left out: %s\n", reason.c_str());
    }
    if (shell.package) {
        if (shell.packageDir.empty()) {
            BuildPackage(appliance, kPackageDir, PackageOf(StandardRelease(shell.board, 1001)));
        } else {
            CopyPackage(appliance, shell.packageDir, kPackageDir);
        }
        std::fprintf(stderr, "kivo-sim: update package in %s\n", kPackageDir);
    }
    std::fprintf(stderr, "kivo-sim: appliance up: %s\n", Traces(appliance).c_str());
    std::fprintf(stderr,
                 "kivo-sim: 'exit' leaves and tears it down; inside: kivo-sim flash-map, "
                 "kivo-sim log\n");
    std::fflush(stderr);
    // Like system(): the terminal's interrupt is for what runs in the shell, not for us.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    const pid_t child = fork();
    if (child < 0) throw SimError("fork failed");
    if (child == 0) RunShellInside(appliance);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "flash-map" && argc == 2) return FlashMap();
    if (command == "log" && argc == 2) return Log();
    if (command != "shell") return Usage();
    ShellOptions shell;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--junior") {
            shell.board = Board::Junior;
        } else if (option == "--flash") {
            shell.flash = true;
        } else if (option == "--disk") {
            shell.disk = true;
        } else if (option == "--package") {
            shell.package = true;
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
                shell.packageDir = argv[++i];
            }
        } else {
            return Usage();
        }
    }
    if (InsideAppliance()) {
        std::fprintf(stderr, "kivo-sim: already inside a simulated appliance\n");
        return 2;
    }
    try {
        return Shell(shell);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-sim: %s\n", error.what());
        return 1;
    }
}
