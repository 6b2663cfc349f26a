// Converts the same old-schema mail log database two ways and times each whole process:
// mailupdater (its fixed path, in a private mount namespace) and the sqlite3 shell running the
// same conversion script on a copy, in alternating order. Both results must pass the integrity
// check and hold the same schema text and the same rows. Prints minimum, median and maximum of
// each side and the peak resident set of each, and ends with the ratio of the medians.
//
//   convert_compare [--rows N] [--runs R] [--tmpfs] [--dir DIR] [--mailupdater PATH]
//                   [--memory-limit MIB]
//
// The databases live in DIR (default: a new directory under the current one) on its own file
// system, so syncs cost what they cost there; --tmpfs measures on a memory file system instead.
// With --memory-limit every run has a memory cgroup of its own with that limit, as a small board
// gives a program (the page cache of the files it reads and writes counts too); a run the kernel
// kills there for want of memory ends the comparison. Without a memory controller to use, it
// says why and measures nothing.
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mailupdater/mail_log_db.h"
#include "side_by_side.h"
#include "sim/memory_cgroup.h"

namespace {

// The databases below sit under /var, so these paths may be used only after EnterPrivateVar has
// put the bench directory there. Before that call they would point into the machine's real /var.
constexpr char kShell[] = "/usr/bin/sqlite3";
constexpr char kTemplate[] = "/var/template.db";
constexpr char kShellCopy[] = "/var/shell/maillog.db";

// A failure ends the comparison through main, so that the cgroup of a run and the directory of
// the databases are removed on the way out.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Die(const std::string& what) {
    throw Failure(what + ": " + std::strerror(errno));
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        throw Failure(error != nullptr ? error : "?");
    }
}

// The measured process, for the signal handler: an interrupt or a termination of the comparison
// ends the run first, so that its cgroup can go.
volatile sig_atomic_t gRunning = 0;
volatile sig_atomic_t gStopSignal = 0;

void StopRun(int signal) {
    gStopSignal = signal;
    if (gRunning > 0) kill(gRunning, SIGKILL);
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = StopRun;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// An old-schema database of `rows` mail log rows: queue ids, rising dates, senders and
// recipients from small pools, sizes and states spread by a fixed pseudo-random sequence.
void BuildTemplate(int rows) {
    // With --dir, a template from an earlier run may still be there, and CREATE TABLE would fail
    // on it.
    std::filesystem::remove(kTemplate);
    sqlite3* db = nullptr;
    if (sqlite3_open(kTemplate, &db) != SQLITE_OK) Die("cannot create the template");
    // The closing BEGIN leaves a transaction open for the inserts that follow. Without it each
    // insert would commit, and sync, on its own. The COMMIT after the loop is its counterpart.
    Exec(db,
         "CREATE TABLE mail_log_table(queue_id TEXT, date INTEGER, mail_from TEXT, mail_to "
         "TEXT, size INTEGER, status INTEGER);"
         "CREATE INDEX queue_index ON mail_log_table (queue_id);"
         "CREATE INDEX date_index ON mail_log_table (date);"
         "CREATE INDEX from_index ON mail_log_table (mail_from);"
         "CREATE INDEX to_index ON mail_log_table (mail_to);"
         "CREATE INDEX size_index ON mail_log_table (size);"
         "CREATE INDEX status_index ON mail_log_table (status);"
         "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO mail_log_table VALUES(?, ?, ?, ?, ?, ?);", -1, &insert,
                       nullptr);
    unsigned state = 12345;
    // Unsigned arithmetic wraps modulo 2^32 by definition, and the seed is fixed. From 12345 the
    // first value is 3554416254.
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int i = 0; i < rows; ++i) {
        char queue[16];
        char from[48];
        char to[48];
        // The shift drops the two lowest bits, which in a generator of this kind repeat with a
        // very short period. What remains has at most 30 bits, so the ten-digit id starts with at
        // least two zeros: the first row gets 0034F7059F.
        std::snprintf(queue, sizeof queue, "%010X", next() >> 2);
        std::snprintf(from, sizeof from, "user%u@sender%u.example.com", next() % 500, next() % 40);
        std::snprintf(to, sizeof to, "member%u@example.org", next() % 300);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
        // depend on these buffers, which live only for one pass of the loop.
        sqlite3_bind_text(insert, 1, queue, -1, SQLITE_TRANSIENT);
        // Dates lie 17 seconds apart: row 0 gets 1600000000 and row 99999 gets 1601699983. The LL
        // suffixes keep the product in 64 bits for large row counts.
        sqlite3_bind_int64(insert, 2, 1600000000LL + i * 17LL);
        sqlite3_bind_text(insert, 3, from, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, to, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 5, static_cast<int>(next() % 5000000));
        sqlite3_bind_int(insert, 6, static_cast<int>(next() % 5));
        if (sqlite3_step(insert) != SQLITE_DONE) Die("insert failed");
        // A statement that has been stepped must be reset before it takes new bindings; the next
        // pass then overwrites all six.
        sqlite3_reset(insert);
    }
    // Finalize comes before the close, because sqlite3_close refuses a connection that still has
    // prepared statements.
    sqlite3_finalize(insert);
    Exec(db, "COMMIT;");
    sqlite3_close(db);
}

