// An appliance of an earlier release for the end-to-end tests of the service steps: the real
// updater, a time zone the zone step can apply, and the sim fixtures (smb.conf files, smbpasswd,
// share database, a package start script), so that every step of the tables succeeds unless a
// test changes what it reads.
#pragma once

#include <string>
#include <vector>

#include "sim/appliance.h"

namespace kivo::test {

inline constexpr char kUpdater[] = "/usr/sbin/updater";
inline constexpr char kPreviousVersion[] = "/tmp/previous.VERSION";
inline constexpr char kBaseSettings[] =
    "unique=\"kivo_ppc_nas4200\"\nhostname=\"KivoNAS\"\ntimezone=\"UTC\"\n";

sim::ApplianceOptions EarlierServiceRelease();

// Runs `updater -c before_service_start -p <version file of that build>`; the kernel's time zone
// call is refused (host-wide state).
sim::RunResult RunMigration(sim::Appliance& appliance, const std::string& build);

// What a module logged, each text without its "module:line " prefix.
std::vector<std::string> Messages(sim::Appliance& appliance, const std::string& module);
// The builds of the build-keyed rows that ran, in order.
std::vector<std::string> BuildsRun(sim::Appliance& appliance);
// Every log line, one per row, for failure messages.
std::string Dump(sim::Appliance& appliance);
// The names in an appliance folder, sorted ("" for a folder that cannot be listed).
std::vector<std::string> Names(sim::Appliance& appliance, const std::string& folder);

}  // namespace kivo::test
