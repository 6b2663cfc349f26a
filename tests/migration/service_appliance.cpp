/*
 * Prepares a simulated appliance on which the updater's service migration can run, starts that
 * run, and turns the outcome into plain lists that a test can compare. A test takes the options
 * from EarlierServiceRelease, may change them, builds the appliance from them and passes it to
 * RunMigration. The log readers and Names then ask the same appliance what happened, so they
 * belong after the run.
 */
#include "service_appliance.h"

#include <sys/syscall.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace kivo::test {

namespace {

// A file that cannot be opened gives an empty string and no error.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

sim::ApplianceOptions EarlierServiceRelease() {
    sim::ApplianceOptions options;
    options.programs[kUpdater] = sim::UpdaterProgram();
    options.files["/etc/kivoinfo.conf"] = kBaseSettings;
    // The zone data comes from the machine that runs the tests, so that machine must have its zone
    // files installed under /usr/share/zoneinfo.
    options.files["/usr/share/zoneinfo/Timezone/UTC"] = HostFile("/usr/share/zoneinfo/UTC");
    options.files["/usr/share/zoneinfo/Timezone/tzlist"] = "UTC=\"UTC0\"\n";
    options.files["/etc/sysconfig/clock"] = "ZONE=Timezone/UTC\nUTC=false\nARC=false\n";
    return options;
}

sim::RunResult RunMigration(sim::Appliance& appliance, const std::string& build) {
    appliance.WriteFile(kPreviousVersion, "buildnumber=\"" + build + "\"\n");
    // The wrapper takes the system call by number, and the constant supplies the one for the
    // architecture the test is built for.
    return appliance.Run({"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr",
                          std::to_string(SYS_settimeofday), "--", kUpdater, "-c",
                          "before_service_start", "-p", kPreviousVersion});
}

std::vector<std::string> Messages(sim::Appliance& appliance, const std::string& module) {
    // The module name becomes part of the pattern. For module "service_ports", the line
    // "service_ports:120 Bad" yields "Bad".
    const std::regex prefix("^" + module + ":[0-9]+ ");
    std::vector<std::string> texts;
    for (const auto& line : appliance.LogLines()) {
        std::smatch match;
        if (std::regex_search(line.text, match, prefix)) texts.push_back(match.suffix());
    }
    return texts;
}

std::vector<std::string> BuildsRun(sim::Appliance& appliance) {
    std::vector<std::string> builds;
    constexpr std::string_view kKeyed = " update config for version: ";
    for (const auto& line : appliance.LogLines()) {
        const size_t at = line.text.find(kKeyed);
        // A line that also says "failed" is left out, so a row that reported a failure does not
        // count as run.
        if (at != std::string::npos && line.text.find("failed") == std::string::npos) {
            builds.push_back(line.text.substr(at + kKeyed.size()));
        }
    }
    return builds;
}

std::string Dump(sim::Appliance& appliance) {
    std::string text = "system log:\n";
    for (const auto& line : appliance.LogLines()) text += "  " + line.text + "\n";
    return text;
}

std::vector<std::string> Names(sim::Appliance& appliance, const std::string& folder) {
    // With -a, leftovers whose names start with a dot show up too. The exit status is not looked
    // at; only the printed names count.
    const sim::RunResult listing = appliance.Run({"/bin/ls", "-a", folder});
    std::vector<std::string> names;
    std::istringstream lines(listing.out);
    for (std::string name; std::getline(lines, name);) {
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kivo::test
