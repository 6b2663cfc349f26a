// The service configuration steps of the real updater in the simulated appliance: what each step
// leaves in the appliance's files and system log, for the cases that matter and for hostile input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/snmp_steps.h"
#include "service_appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using kivo::sim::VolumeSpec;
using kivo::test::BuildsRun;
using kivo::test::Dump;
using kivo::test::EarlierServiceRelease;
using kivo::test::kBaseSettings;
using kivo::test::Messages;
using kivo::test::Names;
using kivo::test::RunMigration;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// Only the every-build rows and the migrate table run for a release newer than every row.
constexpr char kNewestBuild[] = "4000";

// The output is returned as stat prints it, with its newline, so callers compare with "600\n" and
// not "600". The command runs inside the appliance, so path is an appliance path.
std::string Mode(Appliance& appliance, const std::string& path) {
    return appliance.Run({"/bin/stat", "-c", "%a", path}).out;
}

// --- obsolete files and crontab jobs -------------------------------------------------------

TEST(ServiceSteps, ObsoleteSettingsFilesAreRemovedAndAMissingOneIsNoFailure) {
    // The third case shows that a failed row does not stop the rows after it. The folder makes the
    // manutil.conf row log err: -1, yet the php.ini row and the crontab row still log their lines,
    // and the failure reaches the caller as exit status 255.
    const struct {
        const char* name;
        bool present;
        bool manUtilIsFolder;
        std::vector<std::string> messages;
        int status;
    } cases[] = {
        {"both present",
         true,
         false,
         {"UpdateUnlinkManUtil, err: 0", "UpdateUnlinkOldPHPConf, err: 0", "UpdateCrondConf"},
         0},
        {"both missing",
         false,
         false,
         {"UpdateUnlinkManUtil, err: 0", "UpdateUnlinkOldPHPConf, err: 0", "UpdateCrondConf"},
         0},
        {"manutil.conf is a folder",
         false,
         true,
         {"Failed to update [/usr/kivo/etc/manutil.conf], errno=Is a directory",
          "UpdateUnlinkManUtil, err: -1", "UpdateUnlinkOldPHPConf, err: 0", "UpdateCrondConf"},
         255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierServiceRelease();
        if (c.present) {
            options.files["/usr/kivo/etc/manutil.conf"] = "serial=\"0001\"\n";
            options.files["/usr/kivo/etc/php.ini"] = "memory_limit = 32M\n";
        }
        Appliance appliance(options);
        // options.files maps paths to file contents, so a folder in a file's place can only be
        // made once the appliance exists, and it has to be there before the run. The case that
        // asks for it sets present to false, so no manutil.conf file from the options holds the
        // name.
        if (c.manUtilIsFolder) appliance.MakeDirectories("/usr/kivo/etc/manutil.conf");
        const RunResult result = RunMigration(appliance, kNewestBuild);
        EXPECT_EQ(result.status, c.status) << result.Describe() << Dump(appliance);
        EXPECT_EQ(Messages(appliance, "cleanup_steps"), c.messages) << Dump(appliance);
        EXPECT_FALSE(appliance.Exists("/usr/kivo/etc/php.ini"));
        EXPECT_EQ(appliance.Exists("/usr/kivo/etc/manutil.conf"), c.manUtilIsFolder);
        // One failed row gives one such line, and the build in it is the one handed to the run,
        // 4000. A removal that finds no file must not add a line here, which is what the case with
        // both files missing checks.
        EXPECT_EQ(appliance.LogMatching("failed to update config for version: 4000").size(),
                  c.manUtilIsFolder ? 1u : 0u);
    }
}

// Crontab building blocks, with fields separated by tabs. The vacuumdb line and the *.html line
// are the two jobs the step has to drop; the header and the kivo_smart_test line have to survive.
// Each ends in a newline, so a test can join them in any order.
const std::string kCrontabHeader = "#minute\thour\tmday\tmonth\twday\twho\tcommand\n";
const std::string kSmartLine = "0\t0\t*\t*\t*\troot\t/usr/kivo/bin/kivo_smart_test -short\n";
const std::string kVacuumLine = "0\t3\t*\t*\t*\troot\t/usr/bin/vacuumdb -a -z\n";
const std::string kHtmlCleanupLine = "0\t4\t*\t*\t0\troot\t/bin/rm -f /var/log/*.html\n";

TEST(ServiceSteps, CrondConfDropsTheTwoObsoleteJobsAndKeepsEverythingElse) {
    // Lines the grep patterns do not match stay byte for byte, however long or odd they are.
    const std::string longLine = "0\t5\t*\t*\t*\troot\t/bin/echo " + std::string(4096, 'x') + "\n";
    // The zero byte is appended as a char because a string literal holding it would be cut there
    // on its way into std::string. A filter built on C strings would lose the "b" after it, and
    // the comparison with the whole file would show that.
    const std::string nulLine = std::string("0\t6\t*\t*\t*\troot\t/bin/true a") + '\0' + "b\n";
    // Nearly the obsolete HTML job: same schedule, same folder, but "old.html" in place of
    // "*.html". It stays only if the star in the pattern is matched as a literal character and not
    // as a wildcard.
    const std::string otherRm = "0\t4\t*\t*\t0\troot\t/bin/rm -f /var/log/old.html\n";
    ApplianceOptions options = EarlierServiceRelease();
    // The vacuumdb job stands twice, as the first job and as the last line, so a filter that stops
    // after one match or mishandles the end of the file fails. The lines to keep are mixed between
    // the obsolete ones to show that their order is kept.
    options.files["/etc/crontab"] = kCrontabHeader + kVacuumLine + kSmartLine + longLine +
                                    kHtmlCleanupLine + nulLine + otherRm + kVacuumLine;
    // A link planted where the old step wrote its output: nothing may be written through it.
    options.files["/var/secret"] = "secret\n";
    Appliance appliance(options);
    appliance.Run({"/bin/ln", "-s", "/var/secret", "/tmp/crontab_tmp"});
    // The step puts a new file in place of the old one, and a new file would get its own mode.
    // Setting 600 beforehand lets the Mode check below see whether the old permissions are carried
    // over.
    appliance.Run({"/bin/chmod", "600", "/etc/crontab"});

    const RunResult result = RunMigration(appliance, kNewestBuild);
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile("/etc/crontab"),
              kCrontabHeader + kSmartLine + longLine + nulLine + otherRm);
    EXPECT_EQ(Mode(appliance, "/etc/crontab"), "600\n");
    EXPECT_EQ(appliance.ReadFile("/var/secret"), "secret\n");
    EXPECT_EQ(appliance.Run({"/bin/readlink", "/tmp/crontab_tmp"}).out, "/var/secret\n");
    // A leftover work file would be named "crontab." plus a suffix. The names in /etc must hold
    // none after a run that worked, and the failure test further down asks the same of runs that
    // did not.
    EXPECT_THAT(Names(appliance, "/etc"), Not(Contains(HasSubstr("crontab."))));
    EXPECT_THAT(Messages(appliance, "cleanup_steps"), Contains("UpdateCrondConf"));
    // Both failure messages of the step end in "from crontab.", so this one search covers the two
    // cleanups.
    EXPECT_THAT(appliance.LogMatching("from crontab."), IsEmpty()) << Dump(appliance);
}

