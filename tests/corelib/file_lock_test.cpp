// Named locks run in a private mount namespace: /tmp (and with it /tmp/lock) is a private tmpfs,
// and the settings-file test mounts its own /etc.
#include "corelib/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "private_mounts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

// Checks named file locks from three sides: the library's own hold counts, a fresh open of the
// lock file, and a forked rival process. A request mask carries lock identifiers from bit 4 up and
// flock operation bits below them. OtherProcessHolding provides the contention and reports over a
// pipe, so a test goes on once the rival has made its attempt. Hold counts and descriptors are
// process-wide state that fork copies, so forked children drop them before locking, and the
// fixture drops them after a test.
constexpr unsigned int kKivoinfoExclusive = 0x806;
// 0x805 is 0x800 | LOCK_SH (1) | LOCK_NB (4); 0x806 above has LOCK_EX (2) in place of LOCK_SH.
constexpr unsigned int kKivoinfoShared = 0x805;
// Two identifiers in one request: 0x800 for lock_kivoinfo and 0x40 for lock_smb, plus LOCK_EX |
// LOCK_NB (6). The matching release mask is 0x840.
constexpr unsigned int kKivoinfoAndSmbExclusive = 0x846;
constexpr char kKivoinfoLock[] = "/tmp/lock/lock_kivoinfo";
constexpr char kSmbLock[] = "/tmp/lock/lock_smb";

// steady_clock reads the system-wide monotonic clock on Linux, so a value taken in a forked child
// can be compared with one taken in the parent.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Whether an unrelated open of the file could take the lock now; flock locks of different opens
// conflict even inside one process, so this sees this process's holds too.
bool CanLock(const char* path, int operation) {
    // O_NONBLOCK keeps the open from hanging on a FIFO at the path. A file that cannot be opened
    // counts as not lockable, so a false result alone does not prove that somebody holds the lock.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool locked = flock(fd, operation | LOCK_NB) == 0;
    close(fd);
    return locked;
}

// Reads the hold count from the library's table entry. An identifier without an entry gives -1,
// which differs from the 0 of a lock that is not held.
int NestingCount(unsigned int id) {
    const KVLIBLOCK* entry = KVLIBIFileLockEntry(id);
    return entry != nullptr ? entry->cLock : -1;
}

