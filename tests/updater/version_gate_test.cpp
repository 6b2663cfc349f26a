// The compatibility gate's readers and rules on fixture files in the test's private root.
#include "updater/version_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/update_errors.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both roots are written without a trailing slash, and expected log texts are built from them. The
// package reader reports "/tmp/pkgv/VERSION" with one slash, while the system reader's paths carry
// two after the root, so adding a slash here would break the exact matches.
constexpr char kPackageDir[] = "/tmp/pkgv";
constexpr char kSystemRoot[] = "/tmp/sysroot";

// A key-value file from ordered pairs; a pair whose value is none leaves the key out.
using Keys = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Pairs are written in the order given, one key="value" line each, with no escaping, so a value
// must not contain a quote or a line break. An empty string still writes key="", which the tests
// treat differently from a key that is left out.
std::string KeyFile(const Keys& keys) {
    std::string text;
    for (const auto& [key, value] : keys) {
        if (value) text += key + "=\"" + *value + "\"\n";
    }
    return text;
}

// Works on its own copy, so the shared baseline stays intact and calls can be nested to change
// several keys. It only alters keys already in the list: a misspelt key changes nothing and the
// case would silently test the baseline. Keys must be unique, because the value is moved into the
// first match.
Keys With(Keys keys, const std::string& key, std::optional<std::string> value) {
    for (auto& entry : keys) {
        if (entry.first == key) entry.second = std::move(value);
    }
    return keys;
}

// "version_gate:<line> <text>", the module and line of the report in front of the text.
::testing::Matcher<std::string> WholeLogLine(const std::string& text) {
    // The text is compared as a plain suffix because it can hold brackets and dots that a regular
    // expression would interpret. The size limit closes the gap between prefix and suffix:
    // "version_gate:" and the space take 14 characters, which leaves room for a line number of at
    // most 5 digits and no extra words.
    return ::testing::AllOf(::testing::MatchesRegex("version_gate:[0-9]+ .*"),
                            ::testing::EndsWith(" " + text),
                            ::testing::SizeIs(::testing::Lt(text.size() + 20)));
}

// The valid baseline from which each package case departs by one or two keys, so that a refusal
// can be traced to that change. It reads as version 4.1, build 2100, which gives the version
// number 401.
const Keys kPackageVersion = {
    {"unique", "kivo_ppc_nas4200"},   {"majorversion", "4"},
    {"minorversion", "1"},          {"buildphase", "2"},
    {"buildnumber", "2100"},        {"extractsize", "300000"},
    {"packageextractsize", "1000"}, {"indexdbextractsize", "20"},
};

// Shared by three suites through aliases, which gives each its own suite name with the same setup.
// The paths are fixed, so tests using this fixture would disturb each other if run at the same
// time on one file system.
class GateFiles : public ::testing::Test {
  protected:
    // Clears before the test as well as after, since an aborted run skips TearDown and would leave
    // its files behind. The message file and the update log must go too, because the rule tests
    // assert that they do not exist.
    void SetUp() override {
        std::filesystem::remove_all(kPackageDir);
        std::filesystem::remove_all(kSystemRoot);
        kivo::test::MakeDirectories(kPackageDir);
        kivo::test::MakeDirectories(std::string(kSystemRoot) + "/etc.defaults");
        unlink("/tmp/update.message");
        unlink("/var/log/kivoupdate.log");
    }
    void TearDown() override {
        std::filesystem::remove_all(kPackageDir);
        std::filesystem::remove_all(kSystemRoot);
    }
    // gtest builds a new fixture object for each test, but one object serves all rows of a table,
    // so the loops clear it before each case to keep their line counts exact.
    kivo::test::LogCapture log_;
};

using PatchVersion = GateFiles;

