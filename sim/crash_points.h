// Crash points of a program in the simulated appliance: runs it under /.sim/bin/crashpoint, once
// to learn how many system calls it makes and which versions the files of the migration roots
// (old_release.h) pass through, then killed at chosen calls, and judges what each kill left.
//
// A file's versions are its content before the run, after every renaming or deletion of a file
// by the program (the moments a rewrite is complete) or every wait for a child it ran, and after
// the run; "absent" is a version only of a file that the run makes or deletes (absent before or
// after it). A kill may leave every file at one of its versions, never anything else: not a file
// cut short, not a mixture, not a name that none of those moments had. The one exception is the
// name a rewrite gives its temporary file right before renaming it ("<file>.tmp.<pid>"): a kill
// between the two leaves it, and the next rewrite of that file removes it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/appliance.h"

namespace kivo::sim {

using Tree = std::map<std::string, std::string>;

struct CrashTarget {
    std::vector<std::string> argv;  // the program and its arguments (appliance paths)
    // Count only the calls between the program's two marker calls write(-1, ...).
    bool window = false;
    // Where and how it runs (working directory, environment, input, timeout).
    RunOptions run;
};

// One run of the target under /.sim/bin/crashpoint with its options (--kill-at, --list ...).
struct CrashpointRun {
    long calls = 0;       // the counted calls entered
    int status = -1;      // the program's exit status (137 when it was killed)
    long stoppedAt = 0;   // the call a kill or cut landed at (0: none did)
    std::string stopped;  // that call's description
};
CrashpointRun RunCrashpoint(Appliance& appliance, const CrashTarget& target,
                            const std::vector<std::string>& options);

struct TracedRun {
    long calls = 0;   // the counted calls of a whole run
    int status = -1;  // the program's exit status
    Tree before;
    Tree after;
    // Every version of every file: path -> contents; none stands for "absent".
    std::map<std::string, std::set<std::optional<std::string>>> versions;
};

// Runs the target once, whole, and records its versions. Restore the tree first (RestoreTree), as
// before every kill, so the calls are counted alike.
TracedRun TraceVersions(Appliance& appliance, const CrashTarget& target);

struct KillVerdict {
    int status = -1;                     // 137 when the kill landed
    Tree tree;                           // the migration tree the kill left
    std::vector<std::string> problems;   // files at none of their versions, stray names
    std::vector<std::string> leftovers;  // "<file>.tmp.<pid>" names (at most one is no problem)
};

// Runs the target killed at its nth counted call and judges the tree it leaves.
KillVerdict KillAt(Appliance& appliance, const CrashTarget& target, long n,
                   const TracedRun& traced);

// Makes the appliance's migration roots hold exactly the tree, and removes the lock files of
// /tmp/lock and the updater's lock (made on first use): a run after it makes the calls of any
// other run after it.
void RestoreTree(Appliance& appliance, const Tree& tree);

// Whether a name is one a rewrite gives its temporary file: "<name>.tmp.<digits>".
bool IsRewriteTemporary(const std::string& path);

}  // namespace kivo::sim