// Replacing a file with identical content would pass a plain comparison, so this test also looks
// at the file's identity. The inode number (%i) changes when another file is renamed over the
// name, even within the same second, where the modification time (%Y), in whole seconds, could
// stay equal.
TEST(ServiceSteps, CrondConfLeavesACrontabWithoutObsoleteJobsAlone) {
    ApplianceOptions options = EarlierServiceRelease();
    options.files["/etc/crontab"] = kCrontabHeader + kSmartLine;
    Appliance appliance(options);
    const std::string before = appliance.Run({"/bin/stat", "-c", "%i %Y", "/etc/crontab"}).out;
    const RunResult result = RunMigration(appliance, kNewestBuild);
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile("/etc/crontab"), kCrontabHeader + kSmartLine);
    EXPECT_EQ(appliance.Run({"/bin/stat", "-c", "%i %Y", "/etc/crontab"}).out, before);
}

// Each cleanup says what failed; the two messages of the HTML cleanup differ in the backslash of
// its grep pattern. The step itself never fails, and the crontab is never half replaced.
TEST(ServiceSteps, CrondConfFailuresNameTheCleanupThatFailed) {
    // Each entry needs exactly three messages, because the check below reads them by index. The
    // backslash in the first entry's HTML message and its absence in the second tell the two
    // failing stages apart: filtering the crontab, and moving the result into place.
    const struct {
        const char* name;
        bool crontabIsFolder;      // no file to filter
        bool crontabIsMountPoint;  // nothing can be moved over it
        std::vector<std::string> messages;
    } cases[] = {
        {"the crontab cannot be filtered",
         true,
         false,
         {"Failed to remove vacuumdb from crontab.",
          "Failed to remove \"rm -f /var/log/\\*.html\" from crontab.", "UpdateCrondConf"}},
        {"the filtered crontab cannot be moved",
         false,
         true,
         {"Failed to remove vacuumdb from crontab.",
          "Failed to remove \"rm -f /var/log/*.html\" from crontab.", "UpdateCrondConf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierServiceRelease();
        const std::string crontab = kCrontabHeader + kVacuumLine + kHtmlCleanupLine;
        if (!c.crontabIsFolder) options.files["/etc/crontab"] = crontab;
        Appliance appliance(options);
        // The path is cleared first so that no file there can block making the folder.
        if (c.crontabIsFolder) {
            appliance.Remove("/etc/crontab");
            appliance.MakeDirectories("/etc/crontab");
        }
        // Binding a file onto itself leaves its content readable but turns the name into a mount
        // point, and Linux refuses a rename over one. Filtering therefore works and only the final
        // move fails, which is the stage this case is about.
        if (c.crontabIsMountPoint) {
            ASSERT_EQ(
                appliance.Run({"/bin/mount", "--bind", "/etc/crontab", "/etc/crontab"}).status, 0);
        }
        const RunResult result = RunMigration(appliance, kNewestBuild);
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(Messages(appliance, "cleanup_steps"),
                  (std::vector<std::string>{"UpdateUnlinkManUtil, err: 0",
                                            "UpdateUnlinkOldPHPConf, err: 0", c.messages[0],
                                            c.messages[1], c.messages[2]}))
            << Dump(appliance);
        // With the move refused, the crontab must still hold both obsolete jobs. Losing one of
        // them would mean that the file had been changed in place.
        if (c.crontabIsMountPoint) {
            EXPECT_EQ(appliance.ReadFile("/etc/crontab"), crontab);
        }
        EXPECT_THAT(Names(appliance, "/etc"), Not(Contains(HasSubstr("crontab."))));
    }
}

// --- web server ----------------------------------------------------------------------------

TEST(ServiceSteps, ApacheInterCertMovesIntoTheNewFolder) {
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // kFolderIsFile puts an empty file where the new folder belongs, and kCopyCannotBeWritten
    // mounts a read-only file system there. The first stops the step before the copy, the second
    // at the copy itself.
    enum class Fault { kNone, kFolderIsFile, kCopyCannotBeWritten };
    const struct {
        const char* name;
        bool certificate;
        Fault fault;
        const char* message;  // regular expression; none: no message
    } cases[] = {
        {"a certificate to move", true, Fault::kNone, nullptr},
        {"nothing to move", false, Fault::kNone, nullptr},
        {"the folder cannot be made", true, Fault::kFolderIsFile,
         "/bin/mkdir -p /usr/kivo/etc/ssl/ssl.intercrt failed\\.\\(errno:[0-9]+/.*\\)"},
        // A copy that did not reach its place is no copy: the certificate must not be removed.
        {"the copy cannot be written", true, Fault::kCopyCannotBeWritten,
         "/bin/cp /usr/kivo/apache/conf/server-ca.crt "
         "'/usr/kivo/etc/ssl/ssl.intercrt/server-ca.crt' failed\\.\\(errno:30/Read-only file "
         "system\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierServiceRelease();
        if (c.certificate) options.files["/usr/kivo/apache/conf/server-ca.crt"] = cert;
        // mkdir -p accepts a folder that exists already, but not a plain file of that name, so an
        // empty file is enough to make it fail.
        if (c.fault == Fault::kFolderIsFile) options.files["/usr/kivo/etc/ssl/ssl.intercrt"] = "";
        Appliance appliance(options);
        if (c.fault == Fault::kCopyCannotBeWritten) {
            // The mount needs an existing folder as its target, so it is made first. With the
            // folder there, mkdir -p has nothing to create and succeeds, and the copy is the first
            // call that meets the read-only file system (errno 30).
            appliance.MakeDirectories("/usr/kivo/etc/ssl/ssl.intercrt");
            ASSERT_EQ(appliance
                          .Run({"/bin/mount", "-t", "tmpfs", "-o", "ro", "tmpfs",
                                "/usr/kivo/etc/ssl/ssl.intercrt"})
                          .status,
                      0);
        }
        // A run selects the rows keyed with the given build and with later ones, so later steps
        // run on this appliance too. The exit status covers them all; the message checks stay with
        // this step's module because Messages filters by it.
        const RunResult result = RunMigration(appliance, "2170");
        EXPECT_EQ(result.status, c.message == nullptr ? 0 : 255)
            << result.Describe() << Dump(appliance);
        // This proves that the row ran. Without it, the case with nothing to move would also pass
        // if the row had been skipped, since it expects status 0 and no message.
        EXPECT_THAT(BuildsRun(appliance), Contains("2170"));
        // The certificate must be in exactly one place if there was one. For a failed copy,
        // certificate is true and moved is false, so the old path must exist and the new one must
        // not; with no certificate both checks expect false.
        const bool moved = c.certificate && c.fault == Fault::kNone;
        EXPECT_EQ(appliance.Exists("/usr/kivo/apache/conf/server-ca.crt"), c.certificate && !moved);
        EXPECT_EQ(appliance.Exists("/usr/kivo/etc/ssl/ssl.intercrt/server-ca.crt"), moved);
        if (moved) {
            EXPECT_EQ(appliance.ReadFile("/usr/kivo/etc/ssl/ssl.intercrt/server-ca.crt"), cert);
        }
        if (c.message != nullptr) {
            EXPECT_THAT(Messages(appliance, "web_server_steps"),
                        ElementsAre(MatchesRegex(c.message)))
                << Dump(appliance);
        } else {
            EXPECT_THAT(Messages(appliance, "web_server_steps"), IsEmpty()) << Dump(appliance);
        }
    }
}

TEST(ServiceSteps, AltPortVirtualHostsInheritTheRewriteRules) {
    // Two hosts, one with a rule after "RewriteEngine on" and one without, show that the new line
    // goes directly after each such line, whatever follows it. The expected text below differs
    // from this one in those two inserted lines and nothing else.
    const std::string host =
        "<VirtualHost *:8080>\nRewriteEngine on\nRewriteRule ^/x /y\n</VirtualHost>\n"
        "<VirtualHost *:8443>\nRewriteEngine on\n</VirtualHost>\n";
    const std::string inheriting =
        "<VirtualHost *:8080>\nRewriteEngine on\nRewriteOptions Inherit\nRewriteRule ^/x /y\n"
        "</VirtualHost>\n<VirtualHost *:8443>\nRewriteEngine on\nRewriteOptions Inherit\n"
        "</VirtualHost>\n";
    const std::string available = "/usr/kivo/etc/sites-available/";
    const std::string enabled = "/usr/kivo/etc/sites-enabled/";
    ApplianceOptions options = EarlierServiceRelease();
    // The files cover the selection by name: ".alt_port" in the middle or at the end of a name
    // selects it, in both folders, and web.conf is left alone although its content would match.
    // The name with a quote and $(touch pwned) would create a file if it ever reached a shell
    // unquoted.
    options.files[available + "web.alt_port.conf"] = host;
    options.files[available + "it's a $(touch pwned).alt_port"] = host;
    options.files[available + "web.conf"] = host;
    options.files[enabled + "photo.alt_port.conf"] = host;
    // Converted before (an administrator indented the line), and two hosts on adjacent lines.
    options.files[enabled + "done.alt_port.conf"] =
        "RewriteEngine on\n    RewriteOptions Inherit\nRewriteRule ^/x /y\n";
    // Each of the two lines has to get its own inherit line. A replacement that consumes the
    // following line while looking for an existing one would skip the second host.
    options.files[enabled + "adjacent.alt_port.conf"] = "RewriteEngine on\nRewriteEngine on\n";
    options.files["/usr/kivo/victim.conf"] = host;
    Appliance appliance(options);
    // A link or a FIFO with such a name is neither followed nor waited on.
    ASSERT_EQ(
        appliance.Run({"/bin/ln", "-s", "/usr/kivo/victim.conf", enabled + "link.alt_port"}).status,
        0);
    // Opening a FIFO for reading blocks until a writer comes, and none does here. A step that
    // opened it like an ordinary file would hang the run.
    ASSERT_EQ(appliance.Run({"/bin/mkfifo", enabled + "fifo.alt_port"}).status, 0);
    // A second run (after a crash, or a boot that repeats the event) finds nothing to add and
    // rewrites no file.
    std::string inodes;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = RunMigration(appliance, "2177");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(appliance.ReadFile(available + "web.alt_port.conf"), inheriting);
        EXPECT_EQ(appliance.ReadFile(available + "it's a $(touch pwned).alt_port"), inheriting);
        EXPECT_EQ(appliance.ReadFile(enabled + "photo.alt_port.conf"), inheriting);
        // The indented line counts as the inherit line that is already there: the result holds it
        // once, without its indentation, and not a second copy beside it.
        EXPECT_EQ(appliance.ReadFile(enabled + "done.alt_port.conf"),
                  "RewriteEngine on\nRewriteOptions Inherit\nRewriteRule ^/x /y\n");
        EXPECT_EQ(appliance.ReadFile(enabled + "adjacent.alt_port.conf"),
                  "RewriteEngine on\nRewriteOptions Inherit\nRewriteEngine on\n"
                  "RewriteOptions Inherit\n");
        EXPECT_EQ(appliance.ReadFile(available + "web.conf"), host);
        EXPECT_EQ(appliance.ReadFile("/usr/kivo/victim.conf"), host);
        EXPECT_FALSE(appliance.Exists("/pwned"));
        EXPECT_THAT(Messages(appliance, "web_server_steps"), IsEmpty()) << Dump(appliance);
        // The shell is needed here to expand the two globs; names that come out of a glob are not
        // parsed again, so the odd file name does no harm. Each output line pairs a name with its
        // inode, so a file replaced by an identical copy still shows as a difference.
        const std::string now =
            appliance.Shell("/bin/stat -c '%n %i' " + available + "* " + enabled + "*").out;
        // The first run converts files and may give them new inodes, so it only records the list.
        // The second run is compared with that record.
        if (run == 2) {
            EXPECT_EQ(now, inodes);
        }
        inodes = now;
    }
}

// Only sites-enabled is given a file here. The message about the other folder must not keep this
// one from being converted, and it does not turn into a failed run either: the status stays 0.
TEST(ServiceSteps, AltPortRewriteReportsAMissingSitesFolderAndStillSucceeds) {
    ApplianceOptions options = EarlierServiceRelease();
    options.files["/usr/kivo/etc/sites-enabled/photo.alt_port.conf"] = "RewriteEngine on\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, "2177");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile("/usr/kivo/etc/sites-enabled/photo.alt_port.conf"),
              "RewriteEngine on\nRewriteOptions Inherit\n");
    EXPECT_THAT(Messages(appliance, "web_server_steps"),
                ElementsAre("Fail to UpdateApacheAltPortConf"));
}

// --- backup sets ---------------------------------------------------------------------------

// A backup file as the share-list conversion left it. The backup-schedule conversion of the same
// run marks every set without a schedule line with schedule_id="-1"; its own suite pins that.
std::string BackupFile(const Appliance& appliance, const std::string& path) {
    // The mark spans the whole line, from its tab to its newline, so removing it leaves no blank
    // line behind. Each pass erases one occurrence and searches again from the start, so the loop
    // ends when none is left.
    std::string text = appliance.ReadFile(path);
    const std::string mark = "\tschedule_id=\"-1\"\n";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.erase(at, mark.size());
    }
    return text;
}

