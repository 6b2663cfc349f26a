#include "migration/web_server_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_copy.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/line_reader.h"
#include "corelib/log.h"

namespace {

constexpr size_t kCommandSize = 4096;
constexpr char kSitesAvailable[] = "/usr/kivo/etc/sites-available";
constexpr char kSitesEnabled[] = "/usr/kivo/etc/sites-enabled";
constexpr std::string_view kEngineOn = "RewriteEngine on";
constexpr std::string_view kInherit = "RewriteOptions Inherit";
constexpr char kAltPortPattern[] = "*.alt_port*";

// The certificate's new place: ssl/ssl.intercrt/server-ca.crt below the settings folder.
constexpr char kSettingsFolder[] = "/usr/kivo/etc";
constexpr char kInterCertFolders[] = "ssl/ssl.intercrt";
constexpr char kInterCertName[] = "server-ca.crt";

bool PathExists(const char* path) {
    struct stat status {};
    return lstat(path, &status) == 0;
}

// Logs the failed operation with errno; the step's result, -1.
int CommandFailed(const char* command) {
    const int error = errno;
    KIVO_LOG_ERR("%s:%d %s failed.(errno:%d/%s)", command, error, std::strerror(error));
    return -1;
}

// The line with every "RewriteEngine on" followed by a line "RewriteOptions Inherit".
std::string WithInherit(std::string_view line) {
    std::string edited;
    for (size_t at = 0;;) {
        const size_t found = line.find(kEngineOn, at);
        if (found == std::string_view::npos) {
            edited.append(line.substr(at));
            return edited;
        }
        edited.append(line.substr(at, found + kEngineOn.size() - at)).append("\n").append(kInherit);
        at = found + kEngineOn.size();
    }
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line that holds only "RewriteOptions Inherit", blanks around it allowed.
bool IsInheritLine(std::string_view line) {
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    return line == kInherit;
}

// Whether the bytes put out are those of the file: each piece is compared with the file's bytes
// at the same place (read with pread, which leaves the stream reading the file where it is).
class SameBytes {
  public:
    explicit SameBytes(int fd) : fd_(fd) {}
    void Compare(std::string_view bytes) {
        char block[4096];
        while (same_ && !bytes.empty()) {
            const size_t want = std::min(bytes.size(), sizeof block);
            const ssize_t got = pread(fd_, block, want, offset_);
            if (got <= 0 || std::string_view(block, static_cast<size_t>(got)) !=
                                bytes.substr(0, static_cast<size_t>(got))) {
                same_ = false;
                break;
            }
            offset_ += got;
            bytes.remove_prefix(static_cast<size_t>(got));
        }
    }
    // After the last piece: the file has no more bytes either.
    [[nodiscard]] bool Same() const {
        struct stat status {};
        return same_ && fstat(fd_, &status) == 0 && status.st_size == offset_;
    }

  private:
    int fd_;
    off_t offset_ = 0;
    bool same_ = true;
};

// Edits one alternate-port file through the rewrite protocol (owner and mode kept, synced); a
// file the edit leaves as it is is not rewritten. False when it could not be edited.
bool EditAltPortFile(const std::string& path) {
    kivo::AtomicRewrite rewrite;
    if (rewrite.Begin(path.c_str()) != kivo::AtomicRewrite::Start::kOk) return false;
    SameBytes same(fileno(rewrite.Input()));
    const auto put = [&rewrite, &same](std::string_view bytes) {
        same.Compare(bytes);
        return rewrite.Put(bytes);
    };
    if (!kivo::AddRewriteInherit(rewrite.Input(), put)) return false;
    if (same.Same()) return true;
    return rewrite.Commit(ERR_READ_FAILED) == 0;
}

// The files named *.alt_port* in the folder and every folder below it (links are not followed,
// as a search for regular files does not follow them). False when one could not be edited or a
// folder not read; the others are edited all the same.
bool EditAltPortFolder(int folder, const std::string& path) {
    const int listing = dup(folder);
    if (listing < 0) return false;
    kivo::Dir dir(fdopendir(listing));
    if (!dir) {
        close(listing);
        return false;
    }
    bool done = true;
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + entry->d_name;
        struct stat status {};
        if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            done = false;
        } else if (S_ISDIR(status.st_mode)) {
            const kivo::Fd inner(
                openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            done = (inner && EditAltPortFolder(inner.get(), child)) && done;
        } else if (S_ISREG(status.st_mode) && fnmatch(kAltPortPattern, entry->d_name, 0) == 0) {
            done = EditAltPortFile(child) && done;
        }
        errno = 0;
    }
    return errno == 0 && done;
}

}  // namespace

int UpdateApacheInterCert() {
    if (KVLIBCFileExist(kOldInterCertPath) != 1) return 0;
    // The folder and the copy are made in the process, not by mkdir and cp, so that a link
    // planted at either is refused instead of written through. The log names them by the
    // commands that make them.
    char command[kCommandSize];
    std::snprintf(command, sizeof command, "/bin/mkdir -p %s", kInterCertFolder);
    if (!kivo::MakeFolders(kSettingsFolder, kInterCertFolders)) return CommandFailed(command);
    std::snprintf(command, sizeof command, "/bin/cp %s '%s/server-ca.crt'", kOldInterCertPath,
                  kInterCertFolder);
    if (kivo::CopyRegularFile(kOldInterCertPath,
                              {kSettingsFolder, kInterCertFolders, kInterCertName}) != 0) {
        return CommandFailed(command);
    }
    // Removed in the process ("/bin/rm" syncs nothing), its folder synced; the result is not
    // looked at, as the removal's was not.
    (void)kivo::UnlinkDurably(kOldInterCertPath);
    return 0;
}

int UpdateApacheAltPortConf() {
    if (!PathExists(kSitesAvailable) && !PathExists(kSitesEnabled)) return 0;
    // Both folders are walked even when one is missing, which fails the step's log line as the
    // search of a missing folder did.
    bool done = true;
    for (const char* folder : {kSitesAvailable, kSitesEnabled}) {
        const kivo::Fd fd(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        done = (fd && EditAltPortFolder(fd.get(), folder)) && done;
    }
    if (!done) KIVO_LOG_ERR("%s:%d Fail to UpdateApacheAltPortConf");
    return 0;
}

namespace kivo {

bool AddRewriteInherit(FILE* in, const std::function<bool(std::string_view)>& put) {
    LineReader reader(in);
    bool haveLine = reader.Next();
    while (haveLine) {
        std::string_view line = reader.Line();
        for (;;) {
            const bool newline = line.ends_with('\n');
            const std::string_view body = line.substr(0, line.size() - (newline ? 1 : 0));
            if (body.find(kEngineOn) == std::string_view::npos) {
                if (!put(line)) return false;
                haveLine = reader.Next();
                break;
            }
            std::string edited = WithInherit(body);
            if (newline) edited += '\n';
            if (!put(edited)) return false;
            // The line after it: gone when it is the inherit line already, otherwise edited in
            // its turn. After the last line the edit ends.
            if (!reader.Next()) {
                haveLine = false;
                break;
            }
            line = reader.Line();
            if (IsInheritLine(line)) {
                haveLine = reader.Next();
                break;
            }
        }
    }
    return reader.AtEnd();
}

}  // namespace kivo
