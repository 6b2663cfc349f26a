/*
 * Runs a target under the crashpoint program, gathers the contents its files pass through, and
 * judges the tree a kill leaves. TraceVersions comes first, since KillAt measures its tree against
 * that TracedRun; both start the target through RunCrashpoint. RestoreTree belongs before each
 * run, so that call n is the same call in the traced and the killed run.
 */
#include "sim/crash_points.h"

#include <filesystem>
#include <regex>
#include <sstream>
#include <system_error>

#include "sim/appliance.h"
#include "sim/old_release.h"
#include "sim/text_diff.h"

namespace kivo::sim {

namespace {

constexpr char kCrashpoint[] = "/.sim/bin/crashpoint";
constexpr char kVersionLog[] = "/root/crashpoint.versions";

// The "--" ends crashpoint's own options, so the target's arguments cannot be taken for them. With
// window set and the options "--kill-at" and "7", the arguments are --window --kill-at 7 -- and
// then the target's argv.
std::vector<std::string> CrashpointCommand(const CrashTarget& target,
                                           const std::vector<std::string>& options) {
    std::vector<std::string> argv = {kCrashpoint};
    if (target.window) argv.push_back("--window");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), target.argv.begin(), target.argv.end());
    return argv;
}

// The trees of the version log's moments, in order.
std::vector<Tree> ReadMoments(const std::string& log) {
    std::vector<Tree> moments;
    // Carried on from moment to moment: a "file" entry sets one path, a "gone" entry drops one,
    // and every other path keeps its content. Each stored moment is therefore a full tree.
    Tree current;
    size_t at = 0;
    const auto nextLine = [&]() {
        const size_t end = log.find('\n', at);
        if (end == std::string::npos) throw SimError("version log cut short");
        std::string line = log.substr(at, end - at);
        at = end + 1;
        return line;
    };
    bool started = false;
    while (at < log.size()) {
        const std::string line = nextLine();
        if (line.starts_with("moment ")) {
            // A moment's entries follow its heading, so its tree is complete only at the next
            // heading, or at the end of the log for the last one.
            if (started) moments.push_back(current);
            started = true;
        } else if (line.starts_with("file ")) {
            // The last space splits path and length, so a path may contain spaces: "file /etc/a b
            // 12" gives "/etc/a b" and 12.
            const size_t space = line.rfind(' ');
            const std::string path = line.substr(5, space - 5);
            const size_t length = std::stoul(line.substr(space + 1));
            // Content is taken by its length, not by lines, because it may hold newlines or text
            // that looks like an entry. The extra 1 is the byte that closes it, skipped below.
            if (at + length + 1 > log.size()) throw SimError("version log cut short");
            current[path] = log.substr(at, length);
            at += length + 1;
        } else if (line.starts_with("gone ")) {
            current.erase(line.substr(5));
        } else {
            throw SimError("bad line in the version log: " + line);
        }
    }
    if (started) moments.push_back(current);
    // Filtering drops names but no moments, so neighbouring trees may become equal; the sets in
    // TraceVersions absorb such repeats.
    for (Tree& tree : moments)
        std::erase_if(tree, [](const auto& entry) { return !IsMigrationFile(entry.first); });
    return moments;
}

}  // namespace

CrashpointRun RunCrashpoint(Appliance& appliance, const CrashTarget& target,
                            const std::vector<std::string>& options) {
    const RunResult result = appliance.Run(CrashpointCommand(target, options), target.run);
    // "calls <n>", "status <s>" and "stopped <n> <description>".
    CrashpointRun run;
    bool haveCalls = false;
    bool haveStatus = false;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word;
        long value = 0;
        // Lines that do not start with a word and a number are passed over.
        if (!(fields >> word >> value)) continue;
        if (word == "calls") {
            run.calls = value;
            haveCalls = true;
        } else if (word == "status") {
            run.status = static_cast<int>(value);
            haveStatus = true;
        } else if (word == "stopped") {
            run.stoppedAt = value;
            std::getline(fields >> std::ws, run.stopped);
        }
    }
    // A target that fails or is killed is no error here: its status is in the "status" line. Only
    // crashpoint's own failure or a missing "calls" or "status" line throws.
    if (result.status != 0 || !haveCalls || !haveStatus) {
        throw SimError("crashpoint failed: " + result.Describe());
    }
    return run;
}

