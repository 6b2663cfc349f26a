// The TFTP firewall registration of the real updater in the simulated appliance: the definition
// file it writes, a second run, and the services whose ports it must not take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "service_appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using kivo::test::BuildsRun;
using kivo::test::Dump;
using kivo::test::EarlierServiceRelease;
using kivo::test::Messages;
using kivo::test::Names;
using kivo::test::RunMigration;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The build whose migration registers the service; the tests hand it to the updater and look for
// it among the builds that ran.
constexpr char kTftpBuild[] = "3174";
constexpr char kDefinitions[] = "/usr/kivo/etc/services.d";
constexpr char kTftpFile[] = "/usr/kivo/etc/services.d/kivo_tftpsys.sc";
// Pairs in the section writer's slot order; a section added to a new file follows a blank line.
constexpr char kTftpSection[] =
    "\n[TFTP]\n"
    "desc=\"TFTP\"\n"
    "title=\"TFTP\"\n"
    "port_forward=\"yes\"\n"
    "title_key=\"firewall:firewall_service_opt_tftp\"\n"
    "dst.ports=\"69/udp\"\n"
    "desc_key=\"firewall:firewall_service_desc_tftp\"\n";

// Starts without the definitions folder, so the first run has to create folder and file. The
// second run meets its own section on the same port and must neither call that a conflict nor add
// a second copy.
TEST(TftpFirewallService, FirstRunWritesTheSectionAndASecondRunTheSame) {
    Appliance appliance(EarlierServiceRelease());
    ASSERT_FALSE(appliance.Exists(kDefinitions));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = RunMigration(appliance, kTftpBuild);
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_THAT(BuildsRun(appliance), Contains(kTftpBuild));
        EXPECT_EQ(appliance.ReadFile(kTftpFile), kTftpSection);
        // Listing the folder also shows that rewriting the file left no temporary file beside it.
        EXPECT_THAT(Names(appliance, kDefinitions), ElementsAre("kivo_tftpsys.sc"));
    }
    // The folder is root's alone: its files are written by root.
    EXPECT_EQ(appliance.Run({"/bin/stat", "-c", "%a", kDefinitions}).out, "755\n");
    EXPECT_THAT(Messages(appliance, "firewall_steps"), IsEmpty()) << Dump(appliance);
}

TEST(TftpFirewallService, KeepsTheOtherServicesOfItsFile) {
    ApplianceOptions options = EarlierServiceRelease();
    const std::string ftp = "[ftpd]\ntitle=\"FTP\"\ndst.ports=\"21/tcp\"\n";
    // The old section has a key the step does not know and lacks most of those it sets. The result
    // keeps the key but in the writer's own form and order: legacy="1" comes back as legacy=1,
    // ahead of desc_key. No blank line is put before the section, since it was there already.
    options.files[kTftpFile] = ftp + "[TFTP]\nlegacy=\"1\"\ndst.ports=\"69/udp\"\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, kTftpBuild);
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // The section is replaced in place; a key of its own that the step does not set stays.
    EXPECT_EQ(appliance.ReadFile(kTftpFile),
              ftp +
                  "[TFTP]\ndesc=\"TFTP\"\ntitle=\"TFTP\"\nport_forward=\"yes\"\n"
                  "title_key=\"firewall:firewall_service_opt_tftp\"\ndst.ports=\"69/udp\"\n"
                  "legacy=1\ndesc_key=\"firewall:firewall_service_desc_tftp\"\n");
}

