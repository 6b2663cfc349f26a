// /sbin/sfdisk of the simulated appliance: answers "sfdisk -l -uS -N<n> <disk>" with the single
// line of partition n in the layout of the appliance's sfdisk,
//
//   <partition device> <start sector> <end sector> <sector count> <id (hex)> <system>
//
// (fields separated by single blanks, so a reader that splits at every blank and one that skips
// runs of blanks see the same fields; an empty primary slot gives "<device> 0 - 0 0 Empty"). The
// partition table is read by util-linux sfdisk ("--dump"), found at $KIVO_SIM_SFDISK or
// /sbin/sfdisk.util-linux; every other call is handed to it unchanged. The boot flag is never
// shown, so the fields keep their positions.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kDefaultRealSfdisk[] = "/sbin/sfdisk.util-linux";

struct ListRequest {
    int partition = 0;
    std::string disk;
};

const char* RealSfdisk() {
    const char* path = std::getenv("KIVO_SIM_SFDISK");
    return path != nullptr && *path != '\0' ? path : kDefaultRealSfdisk;
}

// "-l [-uS] -N<n> <disk>" in any order ("-N n" also accepted); anything else is not ours.
std::optional<ListRequest> ParseListRequest(int argc, char** argv) {
    ListRequest request;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-l") {
            list = true;
        } else if (arg == "-uS") {
            // sectors are the only unit this answers in
        } else if (arg.rfind("-N", 0) == 0) {
            std::string number = arg.substr(2);
            if (number.empty() && i + 1 < argc) number = argv[++i];
            char* end = nullptr;
            const long n = std::strtol(number.c_str(), &end, 10);
            if (number.empty() || *end != '\0' || n <= 0) return std::nullopt;
            request.partition = static_cast<int>(n);
        } else if (!arg.empty() && arg[0] != '-' && request.disk.empty()) {
            request.disk = arg;
        } else {
            return std::nullopt;
        }
    }
    if (!list || request.partition == 0 || request.disk.empty()) return std::nullopt;
    return request;
}

// Runs util-linux sfdisk --dump on the disk and returns its output; nullopt when it fails.
std::optional<std::string> DumpTable(const std::string& disk) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(RealSfdisk(), "sfdisk", "--dump", disk.c_str(), nullptr);
        std::fprintf(stderr, "sfdisk: cannot run %s\n", RealSfdisk());
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// The device name of partition n: the disk name followed by n, with a "p" between when the
// disk name ends in a digit ("/dev/hda" -> "/dev/hda1", "/dev/md0" -> "/dev/md0p1").
std::string PartitionDevice(const std::string& disk, int n) {
    const bool digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit ? "p" : "") + std::to_string(n);
}

// The value of "<name>=" in a dump line such as "start= 2048, size= 530082, type=83".
std::optional<std::string> DumpField(const std::string& line, const std::string& name) {
    const auto at = line.find(name + "=");
    if (at == std::string::npos) return std::nullopt;
    std::size_t begin = at + name.size() + 1;
    while (begin < line.size() && line[begin] == ' ') ++begin;
    std::size_t end = begin;
    while (end < line.size() && line[end] != ',' && line[end] != ' ') ++end;
    return line.substr(begin, end - begin);
}

const char* SystemName(unsigned id) {
    switch (id) {
        case 0x00:
            return "Empty";
        case 0x05:
            return "Extended";
        case 0x0b:
            return "W95 FAT32";
        case 0x0c:
            return "W95 FAT32 (LBA)";
        case 0x82:
            return "Linux swap";
        case 0x83:
            return "Linux";
        case 0x85:
            return "Linux extended";
        case 0x8e:
            return "Linux LVM";
        case 0xfd:
            return "Linux raid autodetect";
        default:
            return "Unknown";
    }
}

int PrintPartitionLine(const ListRequest& request) {
    const auto dump = DumpTable(request.disk);
    if (!dump) {
        std::fprintf(stderr, "sfdisk: cannot read the partition table of %s\n",
                     request.disk.c_str());
        return 1;
    }
    std::istringstream lines(*dump);
    bool dos = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "label: dos") dos = true;
        const auto colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        // Partition lines name the partition device; the number is its trailing digits.
        std::size_t digits = colon;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
        if (digits == colon || std::atoi(line.c_str() + digits) != request.partition) continue;
        const auto start = DumpField(line, "start");
        const auto size = DumpField(line, "size");
        const auto type = DumpField(line, "type");
        if (!start || !size || !type) break;
        const unsigned long long first = std::strtoull(start->c_str(), nullptr, 10);
        const unsigned long long count = std::strtoull(size->c_str(), nullptr, 10);
        const unsigned id = static_cast<unsigned>(std::strtoul(type->c_str(), nullptr, 16));
        std::printf("%s %llu %llu %llu %x %s\n",
                    PartitionDevice(request.disk, request.partition).c_str(), first,
                    count == 0 ? first : first + count - 1, count, id, SystemName(id));
        return 0;
    }
    if (!dos) {
        std::fprintf(stderr, "sfdisk: %s has no DOS partition table\n", request.disk.c_str());
        return 1;
    }
    if (request.partition <= 4) {
        // An unused primary slot, as the appliance's sfdisk shows it.
        std::printf("%s 0 - 0 0 Empty\n", PartitionDevice(request.disk, request.partition).c_str());
        return 0;
    }
    std::fprintf(stderr, "sfdisk: %s has no partition %d\n", request.disk.c_str(),
                 request.partition);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto request = ParseListRequest(argc, argv)) return PrintPartitionLine(*request);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    execv(RealSfdisk(), args.data());
    std::fprintf(stderr, "sfdisk: cannot run %s\n", RealSfdisk());
    return 127;
}
