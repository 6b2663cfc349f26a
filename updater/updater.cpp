// The updater's entry and its update sequence.
//
// Start-up writes the progress record (A, 0) and a line to the update log in every mode, then
// the options select help, disk check (-d), configuration upgrade (-c) or an update.
//
// Runs that change the appliance (an update, a configuration upgrade, a disk check) first take
// the update lock; a run that finds it held by another run, or its name taken by something that
// cannot be cleared, for the whole of a short wait refuses with error 41 before it writes any
// status record. Where no lock can be had at all (no /var/run, a read-only one), the run logs
// why and goes on.
//
// An update moves through the stages A (analysis), P (flash work), C (staging and
// configuration) and R (result); the stage letter only moves forward. The first failure sets the
// update error number and leaves the sequence: failures while writing the flash or staging go
// through the rollback path first. The backup directory goes at the end of the run unless a
// rollback failed: then it holds the only copy of the partitions that were not restored. Every
// path after the start directory was opened ends in the clean-up, which releases the flash
// driver buffer, restores the MTU, returns to the start directory, logs a failure line and
// writes the final progress record: the stage letter with the negated error number, which is
// also the exit status.
#include "updater/updater.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/status_files.h"
#include "common/update_errors.h"
#include "corelib/durability.h"
#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "flash/flash_writer.h"
#include "flash/partition_model.h"
#include "updater/board_kind.h"
#include "updater/update_lock.h"

namespace {

constexpr char kOptions[] = "hgxv:r:c:p:d:";
constexpr char kDefaultVolume[] = "/volume1";
constexpr char kInstalledVersionFile[] = "/etc.defaults/VERSION";
// How long a run waits for the update lock that another run holds before it refuses.
constexpr std::chrono::milliseconds kLockWait(2000);

constexpr std::array<const char*, 7> kUsage = {
    "updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version "
    "file]] [-d vol]",
    " -g: for group update",
    " -c: Do configuration upgrade",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KivoUpgrade.tar, default to mv hda1.tgz to KivoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

// The banner of -h is kept scrambled in the binary and decoded as it is printed.
constexpr unsigned char kBannerKey = 0x5A;

template <std::size_t N>
struct Scrambled {
    std::array<unsigned char, N - 1> bytes{};
    consteval explicit Scrambled(const char (&text)[N]) {
        for (std::size_t i = 0; i + 1 < N; ++i) {
            bytes[i] = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) ^ kBannerKey);
        }
    }
};

constexpr Scrambled kBannerHead("KOS firmware updater, build ");
constexpr int kBannerNumber = 3211;
constexpr Scrambled kBannerTail(", system update tool");

template <std::size_t N>
void PrintScrambled(const Scrambled<N>& text) {
    for (unsigned char byte : text.bytes) std::putchar(byte ^ kBannerKey);
}

void PrintUsage() {
    PrintScrambled(kBannerHead);
    std::printf("%04d", kBannerNumber);
    PrintScrambled(kBannerTail);
    std::putchar('\n');
    for (const char* line : kUsage) std::printf("%s\n", line);
    std::fflush(stdout);
}

// Copies an option value that is not a path, cut to what the buffer holds.
template <std::size_t N>
void CopyCut(char (&buffer)[N], const char* value) {
    std::snprintf(buffer, N, "%s", value);
}

// Copies a path option value; false, with nothing copied, when it does not fit. A cut path
// names another file or volume, so it is refused rather than used.
template <std::size_t N>
[[nodiscard]] bool CopyWhole(char (&buffer)[N], const char* value) {
    if (std::strlen(value) >= N) return false;
    std::memcpy(buffer, value, std::strlen(value) + 1);
    return true;
}

struct Options {
    char volume[32] = "";
    char event[64] = "";
    char versionFile[128] = "";
    bool groupUpdate = false;
    bool flashOnly = false;
    bool configUpgrade = false;
    bool diskCheck = false;
};

enum class Scan { kRun, kHelp, kInvalid, kTooLong };

// What the scan found; it logs nothing, so that the start-up records come first.
struct ScanResult {
    Scan scan = Scan::kRun;
    int option = 0;       // the option character of kInvalid and kTooLong
    std::size_t max = 0;  // the longest value that option takes (kTooLong)
};