// Each case places one foreign definition file and runs the migration. A conflict needs UDP port
// 69 under another section name, in the system or the package folder. Lists and ranges count:
// "67,69" names the port, and 60:70 and 60-70 contain it, while 60:68 ends one short. Port 69 over
// TCP alone and a section called TFTP are no obstacle.
TEST(TftpFirewallService, AnotherServiceOnItsPortStopsTheRegistration) {
    const struct {
        const char* name;
        const char* file;     // another definition file
        const char* section;  // its content
        bool conflict;
    } cases[] = {
        {"UDP 69 in a system file", "/usr/kivo/etc/services.d/tftpd.sc",
         "[tftpd]\ndst.ports=\"69/udp\"\n", true},
        {"UDP 69 in a package file", "/usr/local/etc/services.d/pxe.sc",
         "[pxe]\ndst.ports=\"67,69/udp\"\n", true},
        {"TCP 69", "/usr/kivo/etc/services.d/other.sc", "[other]\ndst.ports=\"69/tcp\"\n", false},
        {"a UDP range 60:70", "/usr/kivo/etc/services.d/range.sc",
         "[range]\ndst.ports=\"60:70/udp\"\n", true},
        {"a range 60-70 of both protocols", "/usr/local/etc/services.d/both.sc",
         "[both]\ndst.ports=\"60-70/tcp,udp\"\n", true},
        {"a range that ends below 69", "/usr/kivo/etc/services.d/low.sc",
         "[low]\ndst.ports=\"60:68/udp\"\n", false},
        {"its own name elsewhere", "/usr/local/etc/services.d/tftp.sc",
         "[TFTP]\ndst.ports=\"69/udp\"\n", false},
        {"shell syntax for a name and ports", "/usr/local/etc/services.d/x.sc",
         "[$(touch /pwned)]\ndst.ports=\"`touch /pwned`/udp\"\n[;touch /pwned]\n"
         "dst.ports=\"69;touch /pwned/udp\"\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets an appliance of its own, so a section registered in one case cannot
        // influence the next.
        ApplianceOptions options = EarlierServiceRelease();
        options.files[c.file] = c.section;
        Appliance appliance(options);
        const RunResult result = RunMigration(appliance, kTftpBuild);
        // The updater ends with 255 when the step fails, so a port conflict stops the migration
        // and is not just a warning.
        EXPECT_EQ(result.status, c.conflict ? 255 : 0) << result.Describe() << Dump(appliance);
        // The foreign file stays as it was whether or not it conflicts.
        EXPECT_EQ(appliance.ReadFile(c.file), c.section);
        // Names and ports from definition files must be handled as plain text. Had a shell
        // evaluated any of those in the last case, this file would exist.
        EXPECT_FALSE(appliance.Exists("/pwned"));
        // The check comes before the write, so a conflict leaves no definition file behind. Two
        // sources report it: the registration names the port, and the step names the file it could
        // not complete.
        if (c.conflict) {
            EXPECT_FALSE(appliance.Exists(kTftpFile));
            EXPECT_THAT(Messages(appliance, "service_registration"),
                        ElementsAre(MatchesRegex("Port conflict with existing ports! \\(port: "
                                                 "69\\)\\[0xD000 service_registration:[0-9]+\\]")))
                << Dump(appliance);
            EXPECT_THAT(Messages(appliance, "firewall_steps"),
                        ElementsAre(MatchesRegex("set section fail! \\(kivo_tftpsys.sc, .*\\)")))
                << Dump(appliance);
        } else {
            EXPECT_EQ(appliance.ReadFile(kTftpFile), kTftpSection);
            EXPECT_THAT(Messages(appliance, "service_registration"), IsEmpty()) << Dump(appliance);
        }
    }
}

// Here the write itself fails, not the port check: the existing file only names 21/tcp. The file
// is mounted onto itself, so it can be read but not replaced by a rename.
TEST(TftpFirewallService, ADefinitionFileThatCannotBeRewrittenFailsTheStep) {
    ApplianceOptions options = EarlierServiceRelease();
    const std::string before = "[ftpd]\ndst.ports=\"21/tcp\"\n";
    options.files[kTftpFile] = before;
    Appliance appliance(options);
    // Nothing can be renamed over a mount point.
    ASSERT_EQ(appliance.Run({"/bin/mount", "--bind", kTftpFile, kTftpFile}).status, 0);
    const RunResult result = RunMigration(appliance, kTftpBuild);
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    // The file was there before: it stays, as it was.
    EXPECT_EQ(appliance.ReadFile(kTftpFile), before);
    // The writer reports the section and the full path, with atomic_rewrite as the place of the
    // failure; the step then adds its own line, as it does for a conflict.
    EXPECT_THAT(Messages(appliance, "service_definitions"),
                ElementsAre(MatchesRegex("failed to write section\\(TFTP\\) into "
                                         "/usr/kivo/etc/services.d/kivo_tftpsys.sc\\[0x2800 "
                                         "atomic_rewrite:[0-9]+\\]")))
        << Dump(appliance);
    EXPECT_THAT(Messages(appliance, "firewall_steps"),
                ElementsAre(MatchesRegex("set section fail! \\(kivo_tftpsys.sc, .*\\)")));
}

// A folder that cannot be searched must not be taken for one without conflicts, so the step fails
// before anything is written.
TEST(TftpFirewallService, AFolderOfDefinitionsThatCannotBeReadFailsTheStep) {
    ApplianceOptions options = EarlierServiceRelease();
    // A regular file under the folder's name makes listing it fail, which is different from the
    // folder being absent.
    options.files["/usr/local/etc/services.d"] = "not a folder\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, kTftpBuild);
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    EXPECT_FALSE(appliance.Exists(kTftpFile));
    // No port conflict was found, so none may be logged; the line of the step is the one expected
    // trace among these two sources.
    EXPECT_THAT(Messages(appliance, "service_registration"), IsEmpty());
    EXPECT_THAT(Messages(appliance, "firewall_steps"),
                ElementsAre(MatchesRegex("set section fail! \\(kivo_tftpsys.sc, .*\\)")));
}

}  // namespace