void CopyTemplate(const char* to) {
    std::filesystem::copy_file(kTemplate, to, std::filesystem::copy_options::overwrite_existing);
    // SQLite could take a journal left beside the old copy for an interrupted transaction and roll
    // it back into the fresh file.
    std::filesystem::remove(std::string(to) + "-journal");
}

struct Sample {
    double seconds = 0;
    long peakKiB = 0;              // the process's own peak resident set (and its children's)
    std::uint64_t cgroupPeak = 0;  // with a memory limit: the cgroup's peak, page cache included
};

// Wall time of one process, in seconds, and its peak resident set; the process must exit with
// status 0. With a memory limit the process runs in a fresh memory cgroup of that limit.
Sample Time(const char* program, std::vector<std::string> argv, std::uint64_t memoryLimit) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::unique_ptr<kivo::sim::MemoryCgroup> cgroup;
    if (memoryLimit > 0) {
        std::string why;
        cgroup = kivo::sim::MemoryCgroup::Create(memoryLimit, why);
        if (!cgroup) throw Failure("no memory cgroup: " + why);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        try {
            if (cgroup) cgroup->Add(getpid());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "convert_compare: %s\n", e.what());
            _exit(126);
        }
        execv(program, args.data());
        _exit(127);
    }
    if (child < 0) Die("cannot run " + std::string(program));
    gRunning = child;
    int status = 0;
    rusage usage{};
    pid_t waited = 0;
    while ((waited = wait4(child, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    gRunning = 0;
    const auto end = std::chrono::steady_clock::now();
    if (waited != child) Die("cannot wait for " + std::string(program));
    if (gStopSignal != 0) throw Failure("stopped by signal " + std::to_string(gStopSignal));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string what =
            std::string(program) + " failed (" +
            (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                 : "status " + std::to_string(WEXITSTATUS(status))) +
            ")";
        if (cgroup && cgroup->OomKills() > 0) {
            what += " after the kernel killed " + std::to_string(cgroup->OomKills()) +
                    " process(es) of its memory cgroup for want of memory (peak " +
                    std::to_string(cgroup->PeakBytes() >> 20) + " MiB)";
        }
        throw Failure(what);
    }
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss,
            cgroup ? cgroup->PeakBytes() : 0};
}

