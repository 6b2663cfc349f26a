// The distribution's readers of the appliance's files, run on the host: by argument vector, with a
// small environment of their own (no locale, a home directory the test owns, so no reader picks
// up the host user's start-up files), their two output streams kept apart.
#pragma once

#include <string>
#include <vector>

namespace kivo::test {

struct ReaderRun {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    // "status 1" with both streams, for failure messages.
    [[nodiscard]] std::string Describe() const;
};

// A reader program of the host and the Debian package that brings it.
struct Reader {
    const char* path;
    const char* package;
    // The arguments that make it print its version.
    std::vector<std::string> versionArgs;
};

// "" when the reader is installed, else a message that names the missing program and its package.
std::string MissingReader(const Reader& reader);
// The reader's version line as it prints it.
std::string ReaderVersion(const Reader& reader);

// Runs a reader (argv[0] is its path) with HOME set to the directory, and waits for it; it is
// killed after two minutes.
ReaderRun RunReader(const std::vector<std::string>& argv, const std::string& home);

// A private scratch directory (mode 0755), removed with everything in it.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();
    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes a file in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

std::string ReadHostFile(const std::string& path);

}  // namespace kivo::test
