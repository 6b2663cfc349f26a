// Lookup-cache database files on scratch directories in the private /tmp of the test process
// (small tmpfs mounts for the full-file-system cases).
#include "corelib/database_file.h"

#include <db_185.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/byte_cipher.h"
#include "corelib/cipher_tables.h"
#include "corelib/error.h"
#include "corelib/string_list.h"
#include "emulation.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Records = std::vector<std::pair<std::string, std::string>>;

// Deleter of `Db`, so every handle that goes out of scope also checks that closing succeeded.
// unique_ptr skips the deleter for a null pointer, so a failed open leads to no close. A test that
// closes by hand must release() the handle first, or it would be closed twice.
struct Closer {
    void operator()(KIVOBDB* db) const { EXPECT_EQ(KVLIBCBdbClose(db), 0); }
};
using Db = std::unique_ptr<KIVOBDB, Closer>;

// Text keys are stored with their terminating NUL, as the system's callers store them.
std::string Text(const std::string& key) {
    // One byte longer than the text: "k" becomes the two bytes 'k' and NUL, which is why the
    // direct deletes below pass a size of 2.
    return key + '\0';
}

// Passes pointer and length, not C strings, so NUL bytes inside a key or value reach the database.
// The result is handed on unchecked, since some tests expect a failure.
int Set(KIVOBDB* db, const std::string& key, const std::string& value) {
    return KVLIBCBdbSet(db, key.data(), key.size(), value.data(), value.size());
}

// The call allocates the buffer and the caller frees it. The value is copied out first, and free()
// accepts the null pointer a failed lookup may leave. Any failure becomes nullopt; the reason
// stays in KVLIBCErrorCode().
std::optional<std::string> Get(KIVOBDB* db, const std::string& key) {
    void* buffer = nullptr;
    size_t size = 0;
    const int result = KVLIBCBdbGet(db, key.data(), key.size(), &buffer, &size);
    std::optional<std::string> value;
    if (result == 0) value = std::string(static_cast<char*>(buffer), size);
    std::free(buffer);
    return value;
}

// Steps with `first` once and `then` after it; the keys without their NUL.
Records Walk(KIVOBDB* db, int first, int then, int skip) {
    // The same key and value buffers go into each step and are freed once after the last, so the
    // records must be copied out on every turn.
    Records records;
    void* key = nullptr;
    size_t keySize = 0;
    void* value = nullptr;
    size_t valueSize = 0;
    EXPECT_EQ(KVLIBCBdbCursorSetType(db, first), 0);
    while (KVLIBCBdbCursorGet(db, &key, &keySize, &value, &valueSize, skip) == 0) {
        std::string text(static_cast<char*>(key), keySize);
        // Takes off one NUL at most, so a key stored without a terminator comes back as it is.
        if (!text.empty() && text.back() == '\0') text.pop_back();
        records.emplace_back(text, std::string(static_cast<char*>(value), valueSize));
        // A cursor left on FIRST or LAST would return the same record again. When hidden records
        // were skipped the library may have moved it on already, and then the type no longer
        // equals `first` and is left alone.
        if (db->dbCursor == first) {
            EXPECT_EQ(KVLIBCBdbCursorSetType(db, then), 0);
        }
        // Ends the walk of a cursor that does not advance, at 100001 records, instead of filling
        // memory.
        if (records.size() > 100000) break;
    }
    // The loop stops on any failure; this tells the end of the records from a read error.
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BDB_CURSOR_FINISH);
    std::free(key);
    std::free(value);
    return records;
}

// Repeatable filler in which a shifted or swapped block shows. The factor 131 is odd, so 256
// neighbouring bytes take all 256 values, NUL included, and the term i >> 8 makes the next 256
// differ: with seed 7, byte 0 is 7 and byte 256 is 7 ^ 1 = 6.
std::string Bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 8));
    return bytes;
}

