/*
 * Sets up simulated appliances for three jobs that a power cut can interrupt (an update, the boot
 * migration and a mail database conversion) and judges what the disk and flash hold afterwards.
 * Each scenario's constructor fixes the appliance options and the reference data, Start builds an
 * appliance from them, and Target names the command to cut. CutAndReboot runs that command up to
 * the cut and boots again from the same options. The judging methods then compare the rebooted
 * appliance with the reference and return a list of problems, empty when it passes.
 */
#include "power_loss_scenarios.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "maillog_sql.h"
#include "sim/old_release.h"
#include "sim/text_diff.h"

namespace kivo::test {

namespace {

// Run by the boot migration; the update starts the updater in its package folder instead.
constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kMailupdater[] = "/usr/bin/mailupdater";
// The previous release's version file of the boot migration, where the boot scripts keep it:
// on the system folders, so that the next boot finds it too.
constexpr char kPreviousVersion[] = "/etc/previous.VERSION";
// Start puts the database here, and after a rerun JudgeRerun accepts it only at kNewMailLog, which
// lies below kMailTarget.
constexpr char kOldMailLog[] = "/var/packages/MailDepot/etc/maillog.db";
constexpr char kMailTarget[] = "/volume1/@appstore/MailDepot";
constexpr char kNewMailLog[] = "/volume1/@appstore/MailDepot/etc/maillog/maillog.db";
// Three minutes, for the runs that are cut as well as for the uninterrupted ones.
constexpr std::chrono::milliseconds kRunLimit{180000};

// Copies by iterator range, so a zero byte in the pattern does not end the string early.
std::string Text(std::size_t size, std::string_view seed) {
    const Bytes bytes = sim::PatternBytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

sim::RunOptions Limited(const std::string& cwd = "/") {
    sim::RunOptions run;
    run.cwd = cwd;
    run.timeout = kRunLimit;
    return run;
}

// The boot migration as the boot scripts run it; the kernel's time zone call is refused (it is
// host-wide state, not the appliance's).
std::vector<std::string> MigrationCommand(const std::string& event) {
    // What stands before the "--" belongs to the wrapper, what follows is the migration's own
    // command. The call number comes from the headers the test is built with, so it fits the
    // build's architecture.
    return {"/.sim/bin/seccomp-errno",
            "--errno",
            "EPERM",
            "--nr",
            std::to_string(SYS_settimeofday),
            "--",
            kUpdater,
            "-c",
            event,
            "-p",
            kPreviousVersion};
}

// The migration's files that outlive a boot: those of the system folders on the disk.
Tree PersistentMigrationTree(const Appliance& appliance) {
    Tree tree = sim::MigrationTree(appliance);
    // A file outside these folders is not expected to outlive the reboot, so comparing it would
    // report a difference that the cut did not cause. The slash added to the folder keeps "/etc"
    // from matching a path such as "/etcetera/file".
    std::erase_if(tree, [](const auto& entry) {
        const auto& folders = sim::PersistentSystemFolders();
        return std::none_of(folders.begin(), folders.end(), [&](const std::string& folder) {
            return entry.first.starts_with(folder + "/");
        });
    });
    return tree;
}

// A file that cannot be opened reads as an empty string; no error is raised.
std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteHost(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

// --- the update ------------------------------------------------------------------------------

UpdateOnDisk::UpdateOnDisk(Board board, bool packageElsewhere)
    : packageDir_(packageElsewhere ? "/volumeUSB1/upd@te" : "/volume1/upd@te"),
      packageElsewhere_(packageElsewhere) {
    // The appliance runs release 1000 and the package below carries 1001, so an old and a new
    // state can be told apart.
    sim::Install(options_, sim::StandardRelease(board, 1000));
    options_.disk = sim::StandardDisk();
    options_.disk->systemOnDisk = true;
    options_.disk->mountOptions = sim::kStrictMountOptions;
    options_.volumes = {sim::VolumeSpec{"/volume1", 0, 0755, false, 3}};
    if (packageElsewhere)
        options_.volumes.push_back(sim::VolumeSpec{"/volumeUSB1", 0, 0755, false, 4});
    options_.network.kind = sim::LinkKind::None;
    spec_ = sim::PackageOf(sim::StandardRelease(board, 1001));
    spec_.hda1 = Text(3u << 20, "hda1-1001");
    spec_.packages = {{"app.spk", Text(1u << 20, "app-1001")}, {"tool.spk", "tool 1001\n"}};
    spec_.indexdb = Text(200000, "indexdb-1001");
    // Taken from spec_, so it has to come after the last change to the package's contents: a later
    // change would make Judge look for content the package does not have.
    staged_ = {spec_.hda1, spec_.packages, spec_.indexdb};
    // The flash as it is before the update, the reference for JudgeFlash. It needs options_.flash
    // to be filled, so it stays behind Install.
    flashBefore_ = sim::BuildFlashImage(*options_.flash);
    chipBase_ = options_.flash->chipBase;
}

// The package is written after the appliance is built, so it needs the sync: the strict mount
// keeps only synced data, and an early cut would otherwise lose the package itself and look like a
// fault of the update.
std::unique_ptr<Appliance> UpdateOnDisk::Start() const {
    auto appliance = std::make_unique<Appliance>(options_);
    sim::BuildPackage(*appliance, packageDir_, spec_);
    // The unpacked package was on the disk long before the update started.
    sim::SyncDisk(*appliance);
    return appliance;
}

// Only a package on /volumeUSB1 gets "-v /volume1"; Judge looks for the staged files on /volume1
// in both cases.
CrashTarget UpdateOnDisk::Target() const {
    std::vector<std::string> argv = {packageDir_ + "/updater"};
    if (packageElsewhere_) argv.insert(argv.end(), {"-v", "/volume1"});
    return {argv, false, Limited()};
}

// The keys are relative to the backup folder: b@ckup/RESTORE_BY_HAND is found as RESTORE_BY_HAND.
// That mark counts as an entry too, so eight partition backups and the mark make nine.
std::map<std::string, std::string> UpdateOnDisk::Backups(const Appliance& rebooted) const {
    const std::string folder = packageDir_ + "/b@ckup";
    return sim::FilesBelow(sim::ReadTree(rebooted, {folder}), folder);
}

// Here `after` is the flash image a finished update leaves, and reportedDone tells JudgeStaging
// whether the update had already reported success.
std::vector<std::string> UpdateOnDisk::Judge(Appliance& rebooted, const Bytes& after,
                                             bool reportedDone) const {
    std::vector<std::string> problems;
    const sim::FlashVerdict flash = sim::JudgeFlash(flashBefore_, after, rebooted.Flash().Image(),
                                                    chipBase_, Backups(rebooted));
    // Only kNeither is a problem: a flash that is still old, or that the backups can restore,
    // passes.
    if (flash.outcome == sim::FlashOutcome::kNeither) {
        problems.push_back("the flash is " + std::string(sim::FlashOutcomeName(flash.outcome)) +
                           ": " + flash.detail);
    }
    const auto volume = sim::FilesBelow(sim::ReadTree(rebooted, {"/volume1"}), "/volume1");
    const auto package = sim::FilesBelow(sim::ReadTree(rebooted, {packageDir_}), packageDir_);
    for (std::string& problem : sim::JudgeStaging(volume, package, staged_, reportedDone)) {
        problems.push_back(std::move(problem));
    }
    return problems;
}

// --- the boot migration ----------------------------------------------------------------------

MigrationOnDisk::MigrationOnDisk(std::string event) : event_(std::move(event)) {
    options_.programs[kUpdater] = sim::UpdaterProgram();
    sim::AddFiles(options_, sim::OldReleaseFiles());
    options_.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
    options_.disk = sim::StandardDisk();
    options_.disk->systemOnDisk = true;
    options_.disk->mountOptions = sim::kStrictMountOptions;
    options_.volumes = {sim::VolumeSpec{"/volume1", 0, 0755, false, 3}};
    options_.network.kind = sim::LinkKind::None;
    Appliance appliance(options_);
    // Both runs use the same appliance, so the second starts from what the first left. The order
    // matters: expected_ is the state after one run, expectedTwice_ after two.
    for (Tree* tree : {&expected_, &expectedTwice_}) {
        const sim::RunResult result = appliance.Run(MigrationCommand(event_), Limited());
        EXPECT_EQ(result.status, 0) << result.Describe();
        *tree = PersistentMigrationTree(appliance);
    }
}

// No sync is needed here, unlike in the update: all files come from options_, none is written
// after the start.
std::unique_ptr<Appliance> MigrationOnDisk::Start() const {
    return std::make_unique<Appliance>(options_);
}

CrashTarget MigrationOnDisk::Target() const {
    return {MigrationCommand(event_), false, Limited()};
}

std::vector<std::string> MigrationOnDisk::JudgeRerun(Appliance& rebooted) const {
    const sim::RunResult result = rebooted.Run(MigrationCommand(event_), Limited());
    if (result.status != 0) return {"the rerun failed: " + result.Describe()};
    const Tree actual = PersistentMigrationTree(rebooted);
    // File by file: as one uninterrupted run leaves it, or as a second one does.
    std::set<std::string> paths;
    // Paths from all three trees, so that a lost file and a surplus one are both looked at.
    for (const Tree* tree : {&expected_, &expectedTwice_, &actual}) {
        for (const auto& entry : *tree) paths.insert(entry.first);
    }
    Tree wanted;
    Tree got;
    for (const std::string& path : paths) {
        // An absent file gives an empty optional, which differs from an empty string: a file that
        // the cut left empty is not taken for a removed one.
        const auto version = [&path](const Tree& tree) {
            const auto found = tree.find(path);
            return found == tree.end() ? std::optional<std::string>() : found->second;
        };
        const auto now = version(actual);
        // Decided per file, so a mixture passes: one file may be as after one run and another as
        // after two, depending on how far the cut run came.
        if (now == version(expected_) || now == version(expectedTwice_)) continue;
        if (const auto once = version(expected_)) wanted[path] = *once;
        if (now) got[path] = *now;
    }
    // Both are empty only if every path passed. A path absent now and absent after one run
    // compares equal above, so each failing path leaves an entry in at least one of them.
    if (wanted.empty() && got.empty()) return {};
    return {"the rerun does not end as an uninterrupted run ends:\n" +
            sim::TreeDifference(wanted, got)};
}

// --- the mail database -----------------------------------------------------------------------

MailConversionOnDisk::MailConversionOnDisk() {
    options_.programs[kMailupdater] = sim::MailupdaterProgram();
    options_.disk = sim::StandardDisk();
    options_.disk->systemOnDisk = true;
    options_.disk->mountOptions = sim::kStrictMountOptions;
    options_.volumes = {sim::VolumeSpec{"/volume1", 0, 0755, false, 3}};
    options_.network.kind = sim::LinkKind::None;
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/kivo-power-loss-mail.XXXXXX";
    if (mkdtemp(folder) == nullptr) ADD_FAILURE() << "no scratch folder";
    scratch_ = folder;
    CreateOldMailLog(scratch_ + "/old.db", 3000);
    // Each Start writes these same bytes, while old.db stays in the scratch folder as the
    // reference for the rows.
    database_ = ReadHost(scratch_ + "/old.db");
}

std::unique_ptr<Appliance> MailConversionOnDisk::Start() const {
    auto appliance = std::make_unique<Appliance>(options_);
    appliance->MakeDirectories("/var/packages/MailDepot/etc");
    appliance->MakeDirectories(std::string(kMailTarget) + "/etc");
    // The link is made inside /var/packages/MailDepot, so that directory has to exist first.
    const sim::RunResult linked =
        appliance->Run({"/bin/ln", "-s", kMailTarget, "/var/packages/MailDepot/target"});
    EXPECT_EQ(linked.status, 0) << linked.Describe();
    appliance->WriteFile(kOldMailLog, database_);
    sim::SyncDisk(*appliance);
    return appliance;
}

CrashTarget MailConversionOnDisk::Target() const {
    return {{kMailupdater, "-M", "1", "-m", "0", "-v", "22"}, false, Limited()};
}

std::vector<std::string> MailConversionOnDisk::JudgeRerun(Appliance& rebooted) const {
    std::vector<std::string> problems;
    // Returns the path of a host copy, not the rows. The queries open the copy, so the rerun still
    // meets the appliance's files as the cut left them. A journal is copied along, because SQLite
    // needs it to roll back an unfinished transaction; one left from an earlier copy is removed
    // first, lest it be applied to the wrong database.
    const auto rowsOf = [&](const char* path, const std::string& name) {
        const std::string copy = scratch_ + "/" + name;
        std::filesystem::remove(copy);
        std::filesystem::remove(copy + "-journal");
        WriteHost(copy, rebooted.ReadFile(path));
        if (rebooted.Exists(std::string(path) + "-journal")) {
            WriteHost(copy + "-journal", rebooted.ReadFile(std::string(path) + "-journal"));
        }
        return copy;
    };
    const std::vector<SqlRow> rows = MailLogRows(scratch_ + "/old.db");
    // Before the rerun: the rows are whole at one place at least.
    bool whole = false;
    for (const auto& [path, name] :
         {std::pair{kOldMailLog, "now-old.db"}, std::pair{kNewMailLog, "now-new.db"}}) {
        if (!rebooted.Exists(path)) continue;
        const std::string copy = rowsOf(path, name);
        // The schema is not checked here, so a database not yet converted counts as whole too.
        if (IntegrityCheck(copy) == "ok" && MailLogRows(copy) == rows) whole = true;
    }
    if (!whole) problems.push_back("no whole database at either place after the reboot");
    const sim::RunResult result =
        rebooted.Run({kMailupdater, "-M", "1", "-m", "0", "-v", "22"}, Limited());
    if (result.status != 0) problems.push_back("the rerun failed: " + result.Describe());
    if (rebooted.Exists(kOldMailLog)) problems.push_back("the old database is still there");
    if (!rebooted.Exists(kNewMailLog)) {
        problems.push_back("no database at the new place after the rerun");
        // The checks below read the new database, so without it there is nothing more to judge.
        return problems;
    }
    const std::string converted = rowsOf(kNewMailLog, "rerun.db");
    if (IntegrityCheck(converted) != "ok") problems.push_back("the database is not sound");
    if (SchemaOf(converted) != NewMailLogSchema()) problems.push_back("not converted");
    if (MailLogRows(converted) != rows) problems.push_back("rows lost or changed");
    return problems;
}

// --- cuts ------------------------------------------------------------------------------------

std::unique_ptr<Appliance> CutAndReboot(const std::unique_ptr<Appliance>& appliance,
                                        const CrashTarget& target, const CutPoint& point,
                                        const ApplianceOptions& options, CutResult& cut) {
    // The cut's result is stored before the reboot. The first appliance stays with the caller, who
    // can still read its flash and files to compare them with the rebooted one. The options should
    // be those it was built from.
    cut = sim::CutPowerAt(*appliance, target, point);
    return sim::Reboot(*appliance, options);
}

}  // namespace kivo::test
