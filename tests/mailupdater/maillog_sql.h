// Reading and building mail log databases for the tests, through SQLite directly.
#pragma once

#include <string>
#include <vector>

namespace kivo::test {

// One result row, every value rendered with its storage class ("NULL", "int:5", "real:1.5",
// "text:abc", "blob:00ff"), so that a value that changed type shows.
using SqlRow = std::vector<std::string>;

// Runs SQL text on a database, creating the file when missing. Fails the test on error.
void SqlExec(const std::string& path, const std::string& sql);

// The rows of a query on an existing database (never creates one). Opening a database with a
// hot journal rolls that journal back first, as any later reader would.
std::vector<SqlRow> SqlQuery(const std::string& path, const std::string& sql);

// "ok" for a sound database, else the first complaint of PRAGMA integrity_check.
std::string IntegrityCheck(const std::string& path);

// The schema as sorted lines: "table NAME(col TYPE, ...)" and "index NAME ON TABLE(col, ...)".
std::vector<std::string> SchemaOf(const std::string& path);

// The schema before and after the conversion, in the form SchemaOf gives.
std::vector<std::string> OldMailLogSchema();
std::vector<std::string> NewMailLogSchema();

// SQL that creates the old mail_log_table with its six indexes.
std::string OldMailLogSchemaSql();

// SQL that fills an old mail_log_table with rows of every storage class, NULLs, quotes,
// newlines, UTF-8, integer extremes, and rowid gaps, plus `generated` plain rows.
std::string SampleMailLogRowsSql(int generated);

// A database in the old schema holding the sample rows.
void CreateOldMailLog(const std::string& path, int generated = 200);

// The six copied columns of every mail_log_table row, sorted (row ids may change in the copy).
std::vector<SqlRow> MailLogRows(const std::string& path);

// Every message_id value of mail_log_table (new schema only).
std::vector<SqlRow> MessageIds(const std::string& path);

}  // namespace kivo::test