// Gives each test its own scratch directory and the handles on one database path in it. Tests may
// point `path_` elsewhere before calling Open(), as the full-file-system cases do.
class Database : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
        char pattern[] = "/tmp/kivo-db-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // mkdtemp creates the directory with mode 0700. Without search permission for others, the
        // unprivileged child in OpenFailuresNameTheirCause would be stopped by the directory and
        // not by the mode of the file under test.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        path_ = dir_ + "/.db.user";
        // The error code outlives the call that set it, so each test starts from a known one.
        KVLIBCErrorSet(ERR_SUCCESS);
    }
    void TearDown() override {
        // Unmounts in the reverse order of mounting, and before remove_all, which cannot remove a
        // directory that is still a mount point. MNT_DETACH also works while a file in it is still
        // open, as after a test that ended early.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            EXPECT_EQ(umount2(it->c_str(), MNT_DETACH), 0) << *it;
        }
        std::filesystem::remove_all(dir_);
    }
    // Reads `path_` at the time of the call. A failed open gives a null Db, and the error code is
    // left for the test to inspect.
    Db Open(int flags = O_RDWR | O_CREAT, int duplicates = 0) {
        return Db(KVLIBCBdbOpen(path_.c_str(), flags, duplicates));
    }
    // A tmpfs of this size at dir_/name; returns its path.
    std::string SmallFileSystem(const std::string& name, const std::string& size) {
        // Uses EXPECT and not ASSERT for the mount: ASSERT returns without a value, which a
        // function returning a string does not allow.
        const std::string path = dir_ + "/" + name;
        std::filesystem::create_directory(path);
        EXPECT_EQ(mount("kivo-test", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
            << std::strerror(errno);
        mounts_.push_back(path);
        return path;
    }
    std::string dir_;
    std::string path_;
    // Mount points in the order they were mounted, for TearDown to undo.
    std::vector<std::string> mounts_;
};

// Fills a file system to the last byte with one file.
void Fill(const std::string& file) {
    // Must run inside ASSERT_NO_FATAL_FAILURE: the ASSERT here leaves only this function, and the
    // test would go on with a file system that is not full.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Whole blocks first for speed; a short write still counts as progress. The single bytes
    // afterwards use up a remainder smaller than a block.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    // Checked before close(), which could change errno. Another error would mean that the writes
    // stopped for a reason other than lack of room.
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

// The records cover what a C string or a single page would lose: NUL and high bytes inside a
// value, a one-byte value, a key that is neither text nor NUL-terminated, and values of 70000
// bytes and 1 MiB.
TEST_F(Database, ValuesReadBackByteForByteAfterReopening) {
    const Records written = {
        {Text("alice"), "1026:100:/volume1/homes/alice"},
        {Text("binary"), std::string("\0\x01\xff\0x", 5)},
        {Text("one"), "x"},
        {std::string("\x80\x81raw", 5), Bytes(70000, 7)},
        {Text("large"), Bytes(1 << 20, 3)},
    };
    {
        Db db = Open();
        ASSERT_TRUE(db) << KVLIBCErrorCode();
        for (const auto& [key, value] : written) ASSERT_EQ(Set(db.get(), key, value), 0);
    }
    // Opened without O_CREAT, so a file that was not written by the first handle fails here
    // instead of being replaced by an empty database.
    Db db = Open(O_RDWR);
    ASSERT_TRUE(db);
    for (const auto& [key, value] : written) {
        const auto read = Get(db.get(), key);
        ASSERT_TRUE(read.has_value()) << key;
        EXPECT_EQ(read->size(), value.size()) << key;
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data;
        // the size has its own check above.
        EXPECT_TRUE(*read == value) << key;
    }
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u) << "a cache opened by root is for every process";
}

// The file as another reader of the format sees it: keys as given, values enciphered with the
// cache tables, bookkeeping integers most significant byte first.
TEST_F(Database, TheFileHoldsKeysAsGivenAndValuesEnciphered) {
    {
        Db db = Open();
        ASSERT_TRUE(db);
        ASSERT_EQ(Set(db.get(), Text("bob"), "1027:100"), 0);
        ASSERT_EQ(KVLIBCBdbConfSyncTimeSet(db.get(), 0x12345678), 0);
    }
    // Goes around the library under test and reads the B-tree file directly. The writing handle is
    // closed by then, so the records are in the file.
    DB* raw = dbopen(path_.c_str(), O_RDONLY, 0, DB_BTREE, nullptr);
    ASSERT_NE(raw, nullptr);
    const auto stored = [&](const std::string& key) {
        DBT k{const_cast<char*>(key.data()), key.size()};
        DBT d{};
        EXPECT_EQ(raw->get(raw, &k, &d, 0), 0) << key;
        // Copies the bytes first: the memory behind `d` belongs to the database library and must
        // not be deciphered in place.
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(d.data),
                                        static_cast<std::uint8_t*>(d.data) + d.size);
        // Input and output are the same buffer; the cipher works over it in place and keeps the
        // length.
        kivo::BufCrypt(kivo::CacheCipherTables(), bytes, bytes);
        return std::string(bytes.begin(), bytes.end());
    };
    // The size 4 counts the NUL of the literal, which makes this the same key as Text("bob").
    DBT k{const_cast<char*>("bob"), 4};
    DBT d{};
    ASSERT_EQ(raw->get(raw, &k, &d, 0), 0);
    EXPECT_NE(std::string(static_cast<char*>(d.data), d.size), "1027:100");
    EXPECT_EQ(stored(Text("bob")), "1027:100");
    // 0x12345678 must be stored as 12 34 56 78; written in the order of a little-endian machine it
    // would read 78 56 34 12. None of the four bytes is zero, so comparing with a C string covers
    // all of them.
    EXPECT_EQ(stored(Text("#KIVO@SYNC@TIME")), "\x12\x34\x56\x78");
    raw->close(raw);
}

