// The platform tool stand-ins, run on the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.h"
#include "private_mounts.h"

namespace {

using kivo::test::ProgramResult;
using kivo::test::RunProgram;

// Splits text at newlines. Blank lines inside the text are kept, a final newline adds no extra
// entry, and empty text gives an empty vector, so a caller using at(0) throws when there was no
// output.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line of a ps listing that belongs to the process, or "" when it is missing.
std::string LineOfPid(const std::string& listing, pid_t pid) {
    for (const auto& line : Lines(listing)) {
        // atoi skips the padding before the number and stops at the first character after it, so
        // this works only while the PID is the first column. The heading line converts to 0, which
        // matches no process looked for here.
        if (std::atoi(line.c_str()) == pid) return line;
    }
    return "";
}

// A child process with a command line longer than any cut, ended with the test. Its marker names
// the test process, so tests running side by side never see each other's.
class LongCommand {
  public:
    // The marker is built before the fork, so the child's command line and the parent's search use
    // the same text. It follows the script in the sh -c call, which makes it the shell's $0:
    // visible in listings but never run.
    LongCommand() : marker_("kivo-ps-marker-" + std::to_string(getpid()) + kTail) {
        pid_ = fork();
        if (pid_ == 0) {
            // Its own process group and no inherited streams: the shell's sleep must neither
            // outlive the test nor keep the test runner's output pipe open.
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            // Two commands, so that no shell replaces itself with the last one (busybox's does)
            // and the marked command line stays.
            execl("/bin/sh", "sh", "-c", kScript, marker_.c_str(), nullptr);
            // Reached only if the exec failed. _exit keeps the forked copy from running the test
            // program's exit handlers or flushing its buffered output a second time.
            _exit(127);
        }
        // Parent and child both set the group, so it exists whichever of them runs first. If the
        // child has already done its exec, this call fails, but by then the child has made the
        // group itself.
        setpgid(pid_, pid_);
        // Wait until the exec has replaced the forked copy's command line.
        const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        // Until the exec the child still shows the test program's own command line, which lacks
        // the marker. The wait gives up silently after 500 rounds of 2 ms, about one second; a
        // test would then fail on its own checks.
        for (int i = 0; i < 500 && kivo::test::ReadFile(cmdline).find(marker_) == std::string::npos;
             ++i) {
            usleep(2000);
        }
    }
    ~LongCommand() {
        // The negative number addresses the whole process group, so the sleep dies with the shell.
        // Only the shell is a direct child and can be reaped by the wait below.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& marker() const { return marker_; }

    static constexpr char kScript[] = "sleep 60; exit";

  private:
    // These 115 characters, the 15 of the marker's prefix and the 21 of "sh -c sleep 60; exit "
    // already make 151, more than the widest cut of 132. The closing "-end" shows whether a line
    // was printed whole.
    static constexpr char kTail[] =
        "-0123456789abcdefghijklmnopqrstuvwxyz-0123456789abcdefghijklmnopqrstuvwxyz-0123456789abcd"
        "efghijklmnopqrstuvwxyz-end";
    std::string marker_;
    pid_t pid_ = -1;
};

// The stand-in lists the processes as the kernel shows them.
class PsStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = kivo::test::ObservedProcessSkipReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

TEST_F(PsStandIn, ListsEveryProcessWithItsPidFirstAndItsWholeCommandLine) {
    LongCommand child;
    const ProgramResult result = RunProgram(KIVO_SIM_PS, {"ps", "-Iwww"});
    ASSERT_EQ(result.status, 0);
    // Offset 2 means the heading is right-aligned over a PID column five characters wide.
    EXPECT_EQ(Lines(result.output).at(0).find("PID"), 2u) << result.output;
    const std::string line = LineOfPid(result.output, child.pid());
    ASSERT_FALSE(line.empty()) << result.output;
    EXPECT_NE(line.find(std::string("sh -c ") + LongCommand::kScript + " " + child.marker()),
              std::string::npos)
        << line;
    // The test process is listed too, so the listing is not limited to the child started here.
    EXPECT_FALSE(LineOfPid(result.output, getpid()).empty());
}

// The letter w is counted over all arguments: none cuts at 80 columns, one at 132, two or more not
// at all. "-I -w" must therefore act like "-Iw".
TEST_F(PsStandIn, CutsLinesByTheNumberOfWideOptions) {
    LongCommand child;
    const struct {
        std::vector<std::string> argv;
        std::size_t width;  // 0: whole line
    } cases[] = {
        {{"ps"}, 80},        {{"ps", "-I"}, 80},   {{"ps", "-Iw"}, 132}, {{"ps", "-I", "-w"}, 132},
        {{"ps", "-Iww"}, 0}, {{"ps", "-Iwww"}, 0},
    };
    for (const auto& c : cases) {
        const ProgramResult result = RunProgram(KIVO_SIM_PS, c.argv);
        ASSERT_EQ(result.status, 0) << c.argv.back();
        const std::string line = LineOfPid(result.output, child.pid());
        ASSERT_FALSE(line.empty()) << c.argv.back();
        if (c.width == 0) {
            EXPECT_NE(line.find("-end"), std::string::npos) << c.argv.back();
        } else {
            // Equality is a fair check only because the child's line is longer than either width;
            // a shorter line would end before the cut.
            EXPECT_EQ(line.size(), c.width) << c.argv.back();
        }
    }
}

TEST_F(PsStandIn, FindsAProcessThroughTheGrepPipelineOfTheProcessTools) {
    LongCommand child;
    // The appliance's process tools filter the listing with grep and drop grep's own line.
    const std::string command =
        std::string(KIVO_SIM_PS) + " -Iwww | /bin/grep '" + child.marker() + "'";
    const ProgramResult result = RunProgram("/bin/sh", {"sh", "-c", command});
    ASSERT_EQ(result.status, 0);
    std::vector<pid_t> found;
    for (const auto& line : Lines(result.output)) {
        // The shell running the pipeline also carries the marker in its command line, along with
        // the word grep, so this filter drops both it and the grep process. Exactly the child must
        // remain.
        if (line.find("grep") == std::string::npos) found.push_back(std::atoi(line.c_str()));
    }
    EXPECT_EQ(found, std::vector<pid_t>{child.pid()}) << result.output;
}

TEST_F(PsStandIn, ShowsAProcessWithoutCommandLineByItsNameInBrackets) {
    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    // Not reaped until the end of the test: a zombie has no command line left.
    for (int i = 0; i < 500; ++i) {
        // Before it exits, the child shows a copy of the test program's command line; an empty
        // file means the exit has happened.
        if (kivo::test::ReadFile("/proc/" + std::to_string(zombie) + "/cmdline").empty()) break;
        usleep(2000);
    }
    const ProgramResult result = RunProgram(KIVO_SIM_PS, {"ps", "-Iwww"});
    const std::string line = LineOfPid(result.output, zombie);
    // Reaped after the listing, which needs the zombie, but before the assertions, so that a
    // failing ASSERT cannot return early and leave it behind.
    waitpid(zombie, nullptr, 0);
    ASSERT_FALSE(line.empty()) << result.output;
    EXPECT_NE(line.find(" Z "), std::string::npos) << line;
    EXPECT_EQ(line.back(), ']') << line;
    EXPECT_NE(line.find(" ["), std::string::npos) << line;
}

TEST_F(PsStandIn, RefusesUnknownOptions) {
    // An unknown letter alone, an unknown letter after a known one, options without a dash, and a
    // dash without letters.
    for (const char* option : {"-q", "-Iq", "aux", "-"}) {
        const ProgramResult result = RunProgram(KIVO_SIM_PS, {"ps", option});
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_EQ(result.output, "") << option;
    }
}

class GetKeyValueStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = kivo::test::TargetProgramSkipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kivo-gkv-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/kivoinfo.conf";
        // The lines cover a plain quoted value, blanks around the key, the equals sign and the
        // closing quote, a commented key, a quoted empty value and a missing value.
        kivo::test::WriteFile(path_,
                              "supportraid=\"yes\"\n"
                              "  spaced = \" a b \"  \n"
                              "#hidden=1\n"
                              "empty=\"\"\n"
                              "novalue=\n");
    }
    // GoogleTest calls this even when SetUp skipped the test; dir_ is then still unset and there
    // is nothing to remove.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::string path_;
};

