// Every system call of one edit by each editing operation, broken from outside with strace: once
// failing with EIO, once killing the process with SIGKILL. After each run the file must hold its
// old content or the new one (never a mixture, never less), an edit that reported success must
// have left the new content, a reported failure must have left the old content unless it came
// after the rename (the sync of the directory), and no temporary file may be left except where
// documented:
//   - the rename itself failed: the complete temporary file stays for inspection (every editor
//     but KVLIBCFileSetKeyValue);
//   - deleting the temporary file failed;
//   - the process was killed between creating the temporary file and its rename: nothing runs
//     to delete it, and a later edit cannot tell "<file>.XXXXXX" from an administrator's file
//     of that shape (settings.conf.backup), so it stays until someone removes it.
// The clean run's trace also shows that every temporary file is opened close-on-exec and that
// the directory is synced after every rename.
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

// Calls that only manage memory: failing them tests the allocator, not the edit.
const std::set<std::string> kMemoryCalls = {"mmap", "munmap",  "mremap",
                                            "brk",  "madvise", "mprotect"};
// The randomness behind a temporary name: how often the C library asks for it varies from run
// to run (it draws again when a value is unusable), so no run can aim at it; and it changes no
// file, so the calls before and after it cover every state of the edit.
constexpr char kRandomCall[] = "getrandom";

struct Call {
    std::string name;
    std::string text;  // the whole trace line
    int occurrence;    // 1 for the first call of this name in the process, and so on
};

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
        static const std::regex shape(std::string(kFileName) + "\\.[A-Za-z0-9]{6}");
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
    }

    // A failed call after which the edit may still succeed: a status read that only sizes a
    // stream's buffer (the status the edit relies on is checked by the mode of the result),
    // and closing what was only read.
    bool MaySucceedDespite(const Call& call) const {
        if (call.name == "newfstatat" || call.name == "fstat" || call.name == "statx") {
            return true;
        }
        if (call.name != "close") return false;
        return call.text.find("<" + path_ + ">") != std::string::npos ||
               call.text.find("<" + dir_ + ">") != std::string::npos;
    }

    mode_t ModeOfFile() const {
        struct stat status {};
        return stat(path_.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    std::string dir_;
    std::string path_;
    std::string log_;
    std::string old_;
    std::string new_;
    std::vector<Call> window_;
    size_t renameIndex_ = 0;
};

TEST_P(RewriteFaultSweep, TheCleanEditOpensItsTemporaryCloseOnExecAndSyncsTheDirectory) {
    ASSERT_NO_FATAL_FAILURE(CleanRun());
    const std::string temporaryOpen = "\"" + path_ + ".";
    bool created = false;
    for (size_t i = 0; i < window_.size(); ++i) {
        const Call& call = window_[i];
        if (call.name.starts_with("open") && call.text.find(temporaryOpen) != std::string::npos &&
            call.text.find("O_CREAT") != std::string::npos) {
            created = true;
            EXPECT_NE(call.text.find("O_CLOEXEC"), std::string::npos) << call.text;
        }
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
        if (kMemoryCalls.contains(call.name) || call.name == kRandomCall) continue;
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
            EXPECT_TRUE(MaySucceedDespite(call)) << "a failed call reported as success";
        } else {
            EXPECT_TRUE(after == old_ || i > renameIndex_)
                << "failure reported, the new file in place before the rename";
        }
        const auto leftovers = Leftovers();
        const bool mayStay =
            (call.name.starts_with("rename") && GetParam() != "KVLIBCFileSetKeyValue") ||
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
        if (call.name == kRandomCall) continue;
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
        EXPECT_LE(leftovers.size(), 1u);
        for (const auto& name : leftovers) EXPECT_TRUE(IsTemporaryName(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Editors, RewriteFaultSweep, ::testing::ValuesIn(kivo::test::kEditors),
                         [](const auto& editor) { return std::string(editor.param); });

}  // namespace
