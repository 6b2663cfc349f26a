// What one simulated appliance holds in the kernel (processes, loop devices, its flash's FUSE
// connection) and the host's mounts made by appliances: for tests that check nothing outlives it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/appliance.h"

namespace kivo::test {

// The kernel's FUSE connections, listed by a fusectl mount in a throw-away mount namespace;
// nullopt when that mount is not possible (without real root).
std::optional<std::set<std::string>> FuseConnections();

// What one appliance holds in the kernel. Other tests may run side by side, so only the
// appliance's own resources are looked at.
// Numbers the kernel reuses (loop devices, FUSE connections, even namespaces' inode numbers)
// are taken together with what names this appliance alone: its init by pid and start time (its
// namespace's processes are all gone once that init is), its loop devices by the file name the
// appliance gives them.
struct Traces {
    pid_t init = -1;
    std::string initStart;  // the init's start time (/proc/<pid>/stat, field 22)
    std::string pidNamespace;
    std::string fuseConnection;  // the flash mount's connection
    std::string diskConnection;  // the disk simulator's
    std::vector<std::pair<int, std::string>> loops;
    std::vector<std::string> loopNames;  // each loop's file name (LOOP_GET_STATUS64)

    static Traces Of(const kivo::sim::Appliance& appliance);
    // The traces of an appliance known by its init's pid, loop device numbers and FUSE
    // connection (as kivo-sim announces them), taken while it runs.
    static Traces Of(pid_t init, const std::vector<int>& loopNumbers,
                     const std::string& fuseConnection);
    [[nodiscard]] int Processes() const;
    [[nodiscard]] int AttachedLoops() const;
    // Whether the FUSE connection of the flash or of the disk still exists; false when there is
    // neither or the connections cannot be listed. A connection of that number counts only while
    // the appliance's init or one of its loop devices (which holds the disk's file) is there.
    [[nodiscard]] bool FuseAlive() const;
    [[nodiscard]] bool FuseCheckable() const;
    [[nodiscard]] bool AllGone() const;
};

// Mounts of the host made by an appliance (there must never be any: its mounts are private).
int ApplianceMountsOnTheHost();

}  // namespace kivo::test
