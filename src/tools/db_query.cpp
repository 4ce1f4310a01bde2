#include "tools/db_query.h"

#include "core/json_util.h"
#include "platform/anchored_fs.h"
#include "platform/anchored_program.h"
#include "platform/folder_lock.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/programs.h"
#include "tools/file_tools.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <exception>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace qv {

namespace {

const QString kApplianceDatabase = QStringLiteral("orlendix_db_v7");

QRegularExpression ci(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
}

const QRegularExpression &leadingWriteVerb()
{
    static const QRegularExpression re = ci(QStringLiteral(
        "^\\s*(insert|update|delete|drop|alter|create|truncate|merge|replace|grant|revoke|call|exec|into\\s+outfile)\\b"));
    return re;
}

const QRegularExpression &writeWords()
{
    static const QRegularExpression re = ci(QStringLiteral(
        "\\b(insert|update|delete|drop|alter|create|truncate|merge|upsert|grant|revoke|into|exec|execute|call|copy|"
        "attach|detach|vacuum|reindex)\\b"));
    return re;
}

const QRegularExpression &mongoWriteOperation()
{
    static const QRegularExpression re = ci(QStringLiteral("^(insert|update|delete|replace|drop)"));
    return re;
}

// A database that may be written is never placed in a repository's git folder, as
// no file tool writes there (what git runs is named there): a folder named ".git" on
// the way, or a folder on the way that holds a git folder's parts.
std::optional<QString> gitFolderRefusal(const QString &folder)
{
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    bool refused = false;
    for (const QString &segment : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        refused = refused || isGitFolderName(segment);
    for (QDir dir(clean); !refused;) {
        const auto kindOf = [&dir](const char *name) {
            const QFileInfo info(dir.filePath(QString::fromLatin1(name)));
            if (info.isSymLink()) return NodeKind::Link;
            if (info.isDir()) return NodeKind::Dir;
            return info.exists() ? NodeKind::File : NodeKind::Missing;
        };
        refused = looksLikeGitFolder(kindOf, GitFolderLook::Passed);
        if (!dir.cdUp()) break;
    }
    if (!refused) return std::nullopt;
    return QStringLiteral("ERROR: refusing to change %1, which is or lies in a repository's git folder (its "
                          "configuration and hooks name the programs git runs)")
        .arg(QDir::toNativeSeparators(clean));
}

// SQLite writes a database and the journal and WAL files beside it in place: through
// a file that has other names (hard links) the write lands in those too, in a git
// folder's hook, say. The WAL file and its index (-shm) SQLite opens for writing even
// when it only reads the database (it rebuilds the index there): with more than one
// name either is refused in every mode. The database and its journal are refused only
// for writing (read only, SQLite opens the database for reading and rolls no journal
// back).
std::optional<QString> hardLinkRefusal(const AnchoredDir &folder, const QString &name, bool readOnly)
{
#ifdef Q_OS_UNIX
    struct Side {
        const char *suffix;
        bool writtenReadOnly;
    };
    for (const Side side : {Side{"-wal", true}, Side{"-shm", true}, Side{"", false}, Side{"-journal", false}}) {
        if (readOnly && !side.writtenReadOnly) continue;
        const QString entry = name + QLatin1String(side.suffix);
        struct stat st {};
        if (::fstatat(int(folder.handle()), QFile::encodeName(entry).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) continue;
        const QString path = QDir::toNativeSeparators(folder.path() + u'/' + entry);
        if (side.writtenReadOnly) {
            return QStringLiteral("ERROR: refusing to open %1, which has %2 names (hard links): SQLite writes it in place "
                                  "even when it only reads the database, so every other name's file would change too; "
                                  "give it a copy of its own")
                .arg(path)
                .arg(qulonglong(st.st_nlink));
        }
        return QStringLiteral("ERROR: refusing to write %1, which has %2 names (hard links): SQLite writes it in place, "
                              "so every other name's file would change too; give it a copy of its own, or set "
                              "read_only to only read it")
            .arg(path)
            .arg(qulonglong(st.st_nlink));
    }
#else
    (void)folder;
    (void)name;
    (void)readOnly;
#endif
    return std::nullopt;
}

QString refuse(const QString &what) { return QStringLiteral("ERROR: read_only is set — ") + what; }

[[noreturn]] void bad(const QString &why) { throw std::runtime_error(why.toStdString()); }

QString jsonText(const QJsonValue &v) { return QString::fromUtf8(json::compact(v)); }

// The parts of a URI address, user information as written (no percent decoding).
struct Address {
    QString host, user, password, database;
    int port = -1;
};

Address parseAddress(const QString &connection)
{
    const QUrl url(connection, QUrl::StrictMode);
    if (!url.isValid()) bad(url.errorString());
    Address a;
    a.host = url.host();
    a.port = url.port(-1);
    const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!segments.isEmpty()) a.database = segments.first();
    const qsizetype scheme = connection.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        QString authority = connection.mid(scheme + 3);
        const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
        if (end >= 0) authority.truncate(end);
        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0) {
            const QString info = authority.left(at);
            a.user = info.section(QLatin1Char(':'), 0, 0);
            a.password = info.section(QLatin1Char(':'), 1, 1);
        }
    }
    return a;
}

