// The update sequence with fake stage operations, at the appliance's real paths inside the
// test's private root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/status_files.h"
#include "flash/partition_model.h"
#include "log_capture.h"
#include "private_mounts.h"
#include "updater/board_kind.h"
#include "updater/updater.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// This is the directory part of the program path Run passes by default, /tmp/pkg/updater, so the
// tests expect the updater to change into it, analyse there, stage from there and keep the flash
// backup in its b@ckup folder. Changing it here without changing Run's default would break those
// checks.
constexpr char kPackageDir[] = "/tmp/pkg";

// What the fakes answer and what they saw.
struct Fake {
    // The defaults in this struct describe a run in which the stages succeed, so a test has to set
    // just the answer it wants to go wrong. Mind that success is not 0 everywhere: resetMtu
    // answers 1 and readPartitions answers 2.
    int analyze = 0;
    // With 1 the fake also stores "9000" as the saved size, and the run must hand it back through
    // restoreMtu. With 0 nothing was changed, so restoreMtu must not be called.
    int resetMtu = 1;
    int reserve = 0;
    int release = 0;
    int redBoot = 0;
    int countPartitions = 0;  // result of the sizing read
    // A good answer here is the number of records read, not 0: the fake fills two records, and the
    // later init fake checks that it is told about two.
    int readPartitions = 2;   // result of the second read
    int init = 0;
    int backup = 0;
    int patch = 0;
    int rollBack = 0;
    int move = 0;
    int checkDisk = 0;
    int updateConfig = 0;
    // The damage is done inside the release fake, late in the run, so the earlier stages work
    // normally and just the way back fails. Run skips its check of the current directory when this
    // is set.
    bool breakStartDirectory = false;  // makes the return to the start directory fail
    // The fakes of checkDiskVersion and updateConfig write this. It stays false in a run that
    // reaches neither, so false alone does not prove that the lock was missing.
    bool lockHeld = false;             // whether the update lock was held at the last stage

    // The vector grows over a whole test, so loops over several cases assign a fresh Fake before
    // each run. A forked child appends to its own copy, and its calls are not seen in the parent.
    std::vector<std::string> calls;  // "name@<progress record up to its second colon>"
    std::string analyzeDirectory;
    std::string movedFrom;
    std::string movedVolume;
    std::string restoredMtu;
    std::string checkedVolume;
    std::string configArgs;
};

// The stage operations are lambdas without captures, so they have no object to keep state in and
// reach the current test's Fake through this pointer. SetUp sets it and TearDown clears it; a fake
// called outside that span would dereference null.
Fake* gFake = nullptr;

// Several tests spell this path out in the log lines they expect, so a change here has to be made
// in those strings too.
constexpr char kLockPath[] = "/var/run/kivoupdate.lock";

