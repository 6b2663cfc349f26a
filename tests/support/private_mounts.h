// Runs a test process in a private root of its own mount namespace, so that code with the
// appliance's fixed paths (/tmp/update.progress, /var/log/kivoupdate.log, /dev/log, /initrd,
// /etc.defaults ...) works on private files and never on the host's. The root is a tmpfs holding
// bind mounts of the host's top-level directories (read-only, except /proc, /sys, /run), except
// the private ones, which are empty tmpfs mounts; new top-level names can be created freely. Nothing outlives the process: the
// namespace and its mounts vanish with it.
//
// The host's whole tree stays reachable under HostPath(), which matters when the build tree
// itself lies under a directory that a private mount now covers.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// Enters a private mount namespace and root (see above). Each listed directory (top-level or
// deeper) becomes an empty tmpfs; "/dev" is special: it gets a tmpfs with null, zero, full,
// random and urandom bound in from the host. Must run while the process is single-threaded;
// aborts the process with a message on failure (the tests cannot run safely without it). The
// working directory becomes "/".
void EnterPrivateMounts(const std::vector<std::string>& directories);

// The host's path as seen from inside the namespace.
std::string HostPath(const std::string& path);

// Receives what processes send to the datagram socket at a path (normally "/dev/log"). A
// reader thread empties the socket as messages come, so a chatty program never blocks on a
// full socket queue while the test waits for it.
class SyslogCapture {
public:
    explicit SyslogCapture(const std::string& path = "/dev/log");
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;
    ~SyslogCapture();

    // Messages received since the last call, without their "<priority>timestamp ident: "
    // header.
    std::vector<std::string> Drain();

private:
    void ReadLoop();

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

struct ProgramResult {
    int status = -1;          // exit status, or 128 + signal number
    std::string output;       // standard output
};

// Runs a program (by its path inside the namespace) with arguments, in a working directory,
// and waits for it. argv[0] is passed as given, which the updater uses to find its package.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                         const std::string& workingDirectory = "/");
// The same for a program built for the target, started as TargetCommand (emulation.h) says.
ProgramResult RunTargetProgram(const std::string& program, const std::vector<std::string>& argv,
                               const std::string& workingDirectory = "/");

// Removes everything in a private directory (such as /tmp) except the project's own trees that
// EnterPrivateMounts keeps reachable there.
void ClearPrivateDirectory(const std::string& directory);

// Creates a directory (and parents), writes a file, reads a file: small helpers that fail the
// current test on error.
void MakeDirectories(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);

}  // namespace kivo::test
