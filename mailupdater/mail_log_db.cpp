#include "mailupdater/mail_log_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "corelib/durability.h"
#include "corelib/file_handle.h"
#include "corelib/file_move.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/memory_budget.h"
#include "corelib/regular_file.h"

namespace {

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

// The path of the regular file at the path, with the links of its folders resolved; "" when the
// name itself is a link or no regular file.
std::string RealPathOfFile(const char* path) {
    const std::string whole(path);
    const size_t slash = whole.rfind('/');
    char folder[PATH_MAX];
    if (slash == std::string::npos ||
        realpath(whole.substr(0, slash + 1).c_str(), folder) == nullptr) {
        return {};
    }
    const std::string real = std::string(folder) + whole.substr(slash);
    struct stat status {};
    if (lstat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return real;
}

// Whether two names hold regular files (named without a link) with the same bytes.
bool SameRegularFiles(const char* a, const char* b) {
    const kivo::Fd first = kivo::OpenRegularFile(a, O_RDONLY, kivo::LinkPolicy::kRefuse);
    const kivo::Fd second = kivo::OpenRegularFile(b, O_RDONLY, kivo::LinkPolicy::kRefuse);
    struct stat one {};
    struct stat two {};
    if (!first || !second || fstat(first.get(), &one) != 0 || fstat(second.get(), &two) != 0 ||
        one.st_size != two.st_size) {
        return false;
    }
    char left[64 * 1024];
    char right[sizeof left];
    for (;;) {
        const ssize_t n = read(first.get(), left, sizeof left);
        if (n < 0) return false;
        if (n == 0) return true;
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            const ssize_t m = read(second.get(), right + got, static_cast<std::size_t>(n) - got);
            if (m <= 0) return false;
            got += static_cast<std::size_t>(m);
        }
        if (std::memcmp(left, right, static_cast<std::size_t>(n)) != 0) return false;
    }
}

// Owner of a database connection. Close() reports the result of sqlite3_close for the caller to
// log; a connection that was not closed explicitly is closed on the way out.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Close(); }

    // Opens the existing database at the path for reading and writing; never creates one, and
    // never opens one through a link at its own name (which would make the conversion change
    // whatever database the link names). The folders on the way may be links (the package's
    // target folder is one): the database is opened by the real path of its folder, where the
    // library refuses any link.
    [[nodiscard]] bool Open(const char* path) {
        const std::string real = RealPathOfFile(path);
        return !real.empty() &&
               sqlite3_open_v2(real.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                               nullptr) == SQLITE_OK;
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
    (void)kivo::MakeFolderDurably(kMailLogDbDirectory, 0755);  // an existing folder is fine
    struct stat status {};
    if (lstat(kMailLogDbPath, &status) == 0) {
        // A move cut short after its copy took the new name: the copy is the old database byte
        // for byte, and the move ends by removing the old one.
        if (SameRegularFiles(kOldMailLogDbPath, kMailLogDbPath)) {
            return kivo::UnlinkDurably(kOldMailLogDbPath) == 0 ? 0 : -1;
        }
        // The database the package works with now; the old one stays where it is, so that
        // neither loses a row.
        KIVO_LOG_ERR("%s:%d %s exists already, %s is left where it is", kMailLogDbPath,
                     kOldMailLogDbPath);
        return -1;
    }
    // Moved in the process, not by mv, which across file systems removes the old file before
    // anything of the copy is on the disk: the database takes its new name only as a complete,
    // synced copy, and the old file goes only after that. A link at the old name is not moved.
    if (kivo::MoveDurably(kOldMailLogDbPath, kMailLogDbPath, kivo::Existing::kRefuse) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to move %s to %s, errno = %d, %s", kOldMailLogDbPath,
                     kMailLogDbPath, err, std::strerror(err));
        return -1;
    }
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
