// The configuration of an appliance that ran an old release (build 2173), and what the
// configuration migration makes of it.
//
// sim/fixtures/old_release/root holds the old release's configuration tree: settings with the
// old keys, a crontab with every kind of old job, the SMART schedule list, backup sets of all
// kinds, file-sharing, network, web-server, mail-package and service files (README.md there
// lists what each file holds for which step). It is laid over the appliance's own fixtures.
//
// sim/fixtures/old_release/expected/<run> holds, written by hand, what one run of the migration
// leaves: tree/ the files it changes or creates, with their content afterwards, and "changes",
// one line per further difference:
//
//   gone <path>                      the file is deleted
//   same <path> old <path2>          its content is that of <path2> of the old tree
//   same <path> <run> <path2>        ... of <path2> of another run's tree/
//   input <path> <file>              before the run, <path> holds <file> of this run's input/
//                                    (a variant of the old release, such as another model)
//   like <run>                       everything <run> expects, then this run's own lines
//
// Every other file of the old tree stays as it was, and no other file appears.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::sim {

class Appliance;
struct ApplianceOptions;

// The old release's files: path inside the appliance -> content.
std::map<std::string, std::string> OldReleaseFiles();

// The directories of the appliance that hold the migration's files (the old tree's top
// directories and /tmp). Left out: the lock files of /tmp/lock, the updater's own status files
// /tmp/update.progress and /tmp/update.message and its lock /var/run/kivoupdate.lock, which
// every run of the updater writes.
const std::vector<std::string>& MigrationRoots();
// Whether a path below the roots is one of the migration's files (not a lock or status file).
bool IsMigrationFile(const std::string& path);

struct ExpectedRun {
    // The files the run starts from: the old tree with the run's inputs.
    std::map<std::string, std::string> before;
    // What the run changes: path -> content afterwards, none for a file that goes.
    std::map<std::string, std::optional<std::string>> changes;

    // The tree after the run, from the tree the appliance held before it.
    [[nodiscard]] std::map<std::string, std::string> After(
        std::map<std::string, std::string> treeBefore) const;
};

// The expectation of one run (a directory name under expected/); throws SimError when it is
// missing or malformed.
ExpectedRun ExpectedOldReleaseRun(const std::string& run);

// Writes the files into the options (laid over what is there).
void AddFiles(ApplianceOptions& options, const std::map<std::string, std::string>& files);

// The regular files under the migration roots of an appliance: path -> content. Symbolic links
// are listed as "-> <target>".
std::map<std::string, std::string> MigrationTree(const Appliance& appliance);

// A readable account of how two trees differ: one unified diff per changed file, a line per
// file that appeared or went. Empty when they are equal.
std::string TreeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual);

}  // namespace kivo::sim