// FNV-1a over the bytes of every value of every row, in row order.
void HashRows(sqlite3* db, const char* query, std::uint64_t& hash, long& rows) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) {
        hash = 0;
        return;
    }
    const auto mix = [&hash](const void* data, int size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (int i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // The type is read before sqlite3_column_text, which may convert the value. Mixing it
            // in keeps the integer 1 apart from the text '1', and NULL apart from an empty string.
            const int type = sqlite3_column_type(statement, column);
            mix(&type, sizeof type);
            const unsigned char* text = sqlite3_column_text(statement, column);
            if (text != nullptr) mix(text, sqlite3_column_bytes(statement, column));
        }
    }
    sqlite3_finalize(statement);
}

// What both conversions must agree on: the integrity check, the schema text and the rows.
std::string Summary(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        return "unreadable";
    }
    std::string integrity;
    std::uint64_t schemaHash = 0xcbf29ce484222325ull;
    std::uint64_t rowHash = 0xcbf29ce484222325ull;
    long schemaRows = 0;
    long logRows = 0;
    long configRows = 0;
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &check, nullptr) == SQLITE_OK) {
        while (sqlite3_step(check) == SQLITE_ROW) {
            // A sound database yields the single row "ok"; problems come as other text, joined
            // here without separators. main searches the summary for "integrity ok;", so that
            // wording and the format below belong together.
            integrity += reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        }
    }
    sqlite3_finalize(check);
    HashRows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;",
             schemaHash, schemaRows);
    // Selecting rowid makes the conversions agree on row numbers as well as on contents. Both
    // tables feed the same rowHash, one after the other.
    HashRows(db, "SELECT rowid, * FROM mail_log_table ORDER BY rowid;", rowHash, logRows);
    HashRows(db, "SELECT rowid, * FROM config_table ORDER BY rowid;", rowHash, configRows);
    sqlite3_close(db);
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "integrity %s; schema %ld entries (hash %016llx); %ld + %ld rows (hash %016llx)",
                  integrity.c_str(), schemaRows, static_cast<unsigned long long>(schemaHash),
                  logRows, configRows, static_cast<unsigned long long>(rowHash));
    return summary;
}

// Needs the privilege to mount. The order matters: first a mount namespace of its own, then every
// mount in it made private so that nothing spreads back to the system, and only then the new /var.
// Child processes inherit the namespace, which is how mailupdater finds the bench database at its
// fixed path.
void EnterPrivateVar(const std::string& dir, bool tmpfs) {
    if (unshare(CLONE_NEWNS) != 0) Die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
    if (tmpfs) {
        if (mount("bench", "/var", "tmpfs", 0, "mode=0755") != 0) Die("mount tmpfs on /var");
    } else if (mount(dir.c_str(), "/var", nullptr, MS_BIND, nullptr) != 0) {
        Die("bind " + dir + " on /var");
    }
}

struct Options {
    int rows = 100000;
    int runs = 5;
    bool tmpfs = false;
    std::string dir;
    std::string mailupdater = MAILUPDATER_BINARY;
    std::uint64_t memoryLimit = 0;  // bytes; 0: no cgroup
};

std::string PeakText(const Sample& sample) {
    char text[96];
    if (sample.cgroupPeak > 0) {
        std::snprintf(text, sizeof text, "peak resident set %6.1f MiB (cgroup %5.1f MiB)",
                      sample.peakKiB / 1024.0, sample.cgroupPeak / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "peak resident set %6.1f MiB", sample.peakKiB / 1024.0);
    }
    return text;
}