TEST_F(Database, AFileThatIsNotADatabaseIsRemovedAndBuiltAnew) {
    kivo::test::LogCapture log;
    // Text, patterned binary data longer than a page, and a short run of zeros: three ways for a
    // file to have no valid database header.
    for (const std::string& content :
         {std::string("uid=1026 name=alice\n"), Bytes(8192, 1), std::string(100, '\0')}) {
        SCOPED_TRACE(content.size());
        kivo::test::WriteFile(path_, content);
        KVLIBCErrorSet(ERR_SUCCESS);
        // The first open only reports and removes the file; nothing is built in its place until a
        // second open asks for it with O_CREAT.
        EXPECT_FALSE(Open(O_RDWR));
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BDB_FILE_BAD_FORMAT);
        EXPECT_FALSE(kivo::test::PathExists(path_));
        Db db = Open();
        ASSERT_TRUE(db);
        EXPECT_THAT(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0),
                    ::testing::IsEmpty());
        // Closes the handle before the file goes, so the next content starts from an absent path.
        db.reset();
        std::filesystem::remove(path_);
    }
    // One message for each content. The second open of each round finds no file and so must not
    // log.
    EXPECT_EQ(log.Matching("format error, remove it.").size(), 3u) << log.Dump();
    // The path goes into the pattern unescaped; its dots then match any character, their own
    // included.
    EXPECT_THAT(log.Matching("format error"),
                ::testing::Each(::testing::MatchesRegex("database_file:[0-9]+ \\[" + path_ +
                                                        "\\] format error, remove it\\.")));
}

