// The status files at their real paths, inside the test's private root.
#include "common/status_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/update_errors.h"
#include "log_capture.h"
#include "private_mounts.h"

// Counts the lock attempts and pauses of the progress writer: these definitions take the place
// of the C library's for this test program and forward to it.
namespace {
// Both counters belong to one process: a forked child counts in its own copy, so its lock does not
// show up in the parent's numbers.
int gFlockCalls = 0;
int gPauses = 0;
}  // namespace

// RTLD_NEXT finds the next definition after this one, the C library's; a plain call to flock here
// would call itself without end. The lookup runs once, at the first call.
extern "C" int flock(int fd, int operation) {
    using Real = int (*)(int, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
    // Requests for an exclusive lock count, with or without LOCK_NB; unlocking does not.
    if ((operation & LOCK_EX) != 0) ++gFlockCalls;
    return real(fd, operation);
}

extern "C" int usleep(useconds_t microseconds) {
    using Real = int (*)(useconds_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "usleep"));
    // The length of 337 microseconds marks the pause between two lock attempts. Sleeps of another
    // length are passed on uncounted, so a changed pause in the writer has to be changed here too.
    if (microseconds == 337) ++gPauses;
    return real(microseconds);
}

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::MatchesRegex;

class StatusFiles : public ::testing::Test {
protected:
    // Each test starts without the three files and with both counters at zero. The results of
    // unlink are ignored because a file that does not exist yet is fine.
    void SetUp() override {
        unlink(kProgressPath);
        unlink(kMessagePath);
        unlink(kUpdateLogPath);
        gFlockCalls = 0;
        gPauses = 0;
    }
};

TEST_F(StatusFiles, FirstRecordCreatesTheProgressFile) {
    EXPECT_EQ(UPDTSetProgress('A', 0), 0);
    // A record is the letter, a colon, the number, another colon and six blanks.
    EXPECT_EQ(ReadFile(kProgressPath), "A:0:      ");
}

TEST_F(StatusFiles, ShorterRecordLeavesTheTailOfTheLongerOne) {
    ASSERT_EQ(UPDTSetProgress('P', 100), 0);
    EXPECT_EQ(ReadFile(kProgressPath), "P:100:      ");
    ASSERT_EQ(UPDTSetProgress('C', 0), 0);
    // The file is not shortened. "P:100:" with its six blanks is 12 bytes and "C:0:" with six
    // blanks is 10, so the last two blanks of the old record stay and eight follow the second
    // colon. The blanks are what keeps old digits from showing behind a shorter number.
    EXPECT_EQ(ReadFile(kProgressPath), "C:0:        ");
    ASSERT_EQ(UPDTSetProgress('C', -26), 0);
    EXPECT_EQ(ReadFile(kProgressPath), "C:-26:      ");
}

// A child process takes the lock and keeps it while the parent tries to write. Two pipes order the
// steps: "ready" tells the parent that the lock is held, "release" tells the child to end.
TEST_F(StatusFiles, RecordIsLostWhenAnotherProcessHoldsTheLock) {
    WriteFile(kProgressPath, "A:10:      ");
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // The child opens the file itself, since an flock lock belongs to the open file
        // description and a descriptor inherited through fork would share it.
        const int fd = open(kProgressPath, O_RDWR);
        char byte = 1;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], &byte, 1) != 1) _exit(1);
        (void)read(release[0], &byte, 1);  // hold the lock until the parent is done
        _exit(0);
    }
    char byte = 0;
    // This read blocks until the child holds the lock; without it the parent could write first and
    // succeed.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    gFlockCalls = 0;
    gPauses = 0;

    EXPECT_EQ(UPDTSetProgress('P', 30), -2);
    // The writer gives up after 21 attempts with a pause between each two, so 20 pauses, and
    // returns -2 with the old record left as it was.
    EXPECT_EQ(gFlockCalls, 21);
    EXPECT_EQ(gPauses, 20);
    EXPECT_EQ(ReadFile(kProgressPath), "A:10:      ");

    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    // The lock goes away when the child exits and its descriptor closes. Waiting for that end
    // makes sure the second attempt meets a free lock.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(UPDTSetProgress('P', 30), 0);
    EXPECT_EQ(ReadFile(kProgressPath), "P:30:      ");
}

// What another local user can leave at a status file's name in /tmp (or someone at the update
// log's). Nothing of it is read, written through or waited on: the name gets a regular root file
// of its own with one link.
struct Planted {
    const char* name;
    // Plants at the path; victim is a file of someone else's in the same folder.
    void (*plant)(const char* path, const char* victim);
};