// Blocks until the writing side sends a value. If the writer exits without sending one, read
// returns 0, the expectation fails and the caller gets the zero-initialized value, so the test
// goes on instead of hanging.
template <typename T>
T ReadValue(int fd) {
    T value{};
    EXPECT_EQ(read(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    return value;
}

// A second process holding a named lock through the library: it reports whether it got the
// lock, holds it for holdMs, releases it and reports the release time.
class OtherProcessHolding {
  public:
    // Returns after the child has reported its attempt, so the rival already has the lock when the
    // test goes on, and holdMs runs from about that moment. The attempt uses timeout 0, so a lock
    // that is already taken makes the constructor record a failure.
    OtherProcessHolding(unsigned int request, int holdMs) {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        // The child starts with copies of this process's hold counts and lock descriptors. It
        // closes them before its own request, so that a lock held by the parent is not mistaken
        // for a hold of the child.
        if (pid_ == 0) {
            close(ends[0]);
            (void)KVLIBCFileLockCloseAll();
            const int locked = KVLIBCFileLock(request, 0);
            (void)!write(ends[1], &locked, sizeof locked);
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            const int unlocked = KVLIBCFileUnlock(request);
            const long long releasedAt = NowMs();
            (void)!write(ends[1], &releasedAt, sizeof releasedAt);
            // _exit skips the destructors and exit handlers copied from the test process; the
            // status carries the outcome of both calls to Finish.
            _exit(locked == 0 && unlocked == 0 ? 0 : 1);
        }
        // The parent must give up its write end: the child is then the sole writer, and if it dies
        // early the read ends at end of file instead of blocking.
        close(ends[1]);
        fd_ = ends[0];
        EXPECT_EQ(ReadValue<int>(fd_), 0) << "the other process did not get its lock";
    }
    OtherProcessHolding(const OtherProcessHolding&) = delete;
    OtherProcessHolding& operator=(const OtherProcessHolding&) = delete;
    ~OtherProcessHolding() {
        // Reaping comes before closing the read end, because the child may still have its release
        // time to write, and writing to a pipe without a reader would kill it with SIGPIPE.
        Finish();
        if (fd_ >= 0) close(fd_);
    }

    // Blocks until the child has released its lock. The value is sent once, so a second call finds
    // the end of the pipe and records a failure.
    long long ReleasedAt() { return ReadValue<long long>(fd_); }
    // Waits for the process; true when it locked and unlocked cleanly.
    bool Finish() {
        if (pid_ <= 0) return false;
        int status = 0;
        const bool ok =
            waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Marks the child as reaped, so a later call, such as the destructor's after an explicit
        // Finish, returns false without waiting.
        pid_ = -1;
        return ok;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

class NamedLocks : public ::testing::Test {
  protected:
    void SetUp() override { KVLIBCErrorSet(ERR_SUCCESS); }
    // Holds left by a failing test must not leak into the next one.
    void TearDown() override { (void)KVLIBCFileLockCloseAll(); }
};

TEST_F(NamedLocks, FirstRequestCreatesTheDirectoryAndEveryLockFile) {
    std::filesystem::remove_all(kLockDirectory);
    // Pins the umask for the creating call, so that the 0755 expected below does not vary with the
    // environment of the test run.
    const mode_t previous = umask(022);
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 0), 0);
    umask(previous);

    struct stat status {};
    ASSERT_EQ(stat(kLockDirectory, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755U);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kLockDirectory)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_EQ(entry.file_size(), 0U) << entry.path();
        EXPECT_TRUE(entry.path().filename().string().starts_with("lock_")) << entry.path();
        ++files;
    }
    // One file per identifier bit from 4 to 31 makes 28, although the request named a single lock.
    EXPECT_EQ(files, 28);
    for (const char* name : {"lock_kivoinfo", "lock_pw", "lock_smb", "lock_host", "lock_pkg",
                             "lock_sshd_refernce", "lock_sftp_currlog"}) {
        EXPECT_TRUE(PathExists(std::string(kLockDirectory) + "/" + name)) << name;
    }
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
}

TEST_F(NamedLocks, EveryIdentifierBitFromFourUpNamesOneLockFile) {
    ASSERT_EQ(KVLIBCFileLockCheckDir(), 0);
    for (int bit = 4; bit < 32; ++bit) {
        const unsigned int id = 1U << bit;
        const KVLIBLOCK* entry = KVLIBIFileLockEntry(id);
        ASSERT_NE(entry, nullptr) << "bit " << bit;
        SCOPED_TRACE(entry->szFile);
        // For bit 11 the request is 0x800 | 2 | 4 = 0x806. Under the exclusive hold even a shared
        // probe must fail; after the release an exclusive probe must succeed, which rules out a
        // leftover hold of either kind.
        ASSERT_EQ(KVLIBCFileLock(id | LOCK_EX | LOCK_NB, 0), 0);
        EXPECT_FALSE(CanLock(entry->szFile, LOCK_SH));
        EXPECT_EQ(KVLIBCFileUnlock(id), 0);
        EXPECT_TRUE(CanLock(entry->szFile, LOCK_EX));
    }
}

// Foreign bytes are put into an existing lock file, which then goes through a directory check, a
// lock (0x16 is 0x10 | LOCK_EX | LOCK_NB) and a release. An open that truncates at one of these
// steps would empty the file.
TEST_F(NamedLocks, LockFilesAreNeverTruncated) {
    ASSERT_EQ(KVLIBCFileLockCheckDir(), 0);
    WriteFile("/tmp/lock/lock_pw", "someone's bytes\n");
    ASSERT_EQ(KVLIBCFileLockCheckDir(), 0);
    ASSERT_EQ(KVLIBCFileLock(0x16, 0), 0);
    ASSERT_EQ(KVLIBCFileUnlock(0x10), 0);
    EXPECT_EQ(ReadFile("/tmp/lock/lock_pw"), "someone's bytes\n");
}

// A lock file must be a regular file of root (or of this process's user) with one link. A
// symbolic or hard link, a FIFO or a file of another user at its name is replaced by a plain
// lock file at once, without writing through it or waiting on it; a directory is refused.
TEST_F(NamedLocks, LockPathsThatAreNotPlainLockFilesAreReplacedOrRefused) {
    struct Case {
        const char* name;
        void (*plant)();  // replaces /tmp/lock/lock_gr
        bool replaced;    // else refused
        bool needsRoot;
    };
    const Case cases[] = {
        {"symbolic link to a regular file",
         [] { ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/lock/lock_gr"), 0); }, true, false},
        {"symbolic link to a missing file",
         [] {
             std::filesystem::remove("/tmp/elsewhere");
             ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/lock/lock_gr"), 0);
         },
         true, false},
        {"hard link to another file",
         [] { ASSERT_EQ(link("/tmp/elsewhere", "/tmp/lock/lock_gr"), 0); }, true, false},
        {"FIFO", [] { ASSERT_EQ(mkfifo("/tmp/lock/lock_gr", 0644), 0); }, true, false},
        {"file of another user",
         [] {
             WriteFile("/tmp/lock/lock_gr", "");
             ASSERT_EQ(chown("/tmp/lock/lock_gr", 1234, 1234), 0);
         },
         true, true},
        {"directory", [] { ASSERT_EQ(mkdir("/tmp/lock/lock_gr", 0755), 0); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        std::filesystem::remove_all(kLockDirectory);
        ASSERT_EQ(KVLIBCFileLockCheckDir(), 0);
        // The directory check has just created the lock files, so lock_gr is removed to free its
        // name for the planted object. /tmp/elsewhere is written before planting because a hard
        // link needs an existing target.
        std::filesystem::remove("/tmp/lock/lock_gr");
        WriteFile("/tmp/elsewhere", "precious\n", 0600);
        c.plant();
        const bool targetExisted = PathExists("/tmp/elsewhere");
        KVLIBCErrorSet(ERR_SUCCESS);

        const auto start = Clock::now();
        // 0x26 is 0x20 | LOCK_EX | LOCK_NB. The 5 second timeout makes waiting visible: an
        // obstacle treated like a busy lock would be retried for seconds, while replacement or
        // refusal must finish within one.
        EXPECT_EQ(KVLIBCFileLock(0x26, 5), c.replaced ? 0 : -1);
        EXPECT_LT(Clock::now() - start, 1s) << "it waited for the timeout";
        if (c.replaced) {
            struct stat status {};
            // lstat looks at the name itself, so a symbolic link left in place would show as a
            // link and not as the regular file behind it.
            ASSERT_EQ(lstat("/tmp/lock/lock_gr", &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_nlink, 1u);
            EXPECT_EQ(status.st_uid, geteuid());
            EXPECT_FALSE(CanLock("/tmp/lock/lock_gr", LOCK_SH)) << "the new file is not locked";
            EXPECT_EQ(KVLIBCFileUnlock(0x20), 0);
        } else {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
            EXPECT_EQ(NestingCount(0x20), 0);
        }
        if (targetExisted) {
            EXPECT_EQ(ReadFile("/tmp/elsewhere"), "precious\n");
            EXPECT_TRUE(CanLock("/tmp/elsewhere", LOCK_EX)) << "the link target was locked";
            struct stat target {};
            ASSERT_EQ(stat("/tmp/elsewhere", &target), 0);
            EXPECT_EQ(target.st_nlink, 1u);
        } else {
            EXPECT_FALSE(PathExists("/tmp/elsewhere")) << "a file was created through the link";
        }
    }
    std::filesystem::remove_all(kLockDirectory);
    std::filesystem::remove("/tmp/elsewhere");
}

// /tmp is world-writable: anyone can plant something at /tmp/lock before root's first lock.
// Whatever is not a directory is replaced by a real one, so that no lock file is created
// wherever a link points; a directory of another user is refused at once.
TEST_F(NamedLocks, APlantedLockDirectoryIsReplacedOrRefused) {
    struct Case {
        const char* name;
        void (*plant)();  // creates /tmp/lock
        bool replaced;    // else refused
    };
    const Case cases[] = {
        {"symbolic link to another directory",
         [] { ASSERT_EQ(symlink("/tmp/other", kLockDirectory), 0); }, true},
        {"symbolic link to a missing directory",
         [] {
             std::filesystem::remove_all("/tmp/other");
             ASSERT_EQ(symlink("/tmp/other", kLockDirectory), 0);
         },
         true},
        {"regular file", [] { WriteFile(kLockDirectory, "planted\n"); }, true},
        {"FIFO", [] { ASSERT_EQ(mkfifo(kLockDirectory, 0666), 0); }, true},
        {"directory of another user",
         [] {
             ASSERT_EQ(mkdir(kLockDirectory, 0777), 0);
             ASSERT_EQ(chown(kLockDirectory, 1234, 1234), 0);
         },
         false},
        {"directory of root, writable by all",
         [] {
             ASSERT_EQ(mkdir(kLockDirectory, 0777), 0);
             // mkdir applies the umask, so 0777 under 022 would give 0755; the chmod makes the
             // directory really writable by all.
             ASSERT_EQ(chmod(kLockDirectory, 0777), 0);
         },
         true},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory another owner";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kLockDirectory);
        std::filesystem::remove_all("/tmp/other");
        ASSERT_EQ(mkdir("/tmp/other", 0777), 0);
        c.plant();
        // Recorded after planting: the dangling-link case removes /tmp/other and must find it
        // still absent, while the other cases must find it still empty.
        const bool otherExisted = PathExists("/tmp/other");
        KVLIBCErrorSet(ERR_SUCCESS);

        const auto start = Clock::now();
        EXPECT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 5), c.replaced ? 0 : -1);
        EXPECT_LT(Clock::now() - start, 1s) << "it waited for the timeout";
        struct stat status {};
        ASSERT_EQ(lstat(kLockDirectory, &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        if (c.replaced) {
            EXPECT_FALSE(CanLock(kKivoinfoLock, LOCK_SH));
            EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kLockDirectory),
                                    std::filesystem::directory_iterator()),
                      28);
        } else {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_CREATE_FAILED);
            EXPECT_TRUE(std::filesystem::is_empty(kLockDirectory)) << "lock files were created";
        }
        if (otherExisted) {
            EXPECT_TRUE(std::filesystem::is_empty("/tmp/other")) << "files created through a link";
        } else {
            EXPECT_FALSE(PathExists("/tmp/other")) << "a directory created through a link";
        }
    }
    std::filesystem::remove_all(kLockDirectory);
    std::filesystem::remove_all("/tmp/other");
}

TEST_F(NamedLocks, HoldsNestAndTheLastReleaseUnlocks) {
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 5), 0);
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 5), 0);
    EXPECT_EQ(NestingCount(0x800), 2);

    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
    EXPECT_EQ(NestingCount(0x800), 1);
    EXPECT_FALSE(CanLock(kKivoinfoLock, LOCK_SH)) << "one release must leave the lock held";

    // Operation bits in the mask are ignored.
    EXPECT_EQ(KVLIBCFileUnlock(0x806), 0);
    EXPECT_EQ(NestingCount(0x800), 0);
    EXPECT_TRUE(CanLock(kKivoinfoLock, LOCK_EX));

    // Releasing what is not held is harmless.
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
}

