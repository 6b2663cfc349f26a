/*
 * Loads the old release's file tree and the expected outcomes of named runs from host directories,
 * and compares trees with what an appliance holds. A tree is a map from absolute path to content,
 * so applying changes and comparing are map operations. ExpectedOldReleaseRun starts from the old
 * files and has ApplyRun fill in the run's inputs and changes. ExpectedRun::After lays those
 * changes over a starting tree, and TreeDifference can set the result against what MigrationTree
 * reads back.
 */
#include "sim/old_release.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sim/appliance.h"
#include "sim/host_util.h"
#include "sim/power_cut.h"
#include "sim/text_diff.h"
#include "sim_build_paths.h"

namespace kivo::sim {

namespace {

using detail::ReadHostFile;

namespace fs = std::filesystem;

// The fixtures path must not end in a slash: "/a/fixtures" gives "/a/old_release", but
// "/a/fixtures/" would give "/a/fixtures/old_release".
const fs::path& OldReleaseDirectory() {
    static const fs::path directory = fs::path(KIVO_SIM_FIXTURES_DIR).parent_path() / "old_release";
    return directory;
}

// Every regular file below a host directory, by its path relative to it ("/etc/crontab").
std::map<std::string, std::string> FilesBelow(const fs::path& directory) {
    std::map<std::string, std::string> files;
    // A missing directory counts as an empty tree, so a run may come without a "tree" folder.
    if (!fs::is_directory(directory)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        files[entry.path().string().substr(directory.string().size())] =
            ReadHostFile(entry.path().string());
    }
    return files;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Applies a run's expectation (its "like" runs first) to the before and after trees.
void ApplyRun(const std::string& run, ExpectedRun& expected, int depth) {
    // Depth starts at 0, so nine nested runs pass and a circle stops at the tenth; a longer chain
    // without a circle is refused too.
    if (depth > 8) throw SimError("expected runs refer to each other in a circle: " + run);
    const fs::path directory = OldReleaseDirectory() / "expected" / run;
    const fs::path changes = directory / "changes";
    if (!fs::is_regular_file(changes)) throw SimError("no expected run " + run);
    std::istringstream lines(ReadHostFile(changes));
    std::vector<std::vector<std::string>> own;
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0].starts_with("#")) continue;
        if (words[0] == "like" && words.size() == 2) {
            ApplyRun(words[1], expected, depth + 1);
        } else {
            // Held back until the "like" runs and this run's tree are in, so these lines win
            // wherever they stand in the file.
            own.push_back(words);
        }
    }
    for (const auto& [path, content] : FilesBelow(directory / "tree")) {
        expected.changes[path] = content;
    }
    // "old" reads the before tree as it stands now, earlier "input" lines included. Another name
    // reads that run's own tree folder, without what it takes over through "like".
    const auto sourceOf = [&](const std::string& from, const std::string& path) {
        if (from == "old") {
            const auto found = expected.before.find(path);
            if (found == expected.before.end()) throw SimError("no old file " + path);
            return found->second;
        }
        return ReadHostFile(OldReleaseDirectory() / "expected" / from / "tree" /
                            fs::path(path).relative_path());
    };
    for (const auto& words : own) {
        if (words[0] == "gone" && words.size() == 2) {
            // An empty optional records a deletion; erasing the entry instead would make After
            // leave the file untouched.
            expected.changes[words[1]] = std::nullopt;
        } else if (words[0] == "same" && words.size() == 4) {
            expected.changes[words[1]] = sourceOf(words[2], words[3]);
        } else if (words[0] == "input" && words.size() == 3) {
            // Changes the starting tree, not the outcome, so a "same" line that needs this content
            // from "old" must come later.
            expected.before[words[1]] = ReadHostFile(directory / "input" / words[2]);
        } else {
            throw SimError("bad line in " + changes.string() + ": " + words[0]);
        }
    }
}

}  // namespace

std::map<std::string, std::string> OldReleaseFiles() {
    return FilesBelow(OldReleaseDirectory() / "root");
}

const std::vector<std::string>& MigrationRoots() {
    static const std::vector<std::string> roots = [] {
        std::vector<std::string> all = PersistentSystemFolders();
        all.insert(all.end(), {"/var/run", "/tmp"});
        return all;
    }();
    return roots;
}

bool IsMigrationFile(const std::string& path) {
    return !path.starts_with("/tmp/lock/") && path != "/tmp/update.progress" &&
           path != "/tmp/update.message" && path != "/var/run/kivoupdate.lock";
}

ExpectedRun ExpectedOldReleaseRun(const std::string& run) {
    ExpectedRun expected;
    expected.before = OldReleaseFiles();
    ApplyRun(run, expected, 0);
    return expected;
}

// Works on its own copy of the tree; paths without a recorded change pass through as they are.
std::map<std::string, std::string> ExpectedRun::After(
    std::map<std::string, std::string> treeBefore) const {
    for (const auto& [path, content] : changes) {
        if (content) {
            treeBefore[path] = *content;
        } else {
            treeBefore.erase(path);
        }
    }
    return treeBefore;
}

void AddFiles(ApplianceOptions& options, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) options.files[path] = content;
}

std::map<std::string, std::string> MigrationTree(const Appliance& appliance) {
    std::map<std::string, std::string> files = ReadTree(appliance, MigrationRoots());
    std::erase_if(files, [](const auto& entry) {
        // Names ending in a slash are dropped because the expected trees hold files alone.
        return entry.first.ends_with("/") || !IsMigrationFile(entry.first);
    });
    return files;
}

// Returns an empty string when both trees have the same paths and contents.
std::string TreeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual) {
    std::string report;
    for (const auto& [path, content] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            report += "missing: " + path + "\n";
        } else if (found->second != content) {
            report += UnifiedDiff(content, found->second, "expected" + path, "actual" + path);
        }
    }
    for (const auto& [path, content] : actual) {
        if (expected.find(path) == expected.end()) report += "unexpected: " + path + "\n";
    }
    return report;
}

}  // namespace kivo::sim