// "music,photo" becomes "/music:/photo": every share name gets a leading slash and the comma turns
// into a colon. The weekly set holds both keys; its folder list stays as it is and the share list
// is dropped, not merged. An empty share list becomes an empty folder list and is no failure.
TEST(ServiceSteps, BkpConfTurnsShareListsIntoFolderLists) {
    ApplianceOptions options = EarlierServiceRelease();
    options.files["/etc/kivolocalbkp.conf"] =
        "[daily]\n\tbkp_shares=\"music,photo\"\n\tbkp_dest=\"/volumeUSB1/usbshare1\"\n"
        "[weekly]\n\tbkp_folders=\"/docs\"\n\tbkp_shares=\"docs\"\n";
    options.files["/etc/kivonetbkp.conf"] = "[remote]\n\tbkp_shares=\"\"\n";
    options.files["/etc/kivonetbkps3.conf"] = "[cloud]\n\tbkp_shares=\"video\"\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, "2173");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // Pairs come in the section writer's slot order.
    EXPECT_EQ(BackupFile(appliance, "/etc/kivolocalbkp.conf"),
              "[daily]\n\tbkp_dest=\"/volumeUSB1/usbshare1\"\n\tbkp_folders=\"/music:/photo\"\n"
              "[weekly]\n\tbkp_folders=\"/docs\"\n");
    EXPECT_EQ(BackupFile(appliance, "/etc/kivonetbkp.conf"), "[remote]\n\tbkp_folders=\"\"\n");
    EXPECT_EQ(BackupFile(appliance, "/etc/kivonetbkps3.conf"),
              "[cloud]\n\tbkp_folders=\"/video\"\n");
    EXPECT_THAT(Messages(appliance, "backup_folder_steps"), IsEmpty()) << Dump(appliance);
}