// Converting a flock hold from shared to exclusive is not atomic: the kernel drops the old lock
// before it grants the new one, so a failed attempt could lose it. The test therefore expects an
// immediate refusal with the shared hold and its count of 1 intact.
TEST_F(NamedLocks, SharedHoldIsNeverUpgradedInPlace) {
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoShared, 5), 0);
    const auto start = Clock::now();
    EXPECT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 5), -1);
    EXPECT_LT(Clock::now() - start, 1s) << "the refusal must not wait for the timeout";
    EXPECT_EQ(KVLIBCErrorCode(), ERR_LOCK_FAILED);

    EXPECT_EQ(NestingCount(0x800), 1);
    EXPECT_TRUE(CanLock(kKivoinfoLock, LOCK_SH)) << "the hold must still be shared";
    EXPECT_FALSE(CanLock(kKivoinfoLock, LOCK_EX)) << "the shared hold was lost";

    // Shared on shared and shared on exclusive nest.
    EXPECT_EQ(KVLIBCFileLock(kKivoinfoShared, 0), 0);
    EXPECT_EQ(NestingCount(0x800), 2);
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 0), 0);
    EXPECT_EQ(KVLIBCFileLock(kKivoinfoShared, 0), 0);
    EXPECT_EQ(NestingCount(0x800), 2);
}