TEST_F(Database, PathsThatAreNotRegularFilesAreLeftAlone) {
    const std::string target = dir_ + "/target.db";
    {
        // Calls the library directly, since Open() would use `path_`, where the link to this file
        // is to stand.
        Db db(KVLIBCBdbOpen(target.c_str(), O_RDWR | O_CREAT, 0));
        ASSERT_TRUE(db);
        ASSERT_EQ(Set(db.get(), Text("k"), "v"), 0);
    }
    // An open by root gives the file mode 0666, so 0600 serves as a marker: if an open followed
    // the link, the mode would show it at the end.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::function<bool(const std::string&)> stillThere;
    } cases[] = {
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
         [](const std::string& p) { return std::filesystem::is_directory(p); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         [](const std::string& p) { return std::filesystem::is_fifo(p); }},
        {"link to a database",
         [&](const std::string& p) { std::filesystem::create_symlink(target, p); },
         [](const std::string& p) { return std::filesystem::is_symlink(p); }},
        {"dangling link",
         [&](const std::string& p) { std::filesystem::create_symlink(dir_ + "/made.db", p); },
         [](const std::string& p) { return std::filesystem::is_symlink(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(path_);
        // Both ways of opening are tried, because O_CREAT is the one that could create the target
        // of the dangling link, and plain O_RDWR the one that takes the path as an existing
        // database.
        for (const int flags : {O_RDWR, O_RDWR | O_CREAT}) {
            KVLIBCErrorSet(ERR_SUCCESS);
            EXPECT_FALSE(Open(flags));
            EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
        }
        // The refusal must not treat the path like a badly formatted file, which is removed.
        EXPECT_TRUE(c.stillThere(path_));
        std::filesystem::remove(path_);
    }
    EXPECT_FALSE(kivo::test::PathExists(dir_ + "/made.db")) << "created through a link";
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "mode changed through a link";
}

TEST_F(Database, OpenFailuresNameTheirCause) {
    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCBdbOpen(nullptr, O_RDWR, 0), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    KVLIBCErrorSet(ERR_SUCCESS);
    // O_CREAT does not help an empty path: it is refused as a bad argument, before the question
    // whether a file exists.
    EXPECT_EQ(KVLIBCBdbOpen("", O_RDWR | O_CREAT, 0), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    KVLIBCErrorSet(ERR_SUCCESS);
    // Without O_CREAT a missing file is an error of its own, and nothing may be created on the
    // way.
    EXPECT_FALSE(Open(O_RDWR));
    EXPECT_EQ(KVLIBCErrorCode(), ERR_FILE_NOT_FOUND);
    EXPECT_FALSE(kivo::test::PathExists(path_));

    // A file the caller may not write: opened by an unprivileged process.
    { ASSERT_TRUE(Open()); }
    // The open above left mode 0666, which would let anyone write; 0644 takes that from other
    // users.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    // The identity is given up in a child, as the test process could not take it back and needs it
    // for the tests that follow.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user ID is changed, the process may no longer change its
        // group. Exit code 2 means the identity could not be dropped.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        KIVOBDB* db = KVLIBCBdbOpen(path_.c_str(), O_RDWR, 0);
        // _exit keeps the child from returning into the fixture, whose TearDown would delete the
        // directory the parent still uses.
        _exit(db == nullptr && KVLIBCErrorCode() == ERR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Prints the raw wait status on failure: 256 stands for exit code 1 (wrong result), 512 for
    // exit code 2 (identity not dropped).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With duplicates allowed, a second put on "k" adds a record after the first; without, it replaces
// it. A key beginning with '#' is replaced in both modes, so bookkeeping keeps one value per key.
TEST_F(Database, DuplicatesAndBookkeepingKeys) {
    const struct {
        int duplicates;
        std::vector<std::string> ordinary;  // the values of "k" afterwards, in order
    } cases[] = {{1, {"first", "second"}}, {0, {"second"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duplicates);
        std::filesystem::remove(path_);
        Db db = Open(O_RDWR | O_CREAT, c.duplicates);
        ASSERT_TRUE(db);
        ASSERT_EQ(Set(db.get(), Text("k"), "first"), 0);
        ASSERT_EQ(Set(db.get(), Text("k"), "second"), 0);
        ASSERT_EQ(Set(db.get(), Text("#mark"), "one"), 0);
        ASSERT_EQ(Set(db.get(), Text("#mark"), "two"), 0);
        // A lookup returns the first of several duplicates; the others are reached by cursor only.
        EXPECT_EQ(Get(db.get(), Text("k")), c.ordinary.front());
        // '#' (0x23) sorts before 'k' (0x6b), so the bookkeeping record leads the walk although it
        // was stored last.
        Records expected = {{"#mark", "two"}};
        for (const auto& value : c.ordinary) expected.emplace_back("k", value);
        EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0), expected);

        // One delete takes all duplicates of the key: the lookup after it finds nothing, and a
        // second delete has nothing left to remove.
        ASSERT_EQ(KVLIBCBdbDelete(db.get(), Text("k").data(), 2), 0);
        EXPECT_EQ(Get(db.get(), Text("k")), std::nullopt);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
        EXPECT_EQ(KVLIBCBdbDelete(db.get(), Text("k").data(), 2), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    }
}

TEST_F(Database, CursorsStepBothWaysAndHideBookkeepingOnRequest) {
    Db db = Open(O_RDWR | O_CREAT, 1);
    ASSERT_TRUE(db);
    // Stored out of order on purpose, so that the order of the walks can come only from the keys.
    // The two records of "c" keep the order in which they were put.
    for (const auto& [key, value] : Records{{"b", "2"},
                                            {"#KIVO@DEPRECATED", "d"},
                                            {"a", "1"},
                                            {"c", "3"},
                                            {"#KIVO@SYNC@TIME", "t"},
                                            {"c", "4"}}) {
        ASSERT_EQ(Set(db.get(), Text(key), value), 0);
    }
    // '#' sorts before the letters: FIRST meets bookkeeping records at once, LAST at the end.
    const Records all = {{"#KIVO@DEPRECATED", "d"},
                         {"#KIVO@SYNC@TIME", "t"},
                         {"a", "1"},
                         {"b", "2"},
                         {"c", "3"},
                         {"c", "4"}};
    // Drops the two leading '#' records; what remains is what a walk with skip set must return.
    const Records visible(all.begin() + 2, all.end());
    // Duplicates are reversed as well: backwards, "c" gives "4" before "3".
    const Records allBackwards(all.rbegin(), all.rend());
    const Records visibleBackwards(visible.rbegin(), visible.rend());
    EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0), all);
    EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 1), visible);
    EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_LAST, KIVOBDB_CURSOR_PREV, 0), allBackwards);
    EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_LAST, KIVOBDB_CURSOR_PREV, 1), visibleBackwards);

    // A hidden first record turns FIRST into NEXT; the type otherwise stays as set.
    void* key = nullptr;
    size_t keySize = 0;
    void* value = nullptr;
    size_t valueSize = 0;
    ASSERT_EQ(KVLIBCBdbCursorSetType(db.get(), KIVOBDB_CURSOR_FIRST), 0);
    // FIRST lands on the two bookkeeping records, passes both and returns "a". Had the type stayed
    // FIRST, the next call would start over from the beginning.
    ASSERT_EQ(KVLIBCBdbCursorGet(db.get(), &key, &keySize, &value, &valueSize, 1), 0);
    EXPECT_EQ(std::string(static_cast<char*>(key), keySize), Text("a"));
    EXPECT_EQ(db->dbCursor, KIVOBDB_CURSOR_NEXT);
    ASSERT_EQ(KVLIBCBdbCursorSetType(db.get(), KIVOBDB_CURSOR_FIRST), 0);
    ASSERT_EQ(KVLIBCBdbCursorGet(db.get(), &key, &keySize, &value, &valueSize, 0), 0);
    // Nothing was hidden this time, so FIRST stays and the second call returns the first record
    // again. Walk changes the type itself for this reason.
    ASSERT_EQ(KVLIBCBdbCursorGet(db.get(), &key, &keySize, &value, &valueSize, 0), 0);
    EXPECT_EQ(std::string(static_cast<char*>(key), keySize), Text("#KIVO@DEPRECATED"));
    EXPECT_EQ(db->dbCursor, KIVOBDB_CURSOR_FIRST);

    // PARTIAL: the first record at or above the caller's key, then on as NEXT.
    const struct {
        // Keys compare as bytes with the shorter one first. "b" without NUL sorts just below the
        // stored "b" with NUL and finds it; "bb" lies above that and finds "c"; "#" with skip
        // passes both bookkeeping records to "a"; "d" is above every key and finds nothing.
        std::string search;
        int skip;
        std::optional<std::string> found;
    } partial[] = {
        {Text("b"), 0, Text("b")},  {"b", 0, Text("b")},
        {Text("bb"), 0, Text("c")}, {Text("#"), 0, Text("#KIVO@DEPRECATED")},
        {Text("#"), 1, Text("a")},  {Text("d"), 0, std::nullopt},
    };
    for (const auto& p : partial) {
        SCOPED_TRACE(p.search + " skip " + std::to_string(p.skip));
        // The key buffer works in both directions: it carries the search key in and the found key
        // out. It comes from malloc because it is released with free, here for the previous round
        // and after the loop for the last.
        std::free(key);
        keySize = p.search.size();
        key = std::malloc(keySize);
        std::memcpy(key, p.search.data(), keySize);
        ASSERT_EQ(KVLIBCBdbCursorSetType(db.get(), KIVOBDB_CURSOR_PARTIAL), 0);
        const int result = KVLIBCBdbCursorGet(db.get(), &key, &keySize, &value, &valueSize, p.skip);
        if (!p.found) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(KVLIBCErrorCode(), ERR_BDB_CURSOR_FINISH);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(std::string(static_cast<char*>(key), keySize), *p.found);
        // The type moves on only where hidden records were passed, which in this table is the one
        // case with skip set.
        EXPECT_EQ(db->dbCursor, p.skip == 1 ? KIVOBDB_CURSOR_NEXT : KIVOBDB_CURSOR_PARTIAL);
    }
    std::free(key);
    std::free(value);

    // MIN and MAX are outside the valid range, not its first and last members.
    for (const int bad : {int{KIVOBDB_CURSOR_MIN}, int{KIVOBDB_CURSOR_MAX}, -1}) {
        EXPECT_EQ(KVLIBCBdbCursorSetType(db.get(), bad), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    }
}