// A folder list with its terminating zero must fit 4,095 bytes, and a "," may not need the last
// two places before the zero. Every list that fits converts in one run; every other one fails
// the file it is in, and the files after it stay as they are.
TEST(ServiceSteps, ShareListsBecomeFolderListsThatFitTheirBuffer) {
    // The sizes count the added slash and the zero. 4,093 letters give 1 + 4,093 + 1 = 4,095 bytes
    // and fit; 4,094 give 4,096 and do not. With a trailing comma, 4,090 letters put ":/" at
    // offsets 4,091 and 4,092, which is accepted. 4,091 letters put it at 4,092 and 4,093, the
    // last two places before the zero, and that is refused although the total would be 4,095.
    const struct {
        const char* name;
        std::string shares;
        std::string folders;  // empty with fails: the conversion fails
        bool fails;
    } cases[] = {
        {"an empty list", "", "", false},
        {"one name", "music", "/music", false},
        {"many names", "music,photo,video", "/music:/photo:/video", false},
        {"names with blanks", "my music, photo", "/my music:/ photo", false},
        {"exactly filling the buffer", std::string(4093, 'a'), "/" + std::string(4093, 'a'), false},
        {"a pair before the last two places", std::string(4090, 'b') + ",",
         "/" + std::string(4090, 'b') + ":/", false},
        {"one byte over", std::string(4094, 'c'), "", true},
        {"a pair at the last two places", std::string(4091, 'd') + ",", "", true},
        {"neither key", "", "", true},
    };
    std::string before;
    std::string after;
    int set = 0;
    // The lists that fit share one file as set1, set2 and so on, so a single run also shows that a
    // long list leaves nothing behind in the sets converted after it.
    for (const auto& c : cases) {
        if (c.fails) continue;
        const std::string name = "[set" + std::to_string(++set) + "]\n";
        before += name + "\tbkp_shares=\"" + c.shares + "\"\n";
        after += name + "\tbkp_folders=\"" + c.folders + "\"\n";
    }
    {
        ApplianceOptions options = EarlierServiceRelease();
        options.files["/etc/kivonetbkp.conf"] = before;
        Appliance appliance(options);
        const RunResult result = RunMigration(appliance, "2173");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(BackupFile(appliance, "/etc/kivonetbkp.conf"), after);
        EXPECT_THAT(Messages(appliance, "backup_folder_steps"), IsEmpty()) << Dump(appliance);
    }
    // A failing list ends the work on its file and on the files after it, so each one needs an
    // appliance of its own.
    for (const auto& c : cases) {
        if (!c.fails) continue;
        SCOPED_TRACE(c.name);
        // The case named "neither key" has no share list to write, so its set gets an unrelated
        // key instead. The empty list that converts does not come this way: it has a bkp_shares
        // key with nothing in it, while here the key itself is absent.
        const std::string failing = c.shares.empty() ? "[bad]\n\tbkp_dest=\"/volume1/x\"\n"
                                                     : "[bad]\n\tbkp_shares=\"" + c.shares + "\"\n";
        const std::string net = "[remote]\n\tbkp_shares=\"music\"\n";
        ApplianceOptions options = EarlierServiceRelease();
        // The failing set stands between two good ones to show where the work stops: [first] is
        // already converted in the file, [last] still has its share list. The file is therefore
        // left partly converted, and each set has to be written as soon as it is done for this to
        // hold.
        options.files["/etc/kivolocalbkp.conf"] =
            "[first]\n\tbkp_shares=\"music\"\n" + failing + "[last]\n\tbkp_shares=\"photo\"\n";
        options.files["/etc/kivonetbkp.conf"] = net;
        Appliance appliance(options);
        const RunResult result = RunMigration(appliance, "2173");
        EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
        EXPECT_THAT(Messages(appliance, "backup_folder_steps"),
                    ElementsAre("Fail to convert bkp_share to bkp_folder in /etc/kivolocalbkp.conf",
                                "Failed to UpdateLocalBkpConf"));
        // Sets before the failing one are converted, the failing one and those after it are not.
        EXPECT_EQ(
            BackupFile(appliance, "/etc/kivolocalbkp.conf"),
            "[first]\n\tbkp_folders=\"/music\"\n" + failing + "[last]\n\tbkp_shares=\"photo\"\n");
        // The local file is handled before the network one, so its failure leaves the latter with
        // its share list.
        EXPECT_EQ(BackupFile(appliance, "/etc/kivonetbkp.conf"), net);
    }
}

