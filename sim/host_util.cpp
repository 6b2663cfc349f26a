#include "sim/host_util.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "corelib/file_handle.h"
#include "corelib/icu_library.h"

namespace kivo::sim::detail {

void ThrowErrno(const std::string& what) {
    throw SimError(what + ": " + std::strerror(errno));
}

HostResult RunHost(const std::vector<std::string>& argv, const std::string& input) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) ThrowErrno("pipe");
    const pid_t child = fork();
    if (child < 0) ThrowErrno("fork");
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Inputs are small (partition scripts, command batches): they fit the pipe.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // the program may not read its input; its status tells
    }
    close(in[1]);
    HostResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string FindExecutable(const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

namespace {

// A file's path with its identity and version: the key of the caches below, so that a file
// replaced at the same path (a program installed again) is looked at afresh.
std::string FileKey(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return path;
    return path + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sonames of the Unicode libraries a program names: it loads them when a Unicode operation
// first needs them, so the loader does not list them.
std::vector<std::string> UnicodeLibrariesNamedBy(const std::string& program) {
    const std::string content = FileContent(program);
    std::vector<std::string> sonames;
    for (const char* soname : kivo::IcuLibraryNames()) {
        if (content.find(soname) != std::string::npos) sonames.emplace_back(soname);
    }
    return sonames;
}

// The libraries in a dynamic loader's listing of a program ("name => /path (addr)" or
// "/path (addr)"), the loader itself among them.
std::vector<std::string> ListedLibraries(const std::string& listing) {
    std::vector<std::string> libraries;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::string path;
        if (const auto arrow = line.find("=> "); arrow != std::string::npos) {
            path = line.substr(arrow + 3);
        } else if (const auto start = line.find_first_not_of(" \t"); start != std::string::npos) {
            path = line.substr(start);
        }
        path = path.substr(0, path.find(" ("));
        if (!path.empty() && path[0] == '/') libraries.push_back(path);
    }
    return libraries;
}

// What ldd lists for a program of this machine; a static program or a script is not a dynamic
// executable and lists nothing.
std::vector<std::string> LoaderListing(const std::string& file) {
    const HostResult listing = RunHost({FindExecutable({"/usr/bin/ldd", "/bin/ldd"}), file});
    if (listing.status != 0) return {};
    return ListedLibraries(listing.output);
}

// What the simulated appliance needs of an ELF file's headers.
struct ElfFacts {
    unsigned machine = 0;     // e_machine; 0 when the file is no ELF file
    std::string interpreter;  // PT_INTERP: the program's loader; "" for a static program
};

ElfFacts ReadElfFacts(const std::string& file) {
    ElfFacts facts;
    const std::string content = FileContent(file);
    if (content.size() < sizeof(Elf64_Ehdr) || content.compare(0, SELFMAG, ELFMAG) != 0) {
        return facts;
    }
    const bool bigEndian = content[EI_DATA] == ELFDATA2MSB;
    const bool wide = content[EI_CLASS] == ELFCLASS64;
    // An unsigned field of `size` bytes at `offset`, in the file's byte order; 0 past the end.
    const auto field = [&](std::uint64_t offset, unsigned size) {
        std::uint64_t value = 0;
        if (offset > content.size() || content.size() - offset < size) return value;
        for (unsigned i = 0; i < size; ++i) {
            const auto byte =
                static_cast<unsigned char>(content[offset + (bigEndian ? i : size - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    facts.machine = static_cast<unsigned>(field(EI_NIDENT + 2, 2));
    const std::uint64_t phoff =
        wide ? field(offsetof(Elf64_Ehdr, e_phoff), 8) : field(offsetof(Elf32_Ehdr, e_phoff), 4);
    const std::uint64_t phentsize =
        field(wide ? offsetof(Elf64_Ehdr, e_phentsize) : offsetof(Elf32_Ehdr, e_phentsize), 2);
    const std::uint64_t phnum =
        field(wide ? offsetof(Elf64_Ehdr, e_phnum) : offsetof(Elf32_Ehdr, e_phnum), 2);
    for (std::uint64_t n = 0; n < phnum; ++n) {
        const std::uint64_t header = phoff + n * phentsize;
        if (field(header, 4) != PT_INTERP) continue;
        const std::uint64_t offset = wide ? field(header + offsetof(Elf64_Phdr, p_offset), 8)
                                          : field(header + offsetof(Elf32_Phdr, p_offset), 4);
        const std::uint64_t size = wide ? field(header + offsetof(Elf64_Phdr, p_filesz), 8)
                                        : field(header + offsetof(Elf32_Phdr, p_filesz), 4);
        if (offset < content.size() && size <= content.size() - offset) {
            facts.interpreter = content.substr(offset, size);
            facts.interpreter.resize(std::strlen(facts.interpreter.c_str()));
        }
    }
    return facts;
}

// The user-mode emulators of the machines the simulated appliance can run programs of, by
// e_machine.
constexpr struct {
    unsigned machine;
    const char* emulator;
} kEmulators[] = {
    {EM_386, "qemu-i386"},
    {EM_PPC, "qemu-ppc"},
    {EM_S390, "qemu-s390x"},
};

// The host path of a shared library the dynamic loader finds by its soname; "" when none.
std::string LoadedPath(const char* soname) {
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return "";
    std::string path;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        path = map->l_name;
    }
    dlclose(handle);
    return path;
}

// The Unicode library is not linked: programs load it when a Unicode operation first needs it,
// so ldd does not list it. The appliance has it installed; a program that names its sonames
// gets it here, with what it needs in turn.
std::vector<std::string> OnDemandLibraries(const std::string& program) {
    std::vector<std::string> libraries;
    for (const auto& soname : UnicodeLibrariesNamedBy(program)) {
        const std::string path = LoadedPath(soname.c_str());
        if (path.empty()) continue;  // the program reports it when it needs the library
        libraries.push_back(path);
        for (auto& library : LoaderListing(path)) libraries.push_back(std::move(library));
    }
    return libraries;
}

// How a program built for another machine starts here.
struct ForeignProgram {
    std::string interpreter;
    std::string emulator;  // "" when the kernel runs it
};

// Whether a program is built for another machine, and then how it starts: natively when the
// kernel runs its loader (32-bit x86 on a 64-bit x86 kernel with 32-bit support), else under
// the user-mode emulator of its machine. Throws SimError when neither can run it.
std::optional<ForeignProgram> Foreign(const std::string& program) {
    static std::mutex lock;
    static std::map<std::string, std::optional<ForeignProgram>> cache;
    std::lock_guard guard(lock);
    const std::string key = FileKey(program);
    if (const auto found = cache.find(key); found != cache.end()) return found->second;
    const ElfFacts facts = ReadElfFacts(program);
    std::optional<ForeignProgram> foreign;
    static const unsigned hostMachine = ReadElfFacts("/proc/self/exe").machine;
    if (facts.machine != 0 && facts.machine != hostMachine) {
        foreign = ForeignProgram{facts.interpreter, ""};
        const bool native =
            !facts.interpreter.empty() && RunHost({facts.interpreter, "--version"}).status == 0;
        if (!native) {
            const auto entry =
                std::find_if(std::begin(kEmulators), std::end(kEmulators),
                             [&](const auto& e) { return e.machine == facts.machine; });
            if (entry == std::end(kEmulators)) {
                throw SimError(program + " is built for a machine (ELF machine " +
                               std::to_string(facts.machine) + ") that no emulator here runs");
            }
            const std::string name = entry->emulator;
            foreign->emulator =
                FindExecutable({"/usr/bin/" + name, "/usr/bin/" + name + "-static"});
            if (foreign->emulator.empty()) {
                throw SimError(program + " is built for another machine, and " + name +
                               " is not installed (Debian package qemu-user)");
            }
        }
    }
    return cache.emplace(key, foreign).first->second;
}

// The libraries of a program built for another machine: its own loader (under the emulator
// where needed) lists them, with the Unicode libraries the program names preloaded, found as it
// would find them on demand.
std::vector<std::string> ForeignLibraries(const ForeignProgram& foreign,
                                          const std::string& program) {
    if (foreign.interpreter.empty()) return {};
    std::vector<std::string> command;
    if (!foreign.emulator.empty()) command.push_back(foreign.emulator);
    command.push_back(foreign.interpreter);
    std::string preload;
    for (const auto& soname : UnicodeLibrariesNamedBy(program)) {
        preload += (preload.empty() ? "" : ":") + soname;
    }
    if (!preload.empty()) command.insert(command.end(), {"--preload", preload});
    command.insert(command.end(), {"--list", program});
    // A dynamic program whose loader cannot list it would not start in the appliance either.
    const HostResult listing = RunHost(command);
    if (listing.status != 0) {
        throw SimError("the loader " + foreign.interpreter + " cannot list the libraries of " +
                       program + ": " + listing.output);
    }
    return ListedLibraries(listing.output);
}

}  // namespace

std::string ForeignEmulator(const std::string& program) {
    const auto foreign = Foreign(program);
    return foreign ? foreign->emulator : "";
}

std::vector<std::string> SharedLibraries(const std::string& program) {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::string>> cache;
    std::lock_guard guard(lock);
    const std::string key = FileKey(program);
    if (const auto found = cache.find(key); found != cache.end()) return found->second;
    if (const auto foreign = Foreign(program)) {
        return cache.emplace(key, ForeignLibraries(*foreign, program)).first->second;
    }
    std::vector<std::string> libraries = LoaderListing(program);
    if (!libraries.empty()) {
        for (auto& library : OnDemandLibraries(program)) {
            if (std::find(libraries.begin(), libraries.end(), library) == libraries.end()) {
                libraries.push_back(std::move(library));
            }
        }
    }
    cache.emplace(key, libraries);
    return libraries;
}

const std::vector<std::string>& BusyboxApplets(const std::string& busybox) {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::string>> cache;
    std::lock_guard guard(lock);
    auto& applets = cache[busybox];
    if (applets.empty()) {
        const HostResult listing = RunHost({busybox, "--list"});
        if (listing.status != 0) throw SimError("cannot list the applets of " + busybox);
        std::istringstream lines(listing.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) applets.push_back(line);
        }
    }
    return applets;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SimError("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw SimError("cannot read " + path);
    return content.str();
}

namespace {

// The two ends of a copy: the source opened for reading, the destination created (or emptied)
// with the mode.
struct CopyEnds {
    kivo::Fd in;
    kivo::Fd out;
    off_t size = 0;  // the source's
};

CopyEnds OpenCopy(const std::string& from, const std::string& to, mode_t mode) {
    CopyEnds ends;
    ends.in = kivo::Fd(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ends.in) ThrowErrno("cannot open " + from);
    struct stat st {};
    if (fstat(ends.in.get(), &st) != 0) ThrowErrno("cannot read " + from);
    ends.size = st.st_size;
    ends.out = kivo::Fd(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!ends.out) ThrowErrno("cannot create " + to);
    return ends;
}

// Gives the copy its mode (whatever the umask took) and closes it, reporting a failed close.
void FinishCopy(CopyEnds& ends, const std::string& to, mode_t mode) {
    fchmod(ends.out.get(), mode);
    ends.in.Reset();
    if (close(ends.out.release()) != 0) ThrowErrno("cannot write " + to);
}

}  // namespace

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    CopyEnds ends = OpenCopy(from, to, mode);
    for (off_t left = ends.size; left > 0;) {
        const ssize_t n =
            sendfile(ends.out.get(), ends.in.get(), nullptr, static_cast<size_t>(left));
        if (n <= 0) ThrowErrno("cannot copy " + from + " to " + to);
        left -= n;
    }
    FinishCopy(ends, to, mode);
}

void CopySparseFile(const std::string& from, const std::string& to, mode_t mode) {
    CopyEnds ends = OpenCopy(from, to, mode);
    const int in = ends.in.get();
    const int out = ends.out.get();
    if (ftruncate(out, ends.size) != 0) ThrowErrno("cannot size " + to);
    std::vector<char> buffer(1u << 20);
    for (off_t at = 0; at < ends.size;) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) ThrowErrno("cannot read " + from);
        const off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) ThrowErrno("cannot read " + from);
        for (at = data; at < hole;) {
            const auto chunk = static_cast<std::size_t>(std::min<off_t>(hole - at, buffer.size()));
            const ssize_t n = pread(in, buffer.data(), chunk, at);
            if (n <= 0) ThrowErrno("cannot read " + from);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = pwrite(out, buffer.data() + done,
                                         static_cast<std::size_t>(n - done), at + done);
                if (w <= 0) ThrowErrno("cannot write " + to);
                done += w;
            }
            at += n;
        }
    }
    FinishCopy(ends, to, mode);
}

void WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) ThrowErrno("cannot create " + path);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            ThrowErrno("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    fchmod(fd, mode);
    if (close(fd) != 0) ThrowErrno("cannot write " + path);
}

void MakeDirs(const std::string& path, mode_t mode) {
    std::string partial;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            ThrowErrno("cannot create " + partial);
        }
    }
    chmod(path.c_str(), mode);
}

void CopyTree(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing,
             error);
    if (error) throw SimError("cannot copy " + from + " to " + to + ": " + error.message());
}

}  // namespace kivo::sim::detail