ScanResult ScanOptions(int argc, char** argv, Options& options) {
    optind = 0;  // full re-initialisation, so the scan can run more than once in a process
    int option;
    const auto tooLong = [&option](std::size_t size) {
        return ScanResult{Scan::kTooLong, option, size - 1};
    };
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
            case 'h':
                return {Scan::kHelp};
            case 'g':
                options.groupUpdate = true;
                break;
            case 'v':
                if (!CopyWhole(options.volume, optarg)) return tooLong(sizeof options.volume);
                break;
            case 'x':
                break;  // staging always moves the archive; nothing to decompress
            case 'r':
                if (!CopyWhole(options.volume, optarg)) return tooLong(sizeof options.volume);
                options.flashOnly = true;
                break;
            case 'c':
                CopyCut(options.event, optarg);
                options.configUpgrade = true;
                break;
            case 'p':
                if (!CopyWhole(options.versionFile, optarg)) {
                    return tooLong(sizeof options.versionFile);
                }
                break;
            case 'd':
                if (!CopyWhole(options.volume, optarg)) return tooLong(sizeof options.volume);
                options.diskCheck = true;
                break;
            default:
                return {Scan::kInvalid, option};
        }
    }
    return {Scan::kRun};
}

// The modes that change the appliance: an update writes the flash and stages the package, a
// configuration upgrade rewrites settings files, a disk check mounts and unmounts the disk's
// system partition on /tmpRoot, which an update may be using.
bool ChangesTheAppliance(const ScanResult& scan) {
    return scan.scan == Scan::kRun;
}

// A second run refuses before it writes anything: the progress file, the update log and the
// flash belong to the run that holds the lock. Only the hint goes to the message file.
int RefuseWhileAnotherRuns() {
    KIVO_LOG_ERR("%s:%d another update is running (%s/%s is locked), nothing done",
                 kUpdateLockDirectory, kUpdateLockName);
    UPDTSetMessage(kMsgUpdateRunning);
    return UPDT_ERR_APPLY_LOCK;
}

// The lock file's name is taken by something that cannot be cleared away: without the lock the
// run could not tell whether another one is changing the appliance, so it does nothing.
int RefuseWithoutTheLock() {
    KIVO_LOG_ERR("%s:%d %s/%s is not the update lock and cannot be removed, nothing done",
                 kUpdateLockDirectory, kUpdateLockName);
    return UPDT_ERR_APPLY_LOCK;
}

// The -p file is read by the configuration upgrade. A FIFO or device there would block it or
// be read from: only a regular file (or a name that does not exist, which the upgrade reports
// itself) is handed on.
bool VersionFileIsUsable(const char* path) {
    if (path[0] == '\0') return true;
    const kivo::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd) return errno == ENOENT;
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        KIVO_LOG_ERR("%s:%d version file [%s] is not a regular file", path);
        return false;
    }
    return true;
}

int ExitStatusOf(int result) { return result & 0xFF; }

// The boot migration's writers sync each change they make; what the steps changed otherwise (a
// program they ran) is synced here, file system by file system, before the boot goes on. A run
// that changed nothing syncs nothing.
void SyncWhatTheMigrationChanged() {
    if (!kivo::HaveChanges()) return;
    if (kivo::SyncChangedFileSystems() != 0) {
        KIVO_LOG_ERR("%s:%d cannot sync the file systems the migration changed: %s",
                     std::strerror(errno));
    }
}