TEST(ServiceSteps, ABackupFileThatCannotBeRewrittenFailsTheStep) {
    const std::string local = "[daily]\n\tbkp_shares=\"music\"\n";
    const std::string net = "[remote]\n\tbkp_shares=\"photo\"\n";
    ApplianceOptions options = EarlierServiceRelease();
    options.files["/etc/kivolocalbkp.conf"] = local;
    options.files["/etc/kivonetbkp.conf"] = net;
    Appliance appliance(options);
    // Nothing can be renamed over a mount point: the converted set cannot be written.
    ASSERT_EQ(
        appliance.Run({"/bin/mount", "--bind", "/etc/kivolocalbkp.conf", "/etc/kivolocalbkp.conf"})
            .status,
        0);
    const RunResult result = RunMigration(appliance, "2173");
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    // Only the step's own message appears. The line about converting bkp_share is missing because
    // the list itself converted well and the write was what failed, which tells this failure from
    // the one in the test above.
    EXPECT_THAT(Messages(appliance, "backup_folder_steps"),
                ElementsAre("Failed to UpdateLocalBkpConf"));
    EXPECT_EQ(BackupFile(appliance, "/etc/kivolocalbkp.conf"), local);
    EXPECT_EQ(BackupFile(appliance, "/etc/kivonetbkp.conf"), net);
}

// --- Samba password file -------------------------------------------------------------------

constexpr char kSmbPasswd[] = "/usr/kivo/etc/private/smbpasswd";
// The rest of an account line after the name and the number, newline included. The cases below put
// "name:number:" in front of it, so each of them differs only in the part that decides whether the
// line stays.
const std::string kHashes =
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:0123456789ABCDEF0123456789ABCDEF:"
    "[U          ]:LCT-5E0BE100:\n";

TEST(ServiceSteps, SmbPasswdKeepsOnlyUserAccounts) {
    struct Line {
        std::string text;
        bool kept;
    };
    // A line goes when its number is below 1024: 1023 is dropped and 1024 kept. An empty number is
    // dropped like a low one, and leading blanks do not protect a line. A field that is not
    // entirely digits, such as "abc" or "1023x", keeps its line, as do comments and empty lines.
    // The two lines with a zero byte are built with explicit lengths, 13 and 7, because the
    // constructor would otherwise stop at that byte.
    const std::vector<Line> lines = {
        {"root:0:" + kHashes, false},
        {"nobody:99:" + kHashes, false},
        {"daemon:1023:" + kHashes, false},
        {"anna:1024:" + kHashes, true},
        {"# a comment line\n", true},
        {"ghost::" + kHashes, false},
        {"  \tindented:12:" + kHashes, false},
        {"\n", true},
        {"bert:abc:" + kHashes, true},
        {"carl:1023x:" + kHashes, true},
        {"long:2000:" + std::string(4096, 'A') + ":" + kHashes, true},
        {std::string("nul:3000:X\0Y:", 13) + kHashes, true},
        {std::string("cut\0:5:", 7) + kHashes, false},
        {"dora:1500:" + kHashes, true},
    };
    std::string before;
    std::string after;
    for (const auto& line : lines) {
        before += line.text;
        if (line.kept) after += line.text;
    }
    ApplianceOptions options = EarlierServiceRelease();
    options.files[kSmbPasswd] = before;
    Appliance appliance(options);
    appliance.Run({"/bin/chmod", "600", kSmbPasswd});
    const RunResult result = RunMigration(appliance, "2198");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile(kSmbPasswd), after);
    // The new file must carry the 600 set before the run; a password file that became readable to
    // others would be a regression even with the right content.
    EXPECT_EQ(Mode(appliance, kSmbPasswd), "600\n");
    EXPECT_THAT(Names(appliance, "/usr/kivo/etc/private"), ElementsAre("smbpasswd"));
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"), IsEmpty()) << Dump(appliance);
}

