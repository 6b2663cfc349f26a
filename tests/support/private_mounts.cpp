#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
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
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo::test {

namespace {

constexpr char kHostRoot[] = "/mnt/kivo-host";

[[noreturn]] void Die(const char* what, const std::string& path) {
    std::fprintf(stderr, "private mounts: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

void MountTmpfs(const std::string& path) {
    if (mount("kivo-test", path.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        Die("cannot mount tmpfs on", path);
    }
}

void BindFile(const std::string& source, const std::string& target) {
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) Die("cannot create", target);
    close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Die("cannot bind", target);
    }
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
    // Keep the host tree reachable before anything is covered.
    MountTmpfs("/mnt");
    if (mkdir(kHostRoot, 0755) != 0) Die("cannot create", kHostRoot);
    if (mount("/", kHostRoot, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        Die("cannot bind the host root at", kHostRoot);
    }
    for (const auto& directory : directories) {
        if (directory == "/dev") {
            PrivateDev();
        } else {
            MountTmpfs(directory);
        }
    }
    // /tmp keeps its usual sticky, world-writable mode.
    chmod("/tmp", 01777);
}

std::string HostPath(const std::string& path) { return std::string(kHostRoot) + path; }

SyslogCapture::SyslogCapture(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot bind a log socket at " << path << ": " << std::strerror(errno);
    }
}

SyslogCapture::~SyslogCapture() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
}

std::vector<std::string> SyslogCapture::Drain() {
    std::vector<std::string> messages;
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::string message(buffer, static_cast<size_t>(n));
        // "<pri>Mmm dd hh:mm:ss ident[pid]: text" or "<pri>Mmm dd hh:mm:ss ident: text"
        const auto colon = message.find(": ");
        if (message.starts_with("<") && colon != std::string::npos) message.erase(0, colon + 2);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\0')) {
            message.pop_back();
        }
        messages.push_back(message);
    }
    return messages;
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