const Planted kPlanted[] = {
    {"symbolic link to a file",
     [](const char* path, const char* victim) { ASSERT_EQ(symlink(victim, path), 0); }},
    {"dangling symbolic link",
     [](const char* path, const char*) { ASSERT_EQ(symlink("/tmp/created", path), 0); }},
    {"hard link", [](const char* path, const char* victim) { ASSERT_EQ(link(victim, path), 0); }},
    {"FIFO", [](const char* path, const char*) { ASSERT_EQ(mkfifo(path, 0666), 0); }},
    {"another user's file",
     [](const char* path, const char*) {
         WriteFile(path, "extramsg=\"theirs\"\nP:99:");
         ASSERT_EQ(chown(path, 65534, 65534), 0);
     }},
    {"socket",
     [](const char* path, const char*) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address {};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
     }},
};

// True when the path is a regular file of our own with one link (each difference is a failure).
bool IsOwnRegularFile(const char* path) {
    struct stat status {};
    // With lstat a symbolic link is judged itself; stat would follow it and report its target as a
    // regular file.
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        ADD_FAILURE() << path << " is no regular file";
        return false;
    }
    // A wrong owner, link count or mode is recorded as a failure but still returns true, so the
    // caller goes on to compare the content. Only a wrong file type returns false.
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    return true;
}

TEST_F(StatusFiles, PlantedStatusFilesAndUpdateLogAreReplacedNeverUsed) {
    const struct {
        const char* path;
        int (*write)();
        const char* content;  // a regular expression
        int result;
    } files[] = {
        {kProgressPath, [] { return UPDTSetProgress('A', 10); }, "A:10:      ", 0},
        {kMessagePath, [] { return UPDTSetMessage(kMsgUpgradeTo40First); },
         "extramsg=\"Please upgrade to KOS 4\\.0 first\\.\"\n", 1},
        // The update log at the start of a run: its size checked, then a line appended.
        {kUpdateLogPath,
         [] {
             UPDTLogCheckSize();
             UPDTLog("Start of the update...");
             return 0;
         },
         "[0-9/ :]+\tStart of the update\\.\\.\\.\n", 0},
    };
    // Larger than the update log may grow: the size check must not empty it either.
    const std::string victim = std::string(20000, 'p') + "\n";
    const mode_t mask = umask(022);
    for (const auto& file : files) {
        for (const auto& planted : kPlanted) {
            SCOPED_TRACE(std::string(file.path) + ": " + planted.name);
            const std::string victimPath =
                std::filesystem::path(file.path).replace_filename("victim").string();
            unlink(file.path);
            WriteFile(victimPath, victim, 0600);
            planted.plant(file.path, victimPath.c_str());
            alarm(20);  // a writer that blocks ends the test program instead of hanging it
            EXPECT_EQ(file.write(), file.result);
            alarm(0);
            if (IsOwnRegularFile(file.path)) {
                EXPECT_THAT(ReadFile(file.path), MatchesRegex(file.content));
            }
            EXPECT_TRUE(ReadFile(victimPath) == victim) << "the victim changed";
            EXPECT_FALSE(kivo::test::PathExists("/tmp/created"));
            unlink(victimPath.c_str());
        }
    }
    umask(mask);
}

