// Runs a test process in its own mount namespace, so that code with the appliance's fixed paths
// (/tmp/update.progress, /var/log/kivoupdate.log, /dev/log ...) writes to private tmpfs mounts
// and never to the host's files. Nothing outlives the process: the namespace and its mounts
// vanish with it.
//
// The host's whole tree stays reachable under HostPath(), which matters when the build tree
// itself lies under a directory that a private mount now covers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivo::test {

// Enters a private mount namespace and mounts an empty tmpfs over each directory (which must
// exist on the host). "/dev" is special: it gets a tmpfs with null, zero, full, random and
// urandom bound in from the host. Must run while the process is single-threaded; aborts the
// process with a message on failure (the tests cannot run safely without it).
void EnterPrivateMounts(const std::vector<std::string>& directories);

// The host's path as seen from inside the namespace.
std::string HostPath(const std::string& path);

// Receives what processes send to the datagram socket at a path (normally "/dev/log").
class SyslogCapture {
public:
    explicit SyslogCapture(const std::string& path = "/dev/log");
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;
    ~SyslogCapture();

    // Messages received so far, without their "<priority>timestamp ident:" header.
    std::vector<std::string> Drain();

private:
    int fd_ = -1;
    std::string path_;
};

struct ProgramResult {
    int status = -1;          // exit status, or 128 + signal number
    std::string output;       // standard output
};

// Runs a program (by its path inside the namespace) with arguments, in a working directory,
// and waits for it. argv[0] is passed as given, which the updater uses to find its package.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                         const std::string& workingDirectory = "/");

// Creates a directory (and parents), writes a file, reads a file: small helpers that fail the
// current test on error.
void MakeDirectories(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);

}  // namespace kivo::test
