/*
 * Builds, queries and describes mail log databases through SQLite's C interface. Each SQL call
 * opens its own connection and closes it before returning, so calls share nothing but the file.
 * Values come back as strings tagged with their storage type and schemas as sorted text lines,
 * which lets whole databases be compared as plain vectors. SQLite errors are recorded as gtest
 * failures while the call still returns, possibly with an empty or partial result.
 */
#include "maillog_sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace kivo::test {

namespace {

// Tags the value with the type actually stored, so the integer 1 (int:1) and the text '1' (text:1)
// compare as different. NULL has no tag and stays distinct from the text 'NULL', which gives
// text:NULL.
std::string Render(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return "int:" + std::to_string(sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT: {
            char text[64];
            // 17 significant digits are enough to tell any two different doubles apart.
            std::snprintf(text, sizeof text, "real:%.17g", sqlite3_column_double(stmt, column));
            return text;
        }
        case SQLITE_TEXT: {
            const auto* bytes = sqlite3_column_text(stmt, column);
            // The length comes from SQLite, not from a terminator, so text with embedded zero
            // bytes is kept whole. It is asked for after sqlite3_column_text, which may convert
            // the value and change its size.
            return "text:" + std::string(reinterpret_cast<const char*>(bytes),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
        }
        case SQLITE_BLOB: {
            const auto* bytes =
                static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            std::string hex = "blob:";
            // X'00FF10' becomes blob:00ff10. An empty blob skips the loop, so the null pointer
            // SQLite returns for it is never read.
            for (int i = 0; i < sqlite3_column_bytes(stmt, column); ++i) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
                hex += pair;
            }
            return hex;
        }
        default:
            return "NULL";
    }
}

// Owns one connection. After a failed open get() returns null, which callers check before use.
class Db {
public:
    Db(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
            // A failed open usually still hands back a handle, which carries the error text and
            // has to be closed.
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() {
        // sqlite3_close refuses while a statement is unfinalized, so this check also catches a
        // leaked statement.
        if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) ADD_FAILURE() << "close failed";
    }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

void SqlExec(const std::string& path, const std::string& sql) {
    // The create flag lets a test start from a path that does not exist yet.
    Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db.get() == nullptr) return;
    char* error = nullptr;
    // Runs the statements in turn and stops at the first error; those before it stay committed
    // unless the SQL opened a transaction itself.
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed on " << path << ": " << (error ? error : "?") << "\n" << sql;
    }
    sqlite3_free(error);
}

std::vector<SqlRow> SqlQuery(const std::string& path, const std::string& sql) {
    std::vector<SqlRow> rows;
    // Without the create flag a missing file is a failure instead of a new empty database. Write
    // access is needed even for a SELECT, because rolling back a hot journal changes the file.
    Db db(path, SQLITE_OPEN_READWRITE);
    if (db.get() == nullptr) return rows;
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled; any text after it is ignored.
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot prepare on " << path << ": " << sqlite3_errmsg(db.get()) << "\n"
                      << sql;
        return rows;
    }
    int ret;
    while ((ret = sqlite3_step(stmt)) == SQLITE_ROW) {
        SqlRow row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(Render(stmt, i));
        rows.push_back(std::move(row));
    }
    // The loop ends on completion or on an error, and only this check tells them apart. It comes
    // before the finalize so that the message still belongs to the failed step.
    if (ret != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db.get());
    sqlite3_finalize(stmt);
    return rows;
}

std::string IntegrityCheck(const std::string& path) {
    const auto rows = SqlQuery(path, "PRAGMA integrity_check;");
    // A sound database answers with the single row text:ok, returned as ok. For a damaged one only
    // the first problem is returned.
    if (rows.empty() || rows[0].empty()) return "no answer";
    const std::string& first = rows[0][0];
    return first.starts_with("text:") ? first.substr(5) : first;
}

namespace {

// Cuts at the first colon only, so text:a:b gives a:b, and NULL, having no tag, passes unchanged.
std::string Unquoted(const std::string& value) {
    const auto colon = value.find(':');
    return colon == std::string::npos ? value : value.substr(colon + 1);
}

// Rows need a second column only when withType is set: name and type give "key TEXT, value TEXT",
// names alone "key, value".
std::string JoinColumns(const std::vector<SqlRow>& rows, bool withType) {
    std::string joined;
    for (const auto& row : rows) {
        if (!joined.empty()) joined += ", ";
        joined += Unquoted(row[0]);
        if (withType) joined += " " + Unquoted(row[1]);
    }
    return joined;
}

}  // namespace