TEST_F(PatchVersion, ReadsEveryKeyIntoTheRecord) {
    // 5000000000 is above the 32-bit limit of 4294967295, so a size cut to 32 bits anywhere on the
    // way would show. "beta" has no leading digits and must be stored as 0 without failing the
    // read.
    WriteFile(
        std::string(kPackageDir) + "/VERSION",
        KeyFile(With(With(kPackageVersion, "extractsize", "5000000000"), "buildphase", "beta")));
    UPDT_PATCH_INFO info{};
    // An arbitrary marker: a successful read must leave the error out-value as the caller set it.
    int error = -7;
    ASSERT_EQ(UPDTGetPatchVersion(kPackageDir, &info, &error), 0) << log_.Dump();
    EXPECT_EQ(error, -7);
    EXPECT_STREQ(info.unique, "kivo_ppc_nas4200");
    EXPECT_EQ(info.majorversion, 4);
    EXPECT_EQ(info.minorversion, 1);
    EXPECT_EQ(info.buildphase, 0);  // not a number
    EXPECT_EQ(info.buildnumber, 2100);
    // Not a key of the file but derived from two of them: 4 * 100 + 1 = 401.
    EXPECT_EQ(info.versionnumber, 401);
    EXPECT_EQ(info.extractsize, 5000000000LL);  // 64-bit
    EXPECT_EQ(info.packageextractsize, 1000);
    EXPECT_EQ(info.indexdbextractsize, 20);
}