TEST_F(GetKeyValueStandIn, PrintsTheValueAsTheKeyValueReaderReadsIt) {
    // A quoted empty value is a value: it prints a bare newline with status 0. A key with nothing
    // after its equals sign fails just like an absent one.
    const struct {
        const char* key;
        int status;
        const char* output;
    } cases[] = {
        {"supportraid", 0, "yes\n"}, {"spaced", 0, " a b \n"}, {"empty", 0, "\n"},
        {"hidden", 1, ""},           {"novalue", 1, ""},       {"absent", 1, ""},
    };
    for (const auto& c : cases) {
        const ProgramResult result =
            RunProgram(KIVO_SIM_GET_KEY_VALUE, {"get_key_value", path_, c.key});
        EXPECT_EQ(result.status, c.status) << c.key;
        EXPECT_EQ(result.output, c.output) << c.key;
    }
}

TEST_F(GetKeyValueStandIn, FailsOnAMissingFileAndOnAWrongCall) {
    EXPECT_EQ(RunProgram(KIVO_SIM_GET_KEY_VALUE, {"get_key_value", dir_ + "/absent", "a"}).status,
              1);
    // A missing key argument gives 2, which keeps a wrong call distinct from the 1 of a failed
    // lookup.
    EXPECT_EQ(RunProgram(KIVO_SIM_GET_KEY_VALUE, {"get_key_value", path_}).status, 2);
}

