/*
 * These tests run real commands through UPDTExecute and UPDTExecuteArgv and check two things for
 * each call: the returned number and what reached the log. A call that succeeds returns 0 and logs
 * nothing, while a program that fails gives -1 and exactly one line with the command and its exit
 * status. Each case opens its own LogCapture before the call, so lines of an earlier case cannot
 * be counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "common/shell_command.h"
#include "log_capture.h"

namespace {

using ::testing::MatchesRegex;

// The caller sees only 0 or -1; the real status appears in the log line alone. A shell reports 127
// for a program it cannot find and 128 plus the signal number for a death by signal, so the shell
// that kills itself with KILL, signal 9, shows as 137. In "false; true" the last command decides,
// hence 0.
TEST(ShellCommand, ResultsAndFailureLines) {
    const struct {
        const char* command;
        int result;
        const char* logLine;  // regex of the one failure line, or none
    } cases[] = {
        {"true", 0, nullptr},
        {"exit 0", 0, nullptr},
        {"false; true", 0, nullptr},
        {"exit 3", -1,
         "shell_command:[0-9]+ UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[exit 3\\], "
         "ret = 3"},
        {"/nonexistent/program", -1, ".*cmd=\\[/nonexistent/program\\], ret = 127"},
        {"kill -KILL $$", -1, ".*cmd=\\[kill -KILL \\$\\$\\], ret = 137"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        kivo::test::LogCapture log;
        EXPECT_EQ(UPDTExecute(c.command), c.result);
        if (c.logLine == nullptr) {
            EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        } else {
            // The assertion ends the test when the count is wrong, because the next line reads
            // element 0. MatchesRegex has to match the whole text, which is why the shorter
            // patterns start with ".*".
            ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
            EXPECT_THAT(log.Lines()[0].text, MatchesRegex(c.logLine));
        }
    }
}

TEST(ShellCommand, TheFunctionNameCarriesTheLoggingLine) {
    kivo::test::LogCapture log;
    ASSERT_EQ(UPDTExecute("exit 1"), -1);
    ASSERT_EQ(log.Lines().size(), 1u);
    // "shell_command:<line> UPDTExecute(<same line>): ..."
    const std::string& text = log.Lines()[0].text;
    const auto colon = text.find(':');
    const auto space = text.find(' ');
    // For "shell_command:57 UPDTExecute(57): ..." the colon is at 13 and the space at 16, so two
    // characters, "57", are cut out and looked for again in the parentheses.
    const std::string line = text.substr(colon + 1, space - colon - 1);
    EXPECT_NE(text.find("UPDTExecute(" + line + "):"), std::string::npos) << text;
}

// A program run by its argument vector reports a failure with the command as a shell would have
// been given it, so its line reads like the other command lines of the log.
TEST(ShellCommand, ArgumentVectorFailuresShowTheShellForm) {
    const struct {
        const char* name;
        std::vector<const char*> argv;
        const char* shown;
        int result;
        const char* logLine;  // regex of the one failure line, or none
    } cases[] = {
        {"success", {"/bin/true"}, "/bin/true \"x\"", 0, nullptr},
        {"exit status, shown as given",
         {"/bin/sh", "-c", "exit 3"},
         "/bin/dd if=\"/dev/mtd1\" of=\"/a b/mtd_zImage\" bs=16384",
         -1,
         "shell_command:[0-9]+ UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[/bin/dd "
         "if=\"/dev/mtd1\" of=\"/a b/mtd_zImage\" bs=16384\\], ret = 3"},
        {"program missing", {"/nonexistent/dd", "if=x"}, "/nonexistent/dd if=\"x\"", -1,
         ".*cmd=\\[/nonexistent/dd if=\"x\"\\], ret = 127"},
        {"nothing to show: the words", {"/bin/sh", "-c", "exit 4"}, nullptr, -1,
         ".*cmd=\\[/bin/sh -c exit 4\\], ret = 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv = c.argv;
        // The argument vector must end with a null pointer, as for execv; the table leaves it out
        // and the copy gets it here.
        argv.push_back(nullptr);
        kivo::test::LogCapture log;
        EXPECT_EQ(UPDTExecuteArgv(argv.data(), c.shown), c.result);
        if (c.logLine == nullptr) {
            EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        } else {
            ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
            EXPECT_THAT(log.Lines()[0].text, MatchesRegex(c.logLine));
        }
    }
}

TEST(ShellCommand, NoCommandFailsSilently) {
    kivo::test::LogCapture log;
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
