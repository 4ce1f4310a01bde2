#pragma once
// db_query: a query through the database's own command-line client, with the
// refusal of the appliance's own database and, for read-only queries, guards that
// refuse anything that could write, plus each client's own read-only switch.
//
// read_only is a guard on the client's side: it reads the query text (and, for
// PostgreSQL, has the server check that the text is one statement that returns rows
// and runs it in a read-only transaction), so it refuses what the text shows. A
// function of the database that writes, or reaches another session or the server's
// files, when called under another name, is not seen: a login that may only read is
// the guard that holds on the server. read_only limits what a query may change, not
// what it may read: whatever the login may read (for a PostgreSQL superuser, the
// server's files through pg_read_file or pg_ls_dir) a read-only query reads too.
//
// A call's time limit holds on the server too (PostgreSQL): a statement still running
// when the client is stopped is ended there, with its session and locks. The session
// is found by its backend's process id, read before the query runs, so a query that
// renames its session is ended all the same; under read_only a query changes no
// setting of its session at all (SET, RESET, set_config are refused).
//
// SQLite: the client reaches the database's own file and the files SQLite keeps beside
// it, nothing else (Linux: a preloaded library of ours sees to it, and the kernel's
// Landlock, laid before the client starts, keeps whatever it runs to the database's
// folder; a client the library cannot take hold in, statically linked, is refused;
// everywhere: the client's file functions are refused by name), and reads no
// start-up file.

#include "tools/git_tools.h"  // PathCheck
#include "tools/executor.h"
#include "tools/tool_result.h"
#include "tools/workspace_paths.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

enum class DbKind { Postgres, Sqlite, Mongo, MySql, MsSql, Oracle };

// The kind named by the `kind` argument (lower-cased and trimmed first), or none.
std::optional<DbKind> dbKindFrom(const QString &kind);
// The client program of a kind ("psql", "sqlite3", …).
QString dbClientProgram(DbKind kind);

// True when the connection names the appliance's own database (any letter case, also
// when percent-encoded or backslash-escaped as the clients decode it).
bool isApplianceDatabase(const QString &connection);

// How a server reads the quotes and comments of SQL text.
enum class SqlReading {
    Standard,          // '…' with '' inside, "…", `…`, -- and /* */ comments
    BackslashEscapes,  // the same, a backslash inside a literal escaping the next character (MySQL)
    Postgres,          // '…', E'…' with backslash escapes, "…", $tag$…$tag$, nested /* */ comments
    PostgresEscapes,   // the same with standard_conforming_strings off: '…' also with backslash escapes
};

// SQL with string literals emptied (two quote characters stay) and comments blanked.
QString sqlCodeOnly(const QString &text, SqlReading reading);
// With backslashEscapes: the BackslashEscapes reading, else the Standard one.
QString sqlCodeOnly(const QString &text, bool backslashEscapes = false);
// The first write keyword outside literals and comments, upper-cased, or none.
std::optional<QString> sqlWriteKeyword(const QString &text, bool backslashEscapes = false);
std::optional<QString> sqlWriteKeyword(const QString &text, SqlReading reading);
// The number of statements that have content.
qint64 sqlStatementCount(const QString &text, bool backslashEscapes = false);
qint64 sqlStatementCount(const QString &text, SqlReading reading);
// The first word of a statement that ends or starts a transaction or changes the
// session (BEGIN, COMMIT, SET, DO, …), upper-cased, or none.
std::optional<QString> sqlSessionKeyword(const QString &text, SqlReading reading);
// The key of an output stage ("$out", "$merge") in an aggregation pipeline, as written.
std::optional<QString> mongoWriteStage(const QJsonValue &pipeline);
// The mongosh code for a structured operation, or the given code.
QString mongoEval(const QJsonValue &mongo, const QString &code);
// A client command (not SQL) that the kind's client would run, or none.
std::optional<QString> clientMetaCommand(DbKind kind, const QString &sql);

// A client command in the query that runs a program, reads or writes a local file or
// switches the connection: refused in every mode ("ERROR: …"), or none.
std::optional<QString> clientCommandRefusal(const QString &kind, const QString &sql, const QJsonValue &mongo = {});

// A file function of the sqlite3 client (fsdir, readfile, writefile, edit, zipfile,
// load_extension) named in the text, or none.
std::optional<QString> sqliteFileFunction(const QString &sql);

// For a read-only PostgreSQL call: the refusal of a connection parameter that is not
// needed to reach the server (options, service, …), in URI or key=value form, or none.
std::optional<QString> postgresParameterRefusal(const QString &connection);

// A PostgreSQL function that acts outside the query's own transaction (another
// session, a server file, the server's state), named in the text (also as a quoted
// name), or none. A function of the database that calls one cannot be seen here.
std::optional<QString> postgresOutsideFunction(const QString &sql);

// A PostgreSQL function that changes a setting of the session (set_config: the
// session's name, its statement limit, …), named in the text (also as a quoted
// name), or none.
std::optional<QString> postgresSettingFunction(const QString &sql);

// The refusal of a read-only call, or none when it may run.
std::optional<QString> readOnlyRefusal(const QString &kind, const QString &sql, const QJsonValue &mongo);

// The statement that has a PostgreSQL server check, without running it, that the text
// is one statement that returns rows (a DO block; it fails otherwise).
QString postgresOneStatementCheck(const QString &sql);

// How the client is started. Throws std::runtime_error when the connection cannot be used.
struct DbInvocation {
    QString program;
    QStringList arguments;
    QProcessEnvironment env;  // added to the inherited environment
    QByteArray input;         // standard input (then closed)
    // SQLite: the folder of the database file (confined and resolved). The client runs
    // in that folder, opened without following links, and is given the file by name.
    QString databaseFolder;
    QString databaseName;
};
DbInvocation dbInvocation(DbKind kind, const QString &connection, const QString &sql, bool readOnly,
                          const QJsonValue &mongo, const PathCheck &check);

struct DbLimits {
    qint64 budgetMs = 60'000;
    int killGraceMs = 2000;
};

inline constexpr qsizetype kDbOutputMax = 16'000;

// `place` anchors the folder of an SQLite database (by default the workspace at workDir).
QCoro::Task<ToolExecResult> dbQuery(QJsonObject args, QString workDir, PathCheck check, DbLimits limits = {},
                                    std::optional<WorkspacePaths> place = std::nullopt);

// The executor's handler of db_query.
QCoro::Task<ToolExecResult> dbQueryTool(ToolCall call);

}  // namespace qv
