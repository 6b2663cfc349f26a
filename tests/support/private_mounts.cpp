#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "emulation.h"

namespace kivo::test {

namespace {

constexpr char kNewRoot[] = "/mnt/kivo-root";
constexpr char kHostRoot[] = "/.host";  // inside the new root

[[noreturn]] void Die(const char* what, const std::string& path) {
    std::fprintf(stderr, "private mounts: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

void MountTmpfs(const std::string& path) {
    if (mount("kivo-test", path.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        Die("cannot mount tmpfs on", path);
    }
}

void Bind(const std::string& source, const std::string& target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        Die("cannot bind", target);
    }
}

void BindFile(const std::string& source, const std::string& target) {
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) Die("cannot create", target);
    close(fd);
    Bind(source, target);
}

// The host directories a test may change through their usual names; every other mirrored one
// is read-only, so code under test cannot write to the host's /etc, /var or /usr by mistake
// (HostPath() still reaches the host on purpose).
bool MirroredWritable(const std::string& name) {
    return name == "proc" || name == "sys" || name == "dev" || name == "run" || name == "tmp";
}

// Recreates one top-level entry of the host root inside the new root.
void MirrorTopLevel(const std::filesystem::directory_entry& entry, const std::string& root) {
    const std::string name = entry.path().filename();
    const std::string target = root + "/" + name;
    if (name == "mnt") {
        mkdir(target.c_str(), 0755);  // the new root itself lives under the host's /mnt
    } else if (entry.is_symlink()) {
        const auto link = std::filesystem::read_symlink(entry.path());
        if (symlink(link.c_str(), target.c_str()) != 0) Die("cannot link", target);
    } else if (entry.is_directory()) {
        if (mkdir(target.c_str(), 0755) != 0) Die("cannot create", target);
        Bind(entry.path(), target);
        if (!MirroredWritable(name) &&
            mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            Die("cannot make read-only", target);
        }
    } else if (entry.is_regular_file()) {
        BindFile(entry.path(), target);
    }
}

constexpr const char* kProjectTrees[] = {KIVO_SOURCE_DIR, KIVO_BINARY_DIR};

// The project's source and build trees keep their paths inside the private root, also when they
// lie under a directory that was made private (a checkout under /tmp): tests and the programs
// they start name fixtures and binaries by those absolute paths. They are bound read-only, so
// no clean-up of a private directory can reach the checkout.
void KeepProjectTreesReachable(const std::vector<std::string>& privateDirectories) {
    for (const std::string tree : kProjectTrees) {
        for (const auto& directory : privateDirectories) {
            if (directory == "/dev" || !tree.starts_with(directory + "/")) continue;
            std::filesystem::create_directories(tree);
            Bind(HostPath(tree), tree);
            if (mount(nullptr, tree.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
                Die("cannot make read-only", tree);
            }
        }
    }
}

// True when the path is one of the project trees or a directory above one.
bool HoldsProjectTree(const std::filesystem::path& path) {
    const std::string text = path.string();
    for (const std::string tree : kProjectTrees) {
        if (tree == text || tree.starts_with(text + "/")) return true;
    }
    return false;
}

void PrivateDev() {
    MountTmpfs("/dev");
    for (const char* node : {"null", "zero", "full", "random", "urandom"}) {
        BindFile(HostPath(std::string("/dev/") + node), std::string("/dev/") + node);
    }
    mkdir("/dev/shm", 01777);
}

}  // namespace

void EnterPrivateMounts(const std::vector<std::string>& directories) {
    if (unshare(CLONE_NEWNS) != 0) Die("cannot unshare the mount namespace", "");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("cannot make the mounts private", "/");
    }
    MountTmpfs("/mnt");
    if (mkdir(kNewRoot, 0755) != 0) Die("cannot create", kNewRoot);
    MountTmpfs(kNewRoot);
    const std::string root = kNewRoot;
    for (const auto& entry : std::filesystem::directory_iterator("/")) MirrorTopLevel(entry, root);
    // Keep the host tree reachable before anything is covered.
    if (mkdir((root + kHostRoot).c_str(), 0755) != 0) Die("cannot create", root + kHostRoot);
    Bind("/", root + kHostRoot);
    if (chroot(kNewRoot) != 0 || chdir("/") != 0) Die("cannot enter", kNewRoot);

    for (const auto& directory : directories) {
        if (directory == "/dev") {
            PrivateDev();
        } else {
            std::filesystem::create_directories(directory);
            MountTmpfs(directory);
        }
    }
    KeepProjectTreesReachable(directories);
    // /tmp keeps its usual sticky, world-writable mode.
    chmod("/tmp", 01777);
}

std::string HostPath(const std::string& path) { return std::string(kHostRoot) + path; }

SyslogCapture::SyslogCapture(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot bind a log socket at " << path << ": " << std::strerror(errno);
        return;
    }
    chmod(path.c_str(), 0666);
    reader_ = std::thread([this] { ReadLoop(); });
}

SyslogCapture::~SyslogCapture() {
    if (reader_.joinable()) {
        const char byte = 0;
        (void)write(stop_[1], &byte, 1);
        reader_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
        if (fd >= 0) close(fd);
    }
    unlink(path_.c_str());
}

void SyslogCapture::ReadLoop() {
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            // Receive under the lock: once the socket reads empty, Drain sees every message.
            const std::lock_guard lock(mutex_);
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                std::string message(buffer, static_cast<size_t>(n));
                // "<pri>Mmm dd hh:mm:ss ident[pid]: text" or "<pri>Mmm dd hh:mm:ss ident: text"
                const auto colon = message.find(": ");
                if (message.starts_with("<") && colon != std::string::npos) {
                    message.erase(0, colon + 2);
                }
                while (!message.empty() && (message.back() == '\n' || message.back() == '\0')) {
                    message.pop_back();
                }
                messages_.push_back(std::move(message));
            }
            continue;  // empty the socket before looking at the stop request
        }
        if ((fds[1].revents & POLLIN) != 0) return;
    }
}

std::vector<std::string> SyslogCapture::Drain() {
    // Let messages already queued in the socket reach the list first.
    for (int i = 0; i < 100; ++i) {
        int queued = 0;
        if (ioctl(fd_, FIONREAD, &queued) != 0 || queued == 0) break;
        usleep(1000);
    }
    const std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                         const std::string& workingDirectory) {
    ProgramResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        if (chdir(workingDirectory.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run " << program;
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProgramResult RunTargetProgram(const std::string& program, const std::vector<std::string>& argv,
                               const std::string& workingDirectory) {
    const std::vector<std::string> command = TargetCommand(program, argv);
    return RunProgram(command.front(), command, workingDirectory);
}

void ClearPrivateDirectory(const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (!HoldsProjectTree(entry.path())) {
            std::filesystem::remove_all(entry.path());
        } else if (std::find(std::begin(kProjectTrees), std::end(kProjectTrees),
                             entry.path().string()) == std::end(kProjectTrees)) {
            ClearPrivateDirectory(entry.path());
        }
    }
}

void MakeDirectories(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) ADD_FAILURE() << "cannot create " << path << ": " << error.message();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) ADD_FAILURE() << "cannot write " << path;
    }
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool PathExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace kivo::test