TEST_F(NamedLocks, SecondProcessGetsTheLockSoonAfterTheFirstReleasesIt) {
    OtherProcessHolding first(kKivoinfoExclusive, 400);
    const auto start = Clock::now();
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 5), 0);
    // Taken before reading the pipe, so that waiting for the child's message does not add to the
    // measured delay. The difference may be slightly negative, because the child notes its time
    // after unlocking; the check is an upper bound.
    const long long acquiredAt = NowMs();
    const long long releasedAt = first.ReleasedAt();
    EXPECT_GE(Clock::now() - start, 300ms) << "the lock was not exclusive";
    // Attempts are 50 ms apart; the bound leaves room for a loaded machine.
    EXPECT_LT(acquiredAt - releasedAt, 1000) << "released at " << releasedAt;
    EXPECT_TRUE(first.Finish());
}

TEST_F(NamedLocks, SecondProcessFailsAfterItsTimeout) {
    OtherProcessHolding first(kKivoinfoExclusive, 2500);
    const auto start = Clock::now();
    EXPECT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 1), -1);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(KVLIBCErrorCode(), ERR_LOCK_FAILED);
    EXPECT_GE(waited, 1s);
    // The rival keeps the lock for 2500 ms, so a wait below 2400 ms ended by the 1 second timeout
    // and not by the release.
    EXPECT_LT(waited, 2400ms);
    EXPECT_EQ(NestingCount(0x800), 0);
    EXPECT_TRUE(first.Finish());
}

