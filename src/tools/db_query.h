#pragma once
// db_query: a query through the database's own command-line client, with the
// refusal of the appliance's own database and, for read-only queries, guards that
// refuse anything that could write, plus each client's own read-only switch.

#include "tools/git_tools.h"  // PathCheck
#include "tools/executor.h"
#include "tools/tool_result.h"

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

// True when the connection names the appliance's own database (any letter case).
bool isApplianceDatabase(const QString &connection);

// SQL with string literals emptied and comments blanked. With backslashEscapes a
// backslash inside a literal escapes the next character (the MySQL reading).
QString sqlCodeOnly(const QString &text, bool backslashEscapes = false);
// The first write keyword outside literals and comments, upper-cased, or none.
std::optional<QString> sqlWriteKeyword(const QString &text, bool backslashEscapes = false);
// The number of statements that have content.
qint64 sqlStatementCount(const QString &text, bool backslashEscapes = false);
// The key of an output stage ("$out", "$merge") in an aggregation pipeline, as written.
std::optional<QString> mongoWriteStage(const QJsonValue &pipeline);
// The mongosh code for a structured operation, or the given code.
QString mongoEval(const QJsonValue &mongo, const QString &code);
// A client command (not SQL) that the kind's client would run, or none.
std::optional<QString> clientMetaCommand(DbKind kind, const QString &sql);

// The refusal of a read-only call, or none when it may run.
std::optional<QString> readOnlyRefusal(const QString &kind, const QString &sql, const QJsonValue &mongo);

// How the client is started. Throws std::runtime_error when the connection cannot be used.
struct DbInvocation {
    QString program;
    QStringList arguments;
    QProcessEnvironment env;  // added to the inherited environment
    QByteArray input;         // standard input (then closed)
};
DbInvocation dbInvocation(DbKind kind, const QString &connection, const QString &sql, bool readOnly,
                          const QJsonValue &mongo, const PathCheck &check);

struct DbLimits {
    qint64 budgetMs = 60'000;
    int killGraceMs = 2000;
};

inline constexpr qsizetype kDbOutputMax = 16'000;

QCoro::Task<ToolExecResult> dbQuery(QJsonObject args, QString workDir, PathCheck check, DbLimits limits = {});

// The executor's handler of db_query.
QCoro::Task<ToolExecResult> dbQueryTool(ToolCall call);

}  // namespace qv
