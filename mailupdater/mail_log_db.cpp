#include "mailupdater/mail_log_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/memory_budget.h"
#include "corelib/process_exec.h"

namespace {

constexpr char kMoveProgram[] = "/bin/mv";
constexpr char kVersionQuery[] = "SELECT value FROM config_table WHERE key='version';";

// The page cache of the conversion. Its INSERT fills seven indexes at once, four of them in
// random key order; with SQLite's default cache (2 MB) nearly every row evicts index pages that
// the next rows need again, so the transaction writes and rereads the file many times over and
// syncs the journal before each spill. A larger cache holds more of the indexes' working set
// (pages are taken only as they are used, so a small database never costs that much), but the
// program runs beside the services that are still up during an upgrade, often in a memory cgroup
// of a few tens of MiB: the cache takes a quarter of the memory the process may use, never more
// than 64 MiB (where the gain ends) and never less than the library's default.
constexpr std::uint64_t kLargestConversionCacheKiB = 64 * 1024;
constexpr std::uint64_t kShareOfUsableMemory = 4;  // a quarter
// Once the transaction has committed, the compaction (VACUUM) copies the database in page order
// into a temporary database with a cache of the same size and back. It needs far less: the
// cache shrinks to a quarter, so that the two copies never hold more than the conversion did.
constexpr std::uint64_t kCompactionShare = 4;

// Owner of a database connection. Close() reports the result of sqlite3_close for the caller to
// log; a connection that was not closed explicitly is closed on the way out.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Close(); }

    // Opens an existing database for reading and writing; never creates one.
    [[nodiscard]] bool Open(const char* path) {
        return sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    }
    [[nodiscard]] sqlite3* get() const { return db_; }
    int Close() { return sqlite3_close(std::exchange(db_, nullptr)); }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    sqlite3_stmt** out() { return &stmt_; }
    [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

void CloseAndLog(Connection& db) {
    const int ret = db.Close();
    if (ret != SQLITE_OK) {
        KIVO_LOG_ERR("%s:%d Failed to close sqlite3, ret = [%d]", ret);
    }
}

// Runs /bin/mv with an argument vector (no shell, no search of PATH), with the caller's streams,
// environment and directory as a shell command would have them. True when mv exited with 0.
bool MoveFile(const char* from, const char* to) {
    const char* const argv[] = {"mv", from, to, nullptr};
    kivo::ChildSetup setup;
    setup.nullStreams = false;
    setup.onExecFailure = kivo::ChildSetup::ExecFailure::kExit127;
    const kivo::ChildOutcome outcome = kivo::RunToEnd(kMoveProgram, argv, setup);
    return outcome.started && outcome.waited && kivo::ExitCodeOf(outcome.status) == 0;
}

// Writes the file's data (or a directory's entries) to the disk. False when that fails.
bool SyncFile(const char* path) {
    const kivo::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

// Gives the file its new name unless that name is taken.
bool RenameWithoutReplacing(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a new link fails the same way on a taken name.
    if (link(from, to) != 0) return false;
    unlink(from);
    return true;
}

// The cache the library gives a connection by itself, in KiB (a negative setting is KiB, a
// positive one pages).
std::uint64_t DefaultCacheKiB(const Connection& db) {
    constexpr std::uint64_t kLibraryDefaultKiB = 2000;  // what the library documents
    Statement cache;
    Statement page;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA cache_size;", -1, cache.out(), nullptr) != SQLITE_OK ||
        sqlite3_step(cache.get()) != SQLITE_ROW ||
        sqlite3_prepare_v2(db.get(), "PRAGMA page_size;", -1, page.out(), nullptr) != SQLITE_OK ||
        sqlite3_step(page.get()) != SQLITE_ROW) {
        return kLibraryDefaultKiB;
    }
    const sqlite3_int64 setting = sqlite3_column_int64(cache.get(), 0);
    const sqlite3_int64 pageSize = sqlite3_column_int64(page.get(), 0);
    if (setting < 0) return static_cast<std::uint64_t>(-setting);
    return static_cast<std::uint64_t>(setting) * static_cast<std::uint64_t>(pageSize) / 1024;
}

// Sets the cache size in KiB. Only the speed depends on it: a failure (a file that is no
// database fails here already) is left to the statements that need the file, which report it.
void SetCacheSize(const Connection& db, std::uint64_t kib) {
    char pragma[64];
    std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size = -%llu;",
                  static_cast<unsigned long long>(kib));
    (void)sqlite3_exec(db.get(), pragma, nullptr, nullptr, nullptr);
}

// Runs the conversion script as sqlite3_exec would, statement after statement, stopping at the
// first failure; the cache shrinks for what follows the script's transaction. SQLITE_OK, or the
// failure's code with the connection's message in `error`.
int RunConversionScript(const Connection& db, std::string& error) {
    const std::uint64_t defaultKiB = DefaultCacheKiB(db);
    const std::uint64_t conversionKiB = ConversionCacheKiB(kivo::UsableMemoryBytes(), defaultKiB);
    SetCacheSize(db, conversionKiB);
    bool inTransaction = false;
    for (const char* next = kMailLogConversionScript; *next != '\0';) {
        Statement statement;
        int ret = sqlite3_prepare_v2(db.get(), next, -1, statement.out(), &next);
        if (ret == SQLITE_OK && statement.get() != nullptr) {
            while ((ret = sqlite3_step(statement.get())) == SQLITE_ROW) {
            }
            if (ret == SQLITE_DONE) ret = SQLITE_OK;
        }
        if (ret != SQLITE_OK) {
            error = sqlite3_errmsg(db.get());
            return ret;
        }
        const bool open = sqlite3_get_autocommit(db.get()) == 0;
        if (inTransaction && !open) {
            SetCacheSize(db, std::max(defaultKiB, conversionKiB / kCompactionShare));
        }
        inTransaction = open;
    }
    return SQLITE_OK;
}

// 1 when config_table holds a version above 0. A database without config_table (not converted
// yet) fails the prepare and answers 0; a failed step keeps what the rows read so far said.
int HasSchemaVersion(const Connection& db) {
    Statement query;
    int ret = sqlite3_prepare_v2(db.get(), kVersionQuery, -1, query.out(), nullptr);
    if (ret != SQLITE_OK) {
        KIVO_LOG_ERR("%s:%d sqlite3_prepare_v2: [%d] %s\n", ret, sqlite3_errmsg(db.get()));
        return 0;
    }
    int converted = 0;
    while ((ret = sqlite3_step(query.get())) == SQLITE_ROW) {
        if (sqlite3_column_int(query.get(), 0) > 0) converted = 1;
    }
    if (ret != SQLITE_DONE) {
        KIVO_LOG_ERR("%s:%d sqlite3_step: [%d] %s\n", ret, sqlite3_errmsg(db.get()));
    }
    return converted;
}

}  // namespace