TEST(ServiceSteps, SmbPasswdFailuresKeepTheOldFile) {
    // Fills most of a 4 KiB file system: the new file finds no room.
    const std::string accounts = "anna:1024:" + std::string(3000, 'A') + ":\nroot:0:" + kHashes;
    // Status and message are independent here. A missing password file fails the run without a
    // word, a full file system is reported but leaves the status at 0, and a read-only folder does
    // both.
    const struct {
        const char* name;
        bool present;
        bool full;
        bool readOnly;
        int status;           // a step result of 1 is no failure for the runner
        const char* message;  // regular expression; empty: no message
    } cases[] = {
        {"no password file", false, false, false, 255, ""},
        {"no room for the new file", true, true, false, 0,
         "write \\[/usr/kivo/etc/private/smbpasswd\\.tmp\\.[0-9]+\\] failed \\(No space left on "
         "device\\) 28"},
        {"a read-only folder", true, false, true, 255,
         "mkstemp tmpfile failed, Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierServiceRelease();
        if (c.full || c.readOnly) {
            options.volumes.push_back(VolumeSpec{"/usr/kivo/etc/private", 4096, 0700, c.readOnly});
        }
        if (c.present) options.files[kSmbPasswd] = accounts;
        Appliance appliance(options);
        // The base appliance comes with a password file from the fixtures, so leaving it out of
        // the options is not enough to make it missing.
        if (!c.present) appliance.Remove(kSmbPasswd);
        const RunResult result = RunMigration(appliance, "2198");
        EXPECT_EQ(result.status, c.status) << result.Describe() << Dump(appliance);
        if (c.present) {
            EXPECT_EQ(appliance.ReadFile(kSmbPasswd), accounts);
        }
        // After a failure the folder must hold the old file alone. In the case without room the
        // temporary file had already been created, as its message shows, so this checks that it
        // was removed again.
        EXPECT_EQ(Names(appliance, "/usr/kivo/etc/private"),
                  c.present ? std::vector<std::string>{"smbpasswd"} : std::vector<std::string>{});
        if (c.message[0] == '\0') {
            EXPECT_THAT(Messages(appliance, "file_sharing_steps"), IsEmpty()) << Dump(appliance);
        } else {
            EXPECT_THAT(Messages(appliance, "file_sharing_steps"),
                        ElementsAre(MatchesRegex(c.message)))
                << Dump(appliance);
        }
    }
}

// --- package start scripts -----------------------------------------------------------------

TEST(ServiceSteps, StartScriptsOfPackagesThatManageThemselvesAreRemoved) {
    // Names that would be shell syntax, options or several words if anything passed them to a
    // shell or a program's option parser.
    const std::vector<std::string> installed = {
        "foo", "a b", "it's", "-rf", "$(touch pwned)", "x;touch pwned2", "`touch pwned3`"};
    // A script is removed when a package folder has the script's name without ".sh". Each name
    // below gets both, so all of those scripts must go. bar.sh has no package and notes.txt is no
    // script, so they stay, and so does mediaserver.sh, which comes with the base appliance.
    const std::string rcd = "/usr/local/etc/rc.d/";
    ApplianceOptions options = EarlierServiceRelease();
    for (const auto& name : installed) {
        options.files[rcd + name + ".sh"] = "#!/bin/sh\n";
        options.files["/var/packages/" + name + "/INFO"] = "package=\"" + name + "\"\n";
    }
    options.files[rcd + "bar.sh"] = "#!/bin/sh\n";
    options.files[rcd + "notes.txt"] = "not a script\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, "2201");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_THAT(Names(appliance, rcd), ElementsAre("bar.sh", "mediaserver.sh", "notes.txt"));
    for (const char* planted : {"/pwned", "/pwned2", "/pwned3"}) {
        EXPECT_FALSE(appliance.Exists(planted)) << planted;
    }
    // The three paths above cover a command run from the root folder. The search covers one that
    // was run from some other working folder; -xdev keeps it on the root file system.
    EXPECT_EQ(appliance.Run({"/bin/find", "/", "-xdev", "-name", "pwned*"}).out, "");
}

// The base appliance has a single start script, so removing that file leaves an empty folder,
// while removing the folder takes both away. The step treats the two alike.
TEST(ServiceSteps, NoStartScriptAtAllFailsTheScriptStep) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "an empty rc.d folder" : "no rc.d folder");
        Appliance appliance(EarlierServiceRelease());
        appliance.Remove(folder ? "/usr/local/etc/rc.d/mediaserver.sh" : "/usr/local/etc/rc.d");
        EXPECT_EQ(RunMigration(appliance, "2201").status, 255) << Dump(appliance);
        // The same appliance with a script succeeds: the failure was the script step's.
        appliance.MakeDirectories("/usr/local/etc/rc.d");
        appliance.WriteFile("/usr/local/etc/rc.d/other.sh", "#!/bin/sh\n");
        // The second run uses the same build and the same appliance, so the rows selected are the
        // same and the added script is the one difference. other.sh belongs to no package and
        // therefore has to survive the run.
        EXPECT_EQ(RunMigration(appliance, "2201").status, 0) << Dump(appliance);
        EXPECT_TRUE(appliance.Exists("/usr/local/etc/rc.d/other.sh"));
    }
}

// --- SNMP ----------------------------------------------------------------------------------