void SelectBoard() {
    if (KIVOIsJuniorModel() == 1) {
        KIVOFlashSelectBoard(KIVO_BOARD_JUNIOR);
        KIVO_LOG_ERR("%s:%d This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    } else {
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        KIVO_LOG_ERR("%s:%d This is not junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    }
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using PartitionList = std::unique_ptr<KIVO_FIS_RECORD[], FreeDeleter>;

// One update run: the state the sequence and its clean-up share.
class UpdateRun {
public:
    UpdateRun(const UPDT_STAGE_OPS& stages, const Options& options, bool netInstall)
        : stages_(stages), options_(options), netInstall_(netInstall) {}

    int Run(const char* programPath);

private:
    [[nodiscard]] bool EnterPackageDirectory(const char* programPath);
    void Sequence();
    [[nodiscard]] bool ReadPartitionList();
    void LogPartitionList() const;
    void RollBack();
    void KeepBackupForRecovery() const;
    static void MarkBackupKept(const std::string& backup, const std::string& hint);
    int CleanUp();
    void WriteFailureLine() const;
    void Fail(int number) { error_ = number; }
    void Progress(int value) const { UPDTSetProgress(stage_, value); }
    void EnterStage(char stage) {
        UPDTSetProgress(stage, 0);
        stage_ = stage;
    }
    [[nodiscard]] bool Analyzing() const { return !options_.groupUpdate && !options_.flashOnly; }

    const UPDT_STAGE_OPS& stages_;
    const Options& options_;
    const bool netInstall_;

    char stage_ = UPDT_STAGE_ANALYZE;
    int error_ = UPDT_SUCCESS;
    kivo::Fd startDirectory_;
    PartitionList partitions_;
    int partitionCount_ = 0;
    UPDT_PATCH_INFO patchInfo_ {};
    char savedMtu_[16] = "";
    bool mtuChanged_ = false;
};

int UpdateRun::Run(const char* programPath) {
    SelectBoard();
    gfGroupUpdate = options_.groupUpdate ? 1 : 0;

    startDirectory_.Reset(open(".", O_RDONLY | O_CLOEXEC));
    if (!startDirectory_) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to open current directory. errno=%d, %s", err, std::strerror(err));
        Fail(UPDT_ERR_OPEN_START_DIR);
        WriteFailureLine();
        UPDTSetProgress(stage_, -error_);
        return error_;
    }
    if (EnterPackageDirectory(programPath)) Sequence();
    return CleanUp();
}

bool UpdateRun::EnterPackageDirectory(const char* programPath) {
    std::string directory;
    if (const char* slash = std::strrchr(programPath, '/')) {
        directory.assign(programPath, static_cast<size_t>(slash - programPath));
    } else {
        directory = std::string(options_.volume) + "/upd@te";
    }
    if (directory.size() >= sizeof gszPackageDir) {
        KIVO_LOG_ERR("%s:%d package directory is longer than %zu characters: %s",
                     sizeof gszPackageDir - 1, directory.c_str());
        Fail(UPDT_ERR_ENTER_PACKAGE_DIR);
        return false;
    }
    if (chdir(directory.c_str()) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to chdir, errno = %d, %s", err, std::strerror(err));
        Fail(UPDT_ERR_ENTER_PACKAGE_DIR);
        return false;
    }
    if (getcwd(gszPackageDir, sizeof gszPackageDir) == nullptr) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to get the package directory, errno = %d, %s", err,
                     std::strerror(err));
        gszPackageDir[0] = '\0';
        Fail(UPDT_ERR_ENTER_PACKAGE_DIR);
        return false;
    }
    Progress(10);
    return true;
}

void UpdateRun::Sequence() {
    if (Analyzing()) {
        const int result = stages_.analyze(netInstall_ ? 1 : 0, &patchInfo_);
        if (result != 0) {
            const int err = errno;
            Fail(result);
            KIVO_LOG_ERR("%s:%d fail to analyze, error = %d, %s", result, std::strerror(err));
            return;
        }
        Progress(100);
    }

    std::memset(savedMtu_, 0, sizeof savedMtu_);
    mtuChanged_ = stages_.resetMtu(savedMtu_, sizeof savedMtu_) == 1;

    if (stages_.reserveMtdBuffer() < 0) {
        Fail(UPDT_ERR_MEMORY);
        return;
    }

    EnterStage(UPDT_STAGE_PATCH);
    if (stages_.redBootUpdCheckAndApply() != 0) {
        KIVO_LOG_ERR("%s:%d fail to check if the uboot update is needed");
        Fail(UPDT_ERR_BOOTMEDIA_OP);
        return;
    }
    if (!ReadPartitionList()) return;
    LogPartitionList();

    Progress(10);
    if (stages_.initPatchInfo(partitions_.get(), partitionCount_) < 0) {
        KIVO_LOG_ERR("%s:%d fail to initialize patch info ");
        Fail(UPDT_ERR_BOOTMEDIA_OP);
        return;
    }
    Progress(20);
    if (!options_.groupUpdate &&
        stages_.backupOldPartition(partitions_.get(), partitionCount_) < 0) {
        // The backup directory stays for inspection; nothing was written yet.
        KIVO_LOG_ERR("%s:%d fail to backup old patch info ");
        Fail(UPDT_ERR_BACKUP_BOOTMEDIA);
        return;
    }
    Progress(60);
    if (stages_.doPatch(partitions_.get(), partitionCount_) < 0) {
        KIVO_LOG_ERR("%s:%d fail to patch new binaries!!");
        Fail(UPDT_ERR_UPDATE_UNKNOWN);
        RollBack();
        return;
    }
    Progress(100);

    EnterStage(UPDT_STAGE_CONFIG);
    if (Analyzing()) {
        if (stages_.moveUpgradeFiles(gszPackageDir, options_.volume, &patchInfo_) < 0) {
            KIVO_LOG_ERR("%s:%d Fail to move/extract hda1 and packages!!");
            Fail(UPDT_ERR_STAGING);
            RollBack();
            return;
        }
        (void)stages_.backupMigrationImage();
    }
    if (!netInstall_) (void)stages_.updateConfig(kInstalledVersionFile, "all", 0);
    Progress(100);

    EnterStage(UPDT_STAGE_RESULT);
    KIVO_LOG_ERR("%s:%d Congratulation!! The update has been completed!!");
    UPDTLog("Congratulation!! The update has been completed!!");
    stages_.removeBackup();
}

bool UpdateRun::ReadPartitionList() {
    int used = 0;
    if (stages_.getPartitionInfo(gszDevMtdPartition, nullptr, 0, &used) < 0) {
        KIVO_LOG_ERR("%s:%d fail to get partition info");
        Fail(UPDT_ERR_READ_FIS);
        return false;
    }
    partitions_.reset(static_cast<KIVO_FIS_RECORD*>(std::malloc(used > 0 ? used : 1)));
    if (!partitions_) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d malloc fail, errno = %d, %s", err, std::strerror(err));
        Fail(UPDT_ERR_BOOTMEDIA_SPACE);
        return false;
    }
    partitionCount_ = stages_.getPartitionInfo(gszDevMtdPartition, partitions_.get(), used, &used);
    if (partitionCount_ < 0) {
        KIVO_LOG_ERR("%s:%d fail to get partition info");
        Fail(UPDT_ERR_READ_FIS);
        return false;
    }
    return true;
}