// The whole path must match: "/etc/a.tmp.41" does, "/etc/a.tmp." and "/etc/a.tmp.41b" do not.
bool IsRewriteTemporary(const std::string& path) {
    static const std::regex shape(".+\\.tmp\\.[0-9]+");
    return std::regex_match(path, shape);
}

TracedRun TraceVersions(Appliance& appliance, const CrashTarget& target) {
    std::vector<std::string> options = {"--versions", kVersionLog};
    for (const std::string& root : MigrationRoots()) {
        options.push_back("--root");
        options.push_back(root);
    }
    TracedRun traced;
    const CrashpointRun run = RunCrashpoint(appliance, target, options);
    traced.calls = run.calls;
    traced.status = run.status;
    const std::vector<Tree> moments = ReadMoments(appliance.ReadFile(kVersionLog));
    appliance.Remove(kVersionLog);
    // Before and after are the first and last moments, so at least two are needed.
    if (moments.size() < 2) throw SimError("the version log has no moments");
    traced.before = moments.front();
    traced.after = moments.back();
    // All names are gathered first, so that a moment lacking a file can record it as absent. From
    // the moments {a=1} and {a=1, b=2}, a gets the version 1, and b gets absent and 2.
    std::set<std::string> paths;
    for (const Tree& tree : moments) {
        for (const auto& [path, content] : tree) paths.insert(path);
    }
    for (const Tree& tree : moments) {
        for (const std::string& path : paths) {
            const auto found = tree.find(path);
            traced.versions[path].insert(
                found != tree.end() ? std::optional<std::string>(found->second) : std::nullopt);
        }
    }
    return traced;
}

// Judges in two passes: the first finds names and contents the trace does not know, the second
// finds files that are gone though every traced moment had them. The trace must come from the same
// target and the same starting tree.
KillVerdict KillAt(Appliance& appliance, const CrashTarget& target, long n,
                   const TracedRun& traced) {
    KillVerdict verdict;
    verdict.status = RunCrashpoint(appliance, target, {"--kill-at", std::to_string(n)}).status;
    verdict.tree = MigrationTree(appliance);
    for (const auto& [path, content] : verdict.tree) {
        const auto versions = traced.versions.find(path);
        if (versions == traced.versions.end()) {
            (IsRewriteTemporary(path) ? verdict.leftovers : verdict.problems)
                .push_back(IsRewriteTemporary(path) ? path : "a name no moment had: " + path);
        } else if (versions->second.count(content) == 0) {
            // The diff is taken against the content after a whole run, or against empty text when
            // that run ends without the file.
            const auto after = traced.after.find(path);
            verdict.problems.push_back("at none of its versions: " + path + "\n" +
                                       UnifiedDiff(after != traced.after.end() ? after->second : "",
                                                   content, "after" + path, "killed" + path));
        }
    }
    for (const auto& [path, versions] : traced.versions) {
        if (verdict.tree.count(path) == 0 && versions.count(std::nullopt) == 0) {
            verdict.problems.push_back("missing: " + path);
        }
    }
    return verdict;
}

void RestoreTree(Appliance& appliance, const Tree& tree) {
    // Lock files are made on first use: without them every run makes the same calls.
    std::error_code error;
    // With the error code, a missing /tmp/lock yields an empty loop instead of an exception.
    for (const auto& entry :
         std::filesystem::directory_iterator(appliance.HostPath("/tmp/lock"), error)) {
        std::filesystem::remove(entry.path(), error);
    }
    std::filesystem::remove(appliance.HostPath("/var/run/kivoupdate.lock"), error);
    const Tree now = MigrationTree(appliance);
    for (const auto& [path, content] : now) {
        // Entries whose content starts with "-> " are neither removed here nor written below.
        if (tree.count(path) == 0 && !content.starts_with("-> ")) appliance.Remove(path);
    }
    for (const auto& [path, content] : tree) {
        const auto found = now.find(path);
        // Files that already match are not written again.
        if (found != now.end() && found->second == content) continue;
        if (content.starts_with("-> ")) continue;
        const size_t slash = path.rfind('/');
        if (slash > 0) appliance.MakeDirectories(path.substr(0, slash));
        appliance.WriteFile(path, content);
    }
}

}  // namespace kivo::sim
