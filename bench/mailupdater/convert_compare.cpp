// Converts the same old-schema mail log database two ways and times each whole process:
// mailupdater (its fixed path, in a private mount namespace) and the sqlite3 shell running the
// same conversion script on a copy. Prints the times side by side and their ratio.
//
//   convert_compare [--rows N] [--runs R] [--tmpfs] [--dir DIR]
//
// The databases live in DIR (default: a new directory under the current one) on its own file
// system, so syncs cost what they cost there; --tmpfs measures on a memory file system instead.
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mailupdater/mail_log_db.h"

namespace {

constexpr char kShell[] = "/usr/bin/sqlite3";
constexpr char kTemplate[] = "/var/template.db";
constexpr char kShellCopy[] = "/var/shell/maillog.db";

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "convert_compare: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "convert_compare: %s\n", error != nullptr ? error : "?");
        std::exit(1);
    }
}

// An old-schema database of `rows` mail log rows: queue ids, rising dates, senders and
// recipients from small pools, sizes and states spread by a fixed pseudo-random sequence.
void BuildTemplate(int rows) {
    std::filesystem::remove(kTemplate);
    sqlite3* db = nullptr;
    if (sqlite3_open(kTemplate, &db) != SQLITE_OK) Die("cannot create the template");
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
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int i = 0; i < rows; ++i) {
        char queue[16];
        char from[48];
        char to[48];
        std::snprintf(queue, sizeof queue, "%010X", next() >> 2);
        std::snprintf(from, sizeof from, "user%u@sender%u.example.com", next() % 500, next() % 40);
        std::snprintf(to, sizeof to, "member%u@example.org", next() % 300);
        sqlite3_bind_text(insert, 1, queue, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, 1600000000LL + i * 17LL);
        sqlite3_bind_text(insert, 3, from, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, to, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 5, static_cast<int>(next() % 5000000));
        sqlite3_bind_int(insert, 6, static_cast<int>(next() % 5));
        if (sqlite3_step(insert) != SQLITE_DONE) Die("insert failed");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT;");
    sqlite3_close(db);
}

void CopyTemplate(const char* to) {
    std::filesystem::copy_file(kTemplate, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(std::string(to) + "-journal");
}

// Wall time of one process, in seconds; the process must exit with status 0.
double Time(const char* program, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execv(program, args.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) Die("cannot run " + std::string(program));
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "convert_compare: %s failed (status %d)\n", program, status);
        std::exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

// Both runs must have produced the same converted database.
std::string Summary(const char* path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    std::string summary = "unreadable";
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM mail_log_table WHERE message_id IS NULL),"
                           " (SELECT group_concat(value) FROM config_table),"
                           " (SELECT count(*) FROM sqlite_master WHERE type = 'index'),"
                           " (SELECT total(size) + total(date) FROM mail_log_table);",
                           -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
        summary = std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 0))) +
                  " rows, version " +
                  reinterpret_cast<const char*>(sqlite3_column_text(query, 1)) + ", " +
                  reinterpret_cast<const char*>(sqlite3_column_text(query, 2)) + " indexes, sum " +
                  reinterpret_cast<const char*>(sqlite3_column_text(query, 3));
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return summary;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void EnterPrivateVar(const std::string& dir, bool tmpfs) {
    if (unshare(CLONE_NEWNS) != 0) Die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
    if (tmpfs) {
        if (mount("bench", "/var", "tmpfs", 0, "mode=0755") != 0) Die("mount tmpfs on /var");
    } else if (mount(dir.c_str(), "/var", nullptr, MS_BIND, nullptr) != 0) {
        Die("bind " + dir + " on /var");
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 100000;
    int runs = 5;
    bool tmpfs = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rows" && i + 1 < argc) {
            rows = std::atoi(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--tmpfs") {
            tmpfs = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--rows N] [--runs R] [--tmpfs] [--dir DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    bool madeDir = false;
    if (!tmpfs && dir.empty()) {
        char pattern[] = "mailupdater-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
        dir = std::filesystem::absolute(pattern);
        madeDir = true;
    }
    EnterPrivateVar(dir, tmpfs);
    std::filesystem::create_directories(kMailLogDbDirectory);
    std::filesystem::create_directories("/var/shell");

    std::printf("building an old-schema database of %d rows ...\n", rows);
    BuildTemplate(rows);
    std::printf("template: %ju bytes, on %s\n",
                static_cast<uintmax_t>(std::filesystem::file_size(kTemplate)),
                tmpfs ? "tmpfs" : dir.c_str());

    std::vector<double> updater;
    std::vector<double> shell;
    std::printf("%-5s %16s %16s\n", "run", "mailupdater [s]", "sqlite3 shell [s]");
    for (int run = 1; run <= runs; ++run) {
        CopyTemplate(kMailLogDbPath);
        CopyTemplate(kShellCopy);
        sync();
        // Alternate the order so that neither side always runs on a warmer system.
        const auto timeUpdater = [&] {
            updater.push_back(
                Time(MAILUPDATER_BINARY, {"mailupdater", "-M", "1", "-m", "0", "-v", "22"}));
        };
        const auto timeShell = [&] {
            shell.push_back(Time(kShell, {"sqlite3", kShellCopy, kMailLogConversionScript}));
        };
        if (run % 2 == 1) {
            timeUpdater();
            timeShell();
        } else {
            timeShell();
            timeUpdater();
        }
        std::printf("%-5d %16.3f %16.3f\n", run, updater.back(), shell.back());
    }
    const std::string a = Summary(kMailLogDbPath);
    const std::string b = Summary(kShellCopy);
    std::printf("mailupdater result:   %s\nsqlite3 shell result: %s\n", a.c_str(), b.c_str());
    if (a != b) {
        std::fprintf(stderr, "convert_compare: the two conversions differ\n");
        return 1;
    }
    const double m = Median(updater);
    const double s = Median(shell);
    std::printf("median: mailupdater %.3f s, sqlite3 shell %.3f s, ratio mailupdater/shell %.3f\n",
                m, s, m / s);

    umount2("/var", MNT_DETACH);
    if (madeDir) std::filesystem::remove_all(dir);
    return 0;
}