TEST_F(NamedLocks, TimeoutZeroTriesOnceAndANegativeTimeoutNotAtAll) {
    struct Case {
        int timeout;
        bool heldElsewhere;
        int result;
    };
    const Case cases[] = {
        {0, false, 0},
        {0, true, -1},
        {-1, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "timeout " << c.timeout << " held elsewhere " << c.heldElsewhere);
        // The class can be neither copied nor moved, so optional builds it in place. Its
        // destructor at the end of the iteration waits for the child, which leaves the lock free
        // for the next case.
        std::optional<OtherProcessHolding> other;
        if (c.heldElsewhere) other.emplace(kKivoinfoExclusive, 300);
        const auto start = Clock::now();
        EXPECT_EQ(KVLIBCFileLock(kKivoinfoExclusive, c.timeout), c.result);
        EXPECT_LT(Clock::now() - start, 1s) << "it retried";
        if (c.result == 0) {
            EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
        } else {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_LOCK_FAILED);
        }
    }
}

TEST_F(NamedLocks, PartlyGrantedRequestHoldsNothingBetweenAttempts) {
    // 0x46 is 0x40 | LOCK_EX | LOCK_NB. The 800 ms hold has to outlast the probing below, which
    // takes about 200 + 20 * 10 = 400 ms.
    std::optional<OtherProcessHolding> smbHolder(std::in_place, 0x46U, 800);
    const pid_t requester = fork();
    if (requester == 0) {
        (void)KVLIBCFileLockCloseAll();
        const int result = KVLIBCFileLock(kKivoinfoAndSmbExclusive, 3);
        // Success needs both locks and a clean release through the combined mask. _exit also keeps
        // this child from running the copied smbHolder destructor, which would wait for a process
        // that is not its child.
        _exit(result == 0 && KVLIBCFileUnlock(0x840) == 0 ? 0 : 1);
    }
    ASSERT_GT(requester, 0);
    // While the requester retries, lock_kivoinfo must be free apart from the instants of its
    // attempts.
    std::this_thread::sleep_for(200ms);
    // One free moment is enough. The samples are 10 ms apart over about 200 ms, so a probe that
    // collides with an attempt of the requester is followed by others that can fall between
    // attempts.
    bool kivoinfoFree = false;
    for (int i = 0; i < 20 && !kivoinfoFree; ++i) {
        kivoinfoFree = CanLock(kKivoinfoLock, LOCK_EX);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(kivoinfoFree) << "lock_kivoinfo stayed held while lock_smb was unavailable";

    // Once lock_smb is released the request succeeds with both.
    EXPECT_TRUE(smbHolder->Finish());
    int status = 0;
    ASSERT_EQ(waitpid(requester, &status, 0), requester);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The request names lock_kivoinfo, which this process already holds, and lock_smb, which the rival
// holds. Its failure must leave the first count at 1, since clearing that lock entirely would drop
// a hold the caller still relies on.
TEST_F(NamedLocks, FailedRequestGivesBackOnlyWhatItTook) {
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 0), 0);
    OtherProcessHolding smbHolder(0x46, 300);
    EXPECT_EQ(KVLIBCFileLock(kKivoinfoAndSmbExclusive, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_LOCK_FAILED);
    EXPECT_EQ(NestingCount(0x800), 1);
    EXPECT_EQ(NestingCount(0x40), 0);
    EXPECT_FALSE(CanLock(kKivoinfoLock, LOCK_SH)) << "the earlier hold was released";
    EXPECT_TRUE(smbHolder.Finish());
}

// flock locks belong to the open file description, which fork shares between parent and child.
// Closing the child's descriptors leaves the lock in place, whereas an explicit LOCK_UN through
// them would release it for the parent too.
TEST_F(NamedLocks, CloseAllForgetsHoldsWithoutTouchingTheParentsLocks) {
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive | 0x40, 0), 0);
    const pid_t child = fork();
    if (child == 0) {
        const bool forgotten =
            KVLIBCFileLockCloseAll() == 0 && NestingCount(0x800) == 0 && NestingCount(0x40) == 0;
        _exit(forgotten ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(CanLock(kKivoinfoLock, LOCK_SH)) << "the child's close released our lock";
    EXPECT_FALSE(CanLock(kSmbLock, LOCK_SH));
    EXPECT_EQ(KVLIBCFileUnlock(0x840), 0);
}

TEST_F(NamedLocks, LockFilesAreNotInheritedAcrossExec) {
    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 0), 0);
    const KVLIBLOCK* entry = KVLIBIFileLockEntry(0x800);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->pfFile, nullptr);
    // A descriptor that survived exec would keep the open file description, and with it the lock,
    // alive in the new program even after other copies were closed.
    EXPECT_NE(fcntl(fileno(entry->pfFile), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
}

TEST_F(NamedLocks, ScopeGuardReleasesOnlyWhatItTook) {
    {
        kivo::NamedLock guard(kKivoinfoExclusive, 0);
        ASSERT_TRUE(guard.Held());
        EXPECT_FALSE(CanLock(kKivoinfoLock, LOCK_SH));
    }
    EXPECT_TRUE(CanLock(kKivoinfoLock, LOCK_EX)) << "the guard kept its lock";

    ASSERT_EQ(KVLIBCFileLock(kKivoinfoExclusive, 0), 0);
    {
        kivo::NamedLock nested(kKivoinfoExclusive, 0);
        EXPECT_TRUE(nested.Held());
        EXPECT_EQ(NestingCount(0x800), 2);
        EXPECT_EQ(nested.Release(), 0);
        EXPECT_EQ(nested.Release(), 0);
        EXPECT_EQ(NestingCount(0x800), 1) << "a second release gave back a hold it never took";
        // Requests 0x845: lock_kivoinfo nests on the hold still counted above, and lock_smb is
        // taken anew. At the end of the block this guard gives back both, while the already
        // released nested guard gives back nothing, so the count returns to 1.
        kivo::NamedLock sharedToo(kKivoinfoShared | 0x40, 0);
        EXPECT_TRUE(sharedToo.Held()) << "shared on exclusive nests";
    }
    EXPECT_EQ(NestingCount(0x800), 1);
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);

    // A guard that did not get its locks gives back nothing, not even this process's own holds.
    ASSERT_EQ(KVLIBCFileLock(0x46, 0), 0);
    OtherProcessHolding other(kKivoinfoExclusive, 300);
    {
        kivo::NamedLock failed(kKivoinfoAndSmbExclusive, 0);
        EXPECT_FALSE(failed.Held());
    }
    EXPECT_EQ(NestingCount(0x40), 1);
    EXPECT_FALSE(CanLock(kSmbLock, LOCK_SH)) << "the failed guard released our lock_smb";
    EXPECT_EQ(KVLIBCFileUnlock(0x40), 0);
    EXPECT_TRUE(other.Finish());
}