// Takes a password out of a PostgreSQL connection text (URI or key=value form),
// so it can travel in PGPASSWORD instead of the argument list.
QString takePostgresPassword(QString &connection)
{
    static const QRegularExpression uri(QStringLiteral("^(postgres(?:ql)?://)([^@/?#]*)@"),
                                        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression query(QStringLiteral("([?&])password=([^&#]*)&?"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression keyword(
        QStringLiteral("(^|\\s)password\\s*=\\s*('((?:[^'\\\\]|\\\\.)*)'|[^\\s']\\S*)\\s*"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression scheme(QStringLiteral("^postgres(?:ql)?://"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString password;
    if (scheme.match(connection).hasMatch()) {
        if (const auto m = uri.match(connection); m.hasMatch()) {
            const QString info = m.captured(2);
            const qsizetype colon = info.indexOf(QLatin1Char(':'));
            if (colon >= 0) {
                password = QUrl::fromPercentEncoding(info.mid(colon + 1).toUtf8());
                connection.replace(m.capturedStart(2), m.capturedLength(2), info.left(colon));
            }
        }
        if (const auto q = query.match(connection); q.hasMatch()) {
            password = QUrl::fromPercentEncoding(q.captured(2).toUtf8());
            connection.replace(q.capturedStart(), q.capturedLength(), q.captured(1));
            if (connection.endsWith(QLatin1Char('?')) || connection.endsWith(QLatin1Char('&'))) connection.chop(1);
        }
    } else if (const auto k = keyword.match(connection); k.hasMatch()) {
        QString value = k.captured(2);
        if (value.startsWith(QLatin1Char('\''))) {
            value = k.captured(3);
            value.replace(QRegularExpression(QStringLiteral("\\\\(.)")), QStringLiteral("\\1"));
        }
        password = value;
        connection.replace(k.capturedStart(), k.capturedLength(), k.captured(1));
        connection = connection.trimmed();
    }
    return password;
}

// The lines of a text, each without what leads it (blanks).
QStringList lines(const QString &text) { return text.split(QRegularExpression(QStringLiteral("\\r?\\n|\\r"))); }

std::optional<QString> firstLineMatch(const QString &text, const QRegularExpression &re)
{
    for (const QString &line : lines(text)) {
        const auto m = re.match(line);
        if (m.hasMatch()) return m.captured(1).isEmpty() ? m.captured(0).trimmed() : m.captured(1);
    }
    return std::nullopt;
}

std::optional<QString> backslashCommand(const QString &sql, std::initializer_list<SqlReading> readings)
{
    for (const SqlReading reading : readings) {
        const QString code = sqlCodeOnly(sql, reading);
        const qsizetype at = code.indexOf(QLatin1Char('\\'));
        if (at >= 0) return code.mid(at, 2);
    }
    return std::nullopt;
}

// mongosh runs JavaScript with the means of Node: names that reach programs, files
// or other code.
const QRegularExpression &mongoProgramWords()
{
    static const QRegularExpression re(QStringLiteral(
        "\\b(require|process|child_process|load|runProgram|_?runMongoProgram|run|import|eval|Function|globalThis|"
        "constructor|fs|exec|spawn|cat|ls|pwd|cd|mkdir|removeFile|copyFile|writeFile|readFile)\\b"));
    return re;
}

void addPostgresOption(QProcessEnvironment &env, const QString &option)
{
    const QString before =
        env.contains(QStringLiteral("PGOPTIONS")) ? env.value(QStringLiteral("PGOPTIONS")) : qEnvironmentVariable("PGOPTIONS");
    env.insert(QStringLiteral("PGOPTIONS"), before.isEmpty() ? option : before + QLatin1Char(' ') + option);
}

// The server's own mark of a session: its backend's process id and the moment the
// backend started (so a process id used again by a later session is not taken for
// it). The session itself cannot change either.
struct PostgresSession {
    QString pid;
    QString started;  // seconds since the epoch, as the server gives them
};

// What the client runs before the query: it prints the session's mark on standard
// error (which the client does not buffer), after `tag`, before any of the query
// runs. It is read from the client's standard input. The server's own functions by
// their full names, and no operator: the connection may set a search path that puts
// others of the same names first.
QByteArray postgresSessionMarkScript(const QString &tag)
{
    return QStringLiteral(
               "SELECT pg_catalog.pg_backend_pid() AS qv_pid, coalesce((SELECT extract(epoch FROM a.backend_start) FROM "
               "pg_catalog.pg_stat_get_activity(pg_catalog.pg_backend_pid()) a), 0) AS qv_started \\gset\n"
               "\\warn %1 :qv_pid :qv_started\n")
        .arg(tag)
        .toUtf8();
}

// Takes the session's mark, printed after `tag`, out of the client's standard error.
std::optional<PostgresSession> takePostgresSessionMark(QByteArray &err, const QString &tag)
{
    const QRegularExpression mark(QStringLiteral("(?:^|\\n)(%1 ([0-9]{1,10}) ([0-9]{1,20}(?:\\.[0-9]{1,9})?)\\n)")
                                      .arg(QRegularExpression::escape(tag)));
    const QString text = QString::fromUtf8(err);
    const auto m = mark.match(text);
    if (!m.hasMatch()) return std::nullopt;
    err = (text.left(m.capturedStart(1)) + text.mid(m.capturedEnd(1))).toUtf8();
    return PostgresSession{m.captured(2), m.captured(3)};
}

// Ends, on the server, the session of a call whose client was stopped at the call's
// limit (the server would otherwise run its statement on, and keep its locks), and
// waits until it is gone. The session is found by its mark, which the session
// cannot change (its application name it can); by the application name the call gave
// it only when the client was stopped before it printed the mark (before any of the
// query ran).
QCoro::Task<void> endPostgresSession(DbInvocation inv, QString tag, std::optional<PostgresSession> session)
{
    const QString which =
        session ? QStringLiteral("pid = %1 AND coalesce(extract(epoch FROM backend_start), 0) = %2").arg(session->pid, session->started)
                : QStringLiteral("application_name = '%1'").arg(tag);
    // The server's own functions and operators only (see postgresSessionMarkScript).
    const QString sql = QStringLiteral(
        "DO $qv_end$ DECLARE t timestamptz := pg_catalog.clock_timestamp(); BEGIN "
        "PERFORM pg_catalog.set_config('search_path', 'pg_catalog', true); "
        "PERFORM pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE %1 "
        "AND pid <> pg_catalog.pg_backend_pid(); "
        "LOOP PERFORM pg_catalog.pg_stat_clear_snapshot(); "
        "EXIT WHEN NOT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_activity WHERE %1 AND pid <> pg_catalog.pg_backend_pid()) "
        "OR pg_catalog.clock_timestamp() > t + interval '5 seconds'; "
        "PERFORM pg_catalog.pg_sleep(0.01); END LOOP; END $qv_end$")
                            .arg(which);
    ChildSpec spec;
    spec.program = inv.program;
    spec.arguments = QStringList{inv.arguments.value(0), QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-c"), sql};
    spec.extraEnv = inv.env;
    spec.extraEnv.insert(QStringLiteral("PGAPPNAME"), tag + QStringLiteral("_end"));
    // A server that could not be reached the first time is not waited for long.
    if (!qEnvironmentVariableIsSet("PGCONNECT_TIMEOUT")) spec.extraEnv.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("5"));
    spec.capture = OutputCapture::Separate;
    spec.budgetMs = 10'000;
    spec.killGraceMs = 500;
    try {
        co_await runChild(spec);
    } catch (const std::exception &) {
        // The session's own statement limit ends it in the end.
    }
}

}  // namespace

std::optional<DbKind> dbKindFrom(const QString &kind)
{
    const QString k = kind.trimmed().toLower();
    if (k == QLatin1String("postgres") || k == QLatin1String("postgresql")) return DbKind::Postgres;
    if (k == QLatin1String("sqlite")) return DbKind::Sqlite;
    if (k == QLatin1String("mongodb") || k == QLatin1String("mongo")) return DbKind::Mongo;
    if (k == QLatin1String("mysql") || k == QLatin1String("mariadb")) return DbKind::MySql;
    if (k == QLatin1String("mssql") || k == QLatin1String("sqlserver")) return DbKind::MsSql;
    if (k == QLatin1String("oracle")) return DbKind::Oracle;
    return std::nullopt;
}

QString dbClientProgram(DbKind kind)
{
    switch (kind) {
    case DbKind::Postgres: return QStringLiteral("psql");
    case DbKind::Sqlite: return QStringLiteral("sqlite3");
    case DbKind::Mongo: return QStringLiteral("mongosh");
    case DbKind::MySql: return QStringLiteral("mysql");
    case DbKind::MsSql: return QStringLiteral("sqlcmd");
    case DbKind::Oracle: return QStringLiteral("sqlplus");
    }
    return {};
}

bool isApplianceDatabase(const QString &connection)
{
    // The clients decode percent escapes (URI form) and backslash escapes (quoted
    // key=value values) before they use the name: compare what they will use.
    QString text = connection;
    for (int round = 0; round < 3; ++round) {
        if (text.contains(kApplianceDatabase, Qt::CaseInsensitive)) return true;
        QString unescaped = text;
        unescaped.remove(QLatin1Char('\\'));
        if (unescaped.contains(kApplianceDatabase, Qt::CaseInsensitive)) return true;
        const QString decoded = QUrl::fromPercentEncoding(text.toUtf8());
        if (decoded == text) break;
        text = decoded;
    }
    return false;
}

QString sqlCodeOnly(const QString &text, bool backslashEscapes)
{
    return sqlCodeOnly(text, backslashEscapes ? SqlReading::BackslashEscapes : SqlReading::Standard);
}

namespace {

bool identifierChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c.unicode() >= 0x80; }

// The opening "$tag$" of a PostgreSQL dollar quote at `i` ("$$" included), or empty
// (a "$1" parameter, a "$" inside a name).
QString dollarTag(const QString &text, qsizetype i)
{
    if (i > 0 && identifierChar(text.at(i - 1))) return {};
    const qsizetype n = text.size();
    qsizetype j = i + 1;
    if (j < n && text.at(j).isDigit()) return {};
    while (j < n && text.at(j) != QLatin1Char('$') && identifierChar(text.at(j))) ++j;
    if (j < n && text.at(j) == QLatin1Char('$')) return text.mid(i, j - i + 1);
    return {};
}


// The code-only form; with keepNames, quoted names ("…", and `…` outside PostgreSQL)
// keep their text (a PostgreSQL
// name in double quotes is still a name: a function can be called through one).
QString codeOnly(const QString &text, SqlReading reading, bool keepNames)
{
    const bool pg = reading == SqlReading::Postgres || reading == SqlReading::PostgresEscapes;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < n ? text.at(i + 1) : QChar();
        if (pg && c == QLatin1Char('$')) {
            if (const QString tag = dollarTag(text, i); !tag.isEmpty()) {
                out += QStringLiteral("''");
                const qsizetype close = text.indexOf(tag, i + tag.size());
                if (close < 0) break;
                i = close + tag.size();
                continue;
            }
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || (!pg && c == QLatin1Char('`'))) {
            // E'…' (PostgreSQL): backslashes escape inside it.
            // With standard_conforming_strings off, every '…' reads backslash escapes.
            const bool escapes = reading == SqlReading::BackslashEscapes ||
                                 (reading == SqlReading::PostgresEscapes && c == QLatin1Char('\'')) ||
                                 (pg && c == QLatin1Char('\'') && i > 0 && text.at(i - 1).toLower() == QLatin1Char('e') &&
                                  (i < 2 || !identifierChar(text.at(i - 2))));
            const bool name = keepNames && (c == QLatin1Char('"') || c == QLatin1Char('`'));
            out += c;
            qsizetype j = i + 1;
            while (j < n && text.at(j) != c) j += (escapes && text.at(j) == QLatin1Char('\\')) ? 2 : 1;
            if (name) out += text.mid(i + 1, qMin(j, n) - i - 1);
            out += c;
            if (j >= n) break;
            i = j + 1;
        } else if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
            // A line comment ends at a line feed or a carriage return (PostgreSQL ends it
            // at either; reading it shorter than a server does only shows more code).
            out += QLatin1Char(' ');
            qsizetype end = i + 2;
            while (end < n && text.at(end) != QLatin1Char('\n') && text.at(end) != QLatin1Char('\r')) ++end;
            if (end >= n) break;
            i = end + 1;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            out += QLatin1Char(' ');
            if (pg) {
                // PostgreSQL's block comments nest.
                int depth = 1;
                qsizetype j = i + 2;
                while (j < n && depth > 0) {
                    const QChar d = text.at(j), e = j + 1 < n ? text.at(j + 1) : QChar();
                    if (d == QLatin1Char('/') && e == QLatin1Char('*')) {
                        ++depth;
                        j += 2;
                    } else if (d == QLatin1Char('*') && e == QLatin1Char('/')) {
                        --depth;
                        j += 2;
                    } else {
                        ++j;
                    }
                }
                if (depth > 0) break;
                i = j;
            } else {
                const qsizetype close = text.indexOf(QLatin1String("*/"), i + 2);
                if (close < 0) break;
                i = close + 2;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

QString sqlCodeOnly(const QString &text, SqlReading reading) { return codeOnly(text, reading, false); }

std::optional<QString> sqlWriteKeyword(const QString &text, bool backslashEscapes)
{
    return sqlWriteKeyword(text, backslashEscapes ? SqlReading::BackslashEscapes : SqlReading::Standard);
}

std::optional<QString> sqlWriteKeyword(const QString &text, SqlReading reading)
{
    const auto m = writeWords().match(sqlCodeOnly(text, reading));
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toUpper();
}

std::optional<QString> sqlSessionKeyword(const QString &text, SqlReading reading)
{
    static const QRegularExpression first = ci(QStringLiteral(
        "^\\s*(begin|start|commit|rollback|end|abort|set|reset|do|savepoint|release|prepare|discard|listen|notify|"
        "unlisten|load)\\b"));
    for (const QString &statement : sqlCodeOnly(text, reading).split(QLatin1Char(';'))) {
        if (const auto m = first.match(statement); m.hasMatch()) return m.captured(1).toUpper();
    }
    return std::nullopt;
}

qint64 sqlStatementCount(const QString &text, bool backslashEscapes)
{
    return sqlStatementCount(text, backslashEscapes ? SqlReading::BackslashEscapes : SqlReading::Standard);
}

qint64 sqlStatementCount(const QString &text, SqlReading reading)
{
    // In the code-only form a literal is two quote characters (content) and a
    // comment one blank (no content).
    const QString code = sqlCodeOnly(text, reading);
    qint64 count = 0;
    bool content = false;
    for (const QChar c : code) {
        if (c == QLatin1Char(';')) {
            if (content) ++count;
            content = false;
        } else if (!c.isSpace()) {
            content = true;
        }
    }
    return count + (content ? 1 : 0);
}

std::optional<QString> mongoWriteStage(const QJsonValue &pipeline)
{
    QJsonArray stages;
    if (pipeline.isArray()) stages = pipeline.toArray();
    else if (pipeline.isObject()) stages.append(pipeline);
    for (const QJsonValue &stage : stages) {
        if (!stage.isObject()) continue;
        const QJsonObject o = stage.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QString key = it.key().trimmed().toLower();
            if (key == QLatin1String("$out") || key == QLatin1String("$merge")) return it.key();
        }
    }
    return std::nullopt;
}

QString mongoEval(const QJsonValue &mongo, const QString &code)
{
    if (!mongo.isObject()) return code.isEmpty() ? QStringLiteral("db.getCollectionNames()") : code;
    const QJsonObject m = mongo.toObject();
    const QString database = argText(m, QStringLiteral("database"));
    const QString db = database.isEmpty() ? QStringLiteral("db")
                                          : QStringLiteral("db.getSiblingDB(") + jsonText(database) + QLatin1Char(')');
    const QString coll = db + QStringLiteral(".getCollection(") +
                         jsonText(argText(m, QStringLiteral("collection"))) + QLatin1Char(')');
    const auto member = [&](const char *key, const QJsonValue &fallback) {
        const QJsonValue v = m.value(QLatin1String(key));
        return jsonText(json::isPresent(v) ? v : fallback);
    };
    const QString filter = member("filter", QJsonObject());
    const qint64 limit = argInt(m, QStringLiteral("limit"), 50);
    const QString op = argText(m, QStringLiteral("operation"), QStringLiteral("find"));
    QString expr;
    if (op == QLatin1String("aggregate")) expr = coll + QStringLiteral(".aggregate(") + member("pipeline", QJsonArray()) + QStringLiteral(").toArray()");
    else if (op == QLatin1String("count") || op == QLatin1String("countDocuments")) expr = coll + QStringLiteral(".countDocuments(") + filter + QLatin1Char(')');
    else if (op == QLatin1String("listCollections")) expr = db + QStringLiteral(".getCollectionNames()");
    else if (op == QLatin1String("insertOne")) expr = coll + QStringLiteral(".insertOne(") + member("document", QJsonObject()) + QLatin1Char(')');
    else if (op == QLatin1String("insertMany")) expr = coll + QStringLiteral(".insertMany(") + member("documents", QJsonArray()) + QLatin1Char(')');
    else if (op == QLatin1String("updateOne") || op == QLatin1String("updateMany")) expr = coll + QLatin1Char('.') + op + QLatin1Char('(') + filter + QStringLiteral(", ") + member("update", QJsonObject()) + QLatin1Char(')');
    else if (op == QLatin1String("deleteOne") || op == QLatin1String("deleteMany")) expr = coll + QLatin1Char('.') + op + QLatin1Char('(') + filter + QLatin1Char(')');
    else expr = coll + QStringLiteral(".find(") + filter + QStringLiteral(").limit(%1).toArray()").arg(limit);
    return QStringLiteral("const _r = ") + expr +
           QStringLiteral("; print(typeof _r === \"object\" ? JSON.stringify(_r, null, 0) : _r)");
}

std::optional<QString> clientMetaCommand(DbKind kind, const QString &sql)
{
    switch (kind) {
    case DbKind::Sqlite: {
        static const QRegularExpression dot(QStringLiteral("^\\s*(\\.\\S*)"));
        return firstLineMatch(sql, dot);
    }
    case DbKind::Postgres:
        // psql reads the text as the server does.
        return backslashCommand(sql, {SqlReading::Postgres, SqlReading::PostgresEscapes});
    case DbKind::MySql: {
        if (auto b = backslashCommand(sql, {SqlReading::Standard, SqlReading::BackslashEscapes})) return b;
        static const QRegularExpression word = ci(QStringLiteral(
            "(?:^|;)\\s*(system|source|tee|notee|pager|nopager|edit|connect|delimiter|charset|prompt|rehash|"
            "warnings|nowarning)\\b"));
        for (const bool escapes : {false, true}) {
            for (const QString &line : lines(sqlCodeOnly(sql, escapes))) {
                const auto m = word.match(line);
                if (m.hasMatch()) return m.captured(1);
            }
        }
        return std::nullopt;
    }
    case DbKind::Oracle: {
        static const QRegularExpression command = ci(QStringLiteral(
            "^\\s*(?:(host|start|spool|edit|ed|save|get|store|connect|conn|disconnect|password)(?=\\s|$|[^a-z])|"
            "(@@?|!|\\$))"));
        return firstLineMatch(sql, command);
    }
    case DbKind::MsSql: {
        static const QRegularExpression command = ci(QStringLiteral("^\\s*(:\\S*|!!\\S*|ed)(?=\\s|$)"));
        return firstLineMatch(sql, command);
    }
    case DbKind::Mongo: {
        const auto m = mongoProgramWords().match(sql);
        if (m.hasMatch()) return m.captured(1);
        return std::nullopt;
    }
    }
    return std::nullopt;
}

std::optional<QString> clientCommandRefusal(const QString &kind, const QString &sql, const QJsonValue &mongo)
{
    const std::optional<DbKind> k = dbKindFrom(kind);
    // Structured MongoDB operations are built here; the text is not used then.
    if (!k || (*k == DbKind::Mongo && mongo.isObject())) return std::nullopt;
    if (const auto command = clientMetaCommand(*k, sql))
        return QStringLiteral("ERROR: refusing a client command (%1) — db_query runs queries, not the commands of "
                              "the client program (programs, local files, other connections)")
            .arg(*command);
    if (*k == DbKind::Sqlite) {
        if (const auto function = sqliteFileFunction(sql))
            return QStringLiteral("ERROR: refusing a file function of the client (%1) — db_query reaches the "
                                  "database's own file only, not other files")
                .arg(*function);
    }
    return std::nullopt;
}

std::optional<QString> sqliteFileFunction(const QString &sql)
{
    // The table-valued ones take their path as a constraint too (WHERE path = …), so
    // their name alone counts; the others only as a call. Quoted names are names.
    static const QRegularExpression tables = ci(QStringLiteral("\\b(fsdir|zipfile)\\b"));
    static const QRegularExpression calls =
        ci(QStringLiteral("\\b(readfile|writefile|edit|zipfile_cds|load_extension)\\s*\\("));
    for (const SqlReading reading : {SqlReading::Standard, SqlReading::BackslashEscapes}) {
        const QString code = codeOnly(sql, reading, true);
        if (const auto m = tables.match(code); m.hasMatch()) return m.captured(1).toLower();
        if (const auto m = calls.match(code); m.hasMatch()) return m.captured(1).toLower();
    }
    return std::nullopt;
}

std::optional<QString> postgresParameterRefusal(const QString &connection)
{
    static const QSet<QString> reach = {
        QStringLiteral("host"), QStringLiteral("hostaddr"), QStringLiteral("port"), QStringLiteral("dbname"),
        QStringLiteral("user"), QStringLiteral("password"), QStringLiteral("connect_timeout"),
        QStringLiteral("sslmode"), QStringLiteral("sslcert"), QStringLiteral("sslkey"), QStringLiteral("sslpassword"),
        QStringLiteral("sslrootcert"), QStringLiteral("sslcrl"), QStringLiteral("sslcrldir"), QStringLiteral("sslsni"),
        QStringLiteral("sslcompression"), QStringLiteral("requiressl"), QStringLiteral("ssl_min_protocol_version"),
        QStringLiteral("ssl_max_protocol_version"), QStringLiteral("gssencmode"), QStringLiteral("krbsrvname"),
        QStringLiteral("gsslib"), QStringLiteral("channel_binding"), QStringLiteral("requirepeer"),
        QStringLiteral("keepalives"), QStringLiteral("keepalives_idle"), QStringLiteral("keepalives_interval"),
        QStringLiteral("keepalives_count"), QStringLiteral("tcp_user_timeout"), QStringLiteral("target_session_attrs")};
    const auto refuseKey = [](const QString &key) {
        return refuse(QStringLiteral("refusing the connection parameter \"%1\", which is not needed to reach the "
                                     "server and can change the session")
                          .arg(key));
    };
    static const QRegularExpression scheme = ci(QStringLiteral("^postgres(?:ql)?://"));
    if (scheme.match(connection).hasMatch()) {
        const qsizetype q = connection.indexOf(QLatin1Char('?'));
        if (q < 0) return std::nullopt;
        QString query = connection.mid(q + 1);
        if (const qsizetype hash = query.indexOf(QLatin1Char('#')); hash >= 0) query.truncate(hash);
        for (const QString &part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const QString key = QUrl::fromPercentEncoding(part.section(QLatin1Char('='), 0, 0).toUtf8());
            if (!reach.contains(key)) return refuseKey(key);
        }
        return std::nullopt;
    }
    // A text without "=" is a database name.
    if (!connection.contains(QLatin1Char('='))) return std::nullopt;
    const qsizetype n = connection.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && connection.at(i).isSpace()) ++i;
        if (i >= n) break;
        const qsizetype keyStart = i;
        while (i < n && connection.at(i) != QLatin1Char('=') && !connection.at(i).isSpace()) ++i;
        const QString key = connection.mid(keyStart, i - keyStart);
        while (i < n && connection.at(i).isSpace()) ++i;
        if (i >= n || connection.at(i) != QLatin1Char('=')) return refuseKey(key);
        ++i;
        while (i < n && connection.at(i).isSpace()) ++i;
        if (i < n && connection.at(i) == QLatin1Char('\'')) {
            ++i;
            while (i < n && connection.at(i) != QLatin1Char('\'')) i += connection.at(i) == QLatin1Char('\\') ? 2 : 1;
            ++i;
        } else {
            while (i < n && !connection.at(i).isSpace()) i += connection.at(i) == QLatin1Char('\\') ? 2 : 1;
        }
        if (!reach.contains(key)) return refuseKey(key);
    }
    return std::nullopt;
}

std::optional<QString> postgresOutsideFunction(const QString &sql)
{
    // Other sessions (dblink, background workers), server files (large-object export and
    // import, adminpack's writers), replication and server state, index upkeep that
    // outlives the transaction (BRIN summaries, a GIN index's pending list), locks held
    // by the session rather than the transaction, and the functions that
    // run SQL given as text, which cannot be checked (the XML exports of a query, the
    // text-search statistics and rewrites over one).
    static const QRegularExpression names = ci(QStringLiteral(
        "\\b(dblink\\w*|pg_background\\w*|lo_export|lo_import|pg_file_\\w+|pg_create_\\w+|pg_copy_\\w+|"
        "pg_drop_replication_slot|pg_replication_slot_advance|pg_logical_slot_\\w+|pg_logical_emit_message|"
        "pg_replication_origin_\\w+|pg_stat_reset\\w*|pg_terminate_backend|pg_cancel_backend|pg_reload_conf|"
        "pg_rotate_logfile\\w*|pg_promote|pg_switch_wal|pg_wal_replay_\\w+|pg_backup_\\w+|pg_start_backup|"
        "pg_stop_backup|query_to_xml\\w*|cursor_to_xml\\w*|ts_stat|ts_rewrite|"
        "brin_\\w*summarize\\w*|gin_clean_pending_list|pg_(?:try_)?advisory_lock(?:_shared)?)\\b"));
    // U&"…" spells a name with escapes, which a word match cannot see through.
    static const QRegularExpression unicodeName = ci(QStringLiteral("\\bU&\""));
    for (const SqlReading reading : {SqlReading::Postgres, SqlReading::PostgresEscapes}) {
        const QString code = codeOnly(sql, reading, true);
        if (const auto m = names.match(code); m.hasMatch()) return m.captured(1).toLower();
        if (const auto m = unicodeName.match(code); m.hasMatch()) return QStringLiteral("U&\"…\"");
    }
    return std::nullopt;
}

std::optional<QString> postgresSettingFunction(const QString &sql)
{
    static const QRegularExpression names = ci(QStringLiteral("\\b(set_config)\\b"));
    for (const SqlReading reading : {SqlReading::Postgres, SqlReading::PostgresEscapes}) {
        if (const auto m = names.match(codeOnly(sql, reading, true)); m.hasMatch()) return m.captured(1).toLower();
    }
    return std::nullopt;
}

std::optional<QString> readOnlyRefusal(const QString &kind, const QString &sql, const QJsonValue &mongo)
{
    if (!sql.isEmpty() && leadingWriteVerb().match(sql).hasMatch()) return refuse(QStringLiteral("refusing a write statement"));
    const std::optional<DbKind> k = dbKindFrom(kind);
    // A backslash escapes inside literals for some servers and not for others, and
    // PostgreSQL has quotes of its own: refuse when any reading finds something that writes.
    QList<SqlReading> readings{SqlReading::Standard, SqlReading::BackslashEscapes};
    if (k == DbKind::Postgres) readings = QList<SqlReading>{SqlReading::Postgres, SqlReading::PostgresEscapes} + readings;
    for (const SqlReading reading : readings) {
        if (sqlStatementCount(sql, reading) > 1) return refuse(QStringLiteral("refusing more than one statement"));
    }
    for (const SqlReading reading : readings) {
        if (const auto word = sqlWriteKeyword(sql, reading))
            return refuse(QStringLiteral("refusing a write statement (%1)").arg(*word));
    }
    if (k != DbKind::Mongo) {
        for (const SqlReading reading : readings) {
            if (const auto word = sqlSessionKeyword(sql, reading))
                return refuse(QStringLiteral("refusing transaction control or a session setting (%1)").arg(*word));
        }
    }
    if (k) {
        if (const auto command = clientMetaCommand(*k, sql))
            return refuse(QStringLiteral("refusing a client command (%1)").arg(*command));
    }
    if (k == DbKind::Postgres) {
        if (const auto function = postgresOutsideFunction(sql))
            return refuse(QStringLiteral("refusing a function that acts outside the read-only transaction (%1)").arg(*function));
        if (const auto function = postgresSettingFunction(sql))
            return refuse(QStringLiteral("refusing transaction control or a session setting (%1)").arg(*function));
    }
    const QString op = mongo.isObject() ? argText(mongo.toObject(), QStringLiteral("operation"), QStringLiteral("find"))
                                        : QStringLiteral("find");
    if (mongoWriteOperation().match(op).hasMatch())
        return refuse(QStringLiteral("refusing a MongoDB write (%1)").arg(op));
    if (mongo.isObject()) {
        if (const auto stage = mongoWriteStage(mongo.toObject().value(QLatin1String("pipeline"))))
            return refuse(QStringLiteral("refusing a MongoDB aggregate that writes (%1)").arg(*stage));
    }
    if (k == DbKind::Mongo && !mongo.isObject() && !sql.trimmed().isEmpty()) {
        return refuse(QStringLiteral(
            "refusing MongoDB shell code, which cannot be checked for writes; give the query as a `mongo` op "
            "instead, e.g. {\"collection\":\"…\",\"operation\":\"find\",\"filter\":{}}"));
    }
    return std::nullopt;
}

QString postgresOneStatementCheck(const QString &sql)
{
    // Dollar quotes whose tags the text does not hold (they read the same whatever
    // standard_conforming_strings says); the line feed keeps the text's end from
    // running into the closing tag.
    int n = 0;
    QString outer, inner;
    do {
        outer = QStringLiteral("$qv_check%1$").arg(n);
        inner = QStringLiteral("$qv_query%1$").arg(n);
        ++n;
    } while (sql.contains(outer) || sql.contains(inner));
    // Opening a cursor plans the text without running it, and the server refuses a
    // cursor over more than one statement or over one that returns no rows. A syntax
    // error is left to the query itself: the server then runs none of the text.
    return QStringLiteral("DO %1 DECLARE c refcursor; BEGIN OPEN c FOR EXECUTE %2%3\n%2; CLOSE c; "
                          "EXCEPTION WHEN syntax_error THEN NULL; "
                          "WHEN invalid_cursor_definition THEN RAISE EXCEPTION 'read_only is set — refusing the query: %', "
                          "SQLERRM USING HINT = 'give one statement that only reads and returns rows'; END %1")
        .arg(outer, inner, sql);
}

DbInvocation dbInvocation(DbKind kind, const QString &connection, const QString &sql, bool readOnly,
                          const QJsonValue &mongo, const PathCheck &check)
{
    if (connection.startsWith(QLatin1Char('-')))
        bad(QStringLiteral("it begins with \"-\", which the client would read as an option"));
    DbInvocation inv;
    inv.program = dbClientProgram(kind);
    switch (kind) {
    case DbKind::Postgres: {
        QString conn = connection;
        const QString password = takePostgresPassword(conn);
        if (!password.isEmpty()) inv.env.insert(QStringLiteral("PGPASSWORD"), password);
        // No start-up file of the client: it could run programs.
        inv.arguments = {conn, QStringLiteral("-X"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                         QStringLiteral("-P"), QStringLiteral("pager=off")};
        if (readOnly) {
            addPostgresOption(inv.env, QStringLiteral("-c default_transaction_read_only=on"));
            // The statement runs inside a read-only transaction opened before it (and
            // the text holds one statement and no transaction control, so it cannot
            // end it); quiet, so the transaction's own command tags are not shown.
            // Before it runs, the server itself checks that the text is one statement that
            // returns rows, so the rule does not rest on our reading of the text alone.
            inv.arguments << QStringLiteral("-q") << QStringLiteral("-c") << QStringLiteral("BEGIN TRANSACTION READ ONLY")
                          << QStringLiteral("-c") << postgresOneStatementCheck(sql) << QStringLiteral("-c") << sql
                          << QStringLiteral("-c") << QStringLiteral("ROLLBACK");
        } else {
            inv.arguments << QStringLiteral("-c") << sql;
        }
        break;
    }
    case DbKind::Sqlite: {
        const QString path = check ? check(connection) : connection;
        // No start-up file of the client (~/.sqliterc runs before safe mode holds):
        // an empty one of ours instead.
        inv.arguments << QStringLiteral("-init") << QProcess::nullDevice();
        // Safe mode in every mode: no programs, no extensions, no other files.
        if (readOnly) inv.arguments << QStringLiteral("-readonly");
        inv.arguments << QStringLiteral("-safe");
#ifdef Q_OS_LINUX
        // The client reaches no file but the database's own ones (see dbQuery), so
        // what SQLite would spill to a temporary file stays in memory.
        inv.arguments << QStringLiteral("-cmd") << QStringLiteral("PRAGMA temp_store=MEMORY");
#endif
        // The file by name in its folder ("./" keeps a name such as ":memory:" or "-x" a
        // file name); sqlite3 reads any argument that begins with "-" as an option, even
        // after the file.
        inv.databaseFolder = paths::parent(path, hostPathStyle());
        inv.databaseName = paths::fileName(path, hostPathStyle());
        inv.arguments << QStringLiteral("./") + inv.databaseName
                      << (sql.startsWith(QLatin1Char('-')) ? QLatin1Char(' ') + sql : sql);
        break;
    }
    case DbKind::Mongo:
        inv.arguments = {connection, QStringLiteral("--quiet"), QStringLiteral("--eval"), mongoEval(mongo, sql)};
        break;
    case DbKind::MySql: {
        const Address a = parseAddress(connection);
        inv.arguments << QStringLiteral("-h") << (a.host.isEmpty() ? QStringLiteral("127.0.0.1") : a.host);
        if (a.port >= 0) inv.arguments << QStringLiteral("-P") << QString::number(a.port);
        if (!a.user.isEmpty()) inv.arguments << QStringLiteral("-u") << a.user;
        if (!a.database.isEmpty()) inv.arguments << QStringLiteral("-D") << a.database;
        if (readOnly) inv.arguments << QStringLiteral("--init-command=SET SESSION TRANSACTION READ ONLY");
        inv.arguments << QStringLiteral("-e") << sql;
        if (!a.password.isEmpty()) inv.env.insert(QStringLiteral("MYSQL_PWD"), a.password);
        break;
    }
    case DbKind::MsSql: {
        const Address a = parseAddress(connection);
        QString server = a.host;
        if (!a.host.isEmpty() && a.port >= 0) server += QLatin1Char(',') + QString::number(a.port);
        inv.arguments << QStringLiteral("-S") << server;
        if (!a.user.isEmpty()) inv.arguments << QStringLiteral("-U") << a.user;
        if (!a.database.isEmpty()) inv.arguments << QStringLiteral("-d") << a.database;
        inv.arguments << QStringLiteral("-Q") << sql;
        if (!a.password.isEmpty()) inv.env.insert(QStringLiteral("SQLCMDPASSWORD"), a.password);
        break;
    }
    case DbKind::Oracle: {
        // The connection (with its password) goes inside the script, not the argument list.
        if (connection.contains(QLatin1Char('\n')) || connection.contains(QLatin1Char('\r')))
            bad(QStringLiteral("it contains a line break"));
        inv.arguments = {QStringLiteral("-S"), QStringLiteral("/nolog")};
        QString script = QStringLiteral("CONNECT ") + connection + QLatin1Char('\n');
        script += QStringLiteral("SET PAGESIZE 200\nSET LINESIZE 200\n");
        if (readOnly) script += QStringLiteral("SET TRANSACTION READ ONLY;\n");
        QString trimmedEnd = sql;
        while (!trimmedEnd.isEmpty() && trimmedEnd.back().isSpace()) trimmedEnd.chop(1);
        script += sql;
        if (!trimmedEnd.endsWith(QLatin1Char(';'))) script += QLatin1Char(';');
        script += QStringLiteral("\nEXIT\n");
        inv.input = script.toUtf8();
        break;
    }
    }
    return inv;
}

QCoro::Task<ToolExecResult> dbQuery(QJsonObject args, QString workDir, PathCheck check, DbLimits limits,
                                    std::optional<WorkspacePaths> place)
{
    try {
        const QString kindText = argText(args, QStringLiteral("kind"));
        const QString connection = argText(args, QStringLiteral("connection")).trimmed();
        const QString sql = argText(args, QStringLiteral("sql"));
        const bool readOnly = argFlag(args, QStringLiteral("read_only"), false);
        const QJsonValue mongo = args.value(QLatin1String("mongo"));
        if (kindText.isEmpty() || connection.isEmpty())
            co_return ToolExecResult::fail(QStringLiteral("ERROR: db_query requires \"kind\" and \"connection\""));
        if (isApplianceDatabase(connection))
            co_return ToolExecResult::fail(QStringLiteral("ERROR: refusing to connect to the appliance database"));
        if (readOnly) {
            if (const auto refusal = readOnlyRefusal(kindText, sql, mongo)) co_return ToolExecResult::fail(*refusal);
        }
        if (const auto refusal = clientCommandRefusal(kindText, sql, mongo)) co_return ToolExecResult::fail(*refusal);
        const QString kindName = kindText.trimmed().toLower();
        const std::optional<DbKind> kind = dbKindFrom(kindText);
        if (!kind) {
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: unsupported db kind \"%1\" (use postgres|mysql|mssql|oracle|sqlite|mongodb)")
                    .arg(kindText));
        }
        if (readOnly && *kind == DbKind::Postgres) {
            if (const auto refusal = postgresParameterRefusal(connection)) co_return ToolExecResult::fail(*refusal);
        }
        DbInvocation inv;
        try {
            inv = dbInvocation(*kind, connection, sql, readOnly, mongo, check);
        } catch (const std::exception &e) {
            co_return ToolExecResult::fail(QStringLiteral("ERROR: could not parse the connection string: ") +
                                           QString::fromUtf8(e.what()));
        }

        // PostgreSQL: the call's limit holds on the server too. The client prints the
        // session's mark (its backend's process id) before the query runs, so that a
        // statement still running when the client is stopped at the limit is ended
        // there (below), whatever the statement did to its session; and the server
        // itself ends any statement that runs past the limit (and the stop), should
        // that fail and the statement not have changed its limit.
        QString sessionTag;
        if (*kind == DbKind::Postgres && limits.budgetMs > 0) {
            sessionTag = QStringLiteral("qv_db_query_") + QUuid::createUuid().toString(QUuid::Id128);
            inv.env.insert(QStringLiteral("PGAPPNAME"), sessionTag);
            // The session's mark is printed first, before anything of the query runs
            // (the client runs its -f and -c actions in order).
            inv.arguments.insert(1, QStringLiteral("-"));
            inv.arguments.insert(1, QStringLiteral("-f"));
            inv.input = postgresSessionMarkScript(sessionTag);
            addPostgresOption(inv.env, QStringLiteral("-c statement_timeout=%1").arg(limits.budgetMs + limits.killGraceMs + 5000));
        }

        ChildSpec spec;
        spec.program = inv.program;
        spec.arguments = inv.arguments;
        spec.extraEnv = inv.env;
        spec.input = inv.input;
        spec.workDir = workDir;
        // The database's folder opened without following links and held while the
        // client runs in it: a folder swapped for a link after the check is refused.
        // sqlite3 makes an absolute path of the database's name and opens it (and its
        // journal and WAL files) by that path again and again: the folder's files are
        // reached through the opened folder for the whole run. Nothing else is reached:
        // the client's own file functions (fsdir, readfile, zipfile, …) read any path
        // they are given, even in safe mode.
        std::optional<AnchoredDir> databaseFolder;
        std::optional<AnchoredProgramStart> anchored;
        // The client writes in the database's folder (the database, its journal):
        // as a write of the file tools does, it waits for no git change there.
        FolderLocks writing;
        if (!inv.databaseFolder.isEmpty()) {
            if (isGitFolderName(inv.databaseName))
                co_return ToolExecResult::fail(QStringLiteral("ERROR: refusing %1: no tool makes or changes an entry git reads as a repository's git folder (.git)").arg(QDir::toNativeSeparators(connection)));
            if (!readOnly) {
                if (const auto refusal = gitFolderRefusal(inv.databaseFolder)) co_return ToolExecResult::fail(*refusal);
            }
            try {
                const WorkspacePaths workspace = place ? *place : WorkspacePaths(workDir);
                databaseFolder.emplace(openPlacedFolder(workspace, inv.databaseFolder));
                writing = takeWriteLocks(databaseFolder->path(), {});
                if (writing.busy) {
                    const QString where = QDir::toNativeSeparators(connection);
                    co_return ToolExecResult::fail(QStringLiteral("ERROR: ") +
                                                   (writing.byLook ? folderLookBusyText(where) : folderBusyText(where)));
                }
                if (const auto refusal = hardLinkRefusal(*databaseFolder, inv.databaseName, readOnly))
                    co_return ToolExecResult::fail(*refusal);
                // The client writes the database and the files beside it in place.
                for (const char *side : {"", "-journal", "-wal", "-shm"})
                    refuseClientOwnEntry(*databaseFolder, inv.databaseName + QLatin1String(side));
                anchored.emplace(*databaseFolder, inv.databaseName);
                // The client's loader never reads libraries in the workspace (what it
                // read there would not be the database's own files).
                spec.extraEnv.insert(QStringLiteral("QV_CONFINE_WORKSPACE"), workspace.resolvedRoot());
            } catch (const ToolError &e) {
                co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + e.message());
            } catch (const AnchoredFsError &e) {
                co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + e.message());
            }
            spec.workDir = anchored->workDir();
            spec.extraEnv.insert(anchored->environment());
            spec.keptDescriptor = anchored->keptDescriptor();
        }
        ChildOutcome outcome;
        // The client, found on PATH here, is started through what keeps it inside
        // its folder (it refuses a client it cannot keep there).
        const std::optional<QString> client = anchored ? findProgram(inv.program) : std::optional<QString>(inv.program);
        if (client) {
            spec.program = anchored ? anchored->program(*client) : *client;
            if (anchored) spec.arguments = anchored->arguments(*client, inv.arguments);
            spec.capture = OutputCapture::Separate;
            spec.decoding = OutputDecoding::StrictUtf8;
            spec.budgetMs = limits.budgetMs;
            spec.killGraceMs = limits.killGraceMs;
            outcome = co_await runChild(spec);
        } else {
            outcome.end = ChildOutcome::End::FailedToStart;
            outcome.startError = QStringLiteral("%1 was not found on PATH").arg(inv.program);
        }
        if (!sessionTag.isEmpty()) {
            const std::optional<PostgresSession> session = takePostgresSessionMark(outcome.err, sessionTag);
            if (outcome.end != ChildOutcome::End::Exited && outcome.end != ChildOutcome::End::FailedToStart)
                co_await endPostgresSession(inv, sessionTag, session);
        }
        if (outcome.end == ChildOutcome::End::FailedToStart) {
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: could not launch \"%1\" — the %2 command-line client is not installed or not on "
                               "PATH. Install it, or use the VS Code extension which connects to %2 natively. (%3)")
                    .arg(inv.program, kindName, outcome.startError));
        }
        bool outError = false, errError = false;
        const QString out = decodeOutput(outcome.out, OutputDecoding::StrictUtf8, &outError);
        const QString err = decodeOutput(outcome.err, OutputDecoding::StrictUtf8, &errError);
        if (outError || errError) {
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: the output of %1 is not valid UTF-8").arg(inv.program));
        }
        QString output = out;
        if (!err.isEmpty()) output += (out.isEmpty() ? QString() : QStringLiteral("\n")) + err;
        output = cutWithMark(output, kDbOutputMax);
        const int code = outcome.exitCode;
        if (output.trimmed().isEmpty()) {
            output = code != 0 ? QStringLiteral("the %1 client exited %2").arg(kindName).arg(code)
                               : QStringLiteral("(ok — no rows returned)");
        }
        co_return ToolExecResult{output, code == 0};
    } catch (const std::exception &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ToolExecResult> dbQueryTool(ToolCall call)
{
    co_return co_await dbQuery(call.args, toolWorkDir(call), toolPathCheck(call), DbLimits{}, call.paths);
}

}  // namespace qv