// True when the update lock is held by someone else right now (opened for reading: /var/run may
// be read-only).
bool LockIsHeld() {
    // Without O_CREAT the probe leaves no lock file behind, and a missing file counts as not held.
    const int fd = open(kLockPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The attempt does not block: EWOULDBLOCK means another open file has the lock, and another
    // error counts as not held. Since flock ties the lock to the open file, the probe also sees a
    // lock that UPDTMain took in this same process, which lets a fake stage ask in the middle of a
    // run.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // If the probe got the lock itself, this close gives it up again; a descriptor left open would
    // make the next run find the lock taken.
    close(fd);
    return held;
}

// For "P:60:      " the colons are at 1 and 4, so the result is "P:60" without the padding. A
// record with fewer than two colons, an empty one included, comes back whole: with no colon, first
// + 1 wraps to 0 and the second search fails as well.
std::string CurrentProgress() {
    const std::string record = ReadFile(kProgressPath);
    const auto first = record.find(':');
    const auto second = record.find(':', first + 1);
    return second == std::string::npos ? record : record.substr(0, second);
}

// The record is read at the moment of the call, so one entry ties two orders together: which stage
// ran after which, and which progress had been written by then. A stage moved to the other side of
// a progress write changes its entry, even when the order of the stages stays the same.
void Called(const char* name) { gFake->calls.push_back(std::string(name) + "@" + CurrentProgress()); }

// Builds a directory record as raw bytes: the name at the start, then five 32-bit words from byte
// 16, high byte first. The words at positions 1 and 3 stay 0, so base lands at byte 16, size at 24
// and length at 32.
void FillRecord(KIVO_FIS_RECORD& record, const char* name, std::uint32_t base, std::uint32_t size,
                std::uint32_t length) {
    std::memset(&record, 0, sizeof record);
    // At most kFisNameSize - 1 characters are copied over zeroed bytes, so the name stays
    // terminated even when it is too long for the field.
    std::strncpy(reinterpret_cast<char*>(record.bytes), name, kFisNameSize - 1);
    const std::uint32_t words[] = {base, 0, size, 0, length};
    for (int i = 0; i < 5; ++i) {
        for (int b = 0; b < 4; ++b) {
            // Shifting by 24, 16, 8 and 0 writes the high byte first whatever the host's byte
            // order. For base 0xFE040000, byte 16 gets 0xFE, byte 17 gets 0x04, and bytes 18 and
            // 19 get 0.
            record.bytes[16 + 4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
        }
    }
}

// Points the descriptor of the start directory at a regular file, so fchdir back fails.
void BreakStartDirectory() {
    // A regular file can be opened but not changed into, so fchdir on a descriptor that refers to
    // it fails. It has to be open before the scan below, which copies it over other descriptors.
    const int file = open("/tmp/not-a-directory", O_CREAT | O_RDONLY, 0644);
    // The updater's descriptor number is not known here, so it is found by what it points to: the
    // tests start in "/", and the descriptors whose link reads "/" are replaced. The error code
    // covers entries whose link can't be read, such as one closed during the walk.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        const int fd = std::stoi(entry.path().filename());
        if (!error && target == "/" && fd != file) dup2(file, fd);
    }
    // Closes just the first descriptor; the copies made by dup2 keep the file open for the
    // updater's later attempt to return.
    close(file);
}

// Builds the table of stage operations UPDTMain is run with. The fakes note their call first and
// then return the number the test put in gFake, so a stage that is told to fail still appears in
// the list of calls.
UPDT_STAGE_OPS FakeStages() {
    UPDT_STAGE_OPS ops{};
    ops.analyze = [](int, UPDT_PATCH_INFO* info) {
        Called("analyze");
        // Noting the current directory shows whether the updater had changed into the package
        // directory before the analysis, which a path argument could not show.
        gFake->analyzeDirectory = std::filesystem::current_path();
        // A mark in the patch information: the moveUpgradeFiles fake looks for the same text, so
        // the test notices if staging gets another record than the one the analysis filled.
        std::strcpy(info->unique, "model");
        return gFake->analyze;
    };
    ops.checkDiskVersion = [](const char* volume, int) {
        Called("checkDiskVersion");
        gFake->lockHeld = LockIsHeld();
        gFake->checkedVolume = volume;
        return gFake->checkDisk;
    };
    ops.resetMtu = [](char* saved, int size) {
        Called("resetMtu");
        // The text is written just for the answer 1. When restoreMtu later receives "9000", the
        // value must have travelled through the sequence's own buffer.
        if (gFake->resetMtu == 1) std::snprintf(saved, static_cast<size_t>(size), "9000");
        return gFake->resetMtu;
    };
    ops.restoreMtu = [](const char* saved) {
        Called("restoreMtu");
        gFake->restoredMtu = saved;
        return 1;
    };
    ops.reserveMtdBuffer = [] {
        Called("reserve");
        return gFake->reserve;
    };
    ops.releaseMtdBuffer = [] {
        Called("release");
        // This has to come after the package stages and before the updater goes back to its start
        // directory. Done any earlier, the broken descriptor would still hit just the return, but
        // the directory scan would run while other stages have their files open.
        if (gFake->breakStartDirectory) BreakStartDirectory();
        return gFake->release;
    };
    ops.redBootUpdCheckAndApply = [] {
        Called("redBoot");
        return gFake->redBoot;
    };
    // Stands for both reads of the directory: the first passes no buffer and asks for the size in
    // bytes, the second passes a buffer of that size and gets the records. The two have separate
    // answers, so a test can fail either one.
    ops.getPartitionInfo = [](const char* device, KIVO_FIS_RECORD* records, int size, int* used) {
        EXPECT_STREQ(device, gszDevMtdPartition);
        if (records == nullptr) {
            Called("countPartitions");
            *used = 2 * static_cast<int>(kFisRecordSize);
            return gFake->countPartitions;
        }
        Called("readPartitions");
        // The second call must offer exactly the bytes the sizing call reported, room for two
        // records. A size counted in records or a fixed buffer size would fail here.
        EXPECT_EQ(size, 2 * static_cast<int>(kFisRecordSize));
        FillRecord(records[0], "RedBoot", 0xFE000000, 0x40000, 0x3A000);
        // These numbers come back in the successful run's log as 0xFE040000, 0x00200000 and
        // 0x001F0000, which checks that the updater reads base, size and length from the right
        // offsets and in the right byte order.
        FillRecord(records[1], "zImage", 0xFE040000, 0x200000, 0x1F0000);
        return gFake->readPartitions;
    };
    ops.initPatchInfo = [](const KIVO_FIS_RECORD*, int count) {
        Called("init");
        EXPECT_EQ(count, 2);
        return gFake->init;
    };
    ops.backupOldPartition = [](const KIVO_FIS_RECORD*, int) {
        Called("backup");
        return gFake->backup;
    };
    ops.doPatch = [](const KIVO_FIS_RECORD*, int) {
        Called("patch");
        return gFake->patch;
    };
    ops.rollBack = [](const KIVO_FIS_RECORD*, int) {
        Called("rollBack");
        return gFake->rollBack;
    };
    ops.moveUpgradeFiles = [](const char* packageDir, const char* volume, UPDT_PATCH_INFO* info) {
        Called("move");
        gFake->movedFrom = packageDir;
        gFake->movedVolume = volume;
        EXPECT_STREQ(info->unique, "model");  // the record the analysis filled
        return gFake->move;
    };
    // Answers 1 while the full run still has to end with 0, so a sequence that began to treat this
    // result as an error would fail the success test.
    ops.backupMigrationImage = [] {
        Called("migrationImage");
        return 1;  // ignored by the sequence
    };
    ops.removeBackup = [] { Called("removeBackup"); };
    ops.updateConfig = [](const char* versionFile, const char* event, int both) {
        Called("updateConfig");
        gFake->lockHeld = LockIsHeld();
        // Joins the three arguments so that one comparison checks them together. A full update
        // gives "/etc.defaults/VERSION|all|0"; the -c mode gives 1 as the last part.
        gFake->configArgs = std::string(versionFile) + "|" + event + "|" + std::to_string(both);
        return gFake->updateConfig;
    };
    return ops;
}

// Runs UPDTMain in this process with the fakes and the real record and log files. A test sets
// answers in fake_, calls Run, and then compares the status, the list of calls, the progress
// record and the logs. fake_ may be assigned anew between runs: its address stays the same, so
// gFake remains valid.
class UpdateSequence : public ::testing::Test {
protected:
    void SetUp() override {
        gFake = &fake_;
        std::filesystem::remove_all(kPackageDir);
        kivo::test::MakeDirectories(kPackageDir);
        // The progress record and the update log of an earlier test must go, because the tests
        // read them back and would take old text for the result of their own run.
        unlink(kProgressPath);
        unlink(kUpdateLogPath);
        SetNetworkInstall(false);
        // Removes the board description the junior test writes there; the other tests expect the
        // larger partition layout.
        std::filesystem::remove_all("/etc.defaults");
    }
    void TearDown() override {
        gFake = nullptr;
        // A run whose return was made to fail leaves the process in the package directory, which
        // the next test's SetUp deletes, so the start directory is put back here.
        EXPECT_EQ(chdir("/"), 0);
    }

    // The updater tells a network install by the absence of /initrd, so switching it on removes
    // the folder. The results are not checked because the folder may already be in the wanted
    // state; rmdir works here because the folder is empty.
    static void SetNetworkInstall(bool on) {
        if (on) {
            rmdir("/initrd");
        } else {
            mkdir("/initrd", 0755);
        }
    }

    // Takes the options without the program name and returns UPDTMain's status. The program path
    // matters: its directory part selects the package directory, and a bare name selects the
    // volume's update directory instead.
    int Run(std::vector<std::string> args, std::string program = "/tmp/pkg/updater") {
        args.insert(args.begin(), std::move(program));
        std::vector<char*> argv;
        // The pointers refer to the strings inside args, so the program name has to be inserted
        // before this loop. An insertion afterwards could move the strings and leave argv
        // dangling.
        for (auto& arg : args) argv.push_back(arg.data());
        // The closing null is what a real argv has after its last argument. The count passed on is
        // args.size(), which leaves it out.
        argv.push_back(nullptr);
        const UPDT_STAGE_OPS ops = FakeStages();
        const int status = UPDTMain(static_cast<int>(args.size()), argv.data(), ops);
        if (!fake_.breakStartDirectory) {
            EXPECT_EQ(std::filesystem::current_path(), "/") << "the run must return to its start";
        }
        return status;
    }

    // Returns the record with its padding. The padding's length depends on what stood there
    // before: "R:0:" and six blanks written over the 12 characters of "P:100:      " leave two old
    // blanks, so tests that don't care compare just the beginning.
    static std::string FinalRecord() { return ReadFile(kProgressPath); }

    Fake fake_;
    kivo::test::LogCapture log_;
};

// The order of a run without options. The part after @ is the last progress written before the
// stage began: "resetMtu@A:100" means the analysis phase had reported its end. The entries at R:0
// show that the backup goes, the buffer is released and the MTU is restored after the result has
// been recorded.
constexpr const char* kFullRun[] = {
    "analyze@A:10",    "resetMtu@A:100",  "reserve@A:100",      "redBoot@P:0",
    "countPartitions@P:0", "readPartitions@P:0", "init@P:10",   "backup@P:20",
    "patch@P:60",      "move@C:0",        "migrationImage@C:0", "updateConfig@C:0",
    "removeBackup@R:0", "release@R:0",    "restoreMtu@R:0",
};

// The reference for the other sequence tests: besides the order of the calls it checks what is
// passed between the stages, namely the directory, the default volume /volume1, the saved MTU and
// the arguments of the configuration upgrade.
TEST_F(UpdateSequence, SuccessfulRunWalksEveryStageInOrder) {
    EXPECT_EQ(Run({}), 0);
    EXPECT_THAT(fake_.calls, ElementsAreArray(kFullRun));
    EXPECT_EQ(FinalRecord(), "R:0:        ");  // over "P:100:      ", whose tail stays
    EXPECT_EQ(fake_.analyzeDirectory, kPackageDir);
    EXPECT_EQ(fake_.movedFrom, kPackageDir);
    EXPECT_EQ(fake_.movedVolume, "/volume1");
    EXPECT_EQ(fake_.restoredMtu, "9000");
    EXPECT_EQ(fake_.configArgs, "/etc.defaults/VERSION|all|0");
    EXPECT_STREQ(gszPackageDir, kPackageDir);

    const std::string updateLog = ReadFile(kUpdateLogPath);
    EXPECT_THAT(updateLog, HasSubstr("\tStart of the update...\n"));
    EXPECT_THAT(updateLog, HasSubstr("\tCongratulation!! The update has been completed!!\n"));
    EXPECT_THAT(updateLog, Not(HasSubstr("Failed to accomplish")));

    EXPECT_TRUE(log_.Contains("updater:"));
    EXPECT_TRUE(log_.Contains(" Start of the updater..."));
    EXPECT_TRUE(log_.Contains(" This is not junior, gszDevMtdPartition=[/dev/mtd7]"));
    EXPECT_TRUE(log_.Contains(" number of partitions = [2]"));
    EXPECT_TRUE(log_.Contains(" [zImage]  0xFE040000  0x00200000  0x001F0000\n"));
    EXPECT_TRUE(log_.Contains(" Congratulation!! The update has been completed!!"));
    EXPECT_EQ(gnPartitionCount, 8);
}

// One way a run can end and what must be true afterwards. The three flags name the clean-up steps
// that depend on how far the run got; the release of the buffer is expected in every row and has
// no flag.
struct FailureRow {
    const char* name;
    void (*arrange)(Fake&);
    int status;
    // Compared as a prefix. The letter is the phase in which the run stopped and the number is the
    // negated status: a failed backup gives status 15 and "P:-15:".
    const char* finalRecord;
    // Expected when writing or staging fails, since the flash may have been changed by then.
    // Failures before writing leave nothing to roll back, and failures after staging don't undo
    // the update.
    bool rolledBack;
    // False in two situations: the run failed before writing began, or the rollback failed and the
    // backup is the last copy of the old flash contents.
    bool backupRemoved;
    // False when the run stopped before resetMtu, as in the analysis rows, or when resetMtu
    // reported that it changed nothing.
    bool mtuRestored;
    const char* logLine;  // a diagnostic the failure must leave, or none
};

// GoogleTest finds this overload by the argument's type and prints the row's name in a failure
// message; otherwise it would print the struct as bytes.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class UpdateFailure : public UpdateSequence, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(UpdateFailure, EndsWithTheRightNumberRecordAndCleanUp) {
    const FailureRow& row = GetParam();
    // The row changes the answers before the run starts. fake_ is new for each row because
    // GoogleTest builds a new fixture object for every parameter.
    row.arrange(fake_);
    EXPECT_EQ(Run({}), row.status);
    EXPECT_EQ(FinalRecord().substr(0, std::strlen(row.finalRecord)), row.finalRecord);

    const auto called = [this](const std::string& name) {
        for (const auto& call : fake_.calls) {
            // The "@" ends the name, so a search can't match a longer name that merely begins the
            // same way.
            if (call.starts_with(name + "@")) return true;
        }
        return false;
    };
    EXPECT_EQ(called("rollBack"), row.rolledBack);
    EXPECT_EQ(called("removeBackup"), row.backupRemoved);
    EXPECT_EQ(called("restoreMtu"), row.mtuRestored);
    EXPECT_TRUE(called("release")) << "the clean-up always releases the flash driver buffer";
    if (row.logLine != nullptr) {
        EXPECT_TRUE(log_.Contains(row.logLine)) << log_.Dump();
    }
    // Rows such as the ignored configuration failure end with 0 and must not be asked for a
    // failure line. For the others the same text is expected in the update log and in the system
    // log, with the status as its number.
    if (row.status != 0) {
        const std::string failure =
            "Failed to accomplish the update! (errno = " + std::to_string(row.status) + ")";
        EXPECT_THAT(ReadFile(kUpdateLogPath), HasSubstr("\t" + failure + "\n"));
        EXPECT_TRUE(log_.Contains(failure));
    }
}

