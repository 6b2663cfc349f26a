// The Unicode library is loaded only when a Unicode operation first needs it, and when it
// cannot be loaded every such operation fails with the error recorded and one log line saying
// why. Each case runs the probe program in a fresh process; LD_LIBRARY_PATH puts a broken copy
// of one library in front of the installed one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/icu_library.h"
#include "emulation.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct ProbeRun {
    std::map<std::string, std::string> lines;  // operation -> the rest of its line
    std::vector<std::string> log;
};

// Runs the probe, with LD_LIBRARY_PATH set when a directory is given (and, in a build for another
// machine, always: to the target's library directories, behind the one given).
ProbeRun RunProbe(const std::string& libraryDirectory) {
    std::vector<std::string> command =
        kivo::test::TargetCommand(KIVO_UNICODE_PROBE, {"unicode_probe"});
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::string libraryPath = libraryDirectory;
#ifdef KIVO_TARGET_LIBRARY_PATH
        libraryPath += (libraryPath.empty() ? "" : ":") + std::string(KIVO_TARGET_LIBRARY_PATH);
#endif
        if (!libraryPath.empty()) setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        std::vector<char*> args;
        for (auto& arg : command) args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    ProbeRun run;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (name == "log") {
            run.log.push_back(rest);
        } else {
            run.lines[name] = rest;
        }
    }
    return run;
}

// A library that some other shared object on this machine stands in for: it loads, but holds
// none of the functions.
std::string SomeOtherSharedObject() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find('/');
        if (path != std::string::npos && line.find("libgcc_s.so") != std::string::npos) {
            return line.substr(path);
        }
    }
    return "";
}

class UnicodeLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-icu-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(UnicodeLoading, NothingIsLoadedUntilAUnicodeOperationNeedsIt) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const ProbeRun run = RunProbe("");
    EXPECT_EQ(run.lines.at("mapped-at-start"), "0");
    EXPECT_EQ(run.lines.at("byte-sort"), "1 0x0000 a,b,c");
    EXPECT_EQ(run.lines.at("plain-match"), "1 0x0000");
    EXPECT_EQ(run.lines.at("mapped-after-plain"), "0");

    EXPECT_EQ(run.lines.at("casecmp"), "0 0x0000");
    EXPECT_EQ(run.lines.at("upper"), "5 0x0000 \xC3\x89T\xC3\x89");
    EXPECT_EQ(run.lines.at("count"), "2 0x0000");
    EXPECT_EQ(run.lines.at("fold-match"), "1 0x0000");
    EXPECT_EQ(run.lines.at("unicode-sort"), "1 0x0000 A,b,\xC3\xA9 mode=16");
    EXPECT_EQ(run.lines.at("casefind"), "1 0x0000");
    EXPECT_EQ(run.lines.at("sorted-insert"), "0 0x0000 items=1");
    EXPECT_EQ(run.lines.at("mapped-at-end"), "1");
    EXPECT_THAT(run.log, IsEmpty());
}

TEST_F(UnicodeLoading, AnUnloadableLibraryFailsEveryUnicodeOperationAndSaysWhy) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string otherObject = SomeOtherSharedObject();
    ASSERT_FALSE(otherObject.empty());
    const auto names = kivo::IcuLibraryNames();
    ASSERT_THAT(names, SizeIs(2));
    const struct {
        const char* name;
        std::string library;  // the soname given a broken stand-in
        std::string standIn;  // copied there; none: an empty file
        const char* reason;   // in the log line
    } cases[] = {
        {"common library unreadable", names[0], "", "file too short"},
        {"collation library unreadable", names[1], "", "file too short"},
        {"a library without the functions", names[1], otherObject, "no function ucol_open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        if (c.standIn.empty()) {
            std::ofstream(dir_ + "/" + c.library).flush();
        } else {
            std::filesystem::copy_file(c.standIn, dir_ + "/" + c.library);
        }
        const ProbeRun run = RunProbe(dir_);

        // What needs no Unicode library works as ever.
        EXPECT_EQ(run.lines.at("byte-sort"), "1 0x0000 a,b,c");
        EXPECT_EQ(run.lines.at("plain-match"), "1 0x0000");

        // Every Unicode operation fails with ERR_OPEN_FAILED and changes nothing.
        EXPECT_EQ(run.lines.at("casecmp"), "-2 0x0900");
        EXPECT_EQ(run.lines.at("upper"), "-1 0x0900 untouched");
        EXPECT_EQ(run.lines.at("count"), "-1 0x0900");
        EXPECT_EQ(run.lines.at("fold-match"), "0 0x0900");
        EXPECT_EQ(run.lines.at("unicode-sort"), "0 0x0900 b,\xC3\xA9,A mode=0");
        EXPECT_EQ(run.lines.at("casefind"), "-1 0x0900");
        EXPECT_EQ(run.lines.at("sorted-insert"), "-1 0x0900 items=0");

        // Said once, with the loader's reason.
        ASSERT_THAT(run.log, SizeIs(1));
        EXPECT_THAT(run.log[0], HasSubstr("cannot load the Unicode library"));
        EXPECT_THAT(run.log[0], HasSubstr(c.reason));
    }
}

}  // namespace