std::vector<std::string> SchemaOf(const std::string& path) {
    std::vector<std::string> lines;
    const auto entries =
        SqlQuery(path,
                 "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE "
                 "'sqlite_%' ORDER BY name;");
    for (const auto& entry : entries) {
        const std::string type = Unquoted(entry[0]);
        const std::string name = Unquoted(entry[1]);
        if (type == "table") {
            const auto columns =
                SqlQuery(path, "SELECT name, type FROM pragma_table_info('" + name + "');");
            lines.push_back("table " + name + "(" + JoinColumns(columns, true) + ")");
        } else if (type == "index") {
            const auto columns = SqlQuery(
                path, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno;");
            lines.push_back("index " + name + " ON " + Unquoted(entry[2]) + "(" +
                            JoinColumns(columns, false) + ")");
        } else {
            lines.push_back(type + " " + name);
        }
    }
    // The query ordered by bare name; sorting the finished lines puts indexes before tables, the
    // order in which the expected lists below are written.
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> OldMailLogSchema() {
    return {
        "index date_index ON mail_log_table(date)",
        "index from_index ON mail_log_table(mail_from)",
        "index queue_index ON mail_log_table(queue_id)",
        "index size_index ON mail_log_table(size)",
        "index status_index ON mail_log_table(status)",
        "index to_index ON mail_log_table(mail_to)",
        "table mail_log_table(queue_id TEXT, date INTEGER, mail_from TEXT, mail_to TEXT, size "
        "INTEGER, status INTEGER)",
    };
}

std::vector<std::string> NewMailLogSchema() {
    return {
        "index date_index ON mail_log_table(date)",
        "index from_index ON mail_log_table(mail_from)",
        "index key_index ON config_table(key)",
        "index message_index ON mail_log_table(message_id)",
        "index queue_index ON mail_log_table(queue_id)",
        "index size_index ON mail_log_table(size)",
        "index status_index ON mail_log_table(status)",
        "index to_index ON mail_log_table(mail_to)",
        "table config_table(key TEXT, value TEXT)",
        "table mail_log_table(message_id TEXT, queue_id TEXT, date INTEGER, mail_from TEXT, "
        "mail_to TEXT, size INTEGER, status INTEGER)",
    };
}

// Has to agree with OldMailLogSchema, which describes the same table and indexes. There is no IF
// NOT EXISTS, so running it twice on one file fails.
std::string OldMailLogSchemaSql() {
    return "CREATE TABLE mail_log_table(queue_id TEXT, date INTEGER, mail_from TEXT, mail_to "
           "TEXT, size INTEGER, status INTEGER);"
           "CREATE INDEX queue_index ON mail_log_table (queue_id);"
           "CREATE INDEX date_index ON mail_log_table (date);"
           "CREATE INDEX from_index ON mail_log_table (mail_from);"
           "CREATE INDEX to_index ON mail_log_table (mail_to);"
           "CREATE INDEX size_index ON mail_log_table (size);"
           "CREATE INDEX status_index ON mail_log_table (status);";
}

// Five hand-written rows cover NULLs, quotes, a newline, UTF-8, the 64-bit limits and values whose
// type does not match the column, which SQLite stores as they are. Generated rows follow, i
// running from 1; i = 1 gives '00000001', date 1600000001, size 37, status 1. In an empty table,
// 200 generated rows make row ids 1 to 205, of which the final DELETE removes 15, leaving 190.
std::string SampleMailLogRowsSql(int generated) {
    return "INSERT INTO mail_log_table VALUES"
           "('Q1', 1700000000, 'alice@example.com', 'bob@example.com', 1024, 0),"
           "(NULL, NULL, NULL, NULL, NULL, NULL),"
           "('it''s \"quoted\"; DROP TABLE x', -1, 'J\xc3\xbcrgen@example.com', 'line1\nline2', "
           "9223372036854775807, -9223372036854775808),"
           "('text in integer columns', 'not a number', '', '', 1.5, 'x'),"
           "(X'00FF10', 42, X'', 'to', 0, 3);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(generated) +
           ") INSERT INTO mail_log_table SELECT printf('%08X', i), 1600000000 + i, 'from' || i || "
           "'@example.com', 'to' || (i % 17) || '@example.net', i * 37, i % 5 FROM n;"
           // Gaps in the row ids: the copy renumbers rows and must still keep every one.
           "DELETE FROM mail_log_table WHERE rowid % 13 = 0;";
}

void CreateOldMailLog(const std::string& path, int generated) {
    SqlExec(path, OldMailLogSchemaSql() + SampleMailLogRowsSql(generated));
}

// Names the six columns both schemas share, so rows from before and after an update can be
// compared. Sorting makes the result independent of row order, while duplicates remain and so
// still count.
std::vector<SqlRow> MailLogRows(const std::string& path) {
    auto rows = SqlQuery(path,
                         "SELECT queue_id, date, mail_from, mail_to, size, status FROM "
                         "mail_log_table;");
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Needs the new schema, since the old table has no message_id column. If all rows hold the same
// value the result is one row; an empty table gives none.
std::vector<SqlRow> MessageIds(const std::string& path) {
    return SqlQuery(path, "SELECT DISTINCT message_id FROM mail_log_table;");
}

}  // namespace kivo::test
