// The shipped updater binary, run inside the test's private root: its command line and the
// traces every mode leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

const std::string kUpdater = kivo::test::HostPath(KIVO_UPDATER_BINARY);

class UpdaterBinary : public ::testing::Test {
protected:
    void SetUp() override {
        unlink("/tmp/update.progress");
        unlink("/var/log/kivoupdate.log");
    }
    kivo::test::SyslogCapture syslog_;
};

TEST_F(UpdaterBinary, HelpPrintsBannerAndUsageAndStillLeavesItsTraces) {
    const auto result = kivo::test::RunTargetProgram(kUpdater, {"updater", "-h"});
    EXPECT_EQ(result.status, 0);
    const std::string usage =
        "updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p "
        "version file]] [-d vol]\n"
        " -g: for group update\n"
        " -c: Do configuration upgrade\n"
        " -p: version file path for '-c' option \n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to KivoUpgrade.tar, default to mv hda1.tgz to "
        "KivoUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n";
    const auto banner = result.output.find('\n');
    ASSERT_NE(banner, std::string::npos);
    EXPECT_THAT(result.output.substr(0, banner), MatchesRegex("[^0-9]+[0-9]{4}[^0-9]+"));
    EXPECT_EQ(result.output.substr(banner + 1), usage);

    EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:0:      ");
    EXPECT_THAT(ReadFile("/var/log/kivoupdate.log"),
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\tStart of the update...\n"));
    EXPECT_THAT(syslog_.Drain(), Contains(MatchesRegex("updater:[0-9]+ Start of the updater...")));
}

TEST_F(UpdaterBinary, InvalidOptionOrMissingArgumentExits255) {
    for (const char* option : {"-z", "-p"}) {
        SCOPED_TRACE(option);
        const auto result = kivo::test::RunTargetProgram(kUpdater, {"updater", option});
        EXPECT_EQ(result.status, 255);
        EXPECT_THAT(syslog_.Drain(),
                    Contains(MatchesRegex("updater:[0-9]+ updater: invalid option \\[\\?\\]")));
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:0:      ");
    }
}

// An update that cannot be done fails with the number of the stage that refused it, and the
// final record, the update log and the exit status say the same. Here: a package directory
// without a package (analysis: 7), and no flash devices (reading the FIS directory: 18).
TEST_F(UpdaterBinary, UpdateThatCannotBeDoneFailsAndSaysWhere) {
    kivo::test::MakeDirectories("/tmp/pkg");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* record;
    } cases[] = {
        {{"/tmp/pkg/updater"}, 7, "A:-7:"},
        {{"/tmp/pkg/updater", "-r", "/volume1"}, 18, "P:-18:"},
        {{"/tmp/pkg/updater", "-g"}, 18, "P:-18:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        const auto result = kivo::test::RunTargetProgram(kUpdater, c.args);
        EXPECT_EQ(result.status, c.status);
        const std::string record = ReadFile("/tmp/update.progress");
        EXPECT_EQ(record.substr(0, std::string(c.record).size()), c.record);
        EXPECT_THAT(ReadFile("/var/log/kivoupdate.log"),
                    ContainsRegex("Failed to accomplish the update! \\(errno = " +
                                  std::to_string(c.status) + "\\)"));
    }
}

}  // namespace