void UpdateRun::LogPartitionList() const {
    KIVO_LOG_ERR("%s:%d number of partitions = [%d]", partitionCount_);
    for (int i = 0; i < partitionCount_; ++i) {
        const KIVO_FIS_RECORD& record = partitions_[i];
        const std::string name(FisRecordName(record));
        KIVO_LOG_ERR("%s:%d [%s]  0x%08lX  0x%08lX  0x%08lX\n", name.c_str(),
                     static_cast<unsigned long>(FisRecordFlashBase(record)),
                     static_cast<unsigned long>(FisRecordSize(record)),
                     static_cast<unsigned long>(FisRecordDataLength(record)));
    }
}

void UpdateRun::RollBack() {
    if (!options_.groupUpdate && stages_.rollBack(partitions_.get(), partitionCount_) < 0) {
        KIVO_LOG_ERR("%s:%d UPDTRollBack() fail");
        KeepBackupForRecovery();
        return;
    }
    stages_.removeBackup();
}

// A rollback that stopped half-way left partitions that are neither old nor new; their backups
// are the only copy of what they held, so the backup directory stays and the logs and the
// message file say how to put the flash back by hand.
void UpdateRun::KeepBackupForRecovery() const {
    const std::string backup = std::string(gszPackageDir) + "/" + kBackupDirectoryName;
    KIVO_LOG_ERR("%s:%d the flash backup stays in %s: write each mtd_<partition> file back by "
                 "hand, unlocking and erasing the partition first, then "
                 "\"/bin/dd if=%s/mtd_<partition> of=<its /dev/mtdN> bs=131072\"",
                 backup.c_str(), backup.c_str());
    const std::string line = "The flash could not be restored. Its backup is kept in " + backup +
                             ": write each mtd_<partition> file back to its flash partition "
                             "before the system restarts.";
    // The mark is on the disk (the backups are since the backup stage) before anything asks for
    // the hand restore.
    MarkBackupKept(backup, line);
    UPDTLog(line.c_str());
    char message[512];
    std::snprintf(message, sizeof message, kMsgFlashNotRestoredFormat, backup.c_str());
    UPDTSetMessage(message);
}

