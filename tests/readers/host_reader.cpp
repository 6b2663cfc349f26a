/*
 * Runs a host program as a child process and collects its exit status and both output streams, and
 * keeps scratch directories for its home and its input files. RunReader sets up two pipes and
 * forks; the child ties them to its output streams and executes the program, while the parent
 * empties them through Drain and then reaps the child. ReaderVersion goes the same way with a
 * throwaway home. Setup failures are reported as test failures, not thrown.
 */
#include "host_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo::test {

namespace {

constexpr auto kReaderTimeout = std::chrono::minutes(2);

// Owns one file descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }
    [[nodiscard]] int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Reads both streams until each is closed or the deadline passes; false at the deadline.
bool Drain(Descriptor& out, Descriptor& err, ReaderRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + kReaderTimeout;
    while (out.get() >= 0 || err.get() >= 0) {
        // Recomputed on each pass, so the limit covers the whole run, however often output
        // arrives. Less than one millisecond truncates to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A closed stream has descriptor -1, which poll skips, so the loop goes on waiting for the
        // other one alone.
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        Descriptor* streams[2] = {&out, &err};
        std::string* texts[2] = {&run.out, &run.err};
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, including a hang-up without data: read then returns 0 and
            // the stream is closed, which is what ends the loop.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                streams[i]->Close();
            }
        }
    }
    return true;
}

}  // namespace

std::string ReaderRun::Describe() const {
    return "status " + std::to_string(status) + "\n--- standard output:\n" + out +
           "--- standard error:\n" + err;
}

std::string MissingReader(const Reader& reader) {
    if (access(reader.path, X_OK) == 0) return "";
    return std::string(reader.path) + " is missing: install the Debian package " + reader.package +
           " (scripts/packages.txt lists it)";
}

std::string ReaderVersion(const Reader& reader) {
    if (!MissingReader(reader).empty()) return "missing";
    ScratchDirectory home;
    std::vector<std::string> argv = {reader.path};
    argv.insert(argv.end(), reader.versionArgs.begin(), reader.versionArgs.end());
    const ReaderRun run = RunReader(argv, home.path());
    // Falls back to standard error for a program that prints nothing on standard output.
    const std::string text = run.out.empty() ? run.err : run.out;
    return text.substr(0, text.find('\n'));
}

ReaderRun RunReader(const std::vector<std::string>& argv, const std::string& home) {
    ReaderRun run;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec drops these descriptors in the reader; the copies dup2 makes lack the flag and
    // stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    Descriptor outRead(outPipe[0]);
    Descriptor outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    Descriptor errRead(errPipe[0]);
    Descriptor errWrite(errPipe[1]);

    // Built before the fork, so the child only has to make system calls. The pointers refer to
    // argv's own strings.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string homeEntry = "HOME=" + home;
    char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                   const_cast<char*>("LC_ALL=C"), const_cast<char*>(homeEntry.c_str()), nullptr};

    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (child == 0) {
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 ||
            dup2(outWrite.get(), STDOUT_FILENO) < 0 || dup2(errWrite.get(), STDERR_FILENO) < 0 ||
            chdir(home.c_str()) != 0) {
            // _exit skips the exit handlers and stdio buffers inherited from the test process.
            // Status 126 means the setup failed, 127 that execve did.
            _exit(126);
        }
        execve(args[0], args.data(), env);
        _exit(127);
    }
    // A pipe reports its end only once every write end is closed, so Drain would wait until the
    // deadline if the parent kept these.
    outWrite.Close();
    errWrite.Close();
    if (!Drain(outRead, errRead, run)) {
        kill(child, SIGKILL);
        ADD_FAILURE() << argv[0] << " did not finish within two minutes";
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return run;
        }
    }
    // An exit with 1 gives 1; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

ScratchDirectory::ScratchDirectory() {
    char pattern[] = "/tmp/readers.XXXXXX";
    // mkdtemp fills in the pattern in place and creates the directory with mode 0700, hence the
    // chmod.
    if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
        ADD_FAILURE() << "cannot create a scratch directory: " << std::strerror(errno);
        return;
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) return;
    // With an error code remove_all reports failures there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::Write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a late write error shows in the check below.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
    return path;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace kivo::test