TEST(ServiceSteps, SnmpdCommunityIsGrantedToLocalTools) {
    // The community name comes from the step's own header, so this test follows a change of the
    // constant.
    const std::string line = std::string("rocommunity ") + kSnmpLocalCommunity + " localhost\n";
    const std::string own = "syslocation rack 2\nsyscontact admin\n";
    // With the daemon switched on, the line is appended after a newline, which keeps the
    // administrator's settings and explains the leading empty line in a new file. With the switch
    // at "no" or absent, the file is replaced and holds the local line alone, even if it had
    // settings before.
    const struct {
        const char* name;
        const char* runsnmpd;  // none: no key
        bool ownSettings;
        std::string expected;
    } cases[] = {
        {"the daemon runs", "yes", true, own + "\n" + line},
        {"the daemon runs with a new file", "yes", false, "\n" + line},
        {"the daemon is off", "no", true, line},
        {"no switch at all", nullptr, true, line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierServiceRelease();
        if (c.runsnmpd != nullptr) {
            options.files["/etc/kivoinfo.conf"] =
                std::string(kBaseSettings) + "runsnmpd=\"" + c.runsnmpd + "\"\n";
        }
        if (c.ownSettings) options.files["/usr/kivo/etc/snmpd.conf"] = own;
        Appliance appliance(options);
        const RunResult result = RunMigration(appliance, "2532");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(appliance.ReadFile("/usr/kivo/etc/snmpd.conf"), c.expected);
    }
}

TEST(ServiceSteps, SnmpdCommunityFailsWhenTheFileCannotBeWritten) {
    // Each fault is told apart by its errno in the message: 21 for a folder, 40 for a refused
    // link, 28 for a full file system. The first two stop the step when it opens the file, the
    // last one when it writes.
    enum class Fault { kFolder, kLinkToDevice, kNoRoom };
    const struct {
        const char* name;
        Fault fault;
        const char* message;
    } cases[] = {
        {"a folder in its place", Fault::kFolder,
         "fail to open \\[/usr/kivo/etc/snmpd.conf\\]! errno=21/Is a directory"},
        // Never written through: a link at the name is refused, wherever it points.
        {"a link to the full device", Fault::kLinkToDevice,
         "fail to open \\[/usr/kivo/etc/snmpd.conf\\]! errno=40/Too many levels of symbolic "
         "links"},
        {"no room", Fault::kNoRoom,
         "fail to write \\[/usr/kivo/etc/snmpd.conf\\]! errno=28/No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(EarlierServiceRelease());
        switch (c.fault) {
            case Fault::kFolder:
                appliance.MakeDirectories("/usr/kivo/etc/snmpd.conf");
                break;
            case Fault::kLinkToDevice:
                // Writing to /dev/full fails with "No space left on device", errno 28. If the step
                // followed the link, the run would still fail, but with that error; errno 40
                // proves that the link itself was refused at the open.
                appliance.Run({"/bin/ln", "-s", "/dev/full", "/usr/kivo/etc/snmpd.conf"});
                break;
            case Fault::kNoRoom:
                // The settings folder on a small file system that a filler has filled.
                ASSERT_EQ(appliance
                              .Shell("mount -t tmpfs -o size=64k tmpfs /usr/kivo/etc && "
                                     "(dd if=/dev/zero of=/usr/kivo/etc/filler bs=4k || true)")
                              .status,
                          0);
                break;
        }
        EXPECT_EQ(RunMigration(appliance, "2532").status, 255);
        EXPECT_THAT(Messages(appliance, "snmp_steps"), ElementsAre(MatchesRegex(c.message)))
            << Dump(appliance);
        if (c.fault == Fault::kLinkToDevice) {
            EXPECT_EQ(appliance.Run({"/bin/readlink", "/usr/kivo/etc/snmpd.conf"}).out,
                      "/dev/full\n");
        }
    }
}

// --- recycle bins --------------------------------------------------------------------------

constexpr char kShares[] = "/usr/kivo/etc/shares.conf";

TEST(ServiceSteps, RecycleBinSwitchGoesToEveryShareAndTheHomeFolders) {
    ApplianceOptions options = EarlierServiceRelease();
    options.files["/etc/kivoinfo.conf"] =
        std::string(kBaseSettings) + "cifs_recycle_bin_enabled=\"yes\"\n";
    // The three shares cover a switch that has to be overwritten, a share without one on a USB
    // volume, and a hidden, encrypted share. The global "yes" must reach all of them, and the
    // other keys of each share must come through unchanged.
    options.files[kShares] =
        "[music]\n\tpath=\"/volume1/music\"\n\trecyclebin=\"no\"\n"
        "[usbshare1]\n\tpath=\"/volumeUSB1/usbshare\"\n"
        "[secret]\n\tpath=\"/volume1/secret\"\n\thidden=\"yes\"\n\tencrypted=\"yes\"\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, "2534");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile(kShares),
              "[music]\n\trecyclebin=\"yes\"\n\tpath=\"/volume1/music\"\n"
              "[usbshare1]\n\trecyclebin=\"yes\"\n\tpath=\"/volumeUSB1/usbshare\"\n"
              "[secret]\n\trecyclebin=\"yes\"\n\tpath=\"/volume1/secret\"\n\thidden=\"yes\"\n"
              "\tencrypted=\"yes\"\n");
    const std::string settings = appliance.ReadFile("/etc/kivoinfo.conf");
    // The home folders have no record in the share file, so their switch goes into the main
    // settings under its new name. The old key must be gone, or a later run would apply it again
    // over what was changed since.
    EXPECT_THAT(settings, HasSubstr("enable_homeshare_recyclebin=\"yes\"\n"));
    EXPECT_THAT(settings, Not(HasSubstr("cifs_recycle_bin_enabled")));
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"), IsEmpty()) << Dump(appliance);
}

TEST(ServiceSteps, RecycleBinSwitchThatIsNotOnOnlyLeaves) {
    // "YESS" shows that the whole value is compared and not just its first letters. For a value
    // that is not "yes" the old key is removed, but no share record is touched and no switch for
    // the home folders is written, not even a "no".
    for (const char* value : {"no", "YESS", ""}) {
        SCOPED_TRACE(value);
        ApplianceOptions options = EarlierServiceRelease();
        options.files["/etc/kivoinfo.conf"] =
            std::string(kBaseSettings) + "cifs_recycle_bin_enabled=\"" + value + "\"\n";
        Appliance appliance(options);
        const std::string shares = appliance.ReadFile(kShares);
        EXPECT_EQ(RunMigration(appliance, "2534").status, 0) << Dump(appliance);
        const std::string settings = appliance.ReadFile("/etc/kivoinfo.conf");
        EXPECT_THAT(settings, Not(HasSubstr("cifs_recycle_bin_enabled")));
        EXPECT_THAT(settings, Not(HasSubstr("enable_homeshare_recyclebin")));
        EXPECT_EQ(appliance.ReadFile(kShares), shares);
    }
}

TEST(ServiceSteps, ARecycleBinThatCannotBeWrittenKeepsTheSwitchForTheNextRun) {
    ApplianceOptions options = EarlierServiceRelease();
    options.files["/etc/kivoinfo.conf"] =
        std::string(kBaseSettings) + "cifs_recycle_bin_enabled=\"yes\"\n";
    Appliance appliance(options);
    const std::string shares = appliance.ReadFile(kShares);
    // Nothing can be renamed over a mount point: the share's record cannot be written.
    ASSERT_EQ(appliance.Run({"/bin/mount", "--bind", kShares, kShares}).status, 0);
    const RunResult result = RunMigration(appliance, "2534");
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"),
                ElementsAre(MatchesRegex("Upgrade recycle bin conf failed\\. \\[0x2800 "
                                         "atomic_rewrite:[0-9]+\\]")))
        << Dump(appliance);
    // The old key is the only mark that work is left, so it may be removed only after the share
    // records are written. Removing it first would make the second run below find nothing to do
    // and leave the shares unconverted.
    EXPECT_THAT(appliance.ReadFile("/etc/kivoinfo.conf"),
                HasSubstr("cifs_recycle_bin_enabled=\"yes\"\n"));
    EXPECT_EQ(appliance.ReadFile(kShares), shares);

    // Once the record can be written, the next run finishes the job.
    ASSERT_EQ(appliance.Run({"/bin/umount", kShares}).status, 0);
    EXPECT_EQ(RunMigration(appliance, "2534").status, 0) << Dump(appliance);
    EXPECT_THAT(appliance.ReadFile(kShares), Not(HasSubstr("recyclebin=\"no\"")));
    const std::string settings = appliance.ReadFile("/etc/kivoinfo.conf");
    EXPECT_THAT(settings, HasSubstr("enable_homeshare_recyclebin=\"yes\"\n"));
    EXPECT_THAT(settings, Not(HasSubstr("cifs_recycle_bin_enabled")));
}

// --- Samba protocol ceiling ----------------------------------------------------------------

constexpr char kDefaultSmbConf[] = "/usr/kivo/etc.defaults/smb.conf";
constexpr char kSmbConf[] = "/usr/kivo/etc/smb.conf";

TEST(ServiceSteps, SmbMaxProtocolLeavesBothGlobalSections) {
    // This share has a "max protocol" line of its own, which must stay: the step cleans [global]
    // and not the whole file.
    const std::string shares = "[music]\n\tpath=/volume1/music\n\tmax protocol=SMB2\n";
    ApplianceOptions options = EarlierServiceRelease();
    options.files[kDefaultSmbConf] = "[global]\n\tworkgroup=WORKGROUP\n\tmax protocol=SMB2\n";
    // Rewriting the section has visible side effects that the expected text pins: the blanks
    // around "=" go and so does the empty line at the end, while both comments stay. The value is
    // in lower case here and in upper case in the default file, so the key goes in either spelling
    // of its value.
    options.files[kSmbConf] =
        "# written by the file-sharing service\n[global]\n\tworkgroup = \"HOME\"\n"
        "# comment\n\tmax protocol = smb2\n\n" +
        shares;
    Appliance appliance(options);
    // Build 3186 runs the step from both tables: the second run finds nothing left to remove.
    for (const char* build : {kNewestBuild, "3186"}) {
        SCOPED_TRACE(build);
        const RunResult result = RunMigration(appliance, build);
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(appliance.ReadFile(kDefaultSmbConf), "[global]\n\tworkgroup=WORKGROUP\n");
        EXPECT_EQ(appliance.ReadFile(kSmbConf),
                  "# written by the file-sharing service\n[global]\n\tworkgroup=\"HOME\"\n"
                  "# comment\n" +
                      shares);
    }
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"), IsEmpty()) << Dump(appliance);
}

