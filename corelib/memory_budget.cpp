#include "corelib/memory_budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

#include "corelib/file_handle.h"
#include "corelib/regular_file.h"

namespace kivo {
namespace {

constexpr std::string_view kBlanks = " \t\n";

std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Calls fn(line) for each line of the text (without its newline), until fn returns false.
template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!fn(text.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// The blank-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) return fields;
        line.remove_prefix(start);
        const auto end = line.find_first_of(kBlanks);
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) return fields;
        line.remove_prefix(end);
    }
}

bool ListHas(std::string_view list, std::string_view item) {
    for (;;) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The kB value of a "Name:   1234 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> MeminfoValue(std::string_view meminfo, std::string_view name) {
    std::optional<std::uint64_t> value;
    ForEachLine(meminfo, [&](std::string_view line) {
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':') {
            return true;
        }
        const auto kib = Number(Trimmed(line.substr(name.size() + 1)));
        if (kib && *kib <= UINT64_MAX / 1024) value = *kib * 1024;
        return false;
    });
    return value;
}

// Mount paths in mountinfo have blanks, tabs, newlines and backslashes written as \ooo.
std::string DecodedMountPath(std::string_view field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                path += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                          (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

struct Mount {
    std::string root;   // the directory of the hierarchy that is mounted
    std::string point;  // where
};

// The first mount of the hierarchy (v1 with the memory controller, or v2) in mountinfo.
std::optional<Mount> HierarchyMount(std::string_view mountinfo, CgroupVersion version) {
    std::optional<Mount> found;
    ForEachLine(mountinfo, [&](std::string_view line) {
        // id parent major:minor root point options [optional fields...] - type source super
        const auto fields = Fields(line);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) {
            return true;
        }
        const std::string_view type = separator[1];
        const bool wanted = version == CgroupVersion::kV2
                                ? type == "cgroup2"
                                : type == "cgroup" && ListHas(separator[3], "memory");
        if (!wanted) return true;
        found = Mount{DecodedMountPath(fields[3]), DecodedMountPath(fields[4])};
        return false;
    });
    return found;
}

// The cgroup's directory in a mount of its hierarchy whose root is at or above it.
std::optional<std::string> PathInMount(std::string_view cgroup, const Mount& mount) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (cgroup.substr(0, root.size()) != root) return std::nullopt;
    const std::string_view below = cgroup.substr(root.size());
    if (!below.empty() && below.front() != '/') return std::nullopt;  // a sibling's name
    std::string path = mount.point;
    if (below != "/") path += below;
    return path;
}

const char* LimitFileOf(CgroupVersion version) {
    return version == CgroupVersion::kV1 ? "/memory.limit_in_bytes" : "/memory.max";
}

}  // namespace

std::optional<std::uint64_t> MemAvailableOf(std::string_view meminfo) {
    if (const auto available = MeminfoValue(meminfo, "MemAvailable")) return available;
    return MeminfoValue(meminfo, "MemFree");
}

std::optional<std::uint64_t> CgroupLimitOf(std::string_view text) {
    return Number(Trimmed(text));
}

std::vector<MemoryCgroupDir> MemoryCgroupDirsOf(std::string_view procCgroup,
                                                std::string_view mountinfo) {
    std::vector<MemoryCgroupDir> dirs;
    ForEachLine(procCgroup, [&](std::string_view line) {
        // hierarchy-id:controllers:path; version 2 is "0::path"
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return true;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        std::optional<CgroupVersion> version;
        if (id == "0" && controllers.empty()) {
            version = CgroupVersion::kV2;
        } else if (ListHas(controllers, "memory")) {
            version = CgroupVersion::kV1;
        }
        if (!version || path.empty() || path.front() != '/') return true;
        const bool seen = std::any_of(dirs.begin(), dirs.end(), [&](const MemoryCgroupDir& d) {
            return d.version == *version;
        });
        const auto mount = seen ? std::nullopt : HierarchyMount(mountinfo, *version);
        if (!mount) return true;
        if (auto dir = PathInMount(path, *mount)) {
            dirs.push_back({*version, std::move(*dir), mount->point});
        }
        return true;
    });
    return dirs;
}

std::vector<MemoryCgroupDir> OwnMemoryCgroups() {
    std::string procCgroup;
    std::string mountinfo;
    if (!ReadKernelFile("/proc/self/cgroup", procCgroup) ||
        !ReadKernelFile("/proc/self/mountinfo", mountinfo)) {
        return {};
    }
    return MemoryCgroupDirsOf(procCgroup, mountinfo);
}

std::optional<std::uint64_t> MemoryCgroupLimit(const MemoryCgroupDir& cgroup) {
    std::optional<std::uint64_t> smallest;
    std::string dir = cgroup.path;
    for (;;) {
        std::string text;
        if (ReadKernelFile(dir + LimitFileOf(cgroup.version), text)) {
            const auto limit = CgroupLimitOf(text);
            if (limit && (!smallest || *limit < *smallest)) smallest = limit;
        }
        if (dir.size() <= cgroup.mountPoint.size()) break;
        const auto slash = dir.rfind('/');
        if (slash == std::string::npos || slash < cgroup.mountPoint.size()) break;
        dir.resize(slash);
    }
    return smallest;
}

std::optional<std::uint64_t> UsableMemoryBytes() try {
    std::optional<std::uint64_t> usable;
    std::string meminfo;
    if (ReadKernelFile("/proc/meminfo", meminfo)) usable = MemAvailableOf(meminfo);
    for (const auto& cgroup : OwnMemoryCgroups()) {
        const auto limit = MemoryCgroupLimit(cgroup);
        if (limit && (!usable || *limit < *usable)) usable = limit;
    }
    return usable;
} catch (const std::bad_alloc&) {
    return std::nullopt;  // nothing known: the caller keeps to its smallest size
}

bool ReadKernelFile(const std::string& path, std::string& text) try {
    const Fd fd = OpenRegularFile(path.c_str(), O_RDONLY);
    if (!fd) return false;
    // Kernel files report no size: read in blocks up to the bound.
    text.clear();
    char block[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (text.size() + static_cast<std::size_t>(n) > kMaxKernelFileBytes) return false;
        text.append(block, static_cast<std::size_t>(n));
    }
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace kivo
