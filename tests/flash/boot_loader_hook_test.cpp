// The package's boot loader script: run from the current directory when present as a regular
// file, whatever its exit status.
#include "flash/boot_loader_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "flash_fixtures.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::LogCapture;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::MatchesRegex;

TEST(BootLoaderHook, ScriptAbsentFromTheCurrentDirectoryIsSkipped) {
    kivo::test::WorkDirectory work("/tmp/hookpkg");
    // The script is one level down, so a lookup that also searched subdirectories would run it and
    // leave the ran file that the last check looks for.
    std::filesystem::create_directory("sub");
    WriteFile("sub/uboot_do_upd.sh", "touch /tmp/hookpkg/ran\n");
    LogCapture log;
    EXPECT_EQ(KIVORedBootUpdCheckAndApply(), 0);
    ASSERT_EQ(log.Lines().size(), 1u);
    // "<module>:<line> <operation>(<the same line>):No <script>, skip bootloader update"
    const std::string& text = log.Lines()[0].text;
    EXPECT_THAT(text,
                MatchesRegex("boot_loader_hook:[0-9]+ KIVORedBootUpdCheckAndApply\\([0-9]+\\):No "
                             "uboot_do_upd.sh, skip bootloader update"));
    // A regex cannot require its two numbers to be equal, so the first is cut out from between the
    // first colon and the first space. With "boot_loader_hook:57 KIVO..." that gives "57", and
    // "(57)" must then follow the operation.
    const std::string line = text.substr(text.find(':') + 1, text.find(' ') - text.find(':') - 1);
    EXPECT_NE(text.find("KIVORedBootUpdCheckAndApply(" + line + ")"), std::string::npos) << text;
    EXPECT_FALSE(PathExists("/tmp/hookpkg/ran"));
}

TEST(BootLoaderHook, ScriptRunsInThePackageDirectoryAndItsStatusDoesNotMatter) {
    // The last ending makes the shell kill itself with a signal, so it has no exit code at all.
    for (const char* ending : {"exit 0", "exit 1", "kill -TERM $$"}) {
        SCOPED_TRACE(ending);
        kivo::test::WorkDirectory work("/tmp/hookpkg");
        // Not executable: the shell reads it.
        WriteFile("uboot_do_upd.sh", std::string("pwd > ran; echo \"$0\" >> ran\n") + ending + "\n",
                  0644);
        LogCapture log;
        EXPECT_EQ(KIVORedBootUpdCheckAndApply(), 0);
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        // The first line proves the working directory, the second that the shell got the bare
        // script name.
        EXPECT_EQ(ReadFile("ran"), "/tmp/hookpkg\nuboot_do_upd.sh\n");
    }
}

// Something other than a regular file at the script's name is not run and says so: a FIFO or a
// link to an endless device would keep the shell, and the update, waiting for ever.
TEST(BootLoaderHook, ScriptThatIsNoRegularFileIsNotRun) {
    const struct {
        const char* what;
        void (*plant)();
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("uboot_do_upd.sh", 0600), 0); }},
        {"a link to /dev/zero",
         [] { std::filesystem::create_symlink("/dev/zero", "uboot_do_upd.sh"); }},
        {"a link to a real script",
         [] {
             WriteFile("real.sh", "touch /tmp/hookpkg/ran\n");
             std::filesystem::create_symlink("real.sh", "uboot_do_upd.sh");
         }},
        {"a folder", [] { std::filesystem::create_directory("uboot_do_upd.sh"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kivo::test::WorkDirectory work("/tmp/hookpkg");
        c.plant();
        LogCapture log;
        alarm(20);  // a shell reading the FIFO would never end
        EXPECT_EQ(KIVORedBootUpdCheckAndApply(), 0);
        alarm(0);
        ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
        EXPECT_THAT(log.Lines()[0].text,
                    MatchesRegex("boot_loader_hook:[0-9]+ KIVORedBootUpdCheckAndApply\\([0-9]+\\):"
                                 "uboot_do_upd.sh is not a regular file, skip bootloader update"));
        EXPECT_FALSE(PathExists("/tmp/hookpkg/ran"));
    }
}

}  // namespace