// The settings setter works on /etc/kivoinfo.conf: this test gets a private /etc.
class SettingsFile : public NamedLocks {
  protected:
    void SetUp() override {
        NamedLocks::SetUp();
        ASSERT_EQ(mount("kivo-test", "/etc", "tmpfs", MS_NOSUID, "mode=0755"), 0);
        mounted_ = true;
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT in SetUp failed, so the flag prevents unmounting
        // an /etc that was not mounted here. MNT_DETACH works even while something still uses the
        // mount.
        if (mounted_) umount2("/etc", MNT_DETACH);
        NamedLocks::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(SettingsFile, SetKeyValueWritesUnderTheKivoinfoLock) {
    WriteFile("/etc/kivoinfo.conf", "hostname=\"box\"\nmtu=\"1500\"\n");
    {
        OtherProcessHolding editor(kKivoinfoExclusive, 300);
        const auto start = Clock::now();
        EXPECT_EQ(KVLIBCINFOSetKeyValue("mtu", "9000"), 0);
        // A setter that ignored the lock would return at once; waiting for at least 200 of the
        // editor's 300 ms shows that it queued behind the other process.
        EXPECT_GE(Clock::now() - start, 200ms) << "the setter did not wait for the lock";
        EXPECT_TRUE(editor.Finish());
    }
    // The value is replaced within its own line and the other line keeps its place; a key that is
    // not there yet is appended as the last line, as the next call shows.
    EXPECT_EQ(ReadFile("/etc/kivoinfo.conf"), "hostname=\"box\"\nmtu=\"9000\"\n");
    EXPECT_EQ(NestingCount(0x800), 0);
    EXPECT_TRUE(CanLock(kKivoinfoLock, LOCK_EX)) << "the setter kept the lock";

    EXPECT_EQ(KVLIBCINFOSetKeyValue("new", "a b"), 0);
    EXPECT_EQ(ReadFile("/etc/kivoinfo.conf"), "hostname=\"box\"\nmtu=\"9000\"\nnew=\"a b\"\n");

    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCINFOSetKeyValue(nullptr, "v"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCINFOSetKeyValue("k", nullptr), -1);
}

}  // namespace