void Compare(const Options& options) {
    EnterPrivateVar(options.dir, options.tmpfs);
    std::filesystem::create_directories(kMailLogDbDirectory);
    std::filesystem::create_directories("/var/shell");
    const std::string where = options.tmpfs ? "tmpfs" : options.dir;

    std::printf("building an old-schema database of %d rows ...\n", options.rows);
    BuildTemplate(options.rows);
    std::printf("template: %ju bytes, on %s\n",
                static_cast<uintmax_t>(std::filesystem::file_size(kTemplate)), where.c_str());
    if (options.memoryLimit > 0) {
        std::printf("each run in a memory cgroup of its own, limited to %.1f MiB\n",
                    options.memoryLimit / 1048576.0);
    }
    std::fflush(stdout);

    kivo::bench::Side updater{"mailupdater", {}};
    kivo::bench::Side shell{"sqlite3 shell", {}};
    long updaterPeakKiB = 0;
    long shellPeakKiB = 0;
    std::string updaterResult;
    std::string shellResult;
    const auto run = [&](const char* label, const char* path, const char* program,
                         std::vector<std::string> argv, long& peakKiB, std::string& result) {
        CopyTemplate(path);
        sync();
        const Sample sample = Time(program, std::move(argv), options.memoryLimit);
        peakKiB = std::max(peakKiB, sample.peakKiB);
        std::printf("  %-13s %8.3f s  %s\n", label, sample.seconds, PeakText(sample).c_str());
        std::fflush(stdout);
        result = Summary(path);
        return sample.seconds;
    };
    kivo::bench::Alternate(
        options.runs, updater,
        [&] {
            return run("mailupdater", kMailLogDbPath, options.mailupdater.c_str(),
                       {"mailupdater", "-M", "1", "-m", "0", "-v", "22"}, updaterPeakKiB,
                       updaterResult);
        },
        shell,
        [&] {
            return run("sqlite3 shell", kShellCopy, kShell,
                       {"sqlite3", kShellCopy, kMailLogConversionScript}, shellPeakKiB,
                       shellResult);
        });
    std::printf("mailupdater result:   %s\nsqlite3 shell result: %s\n", updaterResult.c_str(),
                shellResult.c_str());
    if (updaterResult != shellResult || updaterResult.find("integrity ok;") == std::string::npos) {
        throw Failure("the two conversions differ or are damaged");
    }
    std::printf("converting %d rows on %s, %d runs each", options.rows, where.c_str(),
                options.runs);
    if (options.memoryLimit > 0) {
        std::printf(", each in a memory cgroup of %.1f MiB", options.memoryLimit / 1048576.0);
    }
    std::printf("\n");
    kivo::bench::PrintSides("s", updater, shell);
    std::printf("  peak resident set: mailupdater %.1f MiB, sqlite3 shell %.1f MiB\n",
                updaterPeakKiB / 1024.0, shellPeakKiB / 1024.0);
    kivo::bench::PrintRatio(updater, shell);
    umount2("/var", MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rows" && i + 1 < argc) {
            options.rows = std::atoi(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::atoi(argv[++i]);
        } else if (arg == "--tmpfs") {
            options.tmpfs = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else if (arg == "--mailupdater" && i + 1 < argc) {
            options.mailupdater = argv[++i];
        } else if (arg == "--memory-limit" && i + 1 < argc && std::atoll(argv[i + 1]) > 0) {
            options.memoryLimit = static_cast<std::uint64_t>(std::atoll(argv[++i])) << 20;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rows N] [--runs R] [--tmpfs] [--dir DIR] "
                         "[--mailupdater PATH] [--memory-limit MIB]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.memoryLimit > 0) {
        // Made and removed again at once: where no cgroup can be made, nothing is measured.
        std::string why;
        if (!kivo::sim::MemoryCgroup::Create(options.memoryLimit, why)) {
            std::printf("convert_compare: skipped, %s\n", why.c_str());
            return 0;
        }
    }
    bool madeDir = false;
    if (!options.tmpfs && options.dir.empty()) {
        char pattern[] = "mailupdater-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::fprintf(stderr, "convert_compare: mkdtemp: %s\n", std::strerror(errno));
            return 1;
        }
        options.dir = std::filesystem::absolute(pattern);
        madeDir = true;
    }
    CatchStopSignals();
    int status = 0;
    try {
        Compare(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "convert_compare: %s\n", e.what());
        status = 1;
    }
    if (madeDir) std::filesystem::remove_all(options.dir);
    if (gStopSignal != 0) {
        signal(gStopSignal, SIG_DFL);
        raise(gStopSignal);
    }
    return status;
}
