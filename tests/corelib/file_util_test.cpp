// File utilities on a scratch directory in the private /tmp of the test process.
#include "corelib/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/string_list.h"
#include "emulation.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

// Exercises touch, directory check and listing, temporary names and files, stat and time setting
// against real files under /tmp/fu. The fixture empties that directory before and after a test and
// resets the stored error code, so a case can check the return value, the error code and the
// captured log text of a call. Tests plant files with fixed times, links or FIFOs first, then
// compare what the library reports or leaves behind. The directory name is fixed, so two of these
// tests cannot run at once on the same /tmp.
constexpr char kDir[] = "/tmp/fu";

std::string At(const std::string& name) {
    return std::string(kDir) + "/" + name;
}

// AT_SYMLINK_NOFOLLOW makes this act on the name itself, so for a link its own times would change
// and not those of its target. A failed ASSERT ends just this helper; the calling test goes on.
void SetTimes(const std::string& path, timespec access, timespec modification) {
    const timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Uses lstat, so a symbolic link is reported as a link. A failure is recorded without stopping the
// test, and the caller then gets the zero-initialized record.
struct stat StatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

struct ListDeleter {
    void operator()(KVLIBSZLIST* list) const { KVLIBCSzListFree(list); }
};
using List = std::unique_ptr<KVLIBSZLIST, ListDeleter>;

// Copies the strings, so the result stays valid after the list is freed.
std::vector<std::string> Items(const KVLIBSZLIST* list) {
    std::vector<std::string> items;
    for (std::uint32_t i = 0; i < list->nItem; ++i) {
        items.emplace_back(KVLIBCSzListGet(list, static_cast<int>(i)));
    }
    return items;
}

class FileUtil : public ::testing::Test {
  protected:
    void SetUp() override {
        KVLIBCErrorSet(ERR_SUCCESS);
        // Removes what an aborted earlier run may have left; leftovers would upset the file
        // creations and the exact listings.
        std::filesystem::remove_all(kDir);
        std::filesystem::create_directory(kDir);
    }
    void TearDown() override { std::filesystem::remove_all(kDir); }
    kivo::test::LogCapture log_;
};

TEST_F(FileUtil, TouchCreatesOnlyWhatIsMissing) {
    WriteFile(At("existing"), "content\n");
    SetTimes(At("existing"), {1000, 0}, {2000, 0});
    WriteFile(At("target"), "linked\n");
    SetTimes(At("target"), {1000, 0}, {2000, 0});
    ASSERT_EQ(symlink(At("target").c_str(), At("link").c_str()), 0);
    ASSERT_EQ(symlink(At("nowhere").c_str(), At("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
    // A FIFO that a reader holds open can be opened for writing at once: it is still no file.
    ASSERT_EQ(mkfifo(At("read fifo").c_str(), 0644), 0);
    const kivo::Fd reader(open(At("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);

    struct Case {
        const char* name;
        int result;
        const char* content;  // afterwards; none: the name is not a regular file
        bool logged;
    };
    const Case cases[] = {
        {"existing", 0, "content\n", false}, {"link", 0, "linked\n", false},
        {"missing", 0, "", false},           {"dir", -1, nullptr, true},
        {"dangling", -1, nullptr, true},  // nothing is created through the link
        {"fifo", -1, nullptr, true},      // and a FIFO without reader does not block
        {"read fifo", -1, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        EXPECT_EQ(KVLIBCFileTouch(At(c.name).c_str()), c.result);
        if (c.content != nullptr) {
            // Times first: reading the content may move the access time.
            struct stat status {};
            ASSERT_EQ(stat(At(c.name).c_str(), &status), 0);
            if (std::string(c.name) != "missing") {
                EXPECT_EQ(status.st_atime, 1000);
                EXPECT_EQ(status.st_mtime, 2000);
            }
            EXPECT_EQ(ReadFile(At(c.name)), c.content);
        }
        EXPECT_EQ(log_.Contains(" file exist: " + At(c.name) + ", errno="), c.logged)
            << log_.Dump();
    }
    EXPECT_FALSE(PathExists(At("nowhere")));
    EXPECT_TRUE(S_ISREG(StatOf(At("missing")).st_mode));

    log_.Clear();
    EXPECT_EQ(KVLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_TRUE(log_.Contains("file_util:")) << log_.Dump();
    EXPECT_TRUE(log_.Contains(" Bad parameters")) << log_.Dump();
}

// Separates two kinds of refusal. A well-formed path that is missing or not a directory gives 0
// and leaves the error code alone, while a relative or empty path or a bare "/" also gives 0 but
// sets it. A link to a directory counts as a directory.
TEST_F(FileUtil, CheckDirWantsAnAbsoluteDirectoryPath) {
    WriteFile(At("file"), "");
    ASSERT_EQ(symlink(kDir, At("dirlink").c_str()), 0);
    struct Case {
        std::string path;
        int result;
        int code;
    };
    const Case cases[] = {
        {"/tmp", 1, ERR_SUCCESS},        {kDir, 1, ERR_SUCCESS},
        {At("dirlink"), 1, ERR_SUCCESS}, {At("file"), 0, ERR_SUCCESS},
        {At("missing"), 0, ERR_SUCCESS}, {"/", 0, ERR_BAD_PARAMETERS},
        {"tmp", 0, ERR_BAD_PARAMETERS},  {"", 0, ERR_BAD_PARAMETERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCFileCheckDir(c.path.c_str()), c.result);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
    log_.Clear();
    EXPECT_EQ(KVLIBCFileCheckDir(nullptr), 0);
    ASSERT_EQ(log_.Lines().size(), 1U) << log_.Dump();
    const std::string& text = log_.Lines()[0].text;
    EXPECT_TRUE(text.starts_with("file_util:")) << text;
    // The number comes from KVLIBCErrorLine, so the expected text follows the library's source
    // when lines move there.
    EXPECT_TRUE(text.ends_with(
        " Parameters error. [0x0D00 file_util:" + std::to_string(KVLIBCErrorLine()) + "]"))
        << text;
}

// Eight names cover the kinds a listing must tell apart: files, directories, links to both, a
// broken link and a FIFO. The last two appear in none of the expected results, although their
// names end in .conf.
class EnumDir : public FileUtil {
  protected:
    void SetUp() override {
        FileUtil::SetUp();
        WriteFile(At("a.conf"), "");
        WriteFile(At("b.txt"), "");
        std::filesystem::create_directory(At("conf.d"));
        std::filesystem::create_directory(At("other"));
        ASSERT_EQ(symlink(At("a.conf").c_str(), At("link.conf").c_str()), 0);
        ASSERT_EQ(symlink(At("conf.d").c_str(), At("dirlink").c_str()), 0);
        ASSERT_EQ(symlink(At("nowhere.conf").c_str(), At("broken.conf").c_str()), 0);
        ASSERT_EQ(mkfifo(At("pipe.conf").c_str(), 0644), 0);
    }
};

TEST_F(EnumDir, SelectsByKindAndPattern) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    struct Case {
        const char* pattern;
        int flags;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {nullptr, 0, {"a.conf", "b.txt", "conf.d", "other", "link.conf", "dirlink"}},
        {nullptr, 0xC0, {"a.conf", "b.txt", "conf.d", "other", "link.conf", "dirlink"}},
        {nullptr, 0x40, {"conf.d", "other", "dirlink"}},
        {nullptr, 0x80, {"a.conf", "b.txt", "link.conf"}},
        {"conf", 0, {"a.conf", "conf.d", "link.conf"}},
        {"conf", 0x2, {"conf.d"}},
        {".conf", 0x4, {"a.conf", "link.conf"}},
        {"A.CONF", 0x400, {"a.conf"}},
        {"A.CONF", 0, {}},
        {"conf", 0x2 | 0x80, {}},
        {"conf", 0x40, {"conf.d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pattern != nullptr ? c.pattern : "(none)") << " 0x"
                                        << std::hex << c.flags);
        List list(KVLIBCSzListAlloc(0));
        KVLIBSZLIST* raw = list.release();
        EXPECT_EQ(KVLIBCFileEnumDir(kDir, c.pattern, &raw, c.flags),
                  static_cast<int>(c.names.size()));
        list.reset(raw);
        const auto items = Items(list.get());
        EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), c.names);
        EXPECT_EQ(items.size(), c.names.size()) << "an entry was listed twice";
    }
}

// readdir gives names in an order that depends on the file system, so the expected sequence is
// read from the same unchanged directory and filtered by hand to match ".conf" with 0x4. That
// leaves a.conf and link.conf.
TEST_F(EnumDir, KeepsTheDirectoryOrderAndAppendsToTheList) {
    std::vector<std::string> directoryOrder;
    DIR* dir = opendir(kDir);
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.ends_with(".conf") && name != "broken.conf" &&
            name != "pipe.conf") {
            directoryOrder.push_back(name);
        }
    }
    closedir(dir);

    KVLIBSZLIST* list = KVLIBCSzListAlloc(0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(KVLIBCSzListPush(&list, "already there"), 0);
    // The return value is the length of the whole list, here 2 + 1 = 3, not the number of names
    // added. For a list that starts empty the two are equal.
    EXPECT_EQ(KVLIBCFileEnumDir(kDir, ".conf", &list, 0x4),
              static_cast<int>(directoryOrder.size()) + 1);
    directoryOrder.insert(directoryOrder.begin(), "already there");
    EXPECT_EQ(Items(list), directoryOrder);
    KVLIBCSzListFree(list);
}

TEST_F(EnumDir, RefusesBadArguments) {
    KVLIBSZLIST* list = KVLIBCSzListAlloc(0);
    // The table has two null cases: no address for the list at all, and a valid address that holds
    // a null list. Both must be refused.
    KVLIBSZLIST* none = nullptr;
    struct Case {
        const char* dir;
        KVLIBSZLIST** list;
        int flags;
        int code;
    };
    const Case cases[] = {
        {nullptr, &list, 0, ERR_BAD_PARAMETERS},
        {kDir, nullptr, 0, ERR_BAD_PARAMETERS},
        {kDir, &none, 0, ERR_BAD_PARAMETERS},
        {kDir, &list, -1, ERR_BAD_PARAMETERS},
        {"/tmp/fu/missing", &list, 0, ERR_OPEN_FAILED},
        {"/tmp/fu/a.conf", &list, 0, ERR_OPEN_FAILED},
    };
    for (const auto& c : cases) {
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCFileEnumDir(c.dir, nullptr, c.list, c.flags), -1);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
    EXPECT_EQ(list->nItem, 0U);
    KVLIBCSzListFree(list);
}

TEST_F(FileUtil, TmpNamesCountUpPerProcess) {
    const std::string pid = std::to_string(getpid());
    char first[64];
    char second[64];
    // A name is the prefix, the process id, a hyphen and a counter. Expecting 0 here requires that
    // nothing in this process has taken a name before, so an earlier test that did would shift the
    // numbers.
    const std::string expectedFirst = "/tmp/x." + pid + "-0";
    EXPECT_EQ(KVLIBCFileTmpName("/tmp/x.", first, sizeof first),
              static_cast<int>(expectedFirst.size()));
    EXPECT_EQ(KVLIBCFileTmpName("/tmp/x.", second, sizeof second),
              static_cast<int>(expectedFirst.size()));
    EXPECT_STREQ(first, expectedFirst.c_str());
    EXPECT_STREQ(second, ("/tmp/x." + pid + "-1").c_str());

    // The buffer must hold the name and its NUL.
    const std::string third = "p" + pid + "-2";
    // With process id 1234 the name is p1234-2, 7 characters, so 8 bytes must be enough. The
    // buffer of 7 below must be refused and left as an empty string, which the 'z' fill makes
    // visible.
    std::vector<char> exact(third.size() + 1, 'z');
    EXPECT_EQ(KVLIBCFileTmpName("p", exact.data(), static_cast<int>(exact.size())),
              static_cast<int>(third.size()));
    EXPECT_STREQ(exact.data(), third.c_str());
    std::vector<char> small(third.size(), 'z');
    EXPECT_EQ(KVLIBCFileTmpName("p", small.data(), static_cast<int>(small.size())), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(small[0], '\0') << "a cut-off name was left in the buffer";

    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCFileTmpName(nullptr, first, sizeof first), -1);
    EXPECT_EQ(KVLIBCFileTmpName("p", nullptr, 10), -1);
    EXPECT_EQ(KVLIBCFileTmpName("p", first, -1), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

TEST_F(FileUtil, TempfileOpenCreatesAPrivateUniqueFile) {
    char name[] = "/tmp/fu/workXXXXXX";
    // The template is a writable array because the call puts the chosen name into it in place of
    // the X characters; the test then uses it as the path.
    FILE* stream = KVLIBCFileTempfileOpen(name);
    ASSERT_NE(stream, nullptr);
    EXPECT_STRNE(name, "/tmp/fu/workXXXXXX");
    EXPECT_EQ(std::fputs("written\n", stream), 1);
    EXPECT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(ReadFile(name), "written\n");
    EXPECT_EQ(StatOf(name).st_mode & 07777, 0600U);

    // The first file still exists, so the same template must lead to a different name.
    char again[] = "/tmp/fu/workXXXXXX";
    FILE* other = KVLIBCFileTempfileOpen(again);
    ASSERT_NE(other, nullptr);
    EXPECT_STRNE(again, name);
    std::fclose(other);

    struct Case {
        const char* name;
        std::string templ;
        int code;
    };
    const Case cases[] = {
        {"no X", "/tmp/fu/work", ERR_OPEN_FAILED},
        {"missing directory", "/tmp/fu/missing/workXXXXXX", ERR_OPEN_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string templ = c.templ;
        EXPECT_EQ(KVLIBCFileTempfileOpen(templ.data()), nullptr);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
    EXPECT_EQ(KVLIBCFileTempfileOpen(nullptr), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// The order matters, since later steps use the state left by earlier ones. unlink refuses a
// directory, remove takes an empty directory but not a full one, and removing a name that is
// already gone fails.
TEST_F(FileUtil, RemoveRenameUnlinkAreTheStandardCalls) {
    WriteFile(At("file"), "x");
    std::filesystem::create_directory(At("empty"));
    std::filesystem::create_directory(At("full"));
    WriteFile(At("full/inside"), "");
    EXPECT_EQ(KVLIBCFileUnlink(At("empty").c_str()), -1);
    EXPECT_EQ(KVLIBCFileRemove(At("full").c_str()), -1);
    EXPECT_EQ(KVLIBCFileRemove(At("empty").c_str()), 0);
    EXPECT_EQ(KVLIBCFileRename(At("file").c_str(), At("moved").c_str()), 0);
    EXPECT_EQ(ReadFile(At("moved")), "x");
    EXPECT_EQ(KVLIBCFileUnlink(At("moved").c_str()), 0);
    EXPECT_FALSE(PathExists(At("moved")));
    EXPECT_EQ(KVLIBCFileRemove(At("moved").c_str()), -1);
    EXPECT_EQ(KVLIBCFileRename(nullptr, At("x").c_str()), -1);
}

TEST_F(FileUtil, StatFillsNanosecondsAndTheCreationFallback) {
    WriteFile(At("file"), "12345");
    SetTimes(At("file"), {1000, 111}, {3000, 333});
    ASSERT_EQ(symlink(At("file").c_str(), At("link").c_str()), 0);
    // Read after SetTimes, because setting the times also updates the status change time that is
    // compared below.
    const struct stat real = StatOf(At("file"));

    KIVOSTAT record{};
    ASSERT_EQ(KVLIBCFileStat(At("link").c_str(), 0, &record), 0);
    EXPECT_TRUE(S_ISREG(record.st.st_mode));
    EXPECT_EQ(record.st.st_size, 5);
    EXPECT_EQ(record.st.st_ino, real.st_ino);
    EXPECT_EQ(record.atimeNsec, 111);
    EXPECT_EQ(record.mtimeNsec, 333);
    EXPECT_EQ(record.ctimeNsec, real.st_ctim.tv_nsec);
    EXPECT_EQ(record.crtime, 0);

    // The creation time falls back to the earliest of the three times.
    ASSERT_EQ(KVLIBCFileStat(At("file").c_str(), KIVOST_FILL_CRTIME, &record), 0);
    // SetTimes cannot set the status change time, which is the present, so the earliest of the
    // three is the access time, 1000 s and 111 ns. After the next SetTimes access is 5000 and
    // modification 4000, so the modification time with its 444 ns is used.
    EXPECT_EQ(record.crtime, 1000);
    EXPECT_EQ(record.crtimeNsec, 111);
    SetTimes(At("file"), {5000, 0}, {4000, 444});
    ASSERT_EQ(KVLIBCFileStat(At("file").c_str(), KIVOST_FILL_CRTIME, &record), 0);
    EXPECT_EQ(record.crtime, 4000);
    EXPECT_EQ(record.crtimeNsec, 444);

    ASSERT_EQ(KVLIBCFileLStat(At("link").c_str(), 0, &record), 0);
    EXPECT_TRUE(S_ISLNK(record.st.st_mode));

    const int fd = open(At("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KVLIBCFileFStat(fd, 0, &record), 0);
    EXPECT_EQ(record.st.st_ino, real.st_ino);
    EXPECT_EQ(record.mtimeNsec, 444);
    close(fd);

    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCFileStat(At("missing").c_str(), 0, &record), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_READ_FAILED);
    EXPECT_EQ(KVLIBCFileFStat(999, 0, &record), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_READ_FAILED);
}

TEST_F(FileUtil, StatVariantsCheckTheirArguments) {
    KIVOSTAT record{};
    const char* path = "/tmp/fu";
    struct Case {
        const char* name;
        int (*call)(const char*, KIVOSTAT*);
        // The condition is expected in the log exactly as written here, so NULL and ((void *)0)
        // are different texts and cannot be swapped.
        const char* condition;
    };
    const Case cases[] = {
        {"stat without path",
         [](const char*, KIVOSTAT* st) { return KVLIBCFileStat(nullptr, 0, st); },
         "((void *)0) != szFilePath"},
        {"stat without record",
         [](const char* p, KIVOSTAT*) { return KVLIBCFileStat(p, 0, nullptr); },
         "((void *)0) != pSt"},
        {"stat caseless",
         [](const char* p, KIVOSTAT* st) { return KVLIBCFileStat(p, KIVOST_IS_CASELESS, st); },
         "!(flags & KIVOST_IS_CASELESS)"},
        {"lstat caseless",
         [](const char* p, KIVOSTAT* st) { return KVLIBCFileLStat(p, KIVOST_IS_CASELESS, st); },
         "!(flags & KIVOST_IS_CASELESS)"},
        {"lstat without record",
         [](const char* p, KIVOSTAT*) { return KVLIBCFileLStat(p, 0, nullptr); },
         "((void *)0) != pSt"},
        {"fstat of a negative descriptor",
         [](const char*, KIVOSTAT* st) { return KVLIBCFileFStat(-1, 0, st); }, "0 <= fd"},
        {"fstat without record",
         [](const char*, KIVOSTAT*) { return KVLIBCFileFStat(0, 0, nullptr); }, "NULL != pSt"},
        {"extended stat without path",
         [](const char*, KIVOSTAT* st) { return KVLIBCFileExtStat(nullptr, 0, st); },
         "((void *)0) != szFilePath"},
        {"extended lstat without record",
         [](const char* p, KIVOSTAT*) { return KVLIBCFileExtLStat(p, 0, nullptr); }, "NULL != pSt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(c.call(path, &record), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        // A failed check must log exactly one line, and the whole line is compared, including its
        // newline. For descriptor -1 the part after the line number reads Invaild Argument (0 <=
        // fd)=[0].
        ASSERT_EQ(log_.Lines().size(), 1U) << log_.Dump();
        EXPECT_EQ(log_.Lines()[0].text, "file_util:" + std::to_string(KVLIBCErrorLine()) +
                                            " Invaild Argument (" + c.condition + ")=[0]\n");
    }
}

TEST_F(FileUtil, KernelExtensionsAnswerNotSupported) {
    KIVOSTAT record{};
    // Flags are accepted and not passed on.
    EXPECT_EQ(KVLIBCFileExtStat(kDir, KIVOST_IS_CASELESS, &record), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_SUPPORT);
    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCFileExtLStat(kDir, 0, &record), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_SUPPORT);
}

TEST_F(FileUtil, UTimeSetsWholeSecondsOrReportsWhyNot) {
    WriteFile(At("file"), "");
    // The 5 ns start values show that the nanoseconds are really cleared, and the 999 in the
    // record shows that its fraction is dropped: {100, 999} becomes 100 s and 0 ns.
    SetTimes(At("file"), {1, 5}, {2, 5});
    KVLIBUTIMES times{{100, 999}, {200, 999}, {300, 0}};
    ASSERT_EQ(KVLIBCFileUTime(At("file").c_str(), KVLIB_UTIME_ACCESS_MODIFY, &times), 0);
    struct stat status = StatOf(At("file"));
    EXPECT_EQ(status.st_atim.tv_sec, 100);
    EXPECT_EQ(status.st_atim.tv_nsec, 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 200);
    EXPECT_EQ(status.st_mtim.tv_nsec, 0);

    const time_t before = time(nullptr);
    // Without a record the current time is set. For the creation time a missing record is a bad
    // argument instead, as the table below shows.
    ASSERT_EQ(KVLIBCFileUTime(At("file").c_str(), KVLIB_UTIME_ACCESS_MODIFY, nullptr), 0);
    status = StatOf(At("file"));
    EXPECT_GE(status.st_mtime, before);
    EXPECT_GE(status.st_atime, before);

    // Without flags nothing is set.
    SetTimes(At("file"), {1, 0}, {2, 0});
    EXPECT_EQ(KVLIBCFileUTime(At("file").c_str(), 0, &times), 0);
    EXPECT_EQ(StatOf(At("file")).st_mtime, 2);

    struct Case {
        const char* name;
        std::string path;
        int flags;
        const KVLIBUTIMES* times;
        int code;
        const char* logged;  // with KVLIB_UTIME_LOG
    };
    const Case cases[] = {
        {"creation time on a kernel without the call", At("file"), KVLIB_UTIME_CREATE, &times,
         ERR_NOT_SUPPORT, "failed to KIVOUtime [/tmp/fu/file], err: Function not implemented"},
        {"missing file", At("missing"), KVLIB_UTIME_ACCESS_MODIFY, &times, ERR_SYS_UNKNOWN,
         "failed to utime [/tmp/fu/missing], err: No such file or directory"},
        {"creation time without a record", At("file"), KVLIB_UTIME_CREATE, nullptr,
         ERR_BAD_PARAMETERS, "Invaild Argument (((void *)0) != pTime)=[0]"},
        {"no path", "", KVLIB_UTIME_ACCESS_MODIFY, &times, ERR_BAD_PARAMETERS,
         "Invaild Argument (((void *)0) != szFilePath)=[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A std::string cannot hold a null pointer, so an empty path in the table stands for one.
        const char* path = c.path.empty() ? nullptr : c.path.c_str();
        // Runs a case without and with KVLIB_UTIME_LOG; return value and error code must be the
        // same both times. A failed system call is logged just with the flag, an argument error in
        // both runs.
        for (const int logFlag : {0, static_cast<int>(KVLIB_UTIME_LOG)}) {
            log_.Clear();
            KVLIBCErrorSet(ERR_SUCCESS);
            EXPECT_EQ(KVLIBCFileUTime(path, c.flags | logFlag, c.times), -1);
            EXPECT_EQ(KVLIBCErrorCode(), c.code);
            const bool argumentCheck = c.code == ERR_BAD_PARAMETERS;
            EXPECT_EQ(log_.Contains(c.logged), logFlag != 0 || argumentCheck) << log_.Dump();
        }
    }
}

}  // namespace
