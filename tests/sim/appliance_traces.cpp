/*
 * Records what an appliance holds in the kernel while it runs, then checks that record against
 * /proc, /sys and the fusectl listing. Both Traces::Of overloads must run before the appliance
 * stops, since the start time, namespace link and loop names cannot be read afterwards. Processes
 * and AttachedLoops look again on each call, FuseAlive believes a connection number only when one
 * of them still finds something, and AllGone combines the three.
 */
#include "appliance_traces.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo::test {

std::optional<std::set<std::string>> FuseConnections() {
    if (!kivo::sim::HaveRealRoot()) return std::nullopt;
    int answer[2];
    if (pipe(answer) != 0) return std::nullopt;
    // unshare changes the process that calls it, so a forked child enters the new mount namespace
    // and sends the names back through the pipe, one per line.
    const pid_t child = fork();
    if (child == 0) {
        // The mounts are made private before fusectl is mounted; on a shared root the new mount
        // would spread to the host.
        std::string names;
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            (mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0 ||
             errno == EBUSY)) {  // mounted there already
            for (const auto& entry :
                 std::filesystem::directory_iterator("/sys/fs/fuse/connections")) {
                names += entry.path().filename().string() + "\n";
            }
        }
        (void)!write(answer[1], names.data(), names.size());
        // _exit skips the exit handlers and stdio buffers that fork copied from the parent.
        _exit(0);
    }
    // With this write end left open the read loop would never see end of file. The wait comes
    // after the reading, since a child whose names overfill the pipe blocks until they are read.
    close(answer[1]);
    std::string names;
    char buffer[4096];
    ssize_t n;
    while ((n = read(answer[0], buffer, sizeof buffer)) > 0) names.append(buffer, n);
    close(answer[0]);
    waitpid(child, nullptr, 0);
    std::set<std::string> connections;
    std::istringstream lines(names);
    for (std::string line; std::getline(lines, line);) connections.insert(line);
    return connections;
}

namespace {

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since the boot); "" for no such
// process. The command name (field 2, in parentheses) may hold blanks: fields are counted after
// its closing parenthesis.
std::string StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The last parenthesis is the right one, as the command name may contain others. Without the
    // process, stat stays empty and nothing is found.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first word after the parenthesis is field 3, so the 20th word read is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

// The file name a loop device was given, "" when it is free.
std::string LoopName(int number) {
    const int fd = open(("/dev/loop" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    loop_info64 info{};
    const bool attached = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    if (!attached) return {};
    // A name that fills the whole array has no terminating zero, so its length is bounded.
    return std::string(
        reinterpret_cast<const char*>(info.lo_file_name),
        strnlen(reinterpret_cast<const char*>(info.lo_file_name), sizeof info.lo_file_name));
}

}  // namespace

Traces Traces::Of(const kivo::sim::Appliance& appliance) {
    Traces traces;
    traces.init = appliance.InitPid();
    traces.initStart = StartTime(traces.init);
    traces.pidNamespace =
        std::filesystem::read_symlink("/proc/" + std::to_string(traces.init) + "/ns/pid");
    struct stat st {};
    if (appliance.HasFlash() && stat(appliance.HostPath("/dev/.flash").c_str(), &st) == 0) {
        traces.fuseConnection = std::to_string(minor(st.st_dev));  // major 0: anonymous
    }
    if (!appliance.Loops().empty() && stat(appliance.HostPath("/dev/.disk").c_str(), &st) == 0 &&
        major(st.st_dev) == 0) {
        traces.diskConnection = std::to_string(minor(st.st_dev));
    }
    traces.loops = appliance.Loops();
    // loopNames runs parallel to loops: AttachedLoops pairs the two by index.
    for (const auto& loop : traces.loops) traces.loopNames.push_back(LoopName(loop.first));
    return traces;
}

Traces Traces::Of(pid_t init, const std::vector<int>& loopNumbers,
                  const std::string& fuseConnection) {
    Traces traces;
    traces.init = init;
    traces.initStart = StartTime(init);
    // With an error code, an init that is already gone leaves the namespace empty; the overload
    // above throws instead.
    std::error_code error;
    traces.pidNamespace =
        std::filesystem::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", error);
    for (const int number : loopNumbers) {
        std::ifstream in("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
        std::string backing;
        std::getline(in, backing);
        traces.loops.emplace_back(number, backing);
        traces.loopNames.push_back(LoopName(number));
    }
    traces.fuseConnection = fuseConnection;
    return traces;
}

int Traces::Processes() const {
    // Reaped, the init of a namespace leaves none of its processes; the namespace's inode number
    // may then be another namespace's.
    if (initStart.empty() || StartTime(init) != initStart) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries without a namespace link, and processes that end during the walk, set the error
        // and are not counted.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path() / "ns" / "pid", error);
        if (!error && target == pidNamespace) ++count;
    }
    return count;
}

int Traces::AttachedLoops() const {
    int count = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const auto& [number, backing] = loops[i];
        std::ifstream in("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
        std::string current;
        // A detached device has no backing_file to read, and one reused for another file shows a
        // different path.
        if (!std::getline(in, current) || current != backing) continue;
        // Same number, same path: the appliance's own only with its own name.
        if (i < loopNames.size() && !loopNames[i].empty() && LoopName(number) != loopNames[i]) {
            continue;
        }
        ++count;
    }
    return count;
}

bool Traces::FuseAlive() const {
    // A connection outlives neither the appliance's processes nor its loop devices; a number
    // listed after both are gone is another appliance's.
    if (Processes() == 0 && AttachedLoops() == 0) return false;
    const auto connections = FuseConnections();
    if (!connections) return false;
    for (const std::string* connection : {&fuseConnection, &diskConnection}) {
        if (!connection->empty() && connections->count(*connection) != 0) return true;
    }
    return false;
}

// FuseAlive answers false both for a connection that is gone and for one that could not be looked
// up; this tells the two apart.
bool Traces::FuseCheckable() const {
    return (!fuseConnection.empty() || !diskConnection.empty()) && FuseConnections().has_value();
}

bool Traces::AllGone() const {
    return Processes() == 0 && AttachedLoops() == 0 && !FuseAlive();
}

int ApplianceMountsOnTheHost() {
    std::ifstream mounts("/proc/self/mounts");
    int count = 0;
    for (std::string line; std::getline(mounts, line);) {
        // The line starts with the mount's source, so "kivo-x /mnt ..." counts and "tmpfs
        // /tmp/kivo-x ..." does not.
        if (line.rfind("kivo-", 0) == 0) ++count;
    }
    return count;
}

}  // namespace kivo::test