TEST_F(Database, SynchronisationTimesTellWhetherToRebuild) {
    Db db = Open();
    ASSERT_TRUE(db);
    // A new database holds no bookkeeping, and both questions answer -1, which is distinct from
    // "no rebuild needed" (0) and "rebuild" (1).
    EXPECT_EQ(KVLIBCBdbDeprecatedGet(db.get()), -1);
    EXPECT_EQ(KVLIBCBdbIsNeedToRebuild(db.get(), 100), -1);
    ASSERT_EQ(KVLIBCBdbDeprecatedSet(db.get(), 3), 0);
    EXPECT_EQ(KVLIBCBdbDeprecatedGet(db.get()), 3);
    ASSERT_EQ(KVLIBCBdbConfSyncTimeSet(db.get(), 100), 0);
    std::int32_t time = 0;
    ASSERT_EQ(KVLIBCBdbConfSyncTimeGet(db.get(), &time), 0);
    EXPECT_EQ(time, 100);
    // The stored time is 100: the same time needs no rebuild, 101 does.
    EXPECT_EQ(KVLIBCBdbIsNeedToRebuild(db.get(), 100), 0);
    EXPECT_EQ(KVLIBCBdbIsNeedToRebuild(db.get(), 101), 1);

    const std::string source = dir_ + "/passwd";
    kivo::test::WriteFile(source, "root:x:0:0::/root:/bin/sh\n");
    // Sets the modification time to a whole second, so the differences tested below are exact and
    // do not depend on the clock.
    const auto setModified = [&](time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    };
    setModified(1700000000);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 0), 1) << "nothing stored yet";
    ASSERT_EQ(KVLIBCBdbFileSyncTimeSet(db.get(), source.c_str()), 0);
    ASSERT_EQ(KVLIBCBdbFileSyncTimeGet(db.get(), source.c_str(), &time), 0);
    EXPECT_EQ(time, 1700000000);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 0), 0);
    // One second newer than the stored time: a change with tolerance 0, none with tolerance 1.
    setModified(1700000001);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 0), 1);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 1), 0);
    // One second older counts the same way. The distance matters and not the direction, so a
    // source restored from an older copy is noticed too.
    setModified(1699999999);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 0), 1);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 1), 0);
    // A source that is gone counts as modified at 0.
    std::filesystem::remove(source);
    // The distance from 0 to the stored 1700000000 is far beyond the tolerance of 60. Storing a
    // time for the missing file fails, however, as there is none to read.
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), source.c_str(), 60), 1);
    EXPECT_EQ(KVLIBCBdbFileSyncTimeSet(db.get(), source.c_str()), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_STAT_FAILED);

    // The key "#KIVO@SYNC@TIME@<path>" with its NUL fits 256 bytes: paths up to 239 bytes.
    const std::string fits = "/" + std::string(238, 'p');
    const std::string tooLong = "/" + std::string(239, 'p');
    kivo::test::WriteFile(fits, "");
    std::string storedKey;
    EXPECT_EQ(KVLIBCBdbFileSyncTimeSet(db.get(), fits.c_str()), 0);
    // No file exists under the longer path, yet the error is about room and not about stat, so the
    // length of the key is what is reported.
    EXPECT_EQ(KVLIBCBdbFileSyncTimeSet(db.get(), tooLong.c_str()), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    std::filesystem::remove(fits);

    // Values of the wrong size are not taken for times.
    ASSERT_EQ(Set(db.get(), Text("#KIVO@SYNC@TIME@/etc/group"), "12345"), 0);
    EXPECT_EQ(KVLIBCBdbFileSyncTimeGet(db.get(), "/etc/group", &time), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_READ_FAILED);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), "/etc/group", 0), -1);

    kivo::test::LogCapture log;
    EXPECT_EQ(KVLIBCBdbFileIsChanged(nullptr, "/etc/group", 0), -1);
    EXPECT_EQ(KVLIBCBdbFileIsChanged(db.get(), nullptr, 0), -1);
    EXPECT_THAT(
        log.Matching("Invaild Argument"),
        ElementsAre(HasSubstr("(((void *)0) != pDb)=[0]"), HasSubstr("(NULL != szFileName)=[0]")));
}

