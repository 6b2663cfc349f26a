/*
 * Runs a program with its system calls counted, takes the power from the simulated disk and flash
 * at a chosen call, and starts a new appliance from what the two devices kept. TraceCalls gives
 * the numbered calls, SweepPoints or StableCutPoint turn them into places to cut, CutPowerAt makes
 * the cut, and Reboot passes the saved images on through PowerCutImages. The disk is steered
 * through one control file: CutPower writes to it and ReadDiskState reads it. The power has to be
 * off before the images are taken.
 */
#include "sim/power_cut.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "disksim/disk_cache.h"
#include "sim/host_util.h"
#include "sim/sandbox_init.h"

namespace kivo::sim {

namespace {

namespace fs = std::filesystem;
using detail::ReadHostFile;

// A path inside the appliance, not on the host.
constexpr char kCallList[] = "/root/crashpoint.calls";

std::string DiskControl() {
    return std::string(detail::kDiskMount) + "/" + kDiskControlName;
}

// The mount points of the disk's file systems in the appliance, as its init sees them.
std::vector<std::string> DiskMountPoints(const Appliance& appliance) {
    std::vector<std::string> points;
    std::istringstream mounts(
        ReadHostFile("/proc/" + std::to_string(appliance.InitPid()) + "/mounts"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string point;
        fields >> source >> point;
        // Takes the first two fields of a mounts line: "/dev/hda3 /volume1 ext3 rw 0 0" gives
        // "/volume1". Mounts from other sources, such as proc or tmpfs, are passed over.
        if (source.starts_with("/dev/hda")) points.push_back(point);
    }
    return points;
}

}  // namespace

std::vector<TracedCall> ParseCallList(const std::string& text) {
    std::vector<TracedCall> calls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "12 fsync /volume1/a" gives call 12 with "fsync /volume1/a". A line without a blank is
        // taken whole as the number and gets an empty description; one that does not start with a
        // number makes std::stol throw.
        const auto blank = line.find(' ');
        calls.push_back({std::stol(line.substr(0, blank)),
                         blank == std::string::npos ? "" : line.substr(blank + 1)});
    }
    return calls;
}

std::vector<TracedCall> TraceCalls(Appliance& appliance, const CrashTarget& target) {
    RunCrashpoint(appliance, target, {"--list", kCallList});
    const std::string list = appliance.ReadFile(kCallList);
    // The list is removed so that it does not stay behind as an extra file in the appliance's
    // tree.
    appliance.Remove(kCallList);
    return ParseCallList(list);
}

std::vector<TracedCall> CallsMatching(const std::vector<TracedCall>& calls,
                                      const std::string& pattern) {
    const std::regex expression(pattern, std::regex::ECMAScript);
    std::vector<TracedCall> found;
    for (const TracedCall& call : calls) {
        if (std::regex_search(call.description, expression)) found.push_back(call);
    }
    return found;
}

std::vector<long> SweepPoints(const std::vector<TracedCall>& calls, int spread,
                              DurabilityCuts around) {
    const std::regex durability(kDurabilityCalls, std::regex::ECMAScript);
    std::set<long> points;
    for (const TracedCall& call : calls) {
        if (!std::regex_search(call.description, durability)) continue;
        points.insert(call.number);
        // A cut at the durability call's entry loses what that call would have flushed; a cut at
        // the entry of the next call comes after it has returned. The pair covers both sides of
        // the flush.
        if (around == DurabilityCuts::kEntriesAndAfter) points.insert(call.number + 1);
    }
    const long total = calls.empty() ? 0 : calls.back().number;
    for (int i = 1; i <= spread && total > 0; ++i) {
        // With 100 calls and a spread of 3 this gives 25, 50 and 75. In a short run the division
        // can give 0, which is raised to 1, the first call; repeated numbers merge in the set.
        points.insert(std::max(1L, total * i / (spread + 1)));
    }
    // When the last call is a durability call, the point after it names a call that does not
    // exist, so it is dropped.
    std::erase_if(points, [total](long n) { return n > total; });
    return {points.begin(), points.end()};
}

namespace {

// The regular expression that matches the text itself (ECMAScript).
std::string Literally(std::string_view text) {
    // Descriptions hold paths, whose dots would otherwise match any character:
    // "/tmp/update.progress" becomes "/tmp/update\.progress".
    std::string pattern;
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

}  // namespace

CutPoint StableCutPoint(const std::vector<TracedCall>& calls, long number) {
    // The list must be the full trace, with call n at index n - 1. A list thinned out by
    // CallsMatching generally fails this check, because counting matches in it would give a wrong
    // nth.
    if (number < 1 || number > static_cast<long>(calls.size()) ||
        calls[static_cast<std::size_t>(number - 1)].number != number) {
        throw SimError("no traced call " + std::to_string(number));
    }
    const std::string& chosen = calls[static_cast<std::size_t>(number - 1)].description;
    const std::size_t data = chosen.find('"');
    const bool whole = data == std::string::npos;
    const std::string_view stable = std::string_view(chosen).substr(0, data);
    // This test has to agree with the pattern returned below: equality goes with the closing "$",
    // the prefix test with its absence. Otherwise nth would count other calls than the tracer
    // does.
    const auto same = [&](const std::string& description) {
        return whole ? description == chosen : description.starts_with(stable);
    };
    long nth = 0;
    // Counts up to and including the chosen call. If calls 3, 7 and 9 are all "fsync /a", number 7
    // gives the pattern "^fsync /a$" with nth 2.
    for (std::size_t i = 0; i < static_cast<std::size_t>(number); ++i) {
        if (same(calls[i].description)) ++nth;
    }
    return CutPoint::Match("^" + Literally(stable) + (whole ? "$" : ""), nth);
}

CutResult CutPowerAt(Appliance& appliance, const CrashTarget& target, const CutPoint& point) {
    const std::vector<std::string> options =
        point.pattern.empty() ? std::vector<std::string>{"--cut-at", std::to_string(point.call)}
                              : std::vector<std::string>{"--cut-at-match", point.pattern, "--nth",
                                                         std::to_string(point.nth)};
    const CrashpointRun run = RunCrashpoint(appliance, target, options);
    CutResult result;
    // A stoppedAt of 0 means that the program ended before the chosen call came up.
    result.cut = run.stoppedAt != 0;
    result.call = run.stoppedAt;
    result.description = run.stopped;
    result.status = run.status;
    result.calls = run.calls;
    // The disk is still powered in this case. Cutting it now leaves the appliance in a state
    // PowerCutImages accepts, whether or not the point was reached.
    if (!result.cut) CutPower(appliance);
    return result;
}

void CutPower(Appliance& appliance) {
    const int fd = open(appliance.HostPath(DiskControl()).c_str(), O_WRONLY | O_CLOEXEC);
    const std::string line = std::string(kDiskPowerCutLine) + "\n";
    // The command counts only when the whole line went out in one write; a short write is treated
    // as a failure. The flash is cut after the disk, so it is left alone when this throws.
    const bool cut =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    if (!cut) detail::ThrowErrno("cannot cut the disk's power");
    if (appliance.HasFlash()) appliance.Flash().CutPowerAfter(0);
}

PowerCutImages::PowerCutImages(Appliance& cut) {
    if (ReadDiskState(cut).powered) {
        throw SimError("the disk's power is still on: its image is not what a power cut leaves");
    }
    std::string folder = (fs::temp_directory_path() / "kivo-power-cut.XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the folder's name is known only after this
    // call.
    if (mkdtemp(folder.data()) == nullptr)
        detail::ThrowErrno("cannot make a folder for the images");
    folder_ = folder;
    diskImage_ = folder_ + "/hda.img";
    // A constructor that throws never gets its destructor run, so the folder has to be removed
    // here before the error goes on.
    try {
        detail::CopySparseFile(cut.HostPath(detail::kDiskImage), diskImage_, 0600);
        if (cut.HasFlash()) flash_ = cut.Flash().Image();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

PowerCutImages::~PowerCutImages() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

ApplianceOptions PowerCutImages::BootOptions(ApplianceOptions options) const {
    if (!options.disk) throw SimError("the options have no disk to start from the image");
    // Only the path is stored, and the file goes with this object: an appliance must be started
    // from these options while the object lives.
    options.disk->image = diskImage_;
    if (options.flash && flash_) options.flash->image = *flash_;
    return options;
}

std::unique_ptr<Appliance> Reboot(Appliance& cut, const ApplianceOptions& options) {
    // The new appliance copies the image into itself while it starts: the saved one can go.
    const PowerCutImages images(cut);
    return std::make_unique<Appliance>(images.BootOptions(options));
}

Tree ReadTree(const Appliance& appliance, const std::vector<std::string>& folders) {
    Tree tree;
    for (const std::string& folder : folders) {
        // Paths below /proc/<pid>/root are taken apart as text: resolving them would leave the
        // appliance.
        const std::string top = appliance.HostPath(folder);
        std::error_code error;
        // A folder that is missing, or is no directory, adds nothing to the tree and is no error.
        if (!fs::is_directory(top, error)) continue;
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string path = folder + it->path().string().substr(top.size());
            // Links are tested first because the two checks after this one follow them: a link to
            // a folder would be listed as a folder, and an absolute target would be looked up on
            // the host. Sockets, pipes and device nodes match no branch and are left out.
            if (it->is_symlink()) {
                tree[path] = "-> " + fs::read_symlink(it->path()).string();
            } else if (it->is_directory()) {
                tree[path + "/"] = "";
            } else if (it->is_regular_file()) {
                tree[path] = ReadHostFile(it->path());
            }
        }
    }
    return tree;
}

std::map<std::string, std::string> FilesBelow(const Tree& tree, const std::string& folder) {
    std::map<std::string, std::string> files;
    // The slash keeps siblings apart: "/volume1" takes "/volume1/a" as "a" but not "/volume10/a".
    // Symbolic links stay in, with their "-> " text as content.
    const std::string prefix = folder + "/";
    for (const auto& [path, content] : tree) {
        if (!path.starts_with(prefix) || path.ends_with("/")) continue;
        files[path.substr(prefix.size())] = content;
    }
    return files;
}

void SyncDisk(Appliance& appliance) {
    for (const std::string& point : DiskMountPoints(appliance)) {
        const int fd = open(appliance.HostPath(point).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // syncfs covers the whole file system that holds the open directory, so one descriptor for
        // each mount point is enough. The first failure ends the loop.
        const bool synced = fd >= 0 && syncfs(fd) == 0;
        if (fd >= 0) close(fd);
        if (!synced) detail::ThrowErrno("cannot sync " + point);
    }
}

DiskState ReadDiskState(const Appliance& appliance) {
    DiskState state;
    std::istringstream lines(ReadHostFile(appliance.HostPath(DiskControl())));
    const std::map<std::string, std::uint64_t*> counters = {
        {"reads", &state.reads},     {"writes", &state.writes},   {"written", &state.written},
        {"flushes", &state.flushes}, {"pending", &state.pending},
    };
    for (std::string name, value; lines >> name >> value;) {
        // DiskState starts out as powered, so a control file without a "power" entry reads as on,
        // and PowerCutImages then refuses the disk. Names that are not in the table are read past
        // with their value.
        if (name == "power") state.powered = value == "on";
        if (const auto counter = counters.find(name); counter != counters.end()) {
            *counter->second = std::stoull(value);
        }
    }
    return state;
}

}  // namespace kivo::sim