// A status file of our own is kept: the progress record is written into it in place (a reader
// holding it open sees the new record), the message file keeps its other lines and its mode.
TEST_F(StatusFiles, OwnStatusFilesAreUsedInPlace) {
    WriteFile(kProgressPath, "P:100:      ");
    struct stat before {};
    ASSERT_EQ(stat(kProgressPath, &before), 0);
    // The reader opens the file before the write. Had the writer put a new file at the name, this
    // descriptor would still show the old "P:100:" record and the inode number would differ.
    const int reader = open(kProgressPath, O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(UPDTSetProgress('C', 0), 0);
    // Twelve bytes of record and one zero at the end, which makes the array a string for the
    // comparison.
    char seen[13] = {};
    ASSERT_EQ(pread(reader, seen, 12, 0), 12);
    EXPECT_STREQ(seen, "C:0:        ");
    close(reader);
    struct stat after {};
    ASSERT_EQ(stat(kProgressPath, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Two extramsg lines go in and one comes out: all old hints are dropped and the new one
    // follows the kept line. The mode 0600 differs from the 0644 of a newly created file, so it
    // shows that the old mode survives.
    WriteFile(kMessagePath, "other=\"1\"\nextramsg=\"old\"\nextramsg=\"older\"\n", 0600);
    EXPECT_EQ(UPDTSetMessage(kMsgRebootAndUpgrade), 1);
    EXPECT_EQ(ReadFile(kMessagePath),
              "other=\"1\"\nextramsg=\"Please reboot the system and upgrade immediately.\"\n");
    ASSERT_EQ(stat(kMessagePath, &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
}

// A file that cannot be created gives -1 and a write that fails gives -3.
TEST_F(StatusFiles, WriteStatusFileResults) {
    EXPECT_EQ(UPDTWriteStatusFile("/tmp/missing-dir/file", "x"), -1);
    // A write that fails: the file size limit of a child process.
    const pid_t child = fork();
    if (child == 0) {
        // With a file size limit of zero the first byte written exceeds it. The signal SIGXFSZ
        // would end the process by default; when it is ignored, write returns an error instead.
        // Both settings stay in the child and so do not touch the other tests.
        const rlimit none = {0, 0};
        signal(SIGXFSZ, SIG_IGN);
        // An exit status holds only 0 to 255, so the negative result is turned round: -3 leaves as
        // 3. The value 99 means that the limit could not be set.
        _exit(setrlimit(RLIMIT_FSIZE, &none) == 0 ? -UPDTWriteStatusFile(kProgressPath, "x") : 99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(StatusFiles, UpdateLogLinesAreStampedAndAppended) {
    UPDTLog("Start of the update...");
    // A null text adds no line: the pattern below must match the whole file and has room for two
    // lines only. The percent sign in the next text has to come out unchanged, not be taken as a
    // format.
    UPDTLog(nullptr);
    UPDTLog("second 100%");
    const std::string log = ReadFile(kUpdateLogPath);
    EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t"
                                  "Start of the update...\n"
                                  "[0-9]{4}/[0-9/ :]+\tsecond 100%\n"));
}

TEST(UpdateLogLine, MissingLocalTimeGivesALineStartingWithTheTab) {
    EXPECT_EQ(kivo::UpdateLogLine(nullptr, "text"), "\ttext");
    std::tm time {};
    // The fields of tm count years from 1900 and months from 0, so 126 and 11 become 2026 and 12.
    // Single digits are filled up to two, as in 07:08:09.
    time.tm_year = 126;
    time.tm_mon = 11;
    time.tm_mday = 4;
    time.tm_hour = 7;
    time.tm_min = 8;
    time.tm_sec = 9;
    EXPECT_EQ(kivo::UpdateLogLine(&time, "text"), "2026/12/04 07:08:09\ttext");
}

TEST_F(StatusFiles, OversizedUpdateLogIsEmptiedAtStart) {
    const struct {
        size_t size;
        // A log of exactly 10000 bytes is kept and one byte more empties it.
        bool emptied;
    } cases[] = {{10000, false}, {10001, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        WriteFile(kUpdateLogPath, std::string(c.size, 'x'));
        UPDTLogCheckSize();
        UPDTLog("Start of the update...");
        const std::string log = ReadFile(kUpdateLogPath);
        if (c.emptied) {
            // The pattern has to match from the first byte, so a single 'x' left over would fail
            // it.
            EXPECT_THAT(log, MatchesRegex("[0-9/ :]+\tStart of the update...\n"));
        } else {
            EXPECT_EQ(log.substr(0, c.size), std::string(c.size, 'x'));
            EXPECT_GT(log.size(), c.size);
        }
    }
    unlink(kUpdateLogPath);
    UPDTLogCheckSize();  // no log: nothing to do
    EXPECT_FALSE(kivo::test::PathExists(kUpdateLogPath));
}

TEST_F(StatusFiles, MessageFileKeepsOtherLinesAndReplacesTheHint) {
    // Without a message file the first call creates it with the hint as its only line.
    EXPECT_EQ(UPDTSetMessage(kMsgUpgradeTo22First), 1);
    EXPECT_EQ(ReadFile(kMessagePath), "extramsg=\"Please upgrade to KOS 2.2 first.\"\n");
    WriteFile(kMessagePath, "other=\"1\"\nextramsg=\"old\"\n");
    EXPECT_EQ(UPDTSetMessage(kMsgRebootAndUpgrade), 1);
    EXPECT_EQ(ReadFile(kMessagePath),
              "other=\"1\"\nextramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

// A folder at a status file's name, empty or not, is moved aside whole (nothing in it is lost)
// and a file of our own takes its place; the log says so once, for all the records a run writes.
TEST_F(StatusFiles, FolderAtAStatusFileNameIsMovedAsideAndReportedOnce) {
    const struct {
        const char* path;
        int (*write)();
        const char* content;  // a regular expression
    } files[] = {
        {kProgressPath, [] { return UPDTSetProgress('P', 10); }, "P:10:      "},
        {kMessagePath, [] { return UPDTSetMessage(kMsgUpgradeTo40First) == 1 ? 0 : -1; },
         "extramsg=\"Please upgrade to KOS 4\\.0 first\\.\"\n"},
        {kUpdateLogPath,
         [] {
             UPDTLogCheckSize();
             UPDTLog("Start of the update...");
             return 0;
         },
         "([0-9/ :]+\tStart of the update\\.\\.\\.\n)+"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        unlink(file.path);
        ASSERT_EQ(mkdir(file.path, 0755), 0);
        WriteFile(std::string(file.path) + "/kept", "someone's\n");
        kivo::test::LogCapture log;
        for (int i = 0; i < 60; ++i) EXPECT_EQ(file.write(), 0);
        const auto lines = log.Matching(file.path);
        ASSERT_EQ(lines.size(), 1u) << log.Dump();
        EXPECT_THAT(lines[0], MatchesRegex("status_files:[0-9]+ " + std::string(file.path) +
                                           " is a folder, moved to " + file.path +
                                           "\\.[A-Za-z0-9]{6} and replaced"));
        const std::string aside =
            lines[0].substr(lines[0].find(" moved to ") + 10, std::strlen(file.path) + 7);
        EXPECT_EQ(ReadFile(aside + "/kept"), "someone's\n");
        if (IsOwnRegularFile(file.path)) {
            EXPECT_THAT(ReadFile(file.path), MatchesRegex(file.content));
        }
        std::filesystem::remove_all(aside);
        unlink(file.path);
    }
}

// A name that cannot be taken back (here a folder that is a mount point, which no rename can
// move) is reported once, truthfully, and nothing is written: the records fail.
TEST_F(StatusFiles, NameThatCannotBeTakenBackIsReportedOnceAndLeftAlone) {
    ASSERT_EQ(mkdir(kProgressPath, 0755), 0);
    ASSERT_EQ(mount("kivo-busy", kProgressPath, "tmpfs", 0, "size=64k"), 0);
    kivo::test::LogCapture log;
    for (int i = 0; i < 60; ++i) EXPECT_EQ(UPDTSetProgress('P', i), -1);
    EXPECT_THAT(log.Matching(kProgressPath),
                ::testing::ElementsAre(MatchesRegex(
                    "status_files:[0-9]+ /tmp/update.progress is not a regular file of its own "
                    "and cannot be replaced, errno = 16, Device or resource busy: nothing is "
                    "written there")));
    EXPECT_FALSE(log.Contains("of its own, replaced")) << log.Dump();
    ASSERT_EQ(umount2(kProgressPath, MNT_DETACH), 0);
    ASSERT_EQ(rmdir(kProgressPath), 0);
}

// The message file is read with a bound: a huge one (here 256 MiB, sparse) is not held in memory
// (a reader that held it would grow by as much; a 1 GiB one had the updater killed in a small
// memory cgroup); the new hint takes its place.
TEST_F(StatusFiles, HugeMessageFileIsNotReadWhole) {
    {
        const int fd = open(kMessagePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256ll << 20), 0);
        close(fd);
    }
    const pid_t child = fork();
    if (child == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        if (UPDTSetMessage(kMsgRebootAndUpgrade) != 1) _exit(2);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // Peak resident sets in KiB: the call may hold the hint file, never the huge one.
        _exit(after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the hint was not set, 3: the file was held";
    EXPECT_EQ(ReadFile(kMessagePath),
              "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

TEST(UpdateErrors, NamesOfTheNumbers) {
    // Several numbers share one name, for example 26 and 33, so a name does not lead back to its
    // number. Names exist for 0 to 50; the numbers just outside that range give a null pointer.
    const struct {
        int number;
        const char* name;
    } cases[] = {
        {0, "upgrade_success"},       {1, "error_dirop"},          {3, "error_dirop"},
        {5, "error_bootmediaop"},     {6, "error_read_ver"},       {11, "error_model"},
        {12, "error_company"},        {15, "error_bkp_bootmedia"}, {16, "error_bootmedia_space"},
        {19, "error_bootmediaop"},    {23, "error_memory"},        {24, "error_reboot"},
        {25, "error_ha_remote"},      {26, "error_patch"},         {33, "error_patch"},
        {35, "error_mkfs"},           {41, "error_apply_lock"},    {46, "error_download"},
        {48, "error_upgrade_local_volume_abnormal"},               {49, "error_ha_is_not_healthy"},
        {50, "error_update_unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(UPDTErrorName(c.number), c.name) << c.number;
    EXPECT_EQ(UPDTErrorName(-1), nullptr);
    EXPECT_EQ(UPDTErrorName(51), nullptr);
}

}  // namespace