TEST_F(Database, AStringListIsOneRecordUnderItsUpperCasedName) {
    // Storing a list upper-cases its name, which needs Unicode support that the environment may
    // lack.
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    Db db = Open();
    ASSERT_TRUE(db);
    KVLIBSZLIST* list = KVLIBCSzListAlloc(0);
    ASSERT_NE(list, nullptr);
    for (const char* item : {"admin", "\xc3\xa9quipe", "users"}) {
        // Push takes the address of the list pointer, so `list` must be read anew after each call
        // and not kept in a second variable.
        ASSERT_GE(KVLIBCSzListPush(&list, item), 0);
    }
    ASSERT_EQ(KVLIBCListDBSet(db.get(), "groups of alice", list, 0), 0);
    // The last argument 1 puts '#' before the name and so makes it a bookkeeping record. Stored
    // twice, it still counts once in the walk below.
    ASSERT_EQ(KVLIBCListDBSet(db.get(), "members", list, 1), 0);
    ASSERT_EQ(KVLIBCListDBSet(db.get(), "members", list, 1), 0);

    void* buffer = nullptr;
    size_t size = 0;
    const std::string key = Text("GROUPS OF ALICE");
    ASSERT_EQ(KVLIBCBdbGet(db.get(), key.data(), key.size(), &buffer, &size), 0);
    // The record is as long as the list says its own data is; that size is also what the unpacking
    // needs.
    ASSERT_EQ(size, list->nSize);
    KVLIBSZLIST* back =
        KVLIBCListDBUnpack(static_cast<const KIVOPACKEDLIST*>(buffer), static_cast<int>(size));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->nItem, 3u);
    // Only the name is upper-cased; the items, here one beginning with a two-byte UTF-8 character,
    // come back unchanged.
    EXPECT_STREQ(KVLIBCSzListGet(back, 1), "\xc3\xa9quipe");
    KVLIBCSzListFree(back);
    std::free(buffer);

    // With skip set only the ordinary list shows; without it "#MEMBERS" comes first, as '#' sorts
    // before 'G'.
    const Records visible = Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 1);
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].first, "GROUPS OF ALICE");
    const Records all = Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, "#MEMBERS");

    EXPECT_EQ(KVLIBCListDBSet(db.get(), nullptr, list, 0), -1);
    EXPECT_EQ(KVLIBCListDBSet(db.get(), "x", nullptr, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // The byte 0xff cannot occur in UTF-8, so the name has no upper-case form and no key can be
    // made from it.
    EXPECT_EQ(KVLIBCListDBSet(db.get(), "\xff", list, 0), -1) << "not UTF-8";
    KVLIBCSzListFree(list);
}

TEST_F(Database, MissingArgumentsAreRefused) {
    Db db = Open();
    ASSERT_TRUE(db);
    void* buffer = nullptr;
    size_t size = 0;
    // The calls run while the table is being built, from top to bottom; the loop only looks at the
    // collected results.
    const struct {
        const char* name;
        int result;
    } cases[] = {
        {"get, no handle", KVLIBCBdbGet(nullptr, "k", 2, &buffer, &size)},
        {"get, no key", KVLIBCBdbGet(db.get(), nullptr, 2, &buffer, &size)},
        {"get, empty key", KVLIBCBdbGet(db.get(), "k", 0, &buffer, &size)},
        {"get, no buffer", KVLIBCBdbGet(db.get(), "k", 2, nullptr, &size)},
        {"set, no handle", KVLIBCBdbSet(nullptr, "k", 2, "v", 1)},
        {"set, empty key", KVLIBCBdbSet(db.get(), "k", 0, "v", 1)},
        {"set, no value", KVLIBCBdbSet(db.get(), "k", 2, nullptr, 1)},
        {"set, empty value", KVLIBCBdbSet(db.get(), "k", 2, "v", 0)},
        {"delete, empty key", KVLIBCBdbDelete(db.get(), "k", 0)},
        {"cursor, no handle", KVLIBCBdbCursorGet(nullptr, &buffer, &size, &buffer, &size, 0)},
        {"cursor type, no handle", KVLIBCBdbCursorSetType(nullptr, KIVOBDB_CURSOR_FIRST)},
        {"close, no handle", KVLIBCBdbClose(nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
    }
    // The code belongs to the last call in the table, closing without a handle.
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // None of the refused puts may have left a record.
    EXPECT_THAT(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0), ::testing::IsEmpty());
}

TEST_F(Database, AReadOnlyDatabaseIsReadButNotChanged) {
    {
        Db db = Open();
        ASSERT_TRUE(db);
        ASSERT_EQ(Set(db.get(), Text("k"), "v"), 0);
    }
    kivo::test::LogCapture log;
    Db db = Open(O_RDONLY);
    ASSERT_TRUE(db);
    // The open itself succeeds; the write is refused at the put, and the old value must still be
    // readable through the same handle.
    EXPECT_EQ(Set(db.get(), Text("k"), "changed"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BDB_SET_FAILED);
    EXPECT_EQ(KVLIBCBdbDelete(db.get(), Text("k").data(), 2), -1);
    EXPECT_EQ(Get(db.get(), Text("k")), "v");
    EXPECT_TRUE(log.Contains("db->put failed.")) << log.Dump();
}

// A full file system refuses the put before the database is touched: what was there reads back
// afterwards, through the same handle and after reopening.
TEST_F(Database, AFullFileSystemRefusesPutsAndTheDatabaseStaysReadable) {
    const std::string volume = SmallFileSystem("full", "8m");
    path_ = volume + "/.db.user";
    Records before;
    {
        Db db = Open();
        ASSERT_TRUE(db);
        for (int i = 0; i < 50; ++i) {
            // Three-digit numbers from 100 to 149 sort as text in the order of insertion, so
            // `before` can be compared directly with a walk.
            before.emplace_back("user" + std::to_string(100 + i), Bytes(100, i));
            ASSERT_EQ(Set(db.get(), Text(before.back().first), before.back().second), 0);
        }
    }
    // Runs after the first handle is closed, so the database is complete in its file before the
    // room is gone.
    ASSERT_NO_FATAL_FAILURE(Fill(volume + "/filler"));

    kivo::test::LogCapture log;
    Db db = Open(O_RDWR);
    ASSERT_TRUE(db) << KVLIBCErrorCode();
    // A megabyte and five bytes: even a value that might fit into a page already in the file is
    // refused.
    for (const std::string& value : {Bytes(1 << 20, 9), std::string("small")}) {
        // Reset on each turn, so the code checked belongs to this put and not to the one before.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(Set(db.get(), Text("user999"), value), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_SPACE);
    }
    EXPECT_THAT(log.Matching("db->put failed."),
                ::testing::Each(HasSubstr("errno=28/No space left on device")));
    // Index 25 is "user125", as the numbering starts at 100.
    EXPECT_EQ(Get(db.get(), Text("user125")), before[25].second);
    // Closed before the next open. Assigning the new handle straight to `db` would open the file a
    // second time before closing the first.
    db.reset();

    db = Open(O_RDWR);
    ASSERT_TRUE(db);
    EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0), before);
}

// Filling a small file system with puts: every put that succeeded reads back after reopening,
// and the room reserved ahead is given back at close.
TEST_F(Database, PutsUpToTheLastByteLeaveADatabaseThatReadsWhole) {
    const std::string volume = SmallFileSystem("small", "4m");
    path_ = volume + "/.db.group";
    Records stored;
    {
        Db db = Open();
        ASSERT_TRUE(db);
        // 4000 values of 2000 to 2006 bytes are about 8 MB, twice the file system, so the loop
        // must end on a refused put. The changing length keeps the records from falling into the
        // pages in one regular pattern.
        for (int i = 0; i < 4000; ++i) {
            const std::string key = "group" + std::to_string(10000 + i);
            const std::string value = Bytes(2000 + i % 7, i);
            if (Set(db.get(), Text(key), value) != 0) {
                EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_SPACE);
                break;
            }
            // Only puts that succeeded are recorded. The five-digit numbers keep text order equal
            // to insertion order for the comparison at the end.
            stored.emplace_back(key, value);
        }
        ASSERT_GT(stored.size(), 100u);
        ASSERT_LT(stored.size(), 4000u) << "the file system never filled";
        // Closed by hand so that a failure stops the test here; release() keeps the deleter from
        // closing the handle again.
        ASSERT_EQ(KVLIBCBdbClose(db.release()), 0);
    }
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes. The file may occupy one 4096-byte page more than its
    // length: at 1048576 bytes that is at most 2056 blocks.
    EXPECT_LE(status.st_blocks * 512, status.st_size + 4096) << "reserved room kept after close";

    Db db = Open(O_RDWR);
    ASSERT_TRUE(db);
    // Compares keys, values and order at once: a lost record fails it, and so does a trace of the
    // refused put.
    EXPECT_EQ(Walk(db.get(), KIVOBDB_CURSOR_FIRST, KIVOBDB_CURSOR_NEXT, 0), stored);
    // The room given back serves the next puts.
    EXPECT_EQ(Set(db.get(), Text("group0"), "x"), 0);
}

}  // namespace