// The protocol ceiling goes and nothing else changes: the other values of [global] are written
// back as they stood (quotes that make one name of "@domain users" included, a value continued
// on the next line on one line), and the sections after it stay byte for byte, also when their
// header is indented or has a comment after it, and a second [global] is left alone.
TEST(ServiceSteps, SmbMaxProtocolChangesNothingButTheKeyItRemoves) {
    const std::string after =
        "[homes] ; the users' home folders\n\tpath=/volume1/homes\n\tvalid users=%S\n"
        "  [music]\n\tpath=/volume1/music\n"
        "[global]\n\tmax protocol=SMB2\n";
    ApplianceOptions options = EarlierServiceRelease();
    options.files[kDefaultSmbConf] = "[global]\n\tworkgroup=WORKGROUP\n\tmax protocol=SMB2\n";
    // The quotes around "@domain users" have to come back, since without them Samba would read two
    // names. The backslash, the line break and the two tabs of "hosts allow" shrink to one blank,
    // which leaves the same two addresses in the list.
    options.files[kSmbConf] =
        "[global]\n\tvalid users = \"@domain users\"\n\tmax protocol = SMB2\n"
        "\tserver string = \"Kivo NAS\"\n\thosts allow = 192.0.2.0/24 \\\n\t\t198.51.100.7\n" +
        after;
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, kNewestBuild);
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // The pairs of [global] come in the hash's slot order.
    EXPECT_EQ(appliance.ReadFile(kSmbConf),
              "[global]\n\tvalid users=\"@domain users\"\n\tserver string=\"Kivo NAS\"\n"
              "\thosts allow=192.0.2.0/24 198.51.100.7\n" +
                  after);
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"), IsEmpty()) << Dump(appliance);
}

// The step runs at every boot: a [global] that holds no key at all has nothing to remove, which
// is no failure, at the first boot and at every later one.
TEST(ServiceSteps, SmbMaxProtocolFindsNothingToRemoveInAnEmptyGlobalSection) {
    ApplianceOptions options = EarlierServiceRelease();
    // The first boot itself produces the empty section in this file by removing its only key, and
    // the second boot has to cope with the result. The other file starts out with an empty
    // [global], so it meets that situation at the first boot already.
    options.files[kDefaultSmbConf] = "[global]\n\tmax protocol=SMB2\n";
    options.files[kSmbConf] =
        "# no settings of its own\n[global]\n[music]\n\tpath=/volume1/music\n";
    Appliance appliance(options);
    for (const char* boot : {"first", "second"}) {
        SCOPED_TRACE(boot);
        const RunResult result = RunMigration(appliance, kNewestBuild);
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(appliance.ReadFile(kDefaultSmbConf), "[global]\n");
        EXPECT_EQ(appliance.ReadFile(kSmbConf),
                  "# no settings of its own\n[global]\n[music]\n\tpath=/volume1/music\n");
    }
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"), IsEmpty()) << Dump(appliance);
    EXPECT_THAT(appliance.LogMatching("failed to update config"), IsEmpty()) << Dump(appliance);
}

TEST(ServiceSteps, SmbConfWithoutGlobalFailsButTheOtherFileIsStillProcessed) {
    ApplianceOptions options = EarlierServiceRelease();
    // Without a [global] section the file cannot be cleaned, which counts as a failure, unlike a
    // [global] that is there but holds no key. The file has to stay as it is, without a section
    // added to it.
    options.files[kDefaultSmbConf] = "[music]\n\tpath=/volume1/music\n";
    options.files[kSmbConf] = "[global]\n\tworkgroup=WORKGROUP\n\tmax protocol=SMB2\n";
    Appliance appliance(options);
    const RunResult result = RunMigration(appliance, kNewestBuild);
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    EXPECT_THAT(Messages(appliance, "file_sharing_steps"),
                ElementsAre(MatchesRegex("KVLIBCFileGetSection\\(/usr/kivo/etc.defaults/smb.conf, "
                                         "global\\) fail \\(.*\\)\\[0x.... .*\\]")))
        << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile(kDefaultSmbConf), "[music]\n\tpath=/volume1/music\n");
    // The key is gone from the second file although the step fails as a whole: the error is kept
    // for the result and does not end the work early. The runner still logs one failure line,
    // since both files belong to one step.
    EXPECT_EQ(appliance.ReadFile(kSmbConf), "[global]\n\tworkgroup=WORKGROUP\n");
    EXPECT_THAT(appliance.LogMatching("failed to update config for version: 4000"),
                ::testing::SizeIs(1));
}

// --- mail package --------------------------------------------------------------------------

TEST(ServiceSteps, BackupMailConfKeepsTheMailSettingsAside) {
    // The same four names, in this order, give the expected messages when no mail package is
    // there.
    const std::vector<std::string> files = {"aliases", "main.cf", "master.cf", "dovecot.conf"};
    const std::string target = "/usr/kivo/etc/packages/MailDepot/OldConf/";
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "mail package installed" : "no mail package");
        ApplianceOptions options = EarlierServiceRelease();
        if (installed) {
            for (const auto& file : files) {
                // Each file's content holds its own name, so a copy that ended up under a wrong
                // name would show in the comparison below.
                options.files["/usr/kivo/mailhut/etc/" + file] = "# " + file + "\n";
            }
        }
        Appliance appliance(options);
        const RunResult result = RunMigration(appliance, "2558");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        if (installed) {
            for (const auto& file : files) {
                EXPECT_EQ(appliance.ReadFile(target + file), "# " + file + "\n");
            }
            EXPECT_THAT(Messages(appliance, "package_steps"), IsEmpty()) << Dump(appliance);
        } else {
            // Missing mail settings are reported file by file: the first miss does not end the
            // loop, so four messages come, and the run still ends with status 0. An appliance
            // without the mail package therefore passes this step, with messages but without a
            // failure.
            EXPECT_THAT(Names(appliance, target), IsEmpty());
            EXPECT_THAT(Messages(appliance, "package_steps"),
                        ElementsAre("backup aliases failed.", "backup main.cf failed.",
                                    "backup master.cf failed.", "backup dovecot.conf failed."));
        }
    }
}

}  // namespace