// One row per way the sequence can fail. The analysis rows use every number the gate produces.
const FailureRow kFailures[] = {
    {"analysis 5", [](Fake& f) { f.analyze = 5; }, 5, "A:-5:", false, false, false, " fail to analyze, error = 5, "},
    {"analysis 6", [](Fake& f) { f.analyze = 6; }, 6, "A:-6:", false, false, false, nullptr},
    {"analysis 7", [](Fake& f) { f.analyze = 7; }, 7, "A:-7:", false, false, false, nullptr},
    {"analysis 8", [](Fake& f) { f.analyze = 8; }, 8, "A:-8:", false, false, false, nullptr},
    {"analysis 9", [](Fake& f) { f.analyze = 9; }, 9, "A:-9:", false, false, false, nullptr},
    {"analysis 10", [](Fake& f) { f.analyze = 10; }, 10, "A:-10:", false, false, false, nullptr},
    {"analysis 12", [](Fake& f) { f.analyze = 12; }, 12, "A:-12:", false, false, false, nullptr},
    {"analysis 13", [](Fake& f) { f.analyze = 13; }, 13, "A:-13:", false, false, false, nullptr},
    {"analysis 16", [](Fake& f) { f.analyze = 16; }, 16, "A:-16:", false, false, false, nullptr},
    {"analysis 20", [](Fake& f) { f.analyze = 20; }, 20, "A:-20:", false, false, false, nullptr},
    {"buffer reservation", [](Fake& f) { f.reserve = -1; }, 23, "A:-23:", false, false, true, nullptr},
    {"boot loader hook", [](Fake& f) { f.redBoot = 1; }, 19, "P:-19:", false, false, true,
     " fail to check if the uboot update is needed"},
    {"FIS directory size", [](Fake& f) { f.countPartitions = -1; }, 18, "P:-18:", false, false, true,
     " fail to get partition info"},
    {"FIS directory read", [](Fake& f) { f.readPartitions = -1; }, 18, "P:-18:", false, false, true,
     " fail to get partition info"},
    {"planning", [](Fake& f) { f.init = -1; }, 19, "P:-19:", false, false, true,
     " fail to initialize patch info "},
    {"backup", [](Fake& f) { f.backup = -1; }, 15, "P:-15:", false, false, true,
     " fail to backup old patch info "},
    {"writing", [](Fake& f) { f.patch = -1; }, 20, "P:-20:", true, true, true,
     " fail to patch new binaries!!"},
    {"writing, rollback fails too: the backup stays", [](Fake& f) { f.patch = -1; f.rollBack = -1; }, 20, "P:-20:", true, false, true,
     " UPDTRollBack() fail"},
    {"staging, rollback fails too: the backup stays", [](Fake& f) { f.move = -1; f.rollBack = -1; }, 26, "C:-26:", true, false, true,
     " UPDTRollBack() fail"},
    {"staging", [](Fake& f) { f.move = -1; }, 26, "C:-26:", true, true, true,
     " Fail to move/extract hda1 and packages!!"},
    {"release after success", [](Fake& f) { f.release = -1; }, 23, "R:-23:", false, true, true, nullptr},
    {"release overrides a write failure", [](Fake& f) { f.patch = -1; f.release = -1; }, 23, "P:-23:", true, true, true, nullptr},
    {"return to the start directory", [](Fake& f) { f.breakStartDirectory = true; }, 2, "R:-2:", false, true, true, nullptr},
    {"return overrides a staging failure", [](Fake& f) { f.move = -1; f.breakStartDirectory = true; }, 2, "C:-2:", true, true, true, nullptr},
    {"configuration failure is ignored", [](Fake& f) { f.updateConfig = -1; }, 0, "R:0:", false, true, true, nullptr},
    {"MTU left alone", [](Fake& f) { f.resetMtu = 0; }, 0, "R:0:", false, true, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(EveryFailure, UpdateFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureRow>& row) {
                             // GoogleTest accepts letters, digits and underscores in a parameter's
                             // name, so other characters become underscores: "analysis 5" turns
                             // into "analysis_5". Names must stay distinct after this change, so
                             // two rows may not differ in punctuation alone.
                             std::string name;
                             for (const char* p = row.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// Entering the directory comes before the analysis, so no package stage runs and the MTU is
// untouched. The buffer release is still called, as part of the clean-up that follows any failure
// at this point.
TEST_F(UpdateSequence, MissingPackageDirectoryFailsWithThreeAndCleansUp) {
    std::filesystem::remove_all(kPackageDir);
    EXPECT_EQ(Run({}), 3);
    EXPECT_EQ(FinalRecord().substr(0, 5), "A:-3:");
    EXPECT_TRUE(log_.Contains(" fail to chdir, errno = 2, No such file or directory"));
    EXPECT_THAT(fake_.calls, ElementsAre("release@A:0"));
}

TEST_F(UpdateSequence, ProgramPathLongerThanThePackageDirectoryBufferFailsCleanly) {
    // The loop below adds 41 characters a turn to these 8: seven turns give 295, the eighth gives
    // 336. The parts are 40 characters long, short enough for a file system, so the directory
    // really exists and the failure must come from the length of the whole path.
    std::string deep = "/tmp/pkg";
    while (deep.size() < 300) deep += "/" + std::string(40, 'd');
    kivo::test::MakeDirectories(deep);
    EXPECT_EQ(Run({}, deep + "/updater"), 3);
    EXPECT_EQ(FinalRecord().substr(0, 5), "A:-3:");
    EXPECT_THAT(fake_.calls, ElementsAre("release@A:0"));
}

// A program name without a slash has no directory part, so the directory is the volume, /volume1
// unless -v names another, followed by /upd@te. The last case uses a volume of 31 characters, the
// longest -v accepts, to show that the suffix still fits behind it.
TEST_F(UpdateSequence, BareProgramNameUsesTheVolumesUpdateDirectory) {
    const struct {
        std::vector<std::string> args;
        std::string directory;
    } cases[] = {
        {{}, "/volume1/upd@te"},
        {{"-v", "/volume2"}, "/volume2/upd@te"},
        {{"-v", "/" + std::string(30, 'v')}, "/" + std::string(30, 'v') + "/upd@te"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        fake_ = Fake{};
        kivo::test::MakeDirectories(c.directory);
        EXPECT_EQ(Run(c.args, "updater"), 0);
        EXPECT_EQ(fake_.analyzeDirectory, c.directory);
        // The 7 characters cut off are "/upd@te": from the 15 of "/volume2/upd@te" the first 8
        // remain, "/volume2".
        EXPECT_EQ(fake_.movedVolume, c.directory.substr(0, c.directory.size() - 7));
        std::filesystem::remove_all(c.directory.substr(0, c.directory.size() - 7));
    }
}

// Compares whole call lists, so a stage that is skipped, added or moved fails the case. A group
// update leaves out the analysis, the backup and the staging, and therefore has nothing to roll
// back to; the flash-only mode leaves out the analysis and the staging but keeps the backup.
TEST_F(UpdateSequence, ModesSkipTheRightStages) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool networkInstall;
        bool failWrite;
        std::vector<std::string> calls;
    } cases[] = {
        {"-x changes nothing", {"-x"}, false, false,
         {std::begin(kFullRun), std::end(kFullRun)}},
        {"group update", {"-g"}, false, false,
         {"resetMtu@A:10", "reserve@A:10", "redBoot@P:0", "countPartitions@P:0",
          "readPartitions@P:0", "init@P:10", "patch@P:60", "updateConfig@C:0", "removeBackup@R:0",
          "release@R:0", "restoreMtu@R:0"}},
        {"group update, write fails: no rollback, backup still removed", {"-g"}, false, true,
         {"resetMtu@A:10", "reserve@A:10", "redBoot@P:0", "countPartitions@P:0",
          "readPartitions@P:0", "init@P:10", "patch@P:60", "removeBackup@P:60", "release@P:60",
          "restoreMtu@P:60"}},
        {"flash only", {"-r", "/volume2"}, false, false,
         {"resetMtu@A:10", "reserve@A:10", "redBoot@P:0", "countPartitions@P:0",
          "readPartitions@P:0", "init@P:10", "backup@P:20", "patch@P:60", "updateConfig@C:0",
          "removeBackup@R:0", "release@R:0", "restoreMtu@R:0"}},
        {"flash only, write fails: rollback", {"-r", "/volume2"}, false, true,
         {"resetMtu@A:10", "reserve@A:10", "redBoot@P:0", "countPartitions@P:0",
          "readPartitions@P:0", "init@P:10", "backup@P:20", "patch@P:60", "rollBack@P:60",
          "removeBackup@P:60", "release@P:60", "restoreMtu@P:60"}},
        {"network install: no configuration", {}, true, false,
         {"analyze@A:10", "resetMtu@A:100", "reserve@A:100", "redBoot@P:0", "countPartitions@P:0",
          "readPartitions@P:0", "init@P:10", "backup@P:20", "patch@P:60", "move@C:0",
          "migrationImage@C:0", "removeBackup@R:0", "release@R:0", "restoreMtu@R:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = Fake{};
        fake_.patch = c.failWrite ? -1 : 0;
        // Set for each case and not just for the network one, because /initrd is on disk and would
        // otherwise carry over to the next case.
        SetNetworkInstall(c.networkInstall);
        EXPECT_EQ(Run(c.args), c.failWrite ? 20 : 0);
        EXPECT_THAT(fake_.calls, ElementsAreArray(c.calls));
    }
}

// These modes do one job and stop, so a single call is expected at progress A:0. A positive answer
// of the disk check becomes the status as it is, for example 10, while -1 comes out as 255.
TEST_F(UpdateSequence, DiskCheckAndConfigurationModes) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int checkDisk;
        int updateConfig;
        int status;
        std::vector<std::string> calls;
    } cases[] = {
        {"-d wins over -c", {"-c", "before_service_start", "-d", "/volume3"}, 10, 0, 10,
         {"checkDiskVersion@A:0"}},
        {"-d bad call is 255", {"-d", "/volume3"}, -1, 0, 255, {"checkDiskVersion@A:0"}},
        {"-c success", {"-c", "before_service_start", "-p", "/tmp/VERSION"}, 0, 0, 0,
         {"updateConfig@A:0"}},
        {"-c failure is 255", {"-c", "all"}, 0, -1, 255, {"updateConfig@A:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = Fake{};
        fake_.checkDisk = c.checkDisk;
        fake_.updateConfig = c.updateConfig;
        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_THAT(fake_.calls, ElementsAreArray(c.calls));
        EXPECT_EQ(FinalRecord(), "A:0:      ");
    }
    // Belongs to the last case, "-c all" without -p: the file name is empty and the last argument
    // is 1.
    EXPECT_EQ(fake_.configArgs, "|all|1");
}

// A path or volume that does not fit its buffer is refused: cut, it would name another file.
// The event name is no path and keeps being cut.
TEST_F(UpdateSequence, PathOptionsThatDoNotFitAreRefusedOthersAreCut) {
    // 5 characters of "/tmp/" and 122 more make 127, the longest -p value accepted. The cases add
    // one letter to get the shortest value that is refused.
    const std::string file127 = "/tmp/" + std::string(122, 'f');
    // 1 + 30 = 31 characters, the longest volume accepted; as with the path, one more letter makes
    // it too long.
    const std::string volume31 = "/" + std::string(30, 'v');
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* refusal;  // the option named in the refusal line, or none
        std::vector<std::string> calls;
    } cases[] = {
        {"-p of 128 characters", {"-c", "all", "-p", file127 + "g"}, 255, "[p] is longer than 127",
         {}},
        {"-p of 127 characters", {"-c", "all", "-p", file127}, 0, nullptr, {"updateConfig@A:0"}},
        {"-d of 32 characters", {"-d", volume31 + "d"}, 255, "[d] is longer than 31", {}},
        {"-d of 31 characters", {"-d", volume31}, 0, nullptr, {"checkDiskVersion@A:0"}},
        {"-v of 32 characters", {"-v", volume31 + "v"}, 255, "[v] is longer than 31", {}},
        {"-r of 32 characters", {"-r", volume31 + "r"}, 255, "[r] is longer than 31", {}},
        {"-r of 4096 characters", {"-r", std::string(4096, 'r')}, 255, "[r] is longer than 31",
         {}},
        {"a later -v cannot make a refused one good",
         {"-v", volume31 + "v", "-v", "/volume2"}, 255, "[v] is longer than 31", {}},
        {"-c event of 80 characters is cut to 63", {"-c", std::string(80, 'e'), "-p", file127}, 0,
         nullptr, {"updateConfig@A:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = Fake{};
        log_.Clear();
        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_THAT(fake_.calls, ElementsAreArray(c.calls));
        EXPECT_EQ(FinalRecord(), "A:0:      ");
        // Exactly one refusal is expected even when a second, good -v follows. The first bad value
        // decides the run, so the later one must not bring it back to life.
        const auto refusals = log_.Matching("updater: the value of option");
        if (c.refusal != nullptr) {
            ASSERT_EQ(refusals.size(), 1u) << log_.Dump();
            EXPECT_THAT(refusals[0], HasSubstr(c.refusal));
        } else {
            EXPECT_TRUE(refusals.empty()) << log_.Dump();
        }
    }
    // Reads what the last case left, so that case has to stay last: the path arrives whole with
    // its 127 characters and the event with 63 of its 80.
    EXPECT_EQ(fake_.configArgs, file127 + "|" + std::string(63, 'e') + "|1");
}

// The configuration upgrade reads its -p file; something there that is no regular file would
// block it (a FIFO) or be read from (a device), so it is refused before anything runs.
TEST_F(UpdateSequence, VersionFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
    // Opening a FIFO for reading waits until someone opens it for writing. Nobody does here, so an
    // updater that simply opened the file would hang.
    ASSERT_EQ(mkfifo("/tmp/version.fifo", 0644), 0);
    kivo::test::MakeDirectories("/tmp/version.dir");
    WriteFile("/tmp/VERSION", "buildnumber=\"1000\"\n");
    ASSERT_EQ(symlink("/tmp/VERSION", "/tmp/version.link"), 0);
    const struct {
        const char* path;
        // True when the path must reach the configuration upgrade. A link to a regular file counts
        // as that file, and a missing file is passed on too, as it is not something that could
        // block.
        bool handedOn;
    } cases[] = {
        {"/tmp/version.fifo", false}, {"/tmp/version.dir", false}, {"/dev/zero", false},
        {"/tmp/VERSION", true},       {"/tmp/version.link", true}, {"/tmp/missing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fake_ = Fake{};
        log_.Clear();
        alarm(20);  // a run that blocks ends the test program instead of hanging it
        const int status = Run({"-c", "before_service_start", "-p", c.path});
        alarm(0);
        if (c.handedOn) {
            EXPECT_EQ(status, 0);
            EXPECT_THAT(fake_.calls, ElementsAre("updateConfig@A:0"));
        } else {
            EXPECT_EQ(status, 255);
            EXPECT_TRUE(fake_.calls.empty());
            EXPECT_TRUE(log_.Contains(std::string(" version file [") + c.path +
                                      "] is not a regular file"))
                << log_.Dump();
        }
    }
    unlink("/tmp/version.fifo");
    unlink("/tmp/version.link");
    rmdir("/tmp/version.dir");
}

// A rollback that stops half-way keeps the backup and says where it is and what to do with it,
// in the system log, the update log and the message file.
TEST_F(UpdateSequence, FailedRollbackKeepsTheBackupAndSaysHowToRecover) {
    fake_.patch = -1;
    fake_.rollBack = -1;
    EXPECT_EQ(Run({"-r", "/volume1"}), 20);
    // The backup folder lies in the package directory even though the run names /volume1 with -r,
    // so the hints must be built from the program's path and not from the volume.
    const std::string backup = std::string(kPackageDir) + "/b@ckup";
    EXPECT_TRUE(log_.Contains(" the flash backup stays in " + backup +
                              ": write each mtd_<partition> file back by hand"))
        << log_.Dump();
    EXPECT_TRUE(log_.Contains("\"/bin/dd if=" + backup +
                              "/mtd_<partition> of=<its /dev/mtdN> bs=131072\""));
    EXPECT_THAT(ReadFile(kUpdateLogPath),
                HasSubstr("\tThe flash could not be restored. Its backup is kept in " + backup +
                          ": write each mtd_<partition> file back to its flash partition before "
                          "the system restarts.\n"));
    EXPECT_EQ(ReadFile(kMessagePath),
              "extramsg=\"The update failed and the flash could not be restored. Do not restart "
              "the system: write each file mtd_<partition> of " + backup +
                  " back to its flash partition first.\"\n");

    // A rollback that succeeds leaves no such hint.
    unlink(kMessagePath);
    fake_ = Fake{};
    fake_.patch = -1;
    log_.Clear();
    EXPECT_EQ(Run({"-r", "/volume1"}), 20);
    EXPECT_FALSE(log_.Contains("backup stays"));
    EXPECT_FALSE(kivo::test::PathExists(kMessagePath));
}

// ---------------------------------------------------------------------------------------------
// The update lock.

// Holds the update lock through an open file of its own, as another updater process would
// (flock locks belong to the open file, so a second open in this process conflicts too).
class OtherUpdater {
public:
    // Creates the file with mode 0600, the same mode the updater's own lock file has, so that a
    // run meets a proper lock file that is taken and not one it would remove and replace.
    OtherUpdater() : fd_(open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    // The object owns its descriptor; a copy would close the same number twice and could hit a
    // file opened in between.
    OtherUpdater(const OtherUpdater&) = delete;
    OtherUpdater& operator=(const OtherUpdater&) = delete;
    // Closing the only descriptor of this open file also drops the lock, so destroying the object
    // is what lets the next run in.
    ~OtherUpdater() { close(fd_); }

private:
    int fd_;
};

// A run that finds the lock taken refuses before it writes anything: no progress record (the
// running update's stays as it is), no update log line, no stage. The disk check mounts the
// disk's system partition, which the update may be using, so it refuses too. Help and option
// errors are answered without touching the running update's records.
TEST_F(UpdateSequence, SecondRunRefusesWhileTheLockIsHeld) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> calls;
    } cases[] = {
        {"update", {}, 41, {}},
        {"flash only", {"-r", "/volume1"}, 41, {}},
        {"group update", {"-g"}, 41, {}},
        {"configuration upgrade", {"-c", "before_service_start", "-p", "/tmp/VERSION"}, 41, {}},
        {"disk check", {"-d", "/volume1/upd@te"}, 41, {}},
        {"help", {"-h"}, 0, {}},
        {"invalid option", {"-z"}, 255, {}},
    };
    // Lives through the whole loop, so every case meets the taken lock, including the help and
    // option errors that must still get their usual answer.
    OtherUpdater other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = Fake{};
        log_.Clear();
        WriteFile(kProgressPath, "P:42:      ");
        WriteFile(kUpdateLogPath, "running\n");
        // The refused runs create this file, and the help and invalid option cases later in the
        // table must find none.
        unlink(kMessagePath);
        // Comparing the text would miss a record rewritten with the same contents. The inode shows
        // whether the file was replaced, the modification time whether it was written again.
        struct stat before {};
        ASSERT_EQ(stat(kProgressPath, &before), 0);

        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_THAT(fake_.calls, ElementsAreArray(c.calls));
        if (c.status == 41) {
            EXPECT_EQ(ReadFile(kProgressPath), "P:42:      ");
            struct stat after {};
            ASSERT_EQ(stat(kProgressPath, &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(ReadFile(kUpdateLogPath), "running\n");
            EXPECT_EQ(ReadFile(kMessagePath),
                      "extramsg=\"Another update is in progress. Please wait until it has "
                      "finished.\"\n");
            EXPECT_TRUE(log_.Contains(" another update is running (/var/run/kivoupdate.lock is "
                                      "locked), nothing done"))
                << log_.Dump();
        } else {
            EXPECT_EQ(ReadFile(kProgressPath), "P:42:      ");
            EXPECT_EQ(ReadFile(kUpdateLogPath), "running\n");
            EXPECT_FALSE(kivo::test::PathExists(kMessagePath));
        }
    }
}

// Every stage of an update, and a configuration upgrade, runs under the lock; it is gone when
// the run is over, whatever its result.
TEST_F(UpdateSequence, TheLockIsHeldForTheWholeRunAndReleasedAfter) {
    // Static because a lambda without captures can still use a static local, and the operations
    // must stay plain function pointers. It outlives the test body, hence the clear before use.
    static std::vector<bool> heldAt;
    heldAt.clear();
    UPDT_STAGE_OPS ops = FakeStages();
    // Replaces the fake that fills in the model text. That does no harm here, because the failing
    // doPatch below ends the run before the staging fake, which checks the text, is reached.
    ops.analyze = [](int, UPDT_PATCH_INFO*) { return heldAt.push_back(LockIsHeld()), 0; };
    ops.doPatch = [](const KIVO_FIS_RECORD*, int) { return heldAt.push_back(LockIsHeld()), -1; };
    ops.releaseMtdBuffer = [] { return heldAt.push_back(LockIsHeld()), 0; };
    ops.updateConfig = [](const char*, const char*, int) {
        return heldAt.push_back(LockIsHeld()), 0;
    };
    // Run builds its own table of fakes, so the changed one needs this small copy of it. The
    // strings are again complete before pointers to them are taken.
    const auto run = [&ops](std::vector<std::string> args) {
        args.insert(args.begin(), "/tmp/pkg/updater");
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        return UPDTMain(static_cast<int>(args.size()), argv.data(), ops);
    };
    EXPECT_EQ(run({}), 20);
    EXPECT_FALSE(LockIsHeld());
    EXPECT_EQ(run({"-c", "before_service_start", "-p", "/tmp/VERSION"}), 0);
    EXPECT_FALSE(LockIsHeld());
    // The four entries are the analysis, the failed write and the release of the first run, then
    // the configuration upgrade of the second. The first run adds none for the configuration, as
    // its write failure ends it earlier.
    EXPECT_THAT(heldAt, ElementsAre(true, true, true, true));
    EXPECT_EQ(chdir("/"), 0);
}

// Whatever takes the lock file's name is removed, never opened for writing or followed, and the
// run goes on with a lock file of its own.
TEST_F(UpdateSequence, APlantedLockFileIsReplaced) {
    WriteFile("/tmp/victim", "precious\n");
    const struct {
        const char* name;
        void (*plant)();
    } cases[] = {
        {"symbolic link", [] { ASSERT_EQ(symlink("/tmp/victim", kLockPath), 0); }},
        {"dangling symbolic link", [] { ASSERT_EQ(symlink("/tmp/nowhere", kLockPath), 0); }},
        {"hard link",
         [] {
             // A hard link can't cross file systems, so this victim has to lie in /var/run beside
             // the lock and not in /tmp like the others.
             WriteFile("/var/run/victim", "precious\n");
             ASSERT_EQ(link("/var/run/victim", kLockPath), 0);
         }},
        {"FIFO", [] { ASSERT_EQ(mkfifo(kLockPath, 0600), 0); }},
        {"another user's file",
         [] {
             WriteFile(kLockPath, "");
             ASSERT_EQ(chown(kLockPath, 65534, 65534), 0);
         }},
        {"empty directory", [] { ASSERT_EQ(mkdir(kLockPath, 0755), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lock file the previous case's run made. It removes a link itself and not its
        // target, so the victim files survive this step too.
        std::filesystem::remove(kLockPath);
        c.plant();
        fake_ = Fake{};
        log_.Clear();
        // If the updater opened the planted FIFO in a blocking way, it would wait without end; the
        // alarm stops the test program after 20 seconds.
        alarm(20);
        EXPECT_EQ(Run({}), 0);
        alarm(0);
        EXPECT_TRUE(log_.Contains(" /var/run/kivoupdate.lock is not a regular file of its own, "
                                  "removed"))
            << log_.Dump();
        struct stat status {};
        // lstat does not follow links, so a symbolic link left at the name would show up as a
        // link. With stat, a link to the regular victim file would pass the next check.
        ASSERT_EQ(lstat(kLockPath, &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        // A count of 1 shows that the file is a new one: the planted hard link shares its file
        // with the victim and has a count of 2.
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFile("/tmp/victim"), "precious\n");
        EXPECT_FALSE(kivo::test::PathExists("/tmp/nowhere"));
    }
    EXPECT_EQ(ReadFile("/var/run/victim"), "precious\n");
    std::filesystem::remove(kLockPath);
    unlink("/tmp/victim");
    unlink("/var/run/victim");
}

// A folder with files at the lock's name is moved aside whole, and the run takes the lock; a
// name that cannot be cleared (a folder that is a mount point) makes the run wait like a lock
// held by another run and refuse with 41, without any stage or status record: never an update
// without the lock that a second run, meeting the same name, would run beside.
TEST_F(UpdateSequence, ALockNameThatCannotBeTakenRefusesTheRunAfterTheWait) {
    std::filesystem::remove_all(kLockPath);
    ASSERT_EQ(mkdir(kLockPath, 0755), 0);
    WriteFile(std::string(kLockPath) + "/kept", "someone's\n");
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(fake_.lockHeld, true);
    const auto moved = log_.Matching(" /var/run/kivoupdate.lock is a folder, moved to ");
    ASSERT_EQ(moved.size(), 1u) << log_.Dump();
    // " moved to " is 10 characters long, so the rest of the line is the new place of the folder.
    // This relies on the log line ending with that path.
    const std::string aside = moved[0].substr(moved[0].find(" moved to ") + 10);
    EXPECT_EQ(ReadFile(aside + "/kept"), "someone's\n");
    std::filesystem::remove_all(aside);
    struct stat status {};
    ASSERT_EQ(lstat(kLockPath, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    std::filesystem::remove(kLockPath);

    ASSERT_EQ(mkdir(kLockPath, 0755), 0);
    // The kernel refuses to remove or rename a folder that is a mount point, which makes this a
    // name the updater can't clear, even as root.
    ASSERT_EQ(mount("kivo-busy", kLockPath, "tmpfs", 0, "size=64k"), 0);
    WriteFile(kProgressPath, "P:42:      ");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          std::vector<std::string>{"-c", "before_service_start", "-p", "/tmp/VERSION"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        fake_ = Fake{};
        log_.Clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(args), 41);
        // The run has to keep trying for about two seconds before it gives up. The bound lies a
        // little below that, so that rounding in the timing does not fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
        EXPECT_TRUE(fake_.calls.empty()) << ::testing::PrintToString(fake_.calls);
        EXPECT_EQ(ReadFile(kProgressPath), "P:42:      ");
        EXPECT_TRUE(
            log_.Contains(" /var/run/kivoupdate.lock is not the update lock and cannot be "
                          "removed, nothing done"))
            << log_.Dump();
        EXPECT_FALSE(log_.Contains("going on without it")) << log_.Dump();
    }
    // The mount has to go before the folder can be removed, and both before the next test, which
    // would otherwise be refused the lock as well.
    ASSERT_EQ(umount2(kLockPath, MNT_DETACH), 0);
    ASSERT_EQ(rmdir(kLockPath), 0);
}

// A /var of its own for one case: an empty /var/log and whatever /var/run the case makes (or
// none). Unmounted, with every mount beneath it, when the case is over.
class PrivateVar {
  public:
    PrivateVar() {
        // The new file system covers the /var that is there, with its lock file and logs, and
        // unmounting brings the old one back unchanged. The result is kept so that the destructor
        // does not unmount a /var this object never covered.
        mounted_ = mount("kivo-var", "/var", "tmpfs", MS_NOSUID, "mode=0755") == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
        kivo::test::MakeDirectories("/var/log");
    }
    PrivateVar(const PrivateVar&) = delete;
    PrivateVar& operator=(const PrivateVar&) = delete;
    ~PrivateVar() {
        // MNT_DETACH takes the tree away at once, even if a descriptor in it is still open, and
        // includes a /var/run mounted on top by the case.
        if (mounted_) umount2("/var", MNT_DETACH);
    }

  private:
    bool mounted_ = false;
};

void MakeRunDirectory(mode_t mode) {
    ASSERT_EQ(mkdir("/var/run", 0700), 0);
    // mkdir's mode is reduced by the process's umask, chmod's is not. With a umask of 022, mkdir
    // with 0777 would give 0755, and the cases for a directory that anyone may write to would test
    // nothing.
    ASSERT_EQ(chmod("/var/run", mode), 0);
}

// A read-only /var/run, holding the lock file made before it became read-only or not.
void MakeReadOnlyRunDirectory(bool withLockFile) {
    MakeRunDirectory(0755);
    // /var/run gets a file system of its own so that it can be made read-only while /var/log
    // beside it stays writable for the update log.
    ASSERT_EQ(mount("kivo-run", "/var/run", "tmpfs", MS_NOSUID, "mode=0755"), 0);
    // Has to happen before the remount, after which no file can be created. An existing file can
    // still be opened for reading and locked there, which is why the case with the file expects a
    // held lock and the one without does not.
    if (withLockFile) WriteFile(kLockPath, "", 0600);
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
}

// A help run of another process that holds the update lock while it prints: its standard
// output is a pipe that is full until the drainer, a second process, starts reading it a while
// later. Both are waited for when the object goes.
class HelpRunHoldingTheLock {
  public:
    explicit HelpRunHoldingTheLock(std::chrono::milliseconds drainAfter) {
        int pipeFds[2];
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        (void)fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
        const int flags = fcntl(pipeFds[1], F_GETFL);
        (void)fcntl(pipeFds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string fill(4096, 'x');
        // The write end does not block during this loop, so the write that finds the pipe full
        // fails and ends it. The old flags are put back afterwards, because the help run has to
        // block on the full pipe and not get an error.
        while (write(pipeFds[1], fill.data(), fill.size()) > 0) {
        }
        (void)fcntl(pipeFds[1], F_SETFL, flags);
        help_ = fork();
        if (help_ == 0) {
            // Unbuffered: the usage text blocks on the full pipe while the run holds the lock.
            setvbuf(stdout, nullptr, _IONBF, 0);
            if (dup2(pipeFds[1], STDOUT_FILENO) < 0) _exit(99);
            std::string program = "/tmp/pkg/updater";
            std::string option = "-h";
            char* argv[] = {program.data(), option.data(), nullptr};
            // _exit ends the child without running the parent's exit handlers or the rest of the
            // tests a second time.
            _exit(UPDTMain(2, argv, FakeStages()));
        }
        // Closed before the second fork, so the drainer does not inherit a write end. It would
        // otherwise keep its own pipe open and wait for an end of file that can't come.
        close(pipeFds[1]);
        // Waits up to 500 times 10 ms, about 5 seconds, for the child to take the lock. Without
        // this the run under test could start first and never meet the lock.
        for (int i = 0; i < 500 && !LockIsHeld(); ++i) usleep(10'000);
        EXPECT_TRUE(LockIsHeld()) << "the help run did not take the lock";
        drainer_ = fork();
        if (drainer_ == 0) {
            // Until this delay is over the help run is stuck in its output and keeps the lock.
            // Once the pipe is read, it finishes and releases it.
            usleep(static_cast<useconds_t>(drainAfter.count() * 1000));
            char buffer[4096];
            while (read(pipeFds[0], buffer, sizeof buffer) > 0) {
            }
            _exit(0);
        }
        close(pipeFds[0]);
    }
    HelpRunHoldingTheLock(const HelpRunHoldingTheLock&) = delete;
    HelpRunHoldingTheLock& operator=(const HelpRunHoldingTheLock&) = delete;
    // Waits for the help run first and demands status 0, then for the drainer, which ends by
    // itself when the last write end is closed by the help run's exit.
    ~HelpRunHoldingTheLock() {
        int status = 0;
        EXPECT_EQ(waitpid(help_, &status, 0), help_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "help run status " << status;
        waitpid(drainer_, nullptr, 0);
    }

  private:
    pid_t help_ = -1;
    pid_t drainer_ = -1;
};

// Only another run that holds the lock for the whole wait turns a run away. However /var/run
// looks (a /tmp-like one of mode 1777, one anyone may write to, a read-only one, none at all, as
// when the boot scripts run -c before it exists), an update, a configuration upgrade and a disk
// check run: the record (A, 0) and the update log line are written and the migration (or the
// check) runs, under the lock wherever one can be had, and without it otherwise, after saying
// why. A help run holds the lock for a moment only; a run that starts then waits for it.
TEST_F(UpdateSequence, TheUpdateLockTurnsAwayOnlyASecondRun) {
    // kHeld means the run does its work under the lock, kNone that it does the work without one
    // and says so, kRefused that it gives up with 41.
    enum class Lock { kHeld, kNone, kRefused };
    const struct {
        const char* name;
        std::function<void()> arrange;
        Lock lock;
        const char* logLine;  // a diagnostic the case must leave, or none
        bool helpRun = false;
    } states[] = {
        {"root's /var/run", [] { MakeRunDirectory(0755); }, Lock::kHeld, nullptr},
        {"a /tmp-like /var/run", [] { MakeRunDirectory(01777); }, Lock::kHeld, nullptr},
        {"a /var/run anyone may write to", [] { MakeRunDirectory(0777); }, Lock::kHeld,
         " /var/run may be changed by other users (mode 0777): they could remove the update "
         "lock"},
        {"a read-only /var/run", [] { MakeReadOnlyRunDirectory(false); }, Lock::kNone,
         " fail to open /var/run/kivoupdate.lock, errno = 30, "},
        {"a read-only /var/run with the lock file", [] { MakeReadOnlyRunDirectory(true); },
         Lock::kHeld, nullptr},
        {"no /var/run", [] {}, Lock::kNone,
         " fail to open /var/run for the update lock, errno = 2, "},
        {"the lock held by another run", [] { MakeRunDirectory(0755); }, Lock::kRefused,
         " another update is running (/var/run/kivoupdate.lock is locked), nothing done"},
        {"the lock held by a help run that ends within the wait", [] { MakeRunDirectory(0755); },
         Lock::kHeld, nullptr, true},
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* stage;     // the call that does the mode's work
        const char* progress;  // the record the run ends with, up to its second colon
    } modes[] = {
        {"update", {}, "updateConfig", "R:0"},
        {"configuration upgrade",
         {"-c", "before_service_start", "-p", "/tmp/VERSION"},
         "updateConfig",
         "A:0"},
        {"disk check", {"-d", "/volume1/upd@te"}, "checkDiskVersion", "A:0"},
    };
    for (const auto& state : states) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(state.name) + ", " + mode.name);
            // Each of the 24 pairs of state and mode gets a new /var, so no lock file or log line
            // carries over. It is declared before the lock holders below, so that they are gone
            // when it is unmounted.
            const PrivateVar var;
            state.arrange();
            fake_ = Fake{};
            log_.Clear();
            WriteFile(kProgressPath, "P:42:      ");
            unlink(kMessagePath);
            std::optional<OtherUpdater> other;
            if (state.lock == Lock::kRefused) other.emplace();
            std::optional<HelpRunHoldingTheLock> help;
            // 300 ms is well within the wait of about two seconds, so the run must get the lock in
            // the end and not be refused.
            if (state.helpRun) help.emplace(std::chrono::milliseconds(300));

            const auto start = std::chrono::steady_clock::now();
            const int status = Run(mode.args);
            const auto took = std::chrono::steady_clock::now() - start;
            // Waits for both child processes, so the help run's status is checked and its log line
            // is in place before the update log is read.
            help.reset();
            other.reset();

            // A full update makes many calls, so the one that does the mode's work is searched for
            // by name instead of comparing the whole list.
            const bool staged =
                std::any_of(fake_.calls.begin(), fake_.calls.end(), [&](const std::string& call) {
                    return call.starts_with(std::string(mode.stage) + "@");
                });
            const std::string updateLog = ReadFile(kUpdateLogPath);
            if (state.logLine != nullptr) {
                EXPECT_TRUE(log_.Contains(state.logLine)) << log_.Dump();
            }
            if (state.lock == Lock::kRefused) {
                EXPECT_EQ(status, 41);
                EXPECT_GE(took, std::chrono::milliseconds(1900)) << "refused without waiting";
                EXPECT_TRUE(fake_.calls.empty());
                EXPECT_EQ(CurrentProgress(), "P:42");
                EXPECT_EQ(updateLog, "");
                EXPECT_EQ(ReadFile(kMessagePath),
                          "extramsg=\"Another update is in progress. Please wait until it has "
                          "finished.\"\n");
                continue;
            }
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(staged) << ::testing::PrintToString(fake_.calls);
            EXPECT_EQ(fake_.lockHeld, state.lock == Lock::kHeld);
            EXPECT_EQ(CurrentProgress(), mode.progress);
            // The help run's line, if any, then this run's.
            const std::string startLine = "\tStart of the update...\n";
            // The position moves on by one after each hit, so repeated lines are counted. A help
            // run writes a start line as well, which makes two in its case.
            std::size_t starts = 0;
            for (auto at = updateLog.find(startLine); at != std::string::npos;
                 at = updateLog.find(startLine, at + 1)) {
                ++starts;
            }
            EXPECT_EQ(starts, state.helpRun ? 2u : 1u) << updateLog;
            // Checks both directions: the notice must appear when no lock could be had and must be
            // missing when the run holds one.
            EXPECT_EQ(log_.Contains(" no update lock, going on without it"),
                      state.lock == Lock::kNone)
                << log_.Dump();
            EXPECT_FALSE(log_.Contains("another update is running"));
            EXPECT_FALSE(kivo::test::PathExists(kMessagePath));
        }
    }
}

TEST_F(UpdateSequence, InvalidOptionsExit255) {
    // An unknown option and a -v without its value are reported the same way, with ? in place of
    // the letter, and before any stage has run.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-z"}, std::vector<std::string>{"-v"}}) {
        fake_ = Fake{};
        log_.Clear();
        EXPECT_EQ(Run(args), 255);
        EXPECT_TRUE(fake_.calls.empty());
        EXPECT_TRUE(log_.Contains(" updater: invalid option [?]")) << log_.Dump();
        EXPECT_EQ(FinalRecord(), "A:0:      ");
    }
}

TEST_F(UpdateSequence, JuniorBoardSelectsTheSmallLayout) {
    kivo::test::MakeDirectories("/etc.defaults");
    WriteFile("/etc.defaults/kivoinfo.conf", "unique=\"kivo_ppc_model_junior\"\n");
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(log_.Contains(" This is junior, gszDevMtdPartition=[/dev/mtd5]"));
    EXPECT_EQ(gnPartitionCount, 6);
    EXPECT_STREQ(gPatchInfo[5].name, "FIS Directory");
    // The small layout has six entries, 0 to 5, and the one behind them has no name, so code that
    // walks the table until a null name stops in the right place.
    EXPECT_EQ(gPatchInfo[6].name, nullptr);
}

TEST_F(UpdateSequence, StartDirectoryThatCannotBeOpenedFailsWithOne) {
    // Without privileges, a directory with search but no read permission can be entered but not
    // opened.
    kivo::test::MakeDirectories("/tmp/locked");
    ASSERT_EQ(chmod("/tmp/locked", 0111), 0);
    // The updater runs as an ordinary user below and must still be able to create its update log,
    // which the test reads at the end.
    ASSERT_EQ(chmod("/var/log", 0777), 0);
    // The update lock's directory belongs to the user the updater runs as.
    std::filesystem::remove(kLockPath);
    ASSERT_EQ(chown("/var/run", 65534, 65534), 0);
    // Giving up root can't be undone, so it is done in a child. The parent judges the run by the
    // exit status and the files, as the child's fake_ and captured log are copies it can't see.
    const pid_t child = fork();
    if (child == 0) {
        // The group has to change first, since a process that has given up root may no longer
        // change it. 99 marks a failed preparation and can't be confused with the expected status
        // 1.
        if (setgid(65534) != 0 || setuid(65534) != 0 || chdir("/tmp/locked") != 0) _exit(99);
        std::string program = "/tmp/pkg/updater";
        char* argv[] = {program.data(), nullptr};
        _exit(UPDTMain(1, argv, FakeStages()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(FinalRecord().substr(0, 5), "A:-1:");
    EXPECT_THAT(ReadFile(kUpdateLogPath), HasSubstr("\tFailed to accomplish the update! (errno = 1)\n"));
    // /var/log and /var/run are shared by the tests of this program, so the modes and the owner
    // are put back and the lock file of the other user is removed.
    chmod("/var/log", 0755);
    std::filesystem::remove(kLockPath);
    chown("/var/run", 0, 0);
}

// Either a model name or a hardware version can make a board junior. The pairs mark the limits:
// "-j" counts at the end of the version, in lower case and with its dash, so "board-J" and "j" do
// not. Without a model name, or with one as short as "short", even a version ending in "-j" is not
// enough.
TEST(BoardKind, Decision) {
    const struct {
        const char* unique;
        const char* hwVersion;
        bool junior;
    } cases[] = {
        {nullptr, "x-j", false},          {"short", "board-j", false},
        {"sdkdebug", nullptr, true},      {"sdkdebug_x", nullptr, true},
        {"model_junior", nullptr, true},  {"model_juniors", "board-j", true},
        {"model_x", "board-j", true},     {"model_x", "board-J", false},
        {"model_x", "j", false},          {"model_x", "-j", true},
        {"model_x", nullptr, false},      {"model_x", "board", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::IsJuniorBoard(c.unique, c.hwVersion), c.junior)
            << (c.unique ? c.unique : "(none)") << " " << (c.hwVersion ? c.hwVersion : "(none)");
    }
}

}  // namespace
