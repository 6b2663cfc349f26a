// Every system call of one edit by each editing operation, broken from outside with strace: once
// failing with EIO, once killing the process with SIGKILL. After each run the file must hold its
// old content or the new one (never a mixture, never less), an edit that reported success must
// have left the new content, a reported failure must have left the old content unless it came
// after the rename (the sync of the directory), and no temporary file may be left except where
// documented:
//   - the rename itself failed: the complete temporary file stays for inspection (every editor
//     but KVLIBCFileSetKeyValue and ReplaceWholeFile);
//   - deleting the temporary file failed;
//   - the process was killed between naming the temporary file ("<file>.tmp.<pid>", linked
//     right before the rename) and the rename; the next edit of the file removes it.
// A process killed before that leaves nothing: the temporary file has no name until then. The
// clean run's trace also shows that the temporary file is made without a name and close-on-exec
// and that the directory is synced after every rename.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulation.h"
#include "private_mounts.h"
#include "rewrite_editors.h"

namespace {

using kivo::test::kEditBeginMarker;
using kivo::test::kEditEndMarker;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kFileName[] = "settings.conf";

// Calls that only manage memory: failing them tests the allocator, not the edit. Nor can a kill
// aim at them: whether the allocator maps memory inside the edit varies from run to run (under
// the sanitizers above all), and they change no file, so the calls around them cover every state.
const std::set<std::string> kMemoryCalls = {"mmap", "munmap",  "mremap",
                                            "brk",  "madvise", "mprotect"};
// The randomness behind a temporary name: how often the C library asks for it varies from run
// to run (it draws again when a value is unusable), so no run can aim at it; and it changes no
// file, so the calls before and after it cover every state of the edit.
constexpr char kRandomCall[] = "getrandom";
// A call that cannot fail: the edit names its temporary file after it.
constexpr char kProcessIdCall[] = "getpid";

struct Call {
    std::string name;
    std::string text;  // the whole trace line
    int occurrence;    // 1 for the first call of this name in the process, and so on
};

// The flags of an open call as the trace shows them ("O_WRONLY|O_CREAT|..."), without
// O_LARGEFILE, which the C library of a 32-bit machine adds to every open.
std::set<std::string> OpenFlags(const Call& call) {
    static const std::regex kFlag("O_[A-Z]+");
    const std::string arguments = call.text.substr(0, call.text.find(" = "));
    std::set<std::string> flags;
    for (std::sregex_iterator it(arguments.begin(), arguments.end(), kFlag), end; it != end; ++it) {
        if (it->str() != "O_LARGEFILE") flags.insert(it->str());
    }
    return flags;
}

// The calls between the two markers of a traced edit, and what the trace says about its end.
struct Trace {
    std::vector<Call> window;
    bool begun = false;
    bool ended = false;
    bool killed = false;
    std::string injected;  // the trace line of the injected call, if any
    std::string text;
};

Trace ParseTrace(const std::string& text) {
    Trace trace;
    trace.text = text;
    std::map<std::string, int> occurrences;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("+++ killed by SIGKILL")) trace.killed = true;
        const size_t paren = line.find('(');
        if (line.starts_with("+++") || line.starts_with("---") || paren == std::string::npos) {
            continue;
        }
        Call call{line.substr(0, paren), line, ++occurrences[line.substr(0, paren)]};
        const bool marker = call.name == "write" && line.starts_with("write(-1, \"kivo-edit-");
        if (marker && line.find(kEditBeginMarker) != std::string::npos) {
            trace.begun = true;
            continue;
        }
        if (marker && line.find(kEditEndMarker) != std::string::npos) {
            trace.ended = true;
            continue;
        }
        if (trace.begun && !trace.ended) {
            if (line.find("(INJECTED)") != std::string::npos ||
                (line.find("<unfinished ...>") != std::string::npos && trace.injected.empty())) {
                trace.injected = line;
            }
            trace.window.push_back(call);
        }
    }
    return trace;
}

