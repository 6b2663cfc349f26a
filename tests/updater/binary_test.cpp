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
    const auto result = kivo::test::RunProgram(kUpdater, {"updater", "-h"});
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
        const auto result = kivo::test::RunProgram(kUpdater, {"updater", option});
        EXPECT_EQ(result.status, 255);
        EXPECT_THAT(syslog_.Drain(),
                    Contains(MatchesRegex("updater:[0-9]+ updater: invalid option \\[\\?\\]")));
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:0:      ");
    }
}

// Until the stages are built into the program, an update must fail honestly: never a success.
TEST_F(UpdaterBinary, StagesThatAreNotBuiltNeverReportSuccess) {
    kivo::test::MakeDirectories("/tmp/pkg");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/tmp/pkg/updater"},
          std::vector<std::string>{"/tmp/pkg/updater", "-r", "/volume1"},
          std::vector<std::string>{"/tmp/pkg/updater", "-g"}}) {
        const auto result = kivo::test::RunProgram(kUpdater, args);
        EXPECT_NE(result.status, 0);
        const std::string record = ReadFile("/tmp/update.progress");
        EXPECT_THAT(record, MatchesRegex("[AP]:-[0-9]+: *"));
        EXPECT_EQ(record.substr(2, record.find(':', 2) - 2), "-" + std::to_string(result.status));
        EXPECT_THAT(ReadFile("/var/log/kivoupdate.log"),
                    ContainsRegex("Failed to accomplish the update! \\(errno = " +
                                  std::to_string(result.status) + "\\)"));
    }
}

}  // namespace
