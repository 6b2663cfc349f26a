// The mail log database: its move from the package's old settings directory into the target
// tree, and the conversion of its schema to version 1 (a message_id column and index, and a
// config_table that records the schema version).
#pragma once

#include <cstdint>
#include <optional>

inline constexpr char kOldMailLogDbPath[] = "/var/packages/MailDepot/etc/maillog.db";
inline constexpr char kMailLogDbDirectory[] = "/var/packages/MailDepot/target/etc/maillog/";
inline constexpr char kMailLogDbPath[] = "/var/packages/MailDepot/target/etc/maillog/maillog.db";

// The conversion script, its statements run in order. It renames the old table, moves the index
// names over to the new table, copies every row (message_id stays null), records version 1,
// commits, then compacts the file. A failing statement stops the script before the commit, and
// closing the connection rolls the open transaction back.
inline constexpr char kMailLogConversionScript[] =
    "BEGIN TRANSACTION;"
    "ALTER TABLE mail_log_table RENAME TO tmp_table;"
    "DROP INDEX queue_index;"
    "DROP INDEX date_index;"
    "DROP INDEX from_index;"
    "DROP INDEX to_index;"
    "DROP INDEX size_index;"
    "DROP INDEX status_index;"
    "create table mail_log_table(message_id TEXT, queue_id TEXT, date INTEGER, mail_from TEXT, "
    "mail_to TEXT, size INTEGER, status INTEGER);"
    "CREATE INDEX message_index ON mail_log_table (message_id);"
    "CREATE INDEX queue_index ON mail_log_table (queue_id);"
    "CREATE INDEX date_index ON mail_log_table (date);"
    "CREATE INDEX from_index ON mail_log_table (mail_from);"
    "CREATE INDEX to_index ON mail_log_table (mail_to);"
    "CREATE INDEX size_index ON mail_log_table (size);"
    "CREATE INDEX status_index ON mail_log_table (status);"
    "INSERT INTO mail_log_table(queue_id, date, mail_from, mail_to, size, status)"
    "SELECT queue_id, date, mail_from, mail_to, size, status FROM tmp_table;"
    "DROP TABLE tmp_table;"
    "create table config_table(key TEXT, value TEXT);"
    "CREATE INDEX key_index ON config_table(key);"
    "INSERT INTO config_table VALUES('version','1');"
    "COMMIT TRANSACTION;"
    "VACUUM;";

// Moves the database from the old path to the new one with /bin/mv (which also crosses file
// systems), through a temporary name in the new directory, so that the new path only ever holds
// a complete copy. A database at the new path already is never replaced: both stay. 0 when there
// is nothing to move or the move succeeded, -1 when it failed or both databases exist (the old
// file stays where it was).
int MoveMailLogDB();

// 1 when there is nothing to convert (no database at the new path, or config_table holds a
// version above 0), 0 when the database must be converted.
int LogDBUpdateCheck();

// Converts the database at the new path unless LogDBUpdateCheck says it is done: the script's
// statements one after the other, as sqlite3_exec runs them, with the page cache of
// ConversionCacheKiB for its transaction and a quarter of it for the compaction after it (never
// less than the library's default). 0 or -1.
int LogDBUpdate();

// The page cache of the conversion's transaction in KiB, from the memory the process may use
// (kivo::UsableMemoryBytes: the smaller of MemAvailable and its memory cgroups' limits): a
// quarter of it, at most 64 MiB, at least the library's default cache (defaultKiB), which is
// also the answer when nothing is known about the memory.
std::uint64_t ConversionCacheKiB(std::optional<std::uint64_t> usableBytes,
                                 std::uint64_t defaultKiB);