struct TracedEdit {
    int status;  // 0 the edit reported success, 1 failure, 128 + 9 killed
    Trace trace;
};

class RewriteFaultSweep : public ::testing::TestWithParam<std::string_view> {
  protected:
    void SetUp() override {
        // strace must see the editor's own system calls.
        if (const std::string reason = kivo::test::ObservedProcessSkipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (access(kStrace, X_OK) != 0)
            GTEST_SKIP() << "no strace on this machine (" << kStrace << ")";
        char pattern[] = "/tmp/kivo-sweep-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/" + kFileName;
        log_ = dir_ + "/trace";
        old_ = kivo::test::EditedFileContent();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Puts the old file back as a new file and removes whatever an earlier run left.
    void Reset() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::filesystem::remove_all(entry.path());
        }
        WriteFile(path_, old_);
    }

    TracedEdit Edit(const std::vector<std::string>& straceOptions) {
        Reset();
        std::vector<std::string> argv = {"strace", "-o", log_, "-s", "256", "-y"};
        argv.insert(argv.end(), straceOptions.begin(), straceOptions.end());
        argv.insert(argv.end(), {"--", KIVO_REWRITE_EDITOR, std::string(GetParam()), path_});
        const auto result = kivo::test::RunProgram(kStrace, argv, dir_);
        return TracedEdit{result.status, ParseTrace(ReadFile(log_))};
    }