TEST_F(PatchVersion, ValueRulesAndTheFirstFailingKey) {
    const std::string path = std::string(kPackageDir) + "/VERSION";
    // The rows sit on both sides of each limit: 32 characters of unique pass and 33 fail, and
    // version 1.0 gives 100 and passes while 0.99 gives 99 and fails. The last row removes two
    // keys and expects the minor version's report, which pins the order in which keys are read.
    const struct {
        const char* name;
        Keys keys;
        int error;          // 0: read succeeds
        std::string line;   // expected log line, "" for none
        int versionNumber;  // checked on success
    } cases[] = {
        {"minor version 105 counts as 5", With(kPackageVersion, "minorversion", "105"), 0, "", 405},
        {"unique of 32 characters", With(kPackageVersion, "unique", std::string(32, 'u')), 0, "",
         401},
        {"version 1.0 is a valid record",
         With(With(kPackageVersion, "majorversion", "1"), "minorversion", "0"), 0, "", 100},
        {"unique of 33 characters cannot be read",
         With(kPackageVersion, "unique", std::string(33, 'u')), UPDT_ERR_READ_PATCH_MODEL, "", 0},
        {"unique missing", With(kPackageVersion, "unique", std::nullopt), UPDT_ERR_READ_PATCH_MODEL,
         "", 0},
        {"major version missing", With(kPackageVersion, "majorversion", std::nullopt),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to read new major version", 0},
        {"major version of 5 characters", With(kPackageVersion, "majorversion", "10000"),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to read new major version", 0},
        {"minor version missing", With(kPackageVersion, "minorversion", std::nullopt),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to read new minor version", 0},
        {"build phase missing", With(kPackageVersion, "buildphase", std::nullopt),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to read new build phase", 0},
        {"build number of 9 characters", With(kPackageVersion, "buildnumber", "123456789"),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to read new build number", 0},
        {"extract size missing", With(kPackageVersion, "extractsize", std::nullopt),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to get patch size", 0},
        {"package size missing", With(kPackageVersion, "packageextractsize", std::nullopt),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to get package size", 0},
        {"indexdb size missing although unused",
         With(kPackageVersion, "indexdbextractsize", std::nullopt), UPDT_ERR_READ_PATCH_VERSION,
         "Fail to get indexdb size", 0},
        {"empty build number parses as 0", With(kPackageVersion, "buildnumber", ""),
         UPDT_ERR_READ_PATCH_VERSION,
         "bad buildnumber or version of patch in [" + path + "]: , 4, 1", 0},
        {"version number 99",
         With(With(kPackageVersion, "majorversion", "0"), "minorversion", "99"),
         UPDT_ERR_READ_PATCH_VERSION,
         "bad buildnumber or version of patch in [" + path + "]: 2100, 0, 99", 0},
        {"two keys missing: the first one is reported",
         With(With(kPackageVersion, "buildnumber", std::nullopt), "minorversion", std::nullopt),
         UPDT_ERR_READ_PATCH_VERSION, "Fail to read new minor version", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        WriteFile(path, KeyFile(c.keys));
        // Zeroed for each row, so a version number left by an earlier case cannot satisfy the
        // check below.
        UPDT_PATCH_INFO info{};
        int error = 0;
        const int result = UPDTGetPatchVersion(kPackageDir, &info, &error);
        if (c.error == 0) {
            EXPECT_EQ(result, 0) << log_.Dump();
            EXPECT_EQ(info.versionnumber, c.versionNumber);
            EXPECT_THAT(log_.Lines(), IsEmpty()) << log_.Dump();
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.error);
        // An empty line on a failing row demands silence, not indifference. The two unique
        // failures are told apart by their own error code and log nothing, whereas the other
        // failures must log exactly one line.
        if (c.line.empty()) {
            EXPECT_THAT(log_.Lines(), IsEmpty()) << log_.Dump();
        } else {
            // An assertion rather than an expectation, because the next statement indexes the
            // first line. A failure here ends the whole test, including the remaining rows.
            ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
            EXPECT_THAT(log_.Lines()[0].text, WholeLogLine(c.line));
        }
    }
}

TEST_F(PatchVersion, FileThatIsNotANonEmptyOwnerReadableRegularFileIsRefused) {
    const std::string path = std::string(kPackageDir) + "/VERSION";
    const struct {
        const char* name;
        void (*make)(const std::string&);
    } cases[] = {
        {"missing", [](const std::string&) {}},
        {"empty", [](const std::string& p) { WriteFile(p, ""); }},
        {"a directory", [](const std::string& p) { kivo::test::MakeDirectories(p); }},
        {"not readable by its owner",
         [](const std::string& p) { WriteFile(p, KeyFile(kPackageVersion), 0044); }},
        // A link is refused without reading what it names, whose values a failure line would
        // show (here a bad build number would be logged with them).
        {"a link to another file",
         [](const std::string& p) {
             WriteFile("/tmp/secret",
                       "unique=\"x\"\nmajorversion=\"4\"\nminorversion=\"0\"\n"
                       "buildphase=\"0\"\nbuildnumber=\"pw4u\"\nextractsize=\"1\"\n"
                       "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\n",
                       0600);
             std::filesystem::create_symlink("/tmp/secret", p);
         }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make(path);
        log_.Clear();
        UPDT_PATCH_INFO info{};
        int error = 0;
        alarm(20);  // a FIFO opened for reading would wait for a writer
        EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, &info, &error), -1);
        alarm(0);
        EXPECT_EQ(error, UPDT_ERR_READ_PATCH_VERSION);
        EXPECT_THAT(log_.Matching("pw4u"), ::testing::IsEmpty());
        ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
        ASSERT_EQ(log_.Matching("the file [" + path + "]").size(), 1u) << log_.Dump();
    }
    std::filesystem::remove("/tmp/secret");
}

TEST_F(PatchVersion, MissingArgumentsLeaveTheErrorOutAlone) {
    UPDT_PATCH_INFO info{};
    UPDT_SYSTEM_VERSION system{};
    // One marker is shared by all the calls that take an error pointer, so a write by any of them
    // shows at the end. UPDTCheckUnique has no such parameter, and one UPDTCheckVersion call
    // passes null for it.
    int error = 42;
    EXPECT_EQ(UPDTGetPatchVersion(nullptr, &info, &error), -1);
    EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, nullptr, &error), -1);
    EXPECT_EQ(UPDTGetSystemVersion(nullptr, &system, &error), -1);
    EXPECT_EQ(UPDTCheckVersion(nullptr, &info, 0, 0, &error), -1);
    EXPECT_EQ(UPDTCheckVersion(&system, &info, 0, 0, nullptr), -1);
    EXPECT_EQ(UPDTCheckUnique(nullptr, "a"), -1);
    EXPECT_EQ(error, 42);
    // One report for each of the six calls above; adding a call means raising this count.
    EXPECT_EQ(log_.Matching("bad parameters").size(), 6u) << log_.Dump();
}

using SystemVersion = GateFiles;

TEST_F(SystemVersion, ReadsUnderTheRootWithTheDoubledSlash) {
    const std::string info = std::string(kSystemRoot) + "/etc.defaults/kivoinfo.conf";
    const std::string version = std::string(kSystemRoot) + "/etc.defaults/VERSION";
    const Keys installed = {
        {"majorversion", "4"}, {"minorversion", "0"}, {"buildphase", "3"}, {"buildnumber", "2000"}};
    // The fixtures are written with a single slash and the log is expected with two. POSIX
    // resolves both to the same file, so the difference shows only in the text of the reports.
    const std::string infoInLog = std::string(kSystemRoot) + "//etc.defaults/kivoinfo.conf";
    const std::string versionInLog = std::string(kSystemRoot) + "//etc.defaults/VERSION";
    const struct {
        const char* name;
        // Kept apart from the version keys because it is read from kivoinfo.conf, while the four
        // version keys come from VERSION.
        std::optional<std::string> unique;
        Keys version;
        int error;
        std::string line;
    } cases[] = {
        {"valid", "KIVO_ppc_nas4200", installed, 0, ""},
        {"unique missing", std::nullopt, installed, UPDT_ERR_READ_MODEL,
         "fail to read company in " + infoInLog},
        {"unique of 33 characters", std::string(33, 'u'), installed, UPDT_ERR_READ_MODEL,
         "fail to read company in " + infoInLog},
        {"major version missing", "m", With(installed, "majorversion", std::nullopt),
         UPDT_ERR_READ_VERSION, "fail to read major version in " + versionInLog},
        {"minor version missing", "m", With(installed, "minorversion", std::nullopt),
         UPDT_ERR_READ_VERSION, "fail to read minor version in " + versionInLog},
        {"build phase missing", "m", With(installed, "buildphase", std::nullopt),
         UPDT_ERR_READ_VERSION, "fail to read buildphase in " + versionInLog},
        {"build number missing", "m", With(installed, "buildnumber", std::nullopt),
         UPDT_ERR_READ_VERSION, "fail to read buildnumber in " + versionInLog},
        {"build number 0", "m", With(installed, "buildnumber", "0"), UPDT_ERR_READ_VERSION,
         "bad buildnumber or version of system in [" + std::string(kSystemRoot) + "]: 0, 4, 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // The title line keeps the file non-empty when unique is left out, so that row fails on
        // the missing key and not on an empty file.
        WriteFile(info, KeyFile({{"company_title", "Kivo"}, {"unique", c.unique}}));
        WriteFile(version, KeyFile(c.version));
        UPDT_SYSTEM_VERSION system{};
        int error = 0;
        const int result = UPDTGetSystemVersion(kSystemRoot, &system, &error);
        // The expected values are literals taken from the "valid" row, so a second accepted row
        // would need its own expectations.
        if (c.error == 0) {
            ASSERT_EQ(result, 0) << log_.Dump();
            EXPECT_STREQ(system.unique, "KIVO_ppc_nas4200");
            EXPECT_EQ(system.majorversion, 4);
            EXPECT_EQ(system.minorversion, 0);
            EXPECT_EQ(system.buildphase, 3);
            EXPECT_EQ(system.buildnumber, 2000);
            EXPECT_EQ(system.versionnumber, 400);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.error);
        // Every refusal is logged here, including that of unique, which the package reader refuses
        // silently.
        EXPECT_EQ(log_.Matching(c.line).size(), 1u) << log_.Dump();
    }
}

// The version number is combined from major and minor as the readers do it, so 3.99 becomes 399.
// The build phase is fixed at 7 and appears again as ".7." in the expected upgrade line; change
// both together. The unique field stays empty, as the version rules are tested without it.
UPDT_SYSTEM_VERSION Installed(int major, int minor, int build) {
    UPDT_SYSTEM_VERSION system{};
    system.majorversion = major;
    system.minorversion = minor;
    system.versionnumber = kivo::VersionNumber(major, minor);
    system.buildnumber = build;
    system.buildphase = 7;
    return system;
}

// Minor version 1 and build phase 9 are fixed and differ from the installed side's phase 7, so
// swapped sides would show in the upgrade line, where they appear as ".1.9.".
UPDT_PATCH_INFO Package(int major, int build) {
    UPDT_PATCH_INFO patch{};
    patch.majorversion = major;
    patch.minorversion = 1;
    patch.versionnumber = kivo::VersionNumber(major, 1);
    patch.buildnumber = build;
    patch.buildphase = 9;
    return patch;
}

using VersionRules = GateFiles;

TEST_F(VersionRules, FirstFailingRuleDecides) {
    // The rows pin thresholds and precedence. Build 2000 over 2000 is refused on the running
    // system but accepted on the disk, where only an older build fails. Version 200 is sent to
    // 2.2, 201 and 399 to 4.0, and 400 passes. Installed 4.0 build 3000 with package 1.1 build
    // 2000 breaks both the major and the build rule, and the major version's code must win.
    const struct {
        const char* name;
        UPDT_SYSTEM_VERSION installed;
        UPDT_PATCH_INFO package;
        // The rows use three modes: 0 and 0 for the running system, 1 and 0 for network install,
        // and 1 and 1 for the disk. Network install lifts the stepping rule for 2.0, yet major
        // version 1 is still refused.
        int netInstall;
        int disk;
        int error;            // 0: accepted
        std::string line;     // a log line that must be there
        std::string message;  // the message file's hint, "" for none
    } cases[] = {
        {"same build on the running system", Installed(4, 0, 2000), Package(4, 2000), 0, 0,
         UPDT_ERR_VERSION, "orgBuildNumber = 2000, newBuildNumber=2000", ""},
        {"same build on the disk", Installed(4, 0, 2000), Package(4, 2000), 1, 1, 0,
         "orgBuildNumber = 2000, newBuildNumber=2000", ""},
        {"older build on the disk", Installed(4, 0, 2001), Package(4, 2000), 1, 1, UPDT_ERR_VERSION,
         "orgBuildNumber = 2001, newBuildNumber=2000", ""},
        {"newer build", Installed(4, 0, 1999), Package(4, 2000), 0, 0, 0,
         "orgBuildNumber = 1999, newBuildNumber=2000", ""},
        {"installed 2.0", Installed(2, 0, 100), Package(4, 2000), 0, 0, UPDT_ERR_UPDATE_UNKNOWN,
         "orgKOSVersion=200", "Please upgrade to KOS 2.2 first."},
        {"installed 2.1", Installed(2, 1, 100), Package(4, 2000), 0, 0, UPDT_ERR_UPDATE_UNKNOWN,
         "orgKOSVersion=201", "Please upgrade to KOS 4.0 first."},
        {"installed 3.99", Installed(3, 99, 100), Package(4, 2000), 0, 0, UPDT_ERR_UPDATE_UNKNOWN,
         "orgKOSVersion=399", "Please upgrade to KOS 4.0 first."},
        {"installed 4.0", Installed(4, 0, 100), Package(4, 2000), 0, 0, 0, "orgBuildNumber", ""},
        {"installed 2.0 in network-install mode", Installed(2, 0, 100), Package(4, 2000), 1, 0, 0,
         "orgBuildNumber = 100, newBuildNumber=2000", ""},
        {"installed major version 1", Installed(1, 0, 100), Package(4, 2000), 1, 0,
         UPDT_ERR_MAJOR_VERSION, "orgMajorVersion=1, patch version: 4", ""},
        {"package major version 1 before the build rule", Installed(4, 0, 3000), Package(1, 2000),
         0, 0, UPDT_ERR_MAJOR_VERSION, "orgMajorVersion=4, patch version: 1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // Both files outlive a call, so without this a hint or an upgrade line from an earlier row
        // would break the checks for absence below.
        unlink("/tmp/update.message");
        unlink("/var/log/kivoupdate.log");
        int error = 0;
        const int result = UPDTCheckVersion(&c.installed, &c.package, c.netInstall, c.disk, &error);
        EXPECT_EQ(result, c.error == 0 ? 0 : -1);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error);
        }
        // Accepted rows are checked too: the line with both build numbers is written whether or
        // not the pair passes.
        EXPECT_EQ(log_.Matching(c.line).size(), 1u) << log_.Dump();
        if (c.message.empty()) {
            EXPECT_FALSE(kivo::test::PathExists("/tmp/update.message"));
        } else {
            EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"" + c.message + "\"\n");
        }
        // Only an accepted pair is recorded in the update log, installed version first.
        if (c.error == 0) {
            // For installed 4.0 build 1999 and package 4.1 build 2000 this gives "Upgrade from
            // version 4.0.7.1999 to version 4.1.9.2000", with a tab in front and a line break
            // behind. Only the end of the log is compared, so whatever stands before the tab is
            // left open.
            const std::string upgrade = "\tUpgrade from version " +
                                        std::to_string(c.installed.majorversion) + "." +
                                        std::to_string(c.installed.minorversion) + ".7." +
                                        std::to_string(c.installed.buildnumber) + " to version " +
                                        std::to_string(c.package.majorversion) + ".1.9." +
                                        std::to_string(c.package.buildnumber) + "\n";
            EXPECT_THAT(ReadFile("/var/log/kivoupdate.log"), ::testing::EndsWith(upgrade));
        } else {
            EXPECT_FALSE(kivo::test::PathExists("/var/log/kivoupdate.log"));
        }
    }
}

// Needs no files, hence no fixture. The third row shows that a package name which merely begins
// with the installed one is still a mismatch; the last row differs only at character 33 and
// therefore matches.
TEST(UniqueRule, ComparesTheFirst32CharactersIgnoringCase) {
    const std::string base(32, 'a');
    const struct {
        std::string installed;
        std::string package;
        int result;
    } cases[] = {
        {"kivo_ppc_nas4200", "KIVO_PPC_NAS4200", 0},
        {"kivo_ppc_nas4200", "kivo_ppc_nas4300", -1},
        {"kivo_ppc_nas4200", "kivo_ppc_nas42000", -1},
        {base + "x", base + "y", 0},  // only 32 characters count
    };
    for (const auto& c : cases) {
        kivo::test::LogCapture log;
        EXPECT_EQ(UPDTCheckUnique(c.installed.c_str(), c.package.c_str()), c.result)
            << c.installed << " / " << c.package;
        // A mismatch is reported once with both names in full and in their original case, even
        // though the comparison ignores case; a match is not reported.
        EXPECT_EQ(log.Matching("Org Unique = [" + c.installed + "], New Unique=[" + c.package + "]")
                      .size(),
                  c.result == 0 ? 0u : 1u);
    }
}

// Leading blanks and a sign are accepted, reading stops at the first character that is not a
// digit, text without digits gives 0, and a value too large is held at the 32-bit maximum instead
// of wrapping. This is why "beta" and an empty build number read as 0 in the tests above.
TEST(VersionNumbers, LeadingDigitsAsTheTargetsConversionReadsThem) {
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"2100", 2100},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {" 7", 7},
        {"-3", -3},
        {"99999999999", INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::ParseVersionInt(c.text), c.value) << c.text;
    // The 64-bit reader drops trailing text in the same way, but keeps a value that the 32-bit one
    // would cap.
    EXPECT_EQ(kivo::ParseVersionInt64("5000000000kb"), 5000000000LL);
    // Only the last two digits of the minor version count, 105 becoming 5, so a large minor
    // version cannot spill into the hundreds that stand for the major version.
    EXPECT_EQ(kivo::VersionNumber(4, 105), 405);
    // The version number comes first and the build number second. The lowest valid version is 100,
    // and a build number is refused for being 0, not for being negative, so -1 passes.
    EXPECT_FALSE(kivo::IsValidVersion(99, 1));
    EXPECT_FALSE(kivo::IsValidVersion(400, 0));
    EXPECT_TRUE(kivo::IsValidVersion(100, -1));
}

}  // namespace
