// The mail package's upgrade steps, each keyed by the package version that introduced it. A run
// is given the version installed before the upgrade and runs, in table order, every step that
// came later.
#pragma once

#include <cstdint>

struct Version {
    std::int32_t major_version;
    std::int32_t minor_version;
    std::int32_t build_number;

    // Lexicographic on (major, minor, build); equal versions are not greater.
    constexpr bool operator>(const Version& other) const {
        if (major_version != other.major_version) return major_version > other.major_version;
        if (minor_version != other.minor_version) return minor_version > other.minor_version;
        return build_number > other.build_number;
    }
};

struct Updater {
    const char* szUpgradeDesc;  // names the step in the failure log
    int (*UpdaterFun)();        // negative on failure; none ends the table
    Version version;            // the package version that introduced the step
};

// The version being upgraded from, as given on the command line.
extern Version g_Version;

// The steps in the order they run; the record whose function is none ends the table.
extern const Updater g_UpgradeList[3];

// Runs every step newer than g_Version, in table order. A failing step is logged and the walk
// goes on with the next one.
void ExecUpgradeList();