    // Names in the directory other than the file and the trace.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name != kFileName && name != "trace") names.push_back(name);
        }
        return names;
    }

    static bool IsTemporaryName(const std::string& name) {
        static const std::regex shape(std::string(kFileName) + "\\.tmp\\.[0-9]+");
        return std::regex_match(name, shape);
    }

    // The edit undisturbed: its trace and the content it leaves.
    void CleanRun() {
        const TracedEdit clean = Edit({});
        ASSERT_EQ(clean.status, 0) << clean.trace.text;
        ASSERT_TRUE(clean.trace.begun && clean.trace.ended) << clean.trace.text;
        window_ = clean.trace.window;
        new_ = ReadFile(path_);
        ASSERT_NE(new_, old_);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        const auto rename = std::find_if(window_.begin(), window_.end(), [](const Call& call) {
            return call.name.starts_with("rename");
        });
        ASSERT_NE(rename, window_.end()) << clean.trace.text;
        renameIndex_ = static_cast<size_t>(rename - window_.begin());
        const auto link = std::find_if(window_.begin(), rename, [](const Call& call) {
            return call.name.starts_with("link");
        });
        ASSERT_NE(link, rename) << "the temporary file is not linked before the rename:\n"
                                << clean.trace.text;
        linkIndex_ = static_cast<size_t>(link - window_.begin());
    }

    // A failed call after which the edit may still succeed: a status read that only sizes a
    // stream's buffer (the status the edit relies on is checked by the mode of the result),
    // closing what was only read, the look for leftovers of killed edits before the link, and
    // linking by descriptor (linking through /proc serves as well).
    bool MaySucceedDespite(const Call& call, size_t index) const {
        if (call.name == "newfstatat" || call.name == "fstat" || call.name == "statx") {
            return true;
        }
        if (call.name == "linkat" && call.text.find("AT_EMPTY_PATH") != std::string::npos) {
            return true;
        }
        if (index < linkIndex_ && call.name == "getdents64") return true;
        if (call.name != "close") return false;
        return call.text.find("<" + path_ + ">") != std::string::npos ||
               call.text.find("<" + dir_ + ">") != std::string::npos;
    }

    mode_t ModeOfFile() const {
        struct stat status {};
        return stat(path_.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    // Whether a call works in the file's directory: by its path, or through a descriptor of it
    // (strace -y shows the descriptor's path) on the name given.
    bool InDirectory(const Call& call, const std::string& name) const {
        return call.text.find("\"" + dir_ + "/" + name) != std::string::npos ||
               call.text.find("<" + dir_ + ">, \"" + name) != std::string::npos;
    }

    std::string dir_;
    std::string path_;
    std::string log_;
    std::string old_;
    std::string new_;
    std::vector<Call> window_;
    size_t renameIndex_ = 0;
    size_t linkIndex_ = 0;
};

TEST_P(RewriteFaultSweep, TheCleanEditMakesItsTemporaryWithoutANameAndSyncsTheDirectory) {
    ASSERT_NO_FATAL_FAILURE(CleanRun());
    bool created = false;
    for (size_t i = 0; i < window_.size(); ++i) {
        const Call& call = window_[i];
        if (call.name.starts_with("open") &&
            (call.text.find("\"" + dir_ + "\"") != std::string::npos || InDirectory(call, ".")) &&
            call.text.find("O_TMPFILE") != std::string::npos) {
            created = true;
            EXPECT_NE(call.text.find("O_CLOEXEC"), std::string::npos) << call.text;
        }
        // Nothing else is ever created beside the file.
        EXPECT_EQ(call.text.find("O_CREAT"), std::string::npos) << call.text;
    }
    EXPECT_TRUE(created) << "no temporary file in the trace";
    bool synced = false;
    for (size_t i = renameIndex_ + 1; i < window_.size() && !synced; ++i) {
        synced = (window_[i].name == "fsync" || window_[i].name == "fdatasync") &&
                 window_[i].text.find("<" + dir_ + ">)") != std::string::npos &&
                 window_[i].text.ends_with("= 0");
    }
    EXPECT_TRUE(synced) << "the directory is not synced after the rename:\n"
                        << window_[renameIndex_].text;
}

TEST_P(RewriteFaultSweep, EioAtEveryCallLeavesTheOldOrTheNewFileAndTellsTheTruth) {
    ASSERT_NO_FATAL_FAILURE(CleanRun());
    for (size_t i = 0; i < window_.size(); ++i) {
        const Call& call = window_[i];
        if (kMemoryCalls.contains(call.name) || call.name == kRandomCall ||
            call.name == kProcessIdCall) {
            continue;
        }
        SCOPED_TRACE("EIO at call " + std::to_string(i) + ": " + call.text);
        const TracedEdit run = Edit(
            {"-e", "inject=" + call.name + ":error=EIO:when=" + std::to_string(call.occurrence)});
        ASSERT_TRUE(run.trace.begun && run.trace.ended) << run.trace.text;
        ASSERT_TRUE(run.trace.injected.starts_with(call.name + "("))
            << "the injection missed the edit:\n"
            << run.trace.text;
        ASSERT_TRUE(run.status == 0 || run.status == 1) << run.trace.text;
        const std::string after = ReadFile(path_);
        ASSERT_TRUE(after == old_ || after == new_) << "a mixed file:\n" << after;
        if (run.status == 0) {
            EXPECT_EQ(after, new_) << "success reported, the old file left";
            EXPECT_EQ(ModeOfFile(), 0644u) << "success reported, the old mode lost";
            EXPECT_TRUE(MaySucceedDespite(call, i)) << "a failed call reported as success";
        } else {
            EXPECT_TRUE(after == old_ || i > renameIndex_)
                << "failure reported, the new file in place before the rename";
        }
        const auto leftovers = Leftovers();
        const bool mayStay =
            (call.name.starts_with("rename") && GetParam() != "KVLIBCFileSetKeyValue" &&
             GetParam() != "ReplaceWholeFile") ||
            call.name.starts_with("unlink");
        if (mayStay) {
            EXPECT_LE(leftovers.size(), 1u);
        } else {
            EXPECT_EQ(leftovers, std::vector<std::string>{});
        }
        for (const auto& name : leftovers) EXPECT_TRUE(IsTemporaryName(name)) << name;
    }
}

TEST_P(RewriteFaultSweep, SigkillAtEveryCallLeavesTheOldOrTheNewFile) {
    ASSERT_NO_FATAL_FAILURE(CleanRun());
    for (size_t i = 0; i < window_.size(); ++i) {
        const Call& call = window_[i];
        if (kMemoryCalls.contains(call.name) || call.name == kRandomCall) continue;
        SCOPED_TRACE("SIGKILL at call " + std::to_string(i) + ": " + call.text);
        const TracedEdit run = Edit(
            {"-e", "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.occurrence)});
        ASSERT_TRUE(run.trace.killed && run.trace.begun && !run.trace.ended)
            << "not killed inside the edit:\n"
            << run.trace.text;
        const std::string after = ReadFile(path_);
        ASSERT_TRUE(after == old_ || after == new_) << "a mixed file:\n" << after;
        EXPECT_TRUE(after == old_ || i > renameIndex_) << "the new file before its rename";
        const auto leftovers = Leftovers();
        if (i > linkIndex_ && i <= renameIndex_) {
            EXPECT_LE(leftovers.size(), 1u);
            for (const auto& name : leftovers) EXPECT_TRUE(IsTemporaryName(name)) << name;
        } else {
            EXPECT_EQ(leftovers, std::vector<std::string>{}) << "a kill outside the named moment";
        }
    }
}

// On a file system that cannot make a file without a name the temporary file is named from the
// start, created exclusively, and the edit still leaves nothing beside the file.
TEST_P(RewriteFaultSweep, WithoutNamelessFilesTheTemporaryIsNamedFromTheStart) {
    ASSERT_NO_FATAL_FAILURE(CleanRun());
    const auto nameless = std::find_if(window_.begin(), window_.end(), [](const Call& call) {
        return call.name.starts_with("open") && call.text.find("O_TMPFILE") != std::string::npos;
    });
    ASSERT_NE(nameless, window_.end());
    const TracedEdit run = Edit({"-e", "inject=" + nameless->name + ":error=EOPNOTSUPP:when=" +
                                           std::to_string(nameless->occurrence)});
    ASSERT_EQ(run.status, 0) << run.trace.text;
    EXPECT_EQ(ReadFile(path_), new_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    const std::set<std::string> exclusive = {"O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"};
    const bool namedExclusively =
        std::any_of(run.trace.window.begin(), run.trace.window.end(), [&](const Call& call) {
            const auto flags = OpenFlags(call);
            return call.name.starts_with("open") &&
                   InDirectory(call, std::string(kFileName) + ".tmp.") &&
                   std::includes(flags.begin(), flags.end(), exclusive.begin(), exclusive.end());
        });
    EXPECT_TRUE(namedExclusively) << run.trace.text;
}

// What a killed edit left beside the file is removed by the next edit; a name of that shape
// whose process still runs is not.
TEST_P(RewriteFaultSweep, TheNextEditRemovesWhatAKilledEditLeft) {
    ASSERT_NO_FATAL_FAILURE(CleanRun());
    const Call& rename = window_[renameIndex_];
    const TracedEdit killed = Edit(
        {"-e", "inject=" + rename.name + ":signal=KILL:when=" + std::to_string(rename.occurrence)});
    ASSERT_TRUE(killed.trace.killed) << killed.trace.text;
    const auto left = Leftovers();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(IsTemporaryName(left[0])) << left[0];
    // A live process's name (this test's parent) beside it.
    const std::string live = std::string(kFileName) + ".tmp." + std::to_string(getppid());
    WriteFile(dir_ + "/" + live, "in use");

    const auto result = kivo::test::RunProgram(
        KIVO_REWRITE_EDITOR, {KIVO_REWRITE_EDITOR, std::string(GetParam()), path_}, dir_);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ReadFile(path_), new_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{live});
}

INSTANTIATE_TEST_SUITE_P(Editors, RewriteFaultSweep, ::testing::ValuesIn(kivo::test::kEditors),
                         [](const auto& editor) { return std::string(editor.param); });

}  // namespace
