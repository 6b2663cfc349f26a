#include "appliance_traces.h"

#include <sched.h>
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
    const pid_t child = fork();
    if (child == 0) {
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
        _exit(0);
    }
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

Traces Traces::Of(const kivo::sim::Appliance& appliance) {
    Traces traces;
    traces.init = appliance.InitPid();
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
    return traces;
}

Traces Traces::Of(pid_t init, const std::vector<int>& loopNumbers,
                  const std::string& fuseConnection) {
    Traces traces;
    traces.init = init;
    std::error_code error;
    traces.pidNamespace =
        std::filesystem::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", error);
    for (const int number : loopNumbers) {
        std::ifstream in("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
        std::string backing;
        std::getline(in, backing);
        traces.loops.emplace_back(number, backing);
    }
    traces.fuseConnection = fuseConnection;
    return traces;
}

int Traces::Processes() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path() / "ns" / "pid", error);
        if (!error && target == pidNamespace) ++count;
    }
    return count;
}

int Traces::AttachedLoops() const {
    int count = 0;
    for (const auto& [number, backing] : loops) {
        std::ifstream in("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
        std::string current;
        if (std::getline(in, current) && current == backing) ++count;
    }
    return count;
}

bool Traces::FuseAlive() const {
    const auto connections = FuseConnections();
    if (!connections) return false;
    for (const std::string* connection : {&fuseConnection, &diskConnection}) {
        if (!connection->empty() && connections->count(*connection) != 0) return true;
    }
    return false;
}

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
        if (line.rfind("kivo-", 0) == 0) ++count;
    }
    return count;
}

}  // namespace kivo::test