std::uint64_t ConversionCacheKiB(std::optional<std::uint64_t> usableBytes,
                                 std::uint64_t defaultKiB) {
    // Nothing known about the memory: the library's own choice, which is always safe.
    if (!usableBytes) return defaultKiB;
    const std::uint64_t share = *usableBytes / kShareOfUsableMemory / 1024;
    return std::max(defaultKiB, std::min(share, kLargestConversionCacheKiB));
}

int MoveMailLogDB() {
    if (KVLIBCFileExist(kOldMailLogDbPath) == 0) return 0;
    mkdir(kMailLogDbDirectory, 0755);  // an existing directory is fine
    struct stat status {};
    if (lstat(kMailLogDbPath, &status) == 0) {
        // The database the package works with now; the old one stays where it is, so that
        // neither loses a row.
        KIVO_LOG_ERR("%s:%d %s exists already, %s is left where it is", kMailLogDbPath,
                     kOldMailLogDbPath);
        return -1;
    }
    // mv works on a fresh name in the new directory; only a complete, synced copy takes the new
    // name, so a move cut short (a full volume) leaves the new path as it was.
    char temporary[sizeof kMailLogDbPath + 7];
    std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", kMailLogDbPath);
    const kivo::Fd placeholder(mkostemp(temporary, O_CLOEXEC));
    if (!placeholder) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to create a file in %s, errno = %d, %s", kMailLogDbDirectory, err,
                     std::strerror(err));
        return -1;
    }
    if (!MoveFile(kOldMailLogDbPath, temporary) || !SyncFile(temporary)) {
        unlink(temporary);
        return -1;
    }
    if (!RenameWithoutReplacing(temporary, kMailLogDbPath)) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to rename %s to %s, errno = %d, %s", temporary, kMailLogDbPath,
                     err, std::strerror(err));
        // Back where it came from; failing that, the database stays under the temporary name,
        // which the line above gives.
        if (MoveFile(temporary, kOldMailLogDbPath)) unlink(temporary);
        return -1;
    }
    SyncFile(kMailLogDbDirectory);
    return 0;
}

int LogDBUpdateCheck() {
    if (KVLIBCFileExist(kMailLogDbPath) == 0) return 1;

    Connection db;
    int converted = 0;
    if (db.Open(kMailLogDbPath)) {
        converted = HasSchemaVersion(db);
    } else {
        KIVO_LOG_ERR("%s:%d Open log DB fail");
    }
    CloseAndLog(db);
    return converted;
}

int LogDBUpdate() {
    if (LogDBUpdateCheck() == 1) return 0;

    Connection db;
    if (!db.Open(kMailLogDbPath)) {
        KIVO_LOG_ERR("%s:%d Open log DB fail");
        return -1;
    }
    std::string error;
    const int ret = RunConversionScript(db, error);
    if (ret != SQLITE_OK) {
        KIVO_LOG_ERR("%s:%d sqlite3_exec fail, err = [%d], %s", ret, error.c_str());
    }
    CloseAndLog(db);
    return ret != SQLITE_OK ? -1 : 0;
}