// sfdisk on a disk image with a real DOS table (util-linux sfdisk reads image files as disks).
class SfdiskStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = kivo::test::TargetProgramSkipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (RunProgram(RealSfdisk(), {"sfdisk", "--version"}).output.find("util-linux") ==
            std::string::npos) {
            GTEST_SKIP() << "no util-linux sfdisk on this machine (" << RealSfdisk() << ")";
        }
        char pattern[] = "/tmp/kivo-sfdisk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        disk_ = dir_ + "/disk";
        kivo::test::WriteFile(disk_, "");
        // Extends the file to 1433600 sectors, 700 MiB, without writing data, so it stays sparse.
        // Partition 3 ends at sector 1400831 and fits.
        ASSERT_EQ(truncate(disk_.c_str(), 1433600ll * 512), 0);
        // The number after the disk's name selects the table slot. Slot 2 is left out on purpose,
        // to give the tests an empty entry between two used ones.
        const std::string script = "label: dos\n" + disk_ +
                                   "1 : start=2048, size=530082, type=83\n" + disk_ +
                                   "3 : start=1335296, size=65536, type=fd\n";
        kivo::test::WriteFile(dir_ + "/script", script);
        ASSERT_EQ(
            RunProgram("/bin/sh", {"sh", "-c", "sfdisk -q " + disk_ + " < " + dir_ + "/script"})
                .status,
            0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    ProgramResult Sfdisk(std::vector<std::string> args) const {
        args.insert(args.begin(), {"env", "KIVO_SIM_SFDISK=" + RealSfdisk(), KIVO_SIM_SFDISK});
        return RunProgram("/usr/bin/env", args);
    }
    static std::string RealSfdisk() {
        // The fallback is not checked for existence; the version probe in SetUp skips the tests if
        // it is unusable.
        return access("/usr/sbin/sfdisk", X_OK) == 0 ? "/usr/sbin/sfdisk" : "/sbin/sfdisk";
    }
    std::string dir_;
    std::string disk_;
};

TEST_F(SfdiskStandIn, PrintsOnlyThePartitionLineWithStartCountAndIdInPlace) {
    // The third field is the last sector, start + count - 1: 2048 + 530082 - 1 = 532129. Status -1
    // marks the case where only a listing of several lines is expected and the exit status is not
    // compared.
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> fields;
    } cases[] = {
        {{"-l", "-uS", "-N1"}, 0, {disk_ + "1", "2048", "532129", "530082", "83", "Linux"}},
        {{"-l", "-uS", "-N", "3"},
         0,
         {disk_ + "3", "1335296", "1400831", "65536", "fd", "Linux", "raid", "autodetect"}},
        {{"-N2", "-l"}, 0, {disk_ + "2", "0", "-", "0", "0", "Empty"}},
        {{"-l", "-uS", "-N5"}, 1, {}},
        {{"-l", "-uS", "-N0"}, -1, {}},  // not a partition request: util-linux answers
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back(disk_);
        const ProgramResult result = Sfdisk(args);
        std::vector<std::string> fields;
        std::istringstream in(result.output);
        for (std::string field; in >> field;) fields.push_back(field);
        if (c.status >= 0) {
            EXPECT_EQ(result.status, c.status) << c.args.back();
            EXPECT_EQ(fields, c.fields) << result.output;
            // Splitting into fields hides line breaks, so the single line, or no line at all on
            // failure, is checked separately.
            EXPECT_EQ(Lines(result.output).size(), c.fields.empty() ? 0u : 1u) << result.output;
        } else {
            EXPECT_GT(Lines(result.output).size(), 1u) << result.output;
        }
    }
}

TEST_F(SfdiskStandIn, FailsOnADiskWithoutATable) {
    const std::string blank = dir_ + "/blank";
    // One MiB of zero bytes holds no DOS table signature. The result must be the same as for a
    // partition number the table lacks: status 1 and no output.
    kivo::test::WriteFile(blank, std::string(1 << 20, '\0'));
    const ProgramResult result = Sfdisk({"-l", "-uS", "-N1", blank});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
}

}  // namespace