// The mark tells the next run from this package directory to move the backup aside instead of
// emptying it; it holds the same hint as the update log.
void UpdateRun::MarkBackupKept(const std::string& backup, const std::string& hint) {
    const std::string marker = backup + "/" + kBackupKeptMarker;
    kivo::Fd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::string text = hint + "\n";
    if (!fd || !kivo::WriteAll(fd.get(), text) || fsync(fd.get()) != 0 ||
        kivo::SyncEntry(marker.c_str()) != 0) {
        KIVO_LOG_ERR("%s:%d cannot mark %s as kept: %s", marker.c_str(), std::strerror(errno));
    }
}

int UpdateRun::CleanUp() {
    if (stages_.releaseMtdBuffer() < 0) Fail(UPDT_ERR_MEMORY);
    if (mtuChanged_) (void)stages_.restoreMtu(savedMtu_);
    partitions_.reset();
    if (fchdir(startDirectory_.get()) != 0) Fail(UPDT_ERR_RETURN_START_DIR);
    startDirectory_.Reset();
    WriteFailureLine();
    UPDTSetProgress(stage_, -error_);
    return error_;
}

void UpdateRun::WriteFailureLine() const {
    if (error_ == UPDT_SUCCESS) return;
    char line[128];
    std::snprintf(line, sizeof line, "Failed to accomplish the update! (errno = %d)", error_);
    KIVO_LOG_ERR("%s:%d %s", line);
    UPDTLog(line);
}

}  // namespace

int UPDTMain(int argc, char** argv, const UPDT_STAGE_OPS& stages) {
    KIVO_LOG_ERR("%s:%d Start of the updater...");
    Options options;
    CopyCut(options.volume, kDefaultVolume);
    const ScanResult scan = ScanOptions(argc, argv, options);

    // Held to the end of the run; released when the process ends. A run that changes the
    // appliance waits out a help run or the end of an update; one that does not only looks.
    kivo::UpdateLock lock;
    const bool changes = ChangesTheAppliance(scan);
    const kivo::UpdateLock::Result locked =
        lock.Acquire(changes ? kLockWait : std::chrono::milliseconds(0));
    if (locked == kivo::UpdateLock::Result::kBusy && changes) return RefuseWhileAnotherRuns();
    if (locked == kivo::UpdateLock::Result::kOccupied && changes) return RefuseWithoutTheLock();
    if (locked == kivo::UpdateLock::Result::kUnavailable) {
        KIVO_LOG_ERR("%s:%d no update lock, going on without it");
    }

    // A help or option-error run beside a running update leaves that update's progress record
    // and log alone.
    if (locked != kivo::UpdateLock::Result::kBusy) {
        UPDTSetProgress(UPDT_STAGE_ANALYZE, 0);
        UPDTLogCheckSize();
        UPDTLog("Start of the update...");
    }

    switch (scan.scan) {
        case Scan::kHelp:
            PrintUsage();
            return 0;
        case Scan::kInvalid:
            KIVO_LOG_ERR("%s:%d updater: invalid option [%c]", scan.option);
            return ExitStatusOf(-1);
        case Scan::kTooLong:
            KIVO_LOG_ERR("%s:%d updater: the value of option [%c] is longer than %zu characters",
                         scan.option, scan.max);
            return ExitStatusOf(-1);
        case Scan::kRun:
            break;
    }

    const bool netInstall = access("/initrd", F_OK) != 0;
    if (options.diskCheck) {
        return ExitStatusOf(stages.checkDiskVersion(options.volume, netInstall ? 1 : 0));
    }
    if (options.configUpgrade) {
        if (!VersionFileIsUsable(options.versionFile)) return ExitStatusOf(-1);
        const int result = stages.updateConfig(options.versionFile, options.event, 1);
        SyncWhatTheMigrationChanged();
        return ExitStatusOf(result);
    }
    UpdateRun run(stages, options, netInstall);
    return ExitStatusOf(run.Run(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
}
