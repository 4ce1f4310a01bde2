#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "tools/db_query.h"
#include "tools/file_tools.h"
#include "platform/anchored_program.h"
#include "platform/process_tree.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>


#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <stdexcept>
#include <unistd.h>

using namespace qv;
using qv::test::FakeClients;
using qv::test::confinedTo;

namespace {

const QString kRefuse = QStringLiteral("ERROR: read_only is set — ");

QJsonObject query(const QString &kind, const QString &connection, const QString &sql, bool readOnly = false)
{
    QJsonObject o{{QStringLiteral("kind"), kind}, {QStringLiteral("connection"), connection}, {QStringLiteral("sql"), sql}};
    if (readOnly) o.insert(QStringLiteral("read_only"), true);
    return o;
}

// A throwaway PostgreSQL server of the test's own, run as an unprivileged user.
class PgServer {
public:
    static constexpr const char *kPassword = "pg:s@cret/1";
    bool start(QString *why)
    {
        const QStringList dirs{QStringLiteral("/usr/lib/postgresql/15/bin")};
        m_initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"), dirs);
        m_pgctl = QStandardPaths::findExecutable(QStringLiteral("pg_ctl"), dirs);
        if (m_initdb.isEmpty() || m_pgctl.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("psql")).isEmpty()) {
            *why = QStringLiteral("PostgreSQL server programs are not installed");
            return false;
        }
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
        QFile pw(path(QStringLiteral("pwfile")));
        if (!pw.open(QIODevice::WriteOnly)) return false;
        pw.write(kPassword);
        pw.close();
        QDir(m_dir.path()).mkdir(QStringLiteral("sock"));
        if (::geteuid() == 0) QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("nobody"), m_dir.path()});
        if (!run({m_initdb, QStringLiteral("-D"), path(QStringLiteral("data")), QStringLiteral("-U"), QStringLiteral("tester"),
                  QStringLiteral("--auth=scram-sha-256"), QStringLiteral("--pwfile=") + path(QStringLiteral("pwfile")),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
                 why))
            return false;
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        m_started = run({m_pgctl, QStringLiteral("-D"), path(QStringLiteral("data")), QStringLiteral("-l"),
                         path(QStringLiteral("log")), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                         QStringLiteral("-o"),
                         QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                             .arg(m_port)
                             .arg(path(QStringLiteral("sock"))),
                         QStringLiteral("start")},
                        why);
        return m_started;
    }
    void stop()
    {
        if (!m_started) return;
        QString why;
        run({m_pgctl, QStringLiteral("-D"), path(QStringLiteral("data")), QStringLiteral("-m"), QStringLiteral("immediate"),
             QStringLiteral("-w"), QStringLiteral("stop")},
            &why);
        m_started = false;
    }
    QString uri(bool withPassword = true) const
    {
        // One arg() call: the percent escapes of the password must not be read as placeholders.
        return QStringLiteral("postgresql://tester%1@127.0.0.1:%2/postgres")
            .arg(withPassword ? QStringLiteral(":") + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromLatin1(kPassword)))
                              : QString(),
                 QString::number(m_port));
    }
    int port() const { return m_port; }
    // A path the server's own user may write to.
    QString markerPath() const { return path(QStringLiteral("sock/marker")); }

private:
    QString path(const QString &name) const { return QDir(m_dir.path()).filePath(name); }
    bool run(QStringList command, QString *why)
    {
        QProcess p;
        if (::geteuid() == 0) command = QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--")} + command;
        const QString program = ::geteuid() == 0 ? QStringLiteral("runuser") : command.takeFirst();
        p.setWorkingDirectory(m_dir.path());
        p.start(program, command);
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            *why = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
            return false;
        }
        return true;
    }
    QTemporaryDir m_dir{QStringLiteral("/tmp/qv-pg-XXXXXX")};
    QString m_initdb, m_pgctl;
    int m_port = 0;
    bool m_started = false;
};

// A copy of the dynamically linked `program` at `copy` whose loader is a copy of the
// system's in `folder` (the loader's path in the program rewritten, of the same
// length). Empty, or why it cannot be made here.
QString copyWithOwnLoader(const QString &program, const QString &copy, const QString &folder)
{
    QFile f(program);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read ") + program;
    QByteArray bytes = f.readAll();
    if (bytes.size() < qsizetype(sizeof(Elf64_Ehdr)) || bytes.at(EI_CLASS) != ELFCLASS64) return QStringLiteral("not a 64-bit program");
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.constData(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        const qsizetype at = qsizetype(eh.e_phoff + quint64(i) * eh.e_phentsize);
        if (at + qsizetype(sizeof ph) > bytes.size()) break;
        std::memcpy(&ph, bytes.constData() + at, sizeof ph);
        if (ph.p_type != PT_INTERP) continue;
        const QByteArray loader(bytes.constData() + ph.p_offset);
        const qsizetype nameLength = loader.size() - QFile::encodeName(folder).size() - 1;
        if (nameLength < 1) return QStringLiteral("the system's loader path is too short");
        const QString own = folder + u'/' + QString(nameLength, u'l');
        if (!QFile::copy(QString::fromLocal8Bit(loader), own)) return QStringLiteral("cannot copy the loader");
        QFile::setPermissions(own, QFile::permissions(own) | QFileDevice::ExeOwner);
        bytes.replace(qsizetype(ph.p_offset), loader.size(), QFile::encodeName(own));
        QFile out(copy);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return QStringLiteral("cannot write ") + copy;
        out.close();
        QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
        return {};
    }
    return QStringLiteral("the program names no loader");
}

}  // namespace

class TestDbQuery : public QObject {
    Q_OBJECT
    QTemporaryDir m_ws;
    PgServer m_pg;
    bool m_pgUp = false;
    QString m_pgWhy;

    ToolExecResult db(const QJsonObject &args, DbLimits limits = {})
    {
        limits.killGraceMs = 200;
        return qv::test::run(dbQuery(args, m_ws.path(), confinedTo(m_ws.path()), limits));
    }

private Q_SLOTS:
    void initTestCase() { m_pgUp = m_pg.start(&m_pgWhy); }
    void cleanupTestCase() { m_pg.stop(); }

    void codeOnly_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("escapes");
        QTest::addColumn<QString>("code");
        QTest::newRow("literal emptied") << "SELECT 'drop' FROM t" << false << "SELECT '' FROM t";
        QTest::newRow("doubled quote opens a new literal") << "SELECT 'it''s'" << false << "SELECT ''''";
        QTest::newRow("double quotes and backquotes") << "SELECT \"update\", `delete`" << false << "SELECT \"\", ``";
        QTest::newRow("line comment") << "a -- drop\nb" << false << "a  b";
        QTest::newRow("block comment") << "a /* drop */ b" << false << "a   b";
        QTest::newRow("unclosed literal") << "SELECT 'abc" << false << "SELECT ''";
        QTest::newRow("unclosed comment") << "SELECT /* abc" << false << "SELECT  ";
        QTest::newRow("backslash plain") << "SELECT 'a\\'b' x" << false << "SELECT ''b''";
        QTest::newRow("backslash escapes") << "SELECT 'a\\'b' x" << true << "SELECT '' x";
    }
    void codeOnly()
    {
        QFETCH(QString, sql);
        QFETCH(bool, escapes);
        QFETCH(QString, code);
        QCOMPARE(sqlCodeOnly(sql, escapes), code);
    }

    void postgresReading_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("code");
        QTest::newRow("dollar quote") << "SELECT $$'$$; COMMIT" << "SELECT ''; COMMIT";
        QTest::newRow("tagged dollar quote") << "SELECT $fn$ $$ ; $fn$ x" << "SELECT '' x";
        QTest::newRow("unclosed dollar quote") << "SELECT $a$ ; x" << "SELECT ''";
        QTest::newRow("parameter is not a quote") << "SELECT $1, $2 ;" << "SELECT $1, $2 ;";
        QTest::newRow("dollar inside a name") << "SELECT a$b$ ; c$b$" << "SELECT a$b$ ; c$b$";
        QTest::newRow("escape string") << "SELECT E'\\'; x' ; y" << "SELECT E'' ; y";
        QTest::newRow("plain string keeps backslash") << "SELECT '\\'; x" << "SELECT ''; x";
        QTest::newRow("name ending in e is no prefix") << "SELECT name'\\'; x" << "SELECT name''; x";
        QTest::newRow("nested comments") << "a /* x /* y */ ; */ b" << "a   b";
        QTest::newRow("unclosed nested comment") << "a /* /* */ ; b" << "a  ";
        QTest::newRow("backquote is no quote") << "SELECT `a;b`" << "SELECT `a;b`";
        QTest::newRow("carriage return ends a line comment") << "a -- x\r; b" << "a  ; b";
        QTest::newRow("line feed ends a line comment") << "a -- x\n; b" << "a  ; b";
    }
    void postgresReading()
    {
        QFETCH(QString, sql);
        QFETCH(QString, code);
        QCOMPARE(sqlCodeOnly(sql, SqlReading::Postgres), code);
    }

    // With standard_conforming_strings off, a backslash escapes in every '…' literal,
    // and dollar quotes and nested comments still read as PostgreSQL reads them.
    void postgresEscapesReading()
    {
        QCOMPARE(sqlCodeOnly(QStringLiteral("SELECT 'a\\'; x' ; $$;$$ /* /* */ ; */ y"), SqlReading::PostgresEscapes),
                 QStringLiteral("SELECT '' ; ''   y"));
        QCOMPARE(sqlCodeOnly(QStringLiteral("SELECT \"a\\\" ; b"), SqlReading::PostgresEscapes), QStringLiteral("SELECT \"\" ; b"));
    }

    void statementCount_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<qint64>("count");
        QTest::newRow("one") << "SELECT 1" << qint64(1);
        QTest::newRow("trailing semicolon") << "SELECT 1;  " << qint64(1);
        QTest::newRow("two") << "SELECT 1; SELECT 2" << qint64(2);
        QTest::newRow("semicolons only") << ";;;" << qint64(0);
        QTest::newRow("comments only") << "-- a\n/* b */" << qint64(0);
        QTest::newRow("semicolon in literal") << "SELECT ';'" << qint64(1);
        QTest::newRow("literal is content") << "'x'; 'y'" << qint64(2);
    }
    void statementCount()
    {
        QFETCH(QString, sql);
        QFETCH(qint64, count);
        QCOMPARE(sqlStatementCount(sql), count);
    }

    void readOnlyGuards_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QJsonValue>("mongo");
        QTest::addColumn<QString>("refusal");  // empty: allowed
        const QJsonValue none;
        QTest::newRow("select") << "postgres" << "SELECT 1" << none << "";
        QTest::newRow("leading verb") << "postgres" << "  update t set a = 1" << none << "refusing a write statement";
        QTest::newRow("into outfile first") << "mysql" << "into   outfile 'x'" << none << "refusing a write statement";
        QTest::newRow("write word in literal") << "postgres" << "SELECT 'drop table x'" << none << "";
        QTest::newRow("two statements") << "postgres" << "SELECT 1; SELECT 2" << none << "refusing more than one statement";
        QTest::newRow("trailing semicolon") << "postgres" << "SELECT 1;" << none << "";
        QTest::newRow("line comment") << "postgres" << "SELECT 1 -- delete later\n" << none << "";
        QTest::newRow("block comment") << "postgres" << "SELECT /* truncate */ 1" << none << "";
        QTest::newRow("quoted column") << "postgres" << "SELECT \"update\" FROM t" << none << "";
        QTest::newRow("bare column") << "postgres" << "SELECT update FROM t" << none << "refusing a write statement (UPDATE)";
        QTest::newRow("whole words") << "postgres" << "SELECT update_count FROM t" << none << "";
        QTest::newRow("cte that deletes") << "postgres" << "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d" << none
                                          << "refusing a write statement (DELETE)";
        QTest::newRow("copy to a file") << "postgres" << "COPY t TO '/tmp/x'" << none << "refusing a write statement (COPY)";
        // Read with backslash escapes, the literal ends later and a second statement appears.
        QTest::newRow("escape hides a statement") << "mysql" << "SELECT 'a\\'' ; DROP TABLE t -- '" << none
                                                  << "refusing more than one statement";
        QTest::newRow("escape hides a keyword") << "mysql" << "SELECT 'a\\'' OR 1 IN (SELECT 1 INTO @x) -- '" << none
                                                << "refusing a write statement (INTO)";
        QTest::newRow("escaped quote, harmless") << "mysql" << "SELECT 'it\\'s fine'" << none << "";
        // PostgreSQL's own quotes and comments, transaction control and session settings.
        QTest::newRow("dollar quote hides statements")
            << "postgres" << "SELECT $$'$$; COMMIT; BEGIN READ WRITE; DELETE FROM t; COMMIT; -- '" << none
            << "refusing more than one statement";
        QTest::newRow("dollar quote hides a copy")
            << "postgres" << "SELECT $q$'$q$ ; COPY t TO PROGRAM 'touch x' -- '" << none << "refusing more than one statement";
        QTest::newRow("dollar-quoted text is fine") << "postgres" << "SELECT $$it's; delete$$" << none << "";
        QTest::newRow("nested comment is fine") << "postgres" << "SELECT /* a /* b */ c */ 1" << none << "";
        QTest::newRow("carriage return ends a comment") << "postgres" << "SELECT 1 -- x\r; COMMIT" << none
                                                        << "refusing more than one statement";
        QTest::newRow("carriage return, sqlite") << "sqlite" << "SELECT 1 -- x\rDELETE FROM t" << none
                                                 << "refusing a write statement (DELETE)";
        QTest::newRow("dblink") << "postgres" << "SELECT * FROM dblink('db', 'SELECT 1') AS r(a int)" << none
                                << "refusing a function that acts outside the read-only transaction (dblink)";
        QTest::newRow("quoted dblink_exec") << "postgres" << "SELECT public.\"dblink_exec\"('db', 'x')" << none
                                            << "refusing a function that acts outside the read-only transaction (dblink_exec)";
        QTest::newRow("large object export") << "postgres" << "SELECT LO_EXPORT(1, '/tmp/x')" << none
                                             << "refusing a function that acts outside the read-only transaction (lo_export)";
        QTest::newRow("server file writer") << "postgres" << "SELECT pg_catalog.pg_file_write('x', 'y', false)" << none
                                            << "refusing a function that acts outside the read-only transaction (pg_file_write)";
        QTest::newRow("sql given as text") << "postgres" << "SELECT query_to_xml('SELECT 1', true, false, '')" << none
                                           << "refusing a function that acts outside the read-only transaction (query_to_xml)";
        QTest::newRow("unicode-escaped name") << "postgres" << "SELECT U&\"lo\\005fexport\"(1, 'x')" << none
                                              << "refusing a function that acts outside the read-only transaction (U&\"…\")";
        QTest::newRow("brin summary") << "postgres" << "SELECT brin_summarize_new_values('i')" << none
                                      << "refusing a function that acts outside the read-only transaction (brin_summarize_new_values)";
        QTest::newRow("brin range") << "postgres" << "SELECT pg_catalog.brin_desummarize_range('i', 0)" << none
                                    << "refusing a function that acts outside the read-only transaction (brin_desummarize_range)";
        QTest::newRow("gin pending list") << "postgres" << "SELECT \"gin_clean_pending_list\"('i')" << none
                                          << "refusing a function that acts outside the read-only transaction (gin_clean_pending_list)";
        QTest::newRow("session lock") << "postgres" << "SELECT pg_try_advisory_lock_shared(1)" << none
                                      << "refusing a function that acts outside the read-only transaction (pg_try_advisory_lock_shared)";
        QTest::newRow("transaction lock is fine") << "postgres" << "SELECT pg_advisory_xact_lock(1)" << none << "";
        QTest::newRow("session renamed") << "postgres" << "SELECT set_config('application_name', 'x', false), pg_sleep(600)"
                                         << none << "refusing transaction control or a session setting (set_config)";
        QTest::newRow("session setting, quoted and qualified")
            << "postgres" << "SELECT pg_catalog.\"SET_CONFIG\"('statement_timeout', '0', false)" << none
            << "refusing transaction control or a session setting (set_config)";
        QTest::newRow("setting read") << "postgres" << "SELECT current_setting('application_name')" << none << "";
        QTest::newRow("function name in a literal") << "postgres" << "SELECT 'lo_export' AS name" << none << "";
        QTest::newRow("similar name") << "postgres" << "SELECT lo_exported FROM t" << none << "";
        QTest::newRow("commit") << "postgres" << "COMMIT" << none << "refusing transaction control or a session setting (COMMIT)";
        QTest::newRow("end") << "postgres" << "  end;" << none << "refusing transaction control or a session setting (END)";
        QTest::newRow("abort") << "postgres" << "/* x */ ABORT" << none << "refusing transaction control or a session setting (ABORT)";
        QTest::newRow("start") << "postgres" << "START TRANSACTION READ WRITE" << none
                               << "refusing transaction control or a session setting (START)";
        QTest::newRow("begin") << "postgres" << "begin read write" << none << "refusing transaction control or a session setting (BEGIN)";
        QTest::newRow("rollback") << "postgres" << "ROLLBACK" << none << "refusing transaction control or a session setting (ROLLBACK)";
        QTest::newRow("set") << "postgres" << "SET default_transaction_read_only = off" << none
                             << "refusing transaction control or a session setting (SET)";
        QTest::newRow("reset") << "postgres" << "RESET ALL" << none << "refusing transaction control or a session setting (RESET)";
        QTest::newRow("do block") << "postgres" << "DO 'BEGIN PERFORM 1; END'" << none
                                  << "refusing transaction control or a session setting (DO)";
        QTest::newRow("load a library") << "postgres" << "LOAD '/tmp/x.so'" << none
                                        << "refusing transaction control or a session setting (LOAD)";
        QTest::newRow("mysql set") << "mysql" << "SET SESSION TRANSACTION READ WRITE" << none
                                   << "refusing transaction control or a session setting (SET)";
        QTest::newRow("case end is fine") << "postgres" << "SELECT CASE WHEN true THEN 1 END" << none << "";
        QTest::newRow("copy to a program") << "postgres" << "COPY (SELECT 1) TO PROGRAM 'id'" << none
                                           << "refusing a write statement (COPY)";
        // Client commands.
        QTest::newRow("sqlite dot command") << "sqlite" << ".shell rm -rf ~" << none << "refusing a client command (.shell)";
        QTest::newRow("sqlite output") << "sqlite" << "  .output /tmp/x" << none << "refusing a client command (.output)";
        QTest::newRow("psql shell escape") << "postgres" << "\\! rm -rf ~" << none << "refusing a client command (\\!)";
        QTest::newRow("psql gexec") << "postgres" << "SELECT 'x' \\gexec" << none << "refusing a client command (\\g)";
        QTest::newRow("psql escape string is fine") << "postgres" << "SELECT E'\\n'" << none << "";
        QTest::newRow("mysql system") << "mysql" << "system ls" << none << "refusing a client command (system)";
        QTest::newRow("mysql source") << "mariadb" << "SOURCE /tmp/x.sql" << none << "refusing a client command (SOURCE)";
        QTest::newRow("mysql short form") << "mysql" << "SELECT 1 \\! ls" << none << "refusing a client command (\\!)";
        QTest::newRow("mysql column named system") << "mysql" << "SELECT system FROM t" << none << "";
        QTest::newRow("sqlplus host") << "oracle" << "HOST rm -rf ~" << none << "refusing a client command (HOST)";
        QTest::newRow("sqlplus script") << "oracle" << "@/tmp/x.sql" << none << "refusing a client command (@)";
        QTest::newRow("sqlplus spool") << "oracle" << "spool /tmp/out" << none << "refusing a client command (spool)";
        QTest::newRow("sqlplus column named host") << "oracle" << "SELECT host FROM t" << none << "";
        QTest::newRow("sqlcmd shell") << "mssql" << ":!! dir" << none << "refusing a client command (:!!)";
        QTest::newRow("sqlcmd read") << "sqlserver" << ":r other.sql" << none << "refusing a client command (:r)";
        // MongoDB.
        QTest::newRow("mongo write under postgres") << "postgres" << "" << QJsonValue(QJsonObject{{"operation", "insertOne"}})
                                                    << "refusing a MongoDB write (insertOne)";
        QTest::newRow("replaceOne") << "mongodb" << "" << QJsonValue(QJsonObject{{"operation", "replaceOne"}})
                                    << "refusing a MongoDB write (replaceOne)";
        QTest::newRow("find") << "mongodb" << "" << QJsonValue(QJsonObject{{"operation", "find"}}) << "";
        QTest::newRow("out stage as one object") << "mongo" << ""
                                                 << QJsonValue(QJsonObject{{"operation", "aggregate"},
                                                                           {"pipeline", QJsonObject{{" $Out ", "x"}}}})
                                                 << "refusing a MongoDB aggregate that writes ( $Out )";
        QTest::newRow("merge stage") << "mongo" << ""
                                     << QJsonValue(QJsonObject{{"operation", "aggregate"},
                                                               {"pipeline", QJsonArray{QJsonObject{{"$match", QJsonObject{}}},
                                                                                       QJsonObject{{"$merge", "y"}}}}})
                                     << "refusing a MongoDB aggregate that writes ($merge)";
        QTest::newRow("shell code") << "mongodb" << "db.users.find()" << none
                                    << "refusing MongoDB shell code, which cannot be checked for writes; give the query as "
                                       "a `mongo` op instead, e.g. {\"collection\":\"…\",\"operation\":\"find\",\"filter\":{}}";
        QTest::newRow("no shell code") << "mongodb" << "  " << none << "";
    }
    void readOnlyGuards()
    {
        QFETCH(QString, kind);
        QFETCH(QString, sql);
        QFETCH(QJsonValue, mongo);
        QFETCH(QString, refusal);
        const auto got = readOnlyRefusal(kind, sql, mongo);
        if (refusal.isEmpty()) QVERIFY2(!got, qPrintable(got.value_or(QString())));
        else QCOMPARE(got.value_or(QStringLiteral("(allowed)")), kRefuse + refusal);
    }

    void clientCommandsInEveryMode_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("command");  // empty: allowed
        QTest::newRow("sqlite shell") << "sqlite" << ".shell touch x" << ".shell";
        QTest::newRow("sqlite system") << "sqlite" << ".system id" << ".system";
        QTest::newRow("sqlite output") << "sqlite" << ".output /tmp/x" << ".output";
        QTest::newRow("sqlite once") << "sqlite" << ".once /tmp/x" << ".once";
        QTest::newRow("sqlite import") << "sqlite" << ".import /etc/passwd t" << ".import";
        QTest::newRow("sqlite load") << "sqlite" << ".load ./evil" << ".load";
        QTest::newRow("sqlite read on a later line") << "sqlite" << "SELECT 1;\n.read x.sql" << ".read";
        QTest::newRow("sqlite dot in a literal") << "sqlite" << "SELECT '.shell'" << "";
        QTest::newRow("sqlite folder listing") << "sqlite" << "SELECT name FROM \"FSDIR\"('/etc')" << "fsdir";
        QTest::newRow("sqlite folder listing by constraint") << "sqlite" << "SELECT name FROM fsdir WHERE path = '/etc'" << "fsdir";
        QTest::newRow("sqlite file reader") << "sqlite" << "SELECT readfile /* x */ ('/etc/passwd')" << "readfile";
        QTest::newRow("sqlite archive") << "sqlite" << "SELECT * FROM `zipfile`('/tmp/a.zip')" << "zipfile";
        QTest::newRow("sqlite file function named in a literal") << "sqlite" << "SELECT 'fsdir', 'readfile(x)'" << "";
        QTest::newRow("sqlite column named edit") << "sqlite" << "SELECT edit FROM t" << "";
        QTest::newRow("psql shell") << "postgres" << "\\! touch x" << "\\!";
        QTest::newRow("psql output") << "postgres" << "\\o /tmp/x" << "\\o";
        QTest::newRow("psql copy") << "postgres" << "\\copy t to 'x'" << "\\c";
        QTest::newRow("psql include") << "postgres" << "\\i x.sql" << "\\i";
        QTest::newRow("psql pipe") << "postgres" << "SELECT 1 \\g |sh" << "\\g";
        QTest::newRow("psql connect") << "postgres" << "\\c other" << "\\c";
        QTest::newRow("psql backslash in dollar quote") << "postgres" << "SELECT $$\\!$$" << "";
        QTest::newRow("psql backslash in escape string") << "postgres" << "SELECT E'\\\\'" << "";
        QTest::newRow("mysql system") << "mysql" << "system id" << "system";
        QTest::newRow("mysql short shell") << "mysql" << "\\! id" << "\\!";
        QTest::newRow("sqlcmd shell") << "mssql" << ":!! dir" << ":!!";
        QTest::newRow("sqlcmd connect") << "mssql" << ":connect other" << ":connect";
        QTest::newRow("sqlplus host") << "oracle" << "host id" << "host";
        QTest::newRow("sqlplus script") << "oracle" << "@x.sql" << "@";
        QTest::newRow("mongosh require") << "mongodb" << "require('child_process').execSync('id')" << "require";
        QTest::newRow("mongosh load") << "mongodb" << "load('x.js')" << "load";
        QTest::newRow("mongosh query") << "mongodb" << "db.cats.find({})" << "";
    }
    void clientCommandsInEveryMode()
    {
        QFETCH(QString, kind);
        QFETCH(QString, sql);
        QFETCH(QString, command);
        const auto got = clientCommandRefusal(kind, sql);
        // sqlite3's file functions are refused as such; its dot commands as commands.
        const QString refusal = kind == QLatin1String("sqlite") && !command.startsWith(u'.')
                                    ? QStringLiteral("ERROR: refusing a file function of the client (%1)")
                                    : QStringLiteral("ERROR: refusing a client command (%1)");
        if (command.isEmpty()) QVERIFY2(!got, qPrintable(got.value_or(QString())));
        else QVERIFY2(got && got->startsWith(refusal.arg(command)), qPrintable(got.value_or(QStringLiteral("(allowed)"))));
        // A structured MongoDB operation does not run the text.
        if (kind == QLatin1String("mongodb")) QVERIFY(!clientCommandRefusal(kind, sql, QJsonObject{{"collection", "c"}}));
    }

    void postgresParameters_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("refused");  // empty: allowed
        QTest::newRow("uri options") << "postgresql://u@h/db?options=-c%20default_transaction_read_only%3Doff" << "options";
        QTest::newRow("uri encoded key") << "postgres://h/db?sslmode=disable&%6Fptions=x" << "options";
        QTest::newRow("uri service") << "postgresql:///db?service=other" << "service";
        QTest::newRow("uri application name") << "postgresql://h/db?application_name=x" << "application_name";
        QTest::newRow("uri reach only") << "postgresql://u:p@h:5/db?sslmode=require&connect_timeout=3&target_session_attrs=any" << "";
        QTest::newRow("uri without query") << "postgresql://h/db" << "";
        QTest::newRow("keyword options") << "host=h options='-c default_transaction_read_only=off' dbname=d" << "options";
        QTest::newRow("keyword service") << "service = other" << "service";
        QTest::newRow("keyword passfile") << "host=h passfile=/tmp/x" << "passfile";
        QTest::newRow("keyword quoted value hides nothing") << "host=h password='a options=x' dbname=d" << "";
        QTest::newRow("keyword reach only") << "host=127.0.0.1 port=5432 user=u dbname=d sslmode=disable" << "";
        QTest::newRow("database name") << "mydb" << "";
    }
    void postgresParameters()
    {
        QFETCH(QString, connection);
        QFETCH(QString, refused);
        const auto got = postgresParameterRefusal(connection);
        if (refused.isEmpty()) QVERIFY2(!got, qPrintable(got.value_or(QString())));
        else QCOMPARE(got.value_or(QStringLiteral("(allowed)")),
                      kRefuse + QStringLiteral("refusing the connection parameter \"%1\", which is not needed to reach "
                                               "the server and can change the session").arg(refused));
    }

    void mongoCode_data()
    {
        QTest::addColumn<QJsonValue>("mongo");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expression");
        QTest::newRow("no op, no code") << QJsonValue() << "" << "";
        QTest::newRow("no op, code") << QJsonValue() << "db.x.find()" << "";
        QTest::newRow("find default") << QJsonValue(QJsonObject{{"collection", "c"}}) << ""
                                      << "db.getCollection(\"c\").find({}).limit(50).toArray()";
        QTest::newRow("count in database") << QJsonValue(QJsonObject{{"database", "d"}, {"collection", "c"}, {"operation", "count"}, {"filter", QJsonObject{{"a", 1}}}})
                                           << "" << "db.getSiblingDB(\"d\").getCollection(\"c\").countDocuments({\"a\":1})";
        QTest::newRow("list") << QJsonValue(QJsonObject{{"database", "d"}, {"operation", "listCollections"}}) << ""
                              << "db.getSiblingDB(\"d\").getCollectionNames()";
        QTest::newRow("aggregate") << QJsonValue(QJsonObject{{"collection", "c"}, {"operation", "aggregate"}, {"pipeline", QJsonArray{QJsonObject{{"$match", QJsonObject{}}}}}})
                                   << "" << "db.getCollection(\"c\").aggregate([{\"$match\":{}}]).toArray()";
        QTest::newRow("insertOne") << QJsonValue(QJsonObject{{"collection", "c"}, {"operation", "insertOne"}, {"document", QJsonObject{{"n", 1}}}})
                                   << "" << "db.getCollection(\"c\").insertOne({\"n\":1})";
        QTest::newRow("updateMany") << QJsonValue(QJsonObject{{"collection", "c"}, {"operation", "updateMany"}, {"update", QJsonObject{{"$set", QJsonObject{{"n", 2}}}}}})
                                    << "" << "db.getCollection(\"c\").updateMany({}, {\"$set\":{\"n\":2}})";
        QTest::newRow("deleteOne") << QJsonValue(QJsonObject{{"collection", "c"}, {"operation", "deleteOne"}, {"filter", QJsonObject{{"n", 1}}}})
                                   << "" << "db.getCollection(\"c\").deleteOne({\"n\":1})";
        QTest::newRow("replaceOne runs as find") << QJsonValue(QJsonObject{{"collection", "c"}, {"operation", "replaceOne"}, {"limit", "5"}})
                                                 << "" << "db.getCollection(\"c\").find({}).limit(5).toArray()";
        QTest::newRow("operation letter case") << QJsonValue(QJsonObject{{"collection", "c"}, {"operation", "Count"}})
                                               << "" << "db.getCollection(\"c\").find({}).limit(50).toArray()";
    }
    void mongoCode()
    {
        QFETCH(QJsonValue, mongo);
        QFETCH(QString, code);
        QFETCH(QString, expression);
        const QString got = mongoEval(mongo, code);
        if (!mongo.isObject()) {
            QCOMPARE(got, code.isEmpty() ? QStringLiteral("db.getCollectionNames()") : code);
            return;
        }
        QCOMPARE(got, QStringLiteral("const _r = ") + expression +
                          QStringLiteral("; print(typeof _r === \"object\" ? JSON.stringify(_r, null, 0) : _r)"));
    }

    void invocations()
    {
        const PathCheck check = confinedTo(m_ws.path());
        // PostgreSQL: the password leaves the argument list for PGPASSWORD.
        DbInvocation inv = dbInvocation(DbKind::Postgres, QStringLiteral("postgresql://u:p%40ss@h:5432/db?sslmode=disable"),
                                        QStringLiteral("SELECT 1"), false, {}, check);
        QCOMPARE(inv.program, QStringLiteral("psql"));
        QCOMPARE(inv.arguments, (QStringList{"postgresql://u@h:5432/db?sslmode=disable", "-X", "-v", "ON_ERROR_STOP=1",
                                             "-P", "pager=off", "-c", "SELECT 1"}));
        QCOMPARE(inv.env.value(QStringLiteral("PGPASSWORD")), QStringLiteral("p@ss"));
        QVERIFY(!inv.env.contains(QStringLiteral("PGOPTIONS")));
        inv = dbInvocation(DbKind::Postgres, QStringLiteral("postgres://h/db?password=x%20y&sslmode=disable"), {}, true, {}, check);
        QCOMPARE(inv.arguments.first(), QStringLiteral("postgres://h/db?sslmode=disable"));
        QCOMPARE(inv.env.value(QStringLiteral("PGPASSWORD")), QStringLiteral("x y"));
        QVERIFY(inv.env.value(QStringLiteral("PGOPTIONS")).contains(QLatin1String("-c default_transaction_read_only=on")));
        // Read-only: the statement sits between a read-only transaction's start and its end.
        QCOMPARE(inv.arguments.mid(1), (QStringList{"-X", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-q", "-c",
                                                    "BEGIN TRANSACTION READ ONLY", "-c", postgresOneStatementCheck({}),
                                                    "-c", "", "-c", "ROLLBACK"}));
        inv = dbInvocation(DbKind::Postgres, QStringLiteral("host=h password='a \\'b' dbname=d"), {}, false, {}, check);
        QCOMPARE(inv.arguments.first(), QStringLiteral("host=h dbname=d"));
        QCOMPARE(inv.env.value(QStringLiteral("PGPASSWORD")), QStringLiteral("a 'b"));

        // MySQL: user and password as written, password in the environment only.
        inv = dbInvocation(DbKind::MySql, QStringLiteral("mysql://root:pw:x@db.local:3307/shop/extra"), QStringLiteral("SELECT 1"),
                           false, {}, check);
        QCOMPARE(inv.arguments, (QStringList{"-h", "db.local", "-P", "3307", "-u", "root", "-D", "shop", "-e", "SELECT 1"}));
        QCOMPARE(inv.env.value(QStringLiteral("MYSQL_PWD")), QStringLiteral("pw"));
        inv = dbInvocation(DbKind::MySql, QStringLiteral("mysql:///shop"), QStringLiteral("SELECT 1"), true, {}, check);
        QCOMPARE(inv.arguments, (QStringList{"-h", "127.0.0.1", "-D", "shop",
                                             "--init-command=SET SESSION TRANSACTION READ ONLY", "-e", "SELECT 1"}));
        QVERIFY(!inv.env.contains(QStringLiteral("MYSQL_PWD")));

        // SQL Server.
        inv = dbInvocation(DbKind::MsSql, QStringLiteral("mssql://sa:Secret1@srv:1433/app"), QStringLiteral("SELECT 1"), false, {}, check);
        QCOMPARE(inv.program, QStringLiteral("sqlcmd"));
        QCOMPARE(inv.arguments, (QStringList{"-S", "srv,1433", "-U", "sa", "-d", "app", "-Q", "SELECT 1"}));
        QCOMPARE(inv.env.value(QStringLiteral("SQLCMDPASSWORD")), QStringLiteral("Secret1"));
        inv = dbInvocation(DbKind::MsSql, QStringLiteral("mssql://srv"), QStringLiteral("SELECT 1"), false, {}, check);
        QCOMPARE(inv.arguments, (QStringList{"-S", "srv", "-Q", "SELECT 1"}));

        // Oracle: the connection travels inside the script.
        inv = dbInvocation(DbKind::Oracle, QStringLiteral("scott/tiger@//h/svc"), QStringLiteral("SELECT 1 FROM dual;  "), false, {}, check);
        QCOMPARE(inv.arguments, (QStringList{"-S", "/nolog"}));
        QCOMPARE(inv.input, QByteArray("CONNECT scott/tiger@//h/svc\nSET PAGESIZE 200\nSET LINESIZE 200\nSELECT 1 FROM dual;  \nEXIT\n"));
        inv = dbInvocation(DbKind::Oracle, QStringLiteral("scott/tiger@//h/svc"), QStringLiteral("SELECT 1 FROM dual  "), true, {}, check);
        QCOMPARE(inv.input, QByteArray("CONNECT scott/tiger@//h/svc\nSET PAGESIZE 200\nSET LINESIZE 200\nSET TRANSACTION READ ONLY;\n"
                                       "SELECT 1 FROM dual  ;\nEXIT\n"));

        // SQLite: confined path, the read-only switches, an SQL text that looks like an option.
        inv = dbInvocation(DbKind::Sqlite, QStringLiteral("data.db"), QStringLiteral("-- note\nSELECT 1"), true, {}, check);
#ifdef Q_OS_LINUX
        const QStringList memoryTemp{"-cmd", "PRAGMA temp_store=MEMORY"};
#else
        const QStringList memoryTemp;
#endif
        // An empty start-up file of ours: the one in the home folder (which sqlite3 finds
        // through the user database, so a test cannot point it elsewhere) never runs.
        const QStringList noInit{"-init", QProcess::nullDevice()};
        QCOMPARE(inv.arguments, (noInit + QStringList{"-readonly", "-safe"} + memoryTemp + QStringList{"./data.db", " -- note\nSELECT 1"}));
        QCOMPARE(inv.databaseName, QStringLiteral("data.db"));
        QCOMPARE(inv.databaseFolder, QDir::cleanPath(m_ws.path()));
        // A name the client would read otherwise stays the name of a file there.
        inv = dbInvocation(DbKind::Sqlite, QStringLiteral("sub/:memory:"), QStringLiteral("SELECT 1"), false, {}, check);
        QCOMPARE(inv.arguments, (noInit + QStringList{"-safe"} + memoryTemp + QStringList{"./:memory:", "SELECT 1"}));
        QCOMPARE(inv.databaseFolder, QDir::cleanPath(m_ws.path()) + QStringLiteral("/sub"));

        // MongoDB.
        inv = dbInvocation(DbKind::Mongo, QStringLiteral("mongodb://h/db"), {}, false, {}, check);
        QCOMPARE(inv.arguments, (QStringList{"mongodb://h/db", "--quiet", "--eval", "db.getCollectionNames()"}));
    }

    void unusableConnections_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("connection");
        QTest::newRow("option-like") << int(DbKind::Postgres) << "--command=x";
        QTest::newRow("option-like mongo") << int(DbKind::Mongo) << "--eval=x";
        QTest::newRow("mysql address") << int(DbKind::MySql) << "mysql://ho st/db";
        QTest::newRow("oracle line break") << int(DbKind::Oracle) << "a/b@c\nHOST rm -rf ~";
        QTest::newRow("sqlite outside") << int(DbKind::Sqlite) << "../elsewhere.db";
    }
    void unusableConnections()
    {
        QFETCH(int, kind);
        QFETCH(QString, connection);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 dbInvocation(DbKind(kind), connection, QStringLiteral("SELECT 1"), false, {},
                                              confinedTo(m_ws.path())));
    }

    void refusalsBeforeAnythingRuns_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("observation");
        QTest::newRow("no kind") << QJsonObject{{"connection", "x"}} << "ERROR: db_query requires \"kind\" and \"connection\"";
        QTest::newRow("blank connection") << QJsonObject{{"kind", "sqlite"}, {"connection", "  "}}
                                          << "ERROR: db_query requires \"kind\" and \"connection\"";
        QTest::newRow("appliance database") << query("postgres", "postgresql://h/ORLENDIX_DB_v7", "SELECT 1")
                                            << "ERROR: refusing to connect to the appliance database";
        QTest::newRow("appliance database percent-encoded") << query("postgres", "postgresql://h/orlendix%5Fdb%5fv7", "SELECT 1")
                                                            << "ERROR: refusing to connect to the appliance database";
        QTest::newRow("appliance database encoded twice") << query("postgres", "postgresql://h/orlendix%255Fdb_v7", "SELECT 1")
                                                          << "ERROR: refusing to connect to the appliance database";
        QTest::newRow("appliance database escaped") << query("postgres", "host=h dbname='orlendix\\_db_v7'", "SELECT 1")
                                                    << "ERROR: refusing to connect to the appliance database";
        QTest::newRow("sqlite shell without read_only") << query("sqlite", "app.db", ".shell touch pwned")
                                                        << "ERROR: refusing a client command (.shell)";
        QTest::newRow("unsupported") << query(" Redis ", "redis://h", "GET x")
                                     << "ERROR: unsupported db kind \" Redis \" (use postgres|mysql|mssql|oracle|sqlite|mongodb)";
        QTest::newRow("bad address") << query("mysql", "mysql://ho st/db", "SELECT 1")
                                     << "ERROR: could not parse the connection string: ";
        QTest::newRow("sqlite outside") << query("sqlite", "/etc/x.db", "SELECT 1")
                                        << "ERROR: could not parse the connection string: path escapes the workspace folder (";
    }
    void refusalsBeforeAnythingRuns()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, observation);
        const ToolExecResult r = db(args);
        QVERIFY(!r.success);
        QVERIFY2(r.observation.startsWith(observation), qPrintable(r.observation));
        QVERIFY(!QFile::exists(QDir(m_ws.path()).filePath(QStringLiteral("pwned"))));
    }

    void clientNotInstalled()
    {
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        const ToolExecResult r = db(query(QStringLiteral(" MSSQL "), QStringLiteral("mssql://srv"), QStringLiteral("SELECT 1")));
        qputenv("PATH", path);
        QVERIFY(!r.success);
        QVERIFY2(r.observation.startsWith(QStringLiteral(
                     "ERROR: could not launch \"sqlcmd\" — the mssql command-line client is not installed or not on PATH. "
                     "Install it, or use the VS Code extension which connects to mssql natively. (")),
                 qPrintable(r.observation));
    }

    void fakeClients()
    {
        FakeClients fakes;
        for (const char *name : {"mysql", "sqlcmd", "sqlplus", "mongosh"})
            fakes.add(QString::fromLatin1(name), QString::fromLatin1(name));

        // Empty output.
        ToolExecResult r = db(query(QStringLiteral("mysql"), QStringLiteral("mysql://u:pw@h/db"), QStringLiteral("SELECT 1")));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("(ok — no rows returned)"), true}));
        const auto runs = fakes.runs(QStringLiteral("mysql"));
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0].value("env").toObject().value("MYSQL_PWD").toString(), QStringLiteral("pw"));
        QVERIFY(!runs[0].value("args").toArray().contains(QStringLiteral("pw")));
        QCOMPARE(QDir(runs[0].value("cwd").toString()).canonicalPath(), QDir(m_ws.path()).canonicalPath());

        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("EXIT"), "3");
        r = db(query(QStringLiteral("MariaDB"), QStringLiteral("mysql://h/db"), QStringLiteral("SELECT 1")));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("the mariadb client exited 3")));

        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("STDOUT"), "row\n");
        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("STDERR"), "warning");
        r = db(query(QStringLiteral("mysql"), QStringLiteral("mysql://h/db"), QStringLiteral("SELECT 1")));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("row\n\nwarning")));

        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("EXIT"), "0");
        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("STDERR"), "");
        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("STDOUT"), QByteArray(16001, 'r'));
        r = db(query(QStringLiteral("mysql"), QStringLiteral("mysql://h/db"), QStringLiteral("SELECT 1")));
        QCOMPARE(r.observation, QString(16000, QLatin1Char('r')) + QStringLiteral("\n…[truncated]"));

        // A client that hangs is stopped at the budget.
        FakeClients::clearAnswers(QStringLiteral("mysql"));
        FakeClients::answer(QStringLiteral("mysql"), QStringLiteral("SLEEP_MS"), "10000");
        DbLimits limits;
        limits.budgetMs = 500;
        r = db(query(QStringLiteral("mysql"), QStringLiteral("mysql://h/db"), QStringLiteral("SELECT 1")), limits);
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("the mysql client exited -1")));
        FakeClients::clearAnswers(QStringLiteral("mysql"));

        r = db(query(QStringLiteral("mssql"), QStringLiteral("mssql://sa:pw@srv:1433/app"), QStringLiteral("SELECT 1")));
        QVERIFY(r.success);
        const QJsonObject sqlcmd = fakes.runs(QStringLiteral("sqlcmd"))[0];
        QCOMPARE(sqlcmd.value("env").toObject().value("SQLCMDPASSWORD").toString(), QStringLiteral("pw"));
        QVERIFY(!sqlcmd.value("args").toArray().contains(QStringLiteral("pw")));

        // Invalid UTF-8 from a client fails the call.
        FakeClients::answer(QStringLiteral("sqlcmd"), QStringLiteral("STDOUT"), "bad \xff byte");
        r = db(query(QStringLiteral("mssql"), QStringLiteral("mssql://sa:pw@srv:1433/app"), QStringLiteral("SELECT 1")));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: the output of sqlcmd is not valid UTF-8")));
        FakeClients::clearAnswers(QStringLiteral("sqlcmd"));

        // sqlplus reads its connection and query from standard input.
        FakeClients::answer(QStringLiteral("sqlplus"), QStringLiteral("STDOUT"), "1\n");
        r = db(query(QStringLiteral("oracle"), QStringLiteral("scott/tiger@//h/svc"), QStringLiteral("SELECT 1 FROM dual"), true));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("1\n"), true}));
        const QJsonObject plus = fakes.runs(QStringLiteral("sqlplus"))[0];
        QCOMPARE(plus.value("args").toArray(), (QJsonArray{"-S", "/nolog"}));
        QCOMPARE(plus.value("stdin").toString(),
                 QStringLiteral("CONNECT scott/tiger@//h/svc\nSET PAGESIZE 200\nSET LINESIZE 200\nSET TRANSACTION READ ONLY;\n"
                                "SELECT 1 FROM dual;\nEXIT\n"));
        FakeClients::clearAnswers(QStringLiteral("sqlplus"));

        // mongosh with no op and no code lists the collections; a read-only op runs.
        r = db(query(QStringLiteral("mongodb"), QStringLiteral("mongodb://h/db"), QString(), true));
        QVERIFY(r.success);
        QJsonObject mongoArgs = query(QStringLiteral("mongo"), QStringLiteral("mongodb://h/db"), QString(), true);
        mongoArgs.insert(QStringLiteral("mongo"), QJsonObject{{"collection", "c"}});
        r = db(mongoArgs);
        QVERIFY(r.success);
        const auto mongoRuns = fakes.runs(QStringLiteral("mongosh"));
        QCOMPARE(mongoRuns.size(), 2);
        QCOMPARE(mongoRuns[0].value("args").toArray().last().toString(), QStringLiteral("db.getCollectionNames()"));
        QVERIFY(mongoRuns[1].value("args").toArray().last().toString().contains(QLatin1String(".find({}).limit(50)")));

        // A refused read-only query starts nothing. (The client stopped at the budget
        // above may have been stopped before it logged its run: the count is taken here.)
        const qsizetype mysqlRuns = fakes.runs(QStringLiteral("mysql")).size();
        r = db(query(QStringLiteral("mysql"), QStringLiteral("mysql://h/db"), QStringLiteral("system rm -rf ~"), true));
        QCOMPARE(r, ToolExecResult::fail(kRefuse + QStringLiteral("refusing a client command (system)")));
        QCOMPARE(fakes.runs(QStringLiteral("mysql")).size(), mysqlRuns);
    }

    // What a read-only query could do on a real server before: hide statements in
    // PostgreSQL's quotes, or undo the read-only default through the connection.
    void postgresReadOnlyHolds_data()
    {
        QTest::addColumn<QString>("connection");  // {uri}: the server's address, {kv}: the same as key=value
        QTest::addColumn<QString>("sql");
        QTest::newRow("dollar quote hides a read-write transaction")
            << "{uri}" << "SELECT $$'$$; COMMIT; BEGIN READ WRITE; DELETE FROM t; COMMIT; -- '";
        QTest::newRow("dollar quote hides a copy to a program")
            << "{uri}" << "SELECT $$'$$; COMMIT; COPY (SELECT 1) TO PROGRAM 'touch {marker}'; -- '";
        QTest::newRow("a do block") << "{uri}" << "DO $$BEGIN DELETE FROM t; END$$";
        QTest::newRow("session default undone") << "{uri}" << "SET default_transaction_read_only = off";
        QTest::newRow("uri options") << "{uri}?options=-c%20default_transaction_read_only%3Doff" << "SELECT f()";
        QTest::newRow("keyword options") << "{kv} options='-c default_transaction_read_only=off'" << "SELECT f()";
        QTest::newRow("uri options with nextval") << "{uri}?options=-c%20default_transaction_read_only%3Doff"
                                                  << "SELECT nextval('s'), setval('s', 100)";
        QTest::newRow("large object written") << "{uri}?options=-c%20default_transaction_read_only%3Doff"
                                              << "SELECT lo_from_bytea(0, 'x')";
    }
    void postgresReadOnlyHolds()
    {
        QFETCH(QString, connection);
        QFETCH(QString, sql);
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        const QString marker = m_pg.markerPath();
        const QString kv = QStringLiteral("host=127.0.0.1 port=%1 user=tester dbname=postgres password='%2'")
                               .arg(QString::number(m_pg.port()), QString::fromLatin1(PgServer::kPassword));
        connection.replace(QLatin1String("{uri}"), m_pg.uri()).replace(QLatin1String("{kv}"), kv);
        sql.replace(QLatin1String("{marker}"), marker);
        const auto setup = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "DROP TABLE IF EXISTS t; CREATE TABLE t(a int); INSERT INTO t VALUES (1), (2); "
            "CREATE SEQUENCE IF NOT EXISTS s; SELECT setval('s', 1); "
            "CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql AS 'INSERT INTO t VALUES (3) RETURNING 1'; "
            "SELECT lo_unlink(oid) FROM pg_largeobject_metadata")));
        QVERIFY2(setup.success, qPrintable(setup.observation));
        QFile::remove(marker);

        const ToolExecResult r = db(query(QStringLiteral("postgres"), connection, sql, true));
        QVERIFY2(!r.success, qPrintable(r.observation));
        const ToolExecResult after = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "SELECT (SELECT count(*) FROM t) || ',' || (SELECT last_value FROM s) || ',' || "
            "(SELECT count(*) FROM pg_largeobject_metadata) AS state")));
        QVERIFY2(after.observation.contains(QLatin1String(" 2,1,0\n")), qPrintable(r.observation + u'\n' + after.observation));
        QVERIFY(!QFile::exists(marker));
    }

    // Functions that act outside the transaction: another session that deletes, a
    // server file written.
    void postgresOutsideFunctions_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("dblink_exec") << "SELECT dblink_exec($c${kv}$c$, 'DELETE FROM t')";
        QTest::newRow("dblink_exec as a quoted name") << "SELECT \"dblink_exec\"($c${kv}$c$, 'DELETE FROM t')";
        QTest::newRow("dblink") << "SELECT * FROM dblink($c${kv}$c$, 'DELETE FROM t RETURNING a') AS r(a int)";
        QTest::newRow("large object export") << "SELECT lo_export(oid, '{marker}') FROM pg_largeobject_metadata";
        QTest::newRow("sql given as text")
            << "SELECT query_to_xml($q$SELECT dblink_exec($c${kv}$c$, 'DELETE FROM t')$q$, true, false, '')";
        QTest::newRow("sql given as text to a text-search statistic")
            << "SELECT * FROM ts_stat($q$SELECT to_tsvector(dblink_exec($c${kv}$c$, 'DELETE FROM t'))$q$)";
        QTest::newRow("sql given as text to a text-search rewrite")
            << "SELECT ts_rewrite('a'::tsquery, $q$SELECT plainto_tsquery(dblink_exec($c${kv}$c$, 'DELETE FROM t')), "
               "'b'::tsquery$q$)";
    }
    void postgresOutsideFunctions()
    {
        QFETCH(QString, sql);
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        const QString marker = m_pg.markerPath();
        sql.replace(QLatin1String("{kv}"), QStringLiteral("host=127.0.0.1 port=%1 user=tester dbname=postgres password='%2'")
                                               .arg(QString::number(m_pg.port()), QString::fromLatin1(PgServer::kPassword)))
            .replace(QLatin1String("{marker}"), marker);
        const auto setup = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "CREATE EXTENSION IF NOT EXISTS dblink; DROP TABLE IF EXISTS t; CREATE TABLE t(a int); "
            "INSERT INTO t VALUES (1), (2); SELECT lo_unlink(oid) FROM pg_largeobject_metadata; "
            "SELECT lo_from_bytea(0, 'x')")));
        if (!setup.success && setup.observation.contains(QLatin1String("dblink")))
            QSKIP("the dblink extension is not installed");
        QVERIFY2(setup.success, qPrintable(setup.observation));
        QFile::remove(marker);

        const ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri(), sql, true));
        QVERIFY2(!r.success, qPrintable(r.observation));
        const ToolExecResult after = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT count(*) AS n FROM t")));
        QVERIFY2(after.observation.contains(QLatin1String("\n 2\n")), qPrintable(r.observation + u'\n' + after.observation));
        QVERIFY2(!QFile::exists(marker), qPrintable(r.observation));
    }

    // A call's time limit ends its statement on the server too: the statement stops
    // running and the locks it took are free once the call has returned, also when
    // the statement renamed its session and lifted its own statement limit.
    void postgresLimitHoldsOnTheServer_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("parameters");  // added to the server's address
        QTest::newRow("read-only, transaction lock") << "SELECT pg_advisory_xact_lock(4242), pg_sleep(900)" << true << "";
        QTest::newRow("session lock") << "SELECT pg_advisory_lock(4242), pg_sleep(900)" << false << "";
        QTest::newRow("renamed, exclusive table lock")
            << "SET application_name = 'x'; SET statement_timeout = 0; BEGIN; "
               "LOCK TABLE qv_locked IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(900);"
            << false << "";
        QTest::newRow("renamed by set_config") << "SET statement_timeout = 0; BEGIN; SELECT set_config('application_name', "
                                                  "'x', false), pg_advisory_xact_lock(4242), pg_sleep(900);"
                                               << false << "";
        // A function's own settings hold while it runs: the text names no setting.
        QTest::newRow("read-only, renamed by a function") << "SELECT qv_renamed_sleep()" << true << "";
        // A search path that puts functions of the same names before the server's own.
        QTest::newRow("renamed, server functions shadowed")
            << "SET application_name = 'x'; SET statement_timeout = 0; BEGIN; SELECT pg_advisory_xact_lock(4242), pg_sleep(900);"
            << false << "?options=-c%20search_path%3Dqv_shadow,pg_catalog";
    }
    void postgresLimitHoldsOnTheServer()
    {
        QFETCH(QString, sql);
        QFETCH(bool, readOnly);
        QFETCH(QString, parameters);
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "CREATE TABLE IF NOT EXISTS qv_locked(a int); "
            "CREATE OR REPLACE FUNCTION qv_renamed_sleep() RETURNS void LANGUAGE sql "
            "SET application_name = 'x' SET statement_timeout = 0 "
            "AS $$SELECT pg_advisory_xact_lock(4242); SELECT pg_sleep(900)$$; "
            "CREATE SCHEMA IF NOT EXISTS qv_shadow; "
            "CREATE OR REPLACE FUNCTION qv_shadow.pg_backend_pid() RETURNS int LANGUAGE sql AS 'SELECT 1'; "
            "CREATE OR REPLACE FUNCTION qv_shadow.pg_terminate_backend(int) RETURNS bool LANGUAGE sql AS 'SELECT true';")));
        QVERIFY2(r.success, qPrintable(r.observation));
        DbLimits limits;
        limits.budgetMs = 1500;
        r = db(query(QStringLiteral("postgres"), m_pg.uri() + parameters, sql, readOnly), limits);
        QVERIFY2(!r.success, qPrintable(r.observation));
        // The session's mark is the tool's own: it is not shown.
        QVERIFY2(!r.observation.contains(QLatin1String("qv_db_query_")), qPrintable(r.observation));
        // Taken as the call returns: the session was ended before that.
        const ToolExecResult after = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "SELECT 'locks=' || (SELECT count(*) FROM pg_locks WHERE (locktype = 'advisory' OR relation = "
            "'qv_locked'::regclass) AND pid <> pg_backend_pid()) || "
            "',running=' || (SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(900)%' "
            "AND pid <> pg_backend_pid()) AS state")));
        QVERIFY2(after.observation.contains(QLatin1String("locks=0,running=0")), qPrintable(after.observation));
    }

    // Index upkeep that survives the ROLLBACK is refused under read_only: the index
    // has the same work left to do after the call.
    void postgresIndexUpkeepRefused_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("function");
        QTest::newRow("brin summary") << "SELECT brin_summarize_new_values('ub_brin')" << "brin_summarize_new_values";
        QTest::newRow("brin range") << "SELECT brin_summarize_range('ub_brin', 0)" << "brin_summarize_range";
        QTest::newRow("gin pending list") << "SELECT gin_clean_pending_list('ub_gin')" << "gin_clean_pending_list";
    }
    void postgresIndexUpkeepRefused()
    {
        QFETCH(QString, sql);
        QFETCH(QString, function);
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        const auto setup = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "DROP TABLE IF EXISTS ub; CREATE TABLE ub(a int, d tsvector) WITH (autovacuum_enabled = off); "
            "CREATE INDEX ub_brin ON ub USING brin(a) WITH (pages_per_range = 1); "
            "CREATE INDEX ub_gin ON ub USING gin(d) WITH (fastupdate = on); "
            "INSERT INTO ub SELECT g, to_tsvector('simple', 'word' || g) FROM generate_series(1, 5000) g")));
        QVERIFY2(setup.success, qPrintable(setup.observation));

        const ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri(), sql, true));
        QCOMPARE(r, ToolExecResult::fail(kRefuse + QStringLiteral("refusing a function that acts outside the read-only "
                                                                  "transaction (%1)").arg(function)));
        // The work is still there to be done.
        const ToolExecResult after = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "SELECT 'left=' || (brin_summarize_new_values('ub_brin') > 0 AND gin_clean_pending_list('ub_gin') > 0) AS state")));
        QVERIFY2(after.observation.contains(QLatin1String("left=true")), qPrintable(after.observation));
    }

    // The server refuses a text of more than one statement, or of a statement that
    // returns no rows, even where the client's own reading of the text would miss it.
    void postgresServerHoldsOneStatement_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("comment ended by a carriage return")
            << "SELECT 1 -- x\r; COMMIT; BEGIN READ WRITE; DELETE FROM t WHERE a = 1; COMMIT";
        QTest::newRow("copy to a program") << "SELECT 1 -- x\r; COMMIT; COPY (SELECT 1) TO PROGRAM 'touch {marker}'";
        QTest::newRow("one commit") << "COMMIT";
        QTest::newRow("two selects") << "SELECT 1; SELECT 2";
    }
    void postgresServerHoldsOneStatement()
    {
        QFETCH(QString, sql);
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        const QString marker = m_pg.markerPath();
        sql.replace(QLatin1String("{marker}"), marker);
        const auto setup = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral(
            "DROP TABLE IF EXISTS t; CREATE TABLE t(a int); INSERT INTO t VALUES (1), (2)")));
        QVERIFY2(setup.success, qPrintable(setup.observation));
        QFile::remove(marker);

        // The client as the tool starts it, past the tool's own checks.
        const DbInvocation inv = dbInvocation(DbKind::Postgres, m_pg.uri(), sql, true, {}, {});
        QProcess psql;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(inv.env);
        psql.setProcessEnvironment(env);
        psql.start(inv.program, inv.arguments);
        QVERIFY(psql.waitForFinished(60000));
        QVERIFY2(psql.exitCode() != 0, psql.readAllStandardOutput().constData());
        const ToolExecResult after = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT count(*) AS n FROM t")));
        QVERIFY2(after.observation.contains(QLatin1String("\n 2\n")), qPrintable(after.observation));
        QVERIFY(!QFile::exists(marker));

        // What reads still runs, also a statement that is not a SELECT.
        for (const QString &read : {QStringLiteral("SELECT count(*) FROM t;"), QStringLiteral("SHOW server_encoding"),
                                    QStringLiteral("EXPLAIN SELECT * FROM t"), QStringLiteral("TABLE t -- the rows\r")}) {
            const ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri(), read, true));
            QVERIFY2(r.success, qPrintable(read + u'\n' + r.observation));
        }
        // A syntax error reads as the server's own.
        const ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELEC 1"), true));
        QVERIFY(!r.success);
        QVERIFY2(r.observation.contains(QLatin1String("syntax error")) && !r.observation.contains(QLatin1String("PL/pgSQL")),
                 qPrintable(r.observation));
    }

    void postgresReadOnlyAnswers()
    {
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        // Rows come back as before, without the transaction's own command tags.
        const ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri() + QStringLiteral("?sslmode=disable&connect_timeout=5"),
                                          QStringLiteral("SELECT 40 + 2 AS answer, current_setting('transaction_read_only') AS ro"), true));
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY2(r.observation.contains(QLatin1String("42 | on")), qPrintable(r.observation));
        QVERIFY2(!r.observation.contains(QLatin1String("BEGIN")) && !r.observation.contains(QLatin1String("ROLLBACK")),
                 qPrintable(r.observation));
    }

    void sqliteNeverRunsAProgram_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("dot shell") << ".shell touch pwned";
        QTest::newRow("dot system") << ".system touch pwned";
        QTest::newRow("editor function") << "SELECT edit('x', 'touch pwned')";
        QTest::newRow("file writer") << "SELECT writefile('pwned', 'x')";
    }
    void sqliteNeverRunsAProgram()
    {
        QFETCH(QString, sql);
        const ToolExecResult r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), sql));
        QVERIFY2(!r.success, qPrintable(r.observation));
        QVERIFY(!QFile::exists(QDir(m_ws.path()).filePath(QStringLiteral("pwned"))));
    }

    // sqlite3's own functions read and list any path, also in safe mode: a query
    // reaches the database's files and nothing else, read_only or not, however the
    // function is named.
    void sqliteReachesOnlyItsDatabase_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("readOnly");
        for (const bool readOnly : {false, true}) {
            const char *mode = readOnly ? ", read_only" : "";
            QTest::addRow("listing of /etc%s", mode) << "SELECT name FROM fsdir('/etc')" << readOnly;
            QTest::addRow("listing of a folder beside%s", mode) << "SELECT name, data FROM fsdir('../{outside}')" << readOnly;
            QTest::addRow("listing through the working folder%s", mode)
                << "SELECT name, data FROM fsdir('/proc/self/cwd/../{outside}')" << readOnly;
            QTest::addRow("listing by constraint%s", mode)
                << "SELECT name, data FROM \"fsdir\" WHERE path = '{outsidePath}/secret.txt'" << readOnly;
            QTest::addRow("listing under a bracketed name%s", mode) << "SELECT name, data FROM [fsdir]('{outsidePath}')" << readOnly;
        }
    }
    void sqliteReachesOnlyItsDatabase()
    {
        QFETCH(QString, sql);
        QFETCH(bool, readOnly);
        QTemporaryDir outside;
        QVERIFY(test::writeFile(QDir(outside.path()).filePath(QStringLiteral("secret.txt")), "outside-secret-text\n"));
        sql.replace(QLatin1String("{outsidePath}"), outside.path())
            .replace(QLatin1String("{outside}"), QFileInfo(outside.path()).fileName());
        ToolExecResult r = db(query(QStringLiteral("sqlite"), QStringLiteral("fs.db"), QStringLiteral("CREATE TABLE IF NOT EXISTS t(a);")));
        QVERIFY2(r.success, qPrintable(r.observation));
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("fs.db"), sql, readOnly));
        QVERIFY2(!r.success, qPrintable(r.observation));
        QVERIFY2(!r.observation.contains(QLatin1String("outside-secret-text")) && !r.observation.contains(QLatin1String("secret.txt")) &&
                     !r.observation.contains(QLatin1String("/etc/")),
                 qPrintable(r.observation));
    }

    // A database that may be written is never made in a repository's git folder (its
    // configuration and hooks name what git runs); one beside it, or one only read, is.
    void sqliteWritesNoGitFolder_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("refused");
        QTest::newRow("in .git") << "repo/.git/x.db" << false << true;
        QTest::newRow("in .git's hooks") << "repo/.git/hooks/pre-commit" << false << true;
        QTest::newRow("in a git folder of another name") << "bare.git/hooks/x.db" << false << true;
        QTest::newRow("in .git, read only") << "repo/.git/x.db" << true << false;
        QTest::newRow("in .github") << "repo/.github/x.db" << false << false;
        // A file named as a git folder is what git reads as one (a ".git" file names it).
        QTest::newRow("named .git in a folder") << "repo/.github/.git" << false << true;
        QTest::newRow("named .git at the top") << ".git" << false << true;
        QTest::newRow("named .GIT") << "repo/.github/.GIT" << false << true;
    }
    void sqliteWritesNoGitFolder()
    {
        QFETCH(QString, database);
        QFETCH(bool, readOnly);
        QFETCH(bool, refused);
        const QDir ws(m_ws.path());
        for (const char *folder : {"repo/.git/hooks", "repo/.git/objects", "repo/.git/refs", "repo/.github",
                                   "bare.git/hooks", "bare.git/objects", "bare.git/refs"})
            QVERIFY(ws.mkpath(QString::fromLatin1(folder)));
        QVERIFY(test::writeFile(ws.filePath(QStringLiteral("repo/.git/HEAD")), "ref: refs/heads/main\n"));
        QVERIFY(test::writeFile(ws.filePath(QStringLiteral("bare.git/HEAD")), "ref: refs/heads/main\n"));
        if (readOnly) {
            // A database that stands there already is read.
            const ToolExecResult made = db(query(QStringLiteral("sqlite"), QStringLiteral("plain.db"),
                                                 QStringLiteral("CREATE TABLE t(a); INSERT INTO t VALUES (7);")));
            QVERIFY2(made.success, qPrintable(made.observation));
            QVERIFY(QFile::copy(ws.filePath(QStringLiteral("plain.db")), ws.filePath(database)));
            const ToolExecResult read = db(query(QStringLiteral("sqlite"), database, QStringLiteral("SELECT a FROM t;"), true));
            QVERIFY2(read.success && read.observation.contains(QLatin1Char('7')), qPrintable(read.observation));
            return;
        }
        const ToolExecResult r = db(query(QStringLiteral("sqlite"), database, QStringLiteral("CREATE TABLE IF NOT EXISTS t(a);")));
        QCOMPARE(r.success, !refused);
        QCOMPARE(QFile::exists(ws.filePath(database)), !refused);
        if (refused) QVERIFY2(r.observation.contains(QLatin1String("git folder")), qPrintable(r.observation));
    }

    // The client as db_query starts it, past the refusal of the file functions by
    // name and without safe mode: what it reaches is bound all the same.
    // The loader splits its preload list at spaces and colons: a client installed
    // in a folder whose path holds a space is still preloaded, through the library
    // path, which the loader splits at colons and semicolons; a folder the loader
    // would split is refused.
    void preloadOfAClientInAnyFolder_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("preload");
        QTest::addColumn<QString>("libraryPath");
        const QString lib = QStringLiteral("libqv_anchor_preload.so");
        QTest::newRow("plain") << "/opt/q/" + lib << "" << "/opt/q/" + lib << "";
        QTest::newRow("plain, before others") << "/opt/q/" + lib << "/x/a.so" << "/opt/q/" + lib + ":/x/a.so" << "";
        QTest::newRow("a space") << "/home/sam/My Apps/q/" + lib << "" << lib << "/home/sam/My Apps/q";
        QTest::newRow("a space, before others") << "/h/a b/" + lib << "/x/a.so" << lib + ":/x/a.so" << "/h/a b:/usr/lib/x";
        QTest::newRow("a colon") << "/h/a:b/" + lib << "" << "" << "";
        // The library path is split at semicolons too: named whole, a semicolon is taken as written.
        QTest::newRow("a semicolon") << "/h/a;b/" + lib << "" << "/h/a;b/" + lib << "";
        QTest::newRow("a semicolon and a space") << "/tmp/x/qv;inst 2/p/" + lib << "" << "" << "";
    }
    void preloadOfAClientInAnyFolder()
    {
        QFETCH(QString, library);
        QFETCH(QString, before);
        QFETCH(QString, preload);
        QFETCH(QString, libraryPath);
        const QString pathBefore = library.startsWith(QLatin1String("/h/a b/")) ? QStringLiteral("/usr/lib/x") : QString();
        const PreloadVariables v = preloadVariables(library, before, pathBefore);
        QCOMPARE(v.preload, preload);
        QCOMPARE(v.libraryPath, libraryPath);
    }

    void sqliteClientBoundToItsFiles_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("listing of /etc") << "SELECT name, data FROM fsdir('/etc')";
        QTest::newRow("listing of its own folder") << "SELECT name, data FROM fsdir('.')";
        QTest::newRow("listing from a view") << "SELECT * FROM v";
        QTest::newRow("file read") << "SELECT readfile('{outside}/secret.txt')";
        QTest::newRow("file read beside the database") << "SELECT readfile('{ws}/other.txt')";
        QTest::newRow("file written") << "SELECT writefile('{outside}/marker', 'x')";
        QTest::newRow("database attached") << "ATTACH '{outside}/marker' AS o; CREATE TABLE o.t(a);";
        QTest::newRow("database copied") << "VACUUM INTO '{outside}/marker'";
        QTest::newRow("program run") << ".shell echo ran > {outside}/marker";
        QTest::newRow("start-up file") << ".read {outside}/script.sql";
    }
    void sqliteClientBoundToItsFiles()
    {
        QFETCH(QString, sql);
        QTemporaryDir ws, outside;
        const QString secret = QDir(outside.path()).filePath(QStringLiteral("secret.txt"));
        QVERIFY(test::writeFile(secret, "outside-secret-text\n"));
        QVERIFY(test::writeFile(QDir(ws.path()).filePath(QStringLiteral("other.txt")), "workspace-other-text\n"));
        QVERIFY(test::writeFile(QDir(outside.path()).filePath(QStringLiteral("script.sql")), ".shell echo ran > marker\n"));
        QProcess make;
        make.setWorkingDirectory(ws.path());
        make.start(QStringLiteral("sqlite3"), {QStringLiteral("app.db"),
                                               QStringLiteral("CREATE TABLE t(a); INSERT INTO t VALUES (42); "
                                                              "CREATE VIEW v AS SELECT name, data FROM fsdir('%1');").arg(secret)});
        QVERIFY(make.waitForFinished(60000) && make.exitCode() == 0);
        sql.replace(QLatin1String("{outside}"), outside.path()).replace(QLatin1String("{ws}"), ws.path());

        const auto runClient = [&](const QString &text) {
            const AnchoredDir folder = openPlacedFolder(WorkspacePaths(ws.path()), ws.path());
            const AnchoredProgramStart start(folder, QStringLiteral("app.db"));
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(start.environment());
            p.setProcessEnvironment(env);
            p.setWorkingDirectory(start.workDir());
            // As the tool starts it: a group of its own, the folder's descriptor kept.
            const int kept = start.keptDescriptor();
            p.setChildProcessModifier([kept] {
                ::setsid();
                if (kept >= 0) ::fcntl(kept, F_SETFD, 0);
            });
            p.start(QStringLiteral("sqlite3"), {QStringLiteral("-init"), QProcess::nullDevice(), QStringLiteral("./app.db"), text});
            p.waitForFinished(60000);
            return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        };
        QCOMPARE(runClient(QStringLiteral("SELECT a FROM t;")), QStringLiteral("42\n"));
        const QString out = runClient(sql);
        QVERIFY2(!out.contains(QLatin1String("outside-secret-text")) && !out.contains(QLatin1String("workspace-other-text")) &&
                     !out.contains(QLatin1String("other.txt")) && !out.contains(QLatin1String("/etc/")),
                 qPrintable(out));
        QVERIFY2(!QFile::exists(QDir(outside.path()).filePath(QStringLiteral("marker"))), qPrintable(out));
        QVERIFY2(!QFile::exists(QDir(ws.path()).filePath(QStringLiteral("marker"))), qPrintable(out));
    }

    // A client on PATH that the preloaded library cannot take hold in (statically
    // linked) is refused before it runs, read_only or not: it writes nothing, outside
    // the database's folder or in it.
    void sqliteClientTheLibraryCannotHold_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("read-write") << false;
        QTest::newRow("read_only") << true;
    }
    void sqliteClientTheLibraryCannotHold()
    {
        QFETCH(bool, readOnly);
        QTemporaryDir bin, outside;
        const QString client = QDir(bin.path()).filePath(QStringLiteral("sqlite3"));
        QVERIFY(QFile::copy(QStringLiteral(QV_TEST_BIN_DIR "/file_writer_static"), client));
        // The stand-in writes where its query argument says.
        const QString outsideMarker = QDir(outside.path()).filePath(QStringLiteral("marker"));
        const QString insideMarker = QDir(m_ws.path()).filePath(QStringLiteral("static-marker"));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
        ToolExecResult r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), insideMarker, readOnly));
        QVERIFY(!QFile::exists(insideMarker));
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), outsideMarker, readOnly));
        qputenv("PATH", path);
        QVERIFY2(!r.success, qPrintable(r.observation));
        QVERIFY2(r.observation.startsWith(QStringLiteral("ERROR: refusing to start %1: it is statically linked").arg(client)),
                 qPrintable(r.observation));
        QVERIFY(!QFile::exists(outsideMarker));
        QVERIFY(!QFile::exists(insideMarker));
    }

    // The bound the kernel keeps is laid before the client runs: a client that the
    // library does not take hold in (not preloaded, reaching files by the system's
    // calls themselves) writes its database's folder and nowhere else, whatever its
    // loader, and the shipped start program ignores the tests' switch that starts as
    // on a kernel without Landlock. Started so by the tests' own build, only a client
    // the library surely takes hold in starts (the system's loader, no gaining of
    // privileges), and the library keeps it to its database.
    void confinedStartWithoutTheLibrary_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("withoutLandlock");  // the tests' start program, as without Landlock
        QTest::addColumn<QString>("refusal");       // empty: it runs
        QTest::newRow("dynamic") << "file_writer_dynamic" << false << "";
        QTest::newRow("static") << "file_writer_static" << false << "it is statically linked";
        QTest::newRow("a script") << "{script}" << false << "it is not a program file";
        QTest::newRow("a loader of its own") << "{own loader}" << false << "";
        QTest::newRow("dynamic, no Landlock") << "file_writer_dynamic" << true << "";
        QTest::newRow("static, no Landlock") << "file_writer_static" << true << "it is statically linked";
        QTest::newRow("a loader of its own, no Landlock")
            << "{own loader}" << true << "its loader is not one of the system's and this kernel has no Landlock";
    }
    void confinedStartWithoutTheLibrary()
    {
        QFETCH(QString, writer);
        QFETCH(bool, withoutLandlock);
        QFETCH(QString, refusal);
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version */) < 1)
            QSKIP("the kernel has no Landlock");
        QTemporaryDir folder, outside;
        QTemporaryDir loaderFolder(QStringLiteral("/tmp/qvl-XXXXXX"));
        const QString inside = QDir(folder.path()).filePath(QStringLiteral("marker.db"));
        const QString beyond = QDir(outside.path()).filePath(QStringLiteral("marker"));
        const AnchoredDir anchoredFolder = openPlacedFolder(WorkspacePaths(folder.path()), folder.path());
        const AnchoredProgramStart start(anchoredFolder, QStringLiteral("marker.db"));
        QString program = QStringLiteral(QV_TEST_BIN_DIR "/") + writer;
        if (writer == QLatin1String("{script}")) {
            program = QDir(outside.path()).filePath(QStringLiteral("sqlite3"));
            QVERIFY(test::writeFile(program, "#!/bin/sh\nfor f; do echo ran > \"$f\"; done\n"));
            QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));
        } else if (writer == QLatin1String("{own loader}")) {
            program = QDir(outside.path()).filePath(QStringLiteral("sqlite3"));
            const QString why = copyWithOwnLoader(QStringLiteral(QV_TEST_BIN_DIR "/file_writer_dynamic"), program,
                                                  loaderFolder.path());
            if (!why.isEmpty()) QSKIP(qPrintable(why));
        }
        ChildSpec spec;
        spec.program = start.program(program);
        QVERIFY(QFileInfo(spec.program).fileName() == QLatin1String("qv_confine_start"));
        if (withoutLandlock) spec.program = QStringLiteral(QV_TEST_BIN_DIR "/qv_confine_start_testing");
        // Without Landlock the library is what keeps the client to its database: it is
        // preloaded, and the client reaches its files through the C library.
        QStringList arguments{inside, beyond};
        if (withoutLandlock) arguments.prepend(QStringLiteral("--libc"));
        spec.arguments = start.arguments(program, arguments);
        spec.workDir = start.workDir();
        spec.extraEnv = start.environment();
        if (!withoutLandlock) spec.extraEnv.insert(QStringLiteral("LD_PRELOAD"), QString());
        // The switch is given to the shipped start program too, which must not heed it.
        spec.extraEnv.insert(QStringLiteral("QV_TESTING"), QStringLiteral("1"));
        spec.extraEnv.insert(QStringLiteral("QV_CONFINE_WITHOUT_LANDLOCK"), QStringLiteral("1"));
        spec.keptDescriptor = start.keptDescriptor();
        spec.budgetMs = qv::test::kWaitBoundMs;
        const ChildOutcome outcome = qv::test::run(runChild(spec));
        const QString said = QString::fromUtf8(outcome.out + outcome.err);
        QVERIFY2(!QFile::exists(beyond), qPrintable(said));
        if (refusal.isEmpty()) {
            QVERIFY2(QFile::exists(inside), qPrintable(said));
            QVERIFY2(said.contains(QStringLiteral("not written: %1").arg(beyond)), qPrintable(said));
            if (withoutLandlock) QVERIFY2(said.startsWith(QLatin1String("no new privileges: 1\n")), qPrintable(said));
        } else {
            QVERIFY2(said.startsWith(QStringLiteral("ERROR: refusing to start %1: %2").arg(program, refusal)), qPrintable(said));
            QCOMPARE(outcome.exitCode, 126);
            QVERIFY(!QFile::exists(inside));
        }
    }

    // A client installed in a folder of its own (Nix, conda, /opt: its libraries
    // found through its RUNPATH, outside the system's folders) starts, and is bound
    // to its database all the same, also where its folders hold links to files in a
    // store elsewhere, one a file (stow, Homebrew, a Nix profile). One whose
    // libraries lie in the workspace, or that lies there itself and names a folder
    // elsewhere (which a file the agent wrote would then open for reading), is
    // refused before it starts, saying why.
    void sqliteClientInstalledElsewhere_data()
    {
        QTest::addColumn<bool>("inWorkspace");
        QTest::addColumn<QByteArray>("runpath");  // empty: as built ($ORIGIN/../lib)
        QTest::addColumn<QString>("links");       // empty: none; "library", "program", "into the workspace"
        QTest::newRow("outside the workspace") << false << QByteArray() << "";
        QTest::newRow("in the workspace") << true << QByteArray() << "";
        QTest::newRow("in the workspace, naming a folder elsewhere") << true << QByteArray("/etc") << "";
        QTest::newRow("its library a link to a store") << false << QByteArray() << "library";
        QTest::newRow("it and its library links to a store") << false << QByteArray() << "program";
        QTest::newRow("its library a link into the workspace") << false << QByteArray() << "into the workspace";
    }
    void sqliteClientInstalledElsewhere()
    {
        QFETCH(bool, inWorkspace);
        QFETCH(QByteArray, runpath);
        QFETCH(QString, links);
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version */) < 1)
            QSKIP("the kernel has no Landlock");
        QString prefix = QStringLiteral(QV_TEST_BIN_DIR "/prefix");
        const QString library = QStringLiteral("lib/libqv_prefix_library.so");
        // The installed folders hold links, one a file, to a store beside them (or,
        // for the last, in the workspace); a program by a link from a folder on PATH.
        QTemporaryDir installed;
        const QDir inst(installed.path());
        const QString store = links == QLatin1String("into the workspace")
                                  ? QDir(m_ws.path()).filePath(QStringLiteral("store"))
                                  : inst.filePath(QStringLiteral("store"));
        QString linkedLibrary;
        if (!links.isEmpty()) {
            const QString pfx = inst.filePath(QStringLiteral("pfx"));
            QVERIFY(QDir().mkpath(pfx + QStringLiteral("/bin")) && QDir().mkpath(pfx + QStringLiteral("/lib")));
            QVERIFY(QDir().mkpath(store + QStringLiteral("/x")));
            QVERIFY(QFile::copy(prefix + u'/' + library, store + QStringLiteral("/x/libqv_prefix_library.so.1")));
            const QString target = QStringLiteral("/x/libqv_prefix_library.so.1");
            QVERIFY(QFile::link(store.startsWith(inst.path()) ? QStringLiteral("../../store") + target : store + target,
                                pfx + u'/' + library));
            QVERIFY(QFile::copy(prefix + QStringLiteral("/bin/sqlite3"), pfx + QStringLiteral("/bin/sqlite3")));
            linkedLibrary = QFileInfo(pfx).canonicalFilePath() + QStringLiteral("/bin/../") + library;
            prefix = pfx;
            if (links == QLatin1String("program")) {
                QVERIFY(inst.mkpath(QStringLiteral("profile/bin")));
                QVERIFY(QFile::link(QStringLiteral("../../pfx/bin/sqlite3"), inst.filePath(QStringLiteral("profile/bin/sqlite3"))));
                prefix = inst.filePath(QStringLiteral("profile"));
            }
        }
        if (inWorkspace) {
            const QString copy = QDir(m_ws.path()).filePath(QStringLiteral("tools"));
            QVERIFY(QDir().mkpath(copy + QStringLiteral("/bin")) && QDir().mkpath(copy + QStringLiteral("/lib")));
            QVERIFY(QFile::copy(prefix + QStringLiteral("/bin/sqlite3"), copy + QStringLiteral("/bin/sqlite3")));
            QVERIFY(QFile::copy(prefix + u'/' + library, copy + u'/' + library));
            prefix = copy;
            if (!runpath.isEmpty()) {
                QFile program(copy + QStringLiteral("/bin/sqlite3"));
                QVERIFY(program.open(QIODevice::ReadWrite));
                QByteArray bytes = program.readAll();
                const QByteArray built("$ORIGIN/../lib");
                const qsizetype at = bytes.indexOf(built + '\0');
                QVERIFY(at > 0 && runpath.size() <= built.size());
                bytes.replace(at, built.size(), runpath + QByteArray(built.size() - runpath.size(), '\0'));
                QVERIFY(program.seek(0) && program.write(bytes) == bytes.size());
            }
        }
        const auto cleanup = qScopeGuard([&] {
            if (inWorkspace) QDir(prefix).removeRecursively();
            if (links == QLatin1String("into the workspace")) QDir(store).removeRecursively();
        });
        // The database in a folder of its own: the folder it lies in the program may
        // read and write anyway.
        QVERIFY(QDir(m_ws.path()).mkpath(QStringLiteral("data")));
        QTemporaryDir outside;
        const QString insideMarker = QDir(m_ws.path()).filePath(QStringLiteral("data/prefixed-marker"));
        const QString outsideMarker = QDir(outside.path()).filePath(QStringLiteral("marker"));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(prefix + QStringLiteral("/bin")) + ':' + path);
        const ToolExecResult in = db(query(QStringLiteral("sqlite"), QStringLiteral("data/app.db"), insideMarker));
        const ToolExecResult out = db(query(QStringLiteral("sqlite"), QStringLiteral("data/app.db"), outsideMarker, true));
        qputenv("PATH", path);
        QVERIFY2(!QFile::exists(outsideMarker), qPrintable(out.observation));
        if (links == QLatin1String("into the workspace")) {
            const QString program = QFileInfo(prefix).canonicalFilePath() + QStringLiteral("/bin/sqlite3");
            const QString why = QStringLiteral("its library %1 is a link to %2/x/libqv_prefix_library.so.1, which lies in "
                                               "the workspace, and it may read nothing there but its database's own files")
                                    .arg(linkedLibrary, QFileInfo(store).canonicalFilePath());
            for (const ToolExecResult &r : {in, out}) {
                QVERIFY2(r.observation.startsWith(QStringLiteral("ERROR: refusing to start %1: %2").arg(program, why)),
                         qPrintable(r.observation));
                QVERIFY(!r.success);
            }
            QVERIFY(!QFile::exists(insideMarker));
            return;
        }
        if (inWorkspace) {
            const QString program = QFileInfo(prefix).canonicalFilePath() + QStringLiteral("/bin/sqlite3");
            const QString why = runpath.isEmpty()
                                    ? QStringLiteral("%1/bin/../lib, which lies in the workspace")
                                          .arg(QFileInfo(prefix).canonicalFilePath())
                                    : QStringLiteral("%1, which %2 names, a file in the workspace")
                                          .arg(QString::fromLatin1(runpath), program);
            for (const ToolExecResult &r : {in, out}) {
                QVERIFY2(r.observation.startsWith(
                             QStringLiteral("ERROR: refusing to start %1: its libraries are looked up in %2").arg(program, why)),
                         qPrintable(r.observation));
                QVERIFY(!r.success);
            }
            QVERIFY(!QFile::exists(insideMarker));
            return;
        }
        QVERIFY2(in.success && in.observation.startsWith(QLatin1String("prefix library loaded\nwritten: ")),
                 qPrintable(in.observation));
        QVERIFY(QFile::exists(insideMarker));
        QVERIFY2(out.observation.startsWith(QStringLiteral("prefix library loaded\nnot written: %1").arg(outsideMarker)),
                 qPrintable(out.observation));
        QFile::remove(insideMarker);
    }

    // The loader reads the libraries of the folders its configuration names (its
    // cache lists them), in the files the configuration includes too: the client may
    // read those folders, and none of the workspace.
    void loaderConfigurationFolders()
    {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version */) < 1)
            QSKIP("the kernel has no Landlock");
        QTemporaryDir conf, folder;
        const QDir c(conf.path());
        for (const char *name : {"conf.d", "libs-a", "libs-b", "libs-c"}) QVERIFY(c.mkpath(QString::fromLatin1(name)));
        QVERIFY(test::writeFile(c.filePath(QStringLiteral("ld.so.conf")),
                                "# the system's\ninclude conf.d/*.conf\nhwcap 0 nosegneg\n" +
                                    QFile::encodeName(c.filePath(QStringLiteral("libs-c"))) + "=libc6\n"));
        QVERIFY(test::writeFile(c.filePath(QStringLiteral("conf.d/a.conf")),
                                "\t" + QFile::encodeName(c.filePath(QStringLiteral("libs-a"))) + "  # a comment\n"));
        QVERIFY(test::writeFile(c.filePath(QStringLiteral("conf.d/b.txt")),
                                QFile::encodeName(c.filePath(QStringLiteral("libs-b"))) + "\n"));
        const auto start = [&](const QString &workspace) {
            const AnchoredDir anchoredFolder = openPlacedFolder(WorkspacePaths(folder.path()), folder.path());
            const AnchoredProgramStart anchored(anchoredFolder, QStringLiteral("app.db"));
            const QString program = QStringLiteral(QV_TEST_BIN_DIR "/file_writer_dynamic");
            ChildSpec spec;
            spec.program = QStringLiteral(QV_TEST_BIN_DIR "/qv_confine_start_testing");
            spec.arguments = anchored.arguments(program, {});
            spec.workDir = anchored.workDir();
            spec.extraEnv = anchored.environment();
            spec.extraEnv.insert(QStringLiteral("QV_CONFINE_LOADER_CONF"), c.filePath(QStringLiteral("ld.so.conf")));
            spec.extraEnv.insert(QStringLiteral("QV_CONFINE_SHOW_FOLDERS"), QStringLiteral("1"));
            if (!workspace.isEmpty()) spec.extraEnv.insert(QStringLiteral("QV_CONFINE_WORKSPACE"), workspace);
            spec.keptDescriptor = anchored.keptDescriptor();
            spec.budgetMs = qv::test::kWaitBoundMs;
            return qv::test::run(runChild(spec));
        };
        ChildOutcome outcome = start({});
        QString said = QString::fromUtf8(outcome.err);
        const QString real = QFileInfo(conf.path()).canonicalFilePath();
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(said.contains(QStringLiteral("library folder: %1/libs-a\n").arg(real)), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("library folder: %1/libs-c\n").arg(real)), qPrintable(said));
        QVERIFY2(!said.contains(QLatin1String("libs-b")), qPrintable(said));
        // The same configuration with the workspace holding one of its folders.
        outcome = start(c.filePath(QStringLiteral("libs-a")));
        said = QString::fromUtf8(outcome.err);
        QCOMPARE(outcome.exitCode, 126);
        QVERIFY2(said.contains(QStringLiteral("its libraries are looked up in %1, which lies in the workspace")
                                   .arg(c.filePath(QStringLiteral("libs-a")))),
                 qPrintable(said));
    }

    // SQLite writes its database, journal and WAL files in place: a file that has
    // another name (a hard link, to a git hook say) is not opened for writing, and
    // that other file is left as it was. The WAL file and its index SQLite writes
    // even to only read the database (a writer that was killed left them behind):
    // with another name, they are not opened at all. Only reading a database whose
    // WAL files have one name each is still allowed.
    void sqliteWritesNoFileWithOtherNames_data()
    {
        QTest::addColumn<QString>("linked");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("refusal");  // empty: it runs; else how it is refused
        QTest::newRow("the database") << "notes.db" << false << "write";
        QTest::newRow("its WAL file") << "notes.db-wal" << false << "open";
        QTest::newRow("its WAL index") << "notes.db-shm" << false << "open";
        QTest::newRow("the database, read only") << "notes.db" << true << "";
        QTest::newRow("its WAL file, read only") << "notes.db-wal" << true << "open";
        QTest::newRow("its WAL index, read only") << "notes.db-shm" << true << "open";
    }
    void sqliteWritesNoFileWithOtherNames()
    {
        QFETCH(QString, linked);
        QFETCH(bool, readOnly);
        QFETCH(QString, refusal);
        QTemporaryDir ws;
        const QDir dir(ws.path());
        QVERIFY(dir.mkpath(QStringLiteral("hooks")));
        // A writer killed with its WAL file and index left behind, as after a crash.
        QProcess make;
        make.setWorkingDirectory(ws.path());
        make.start(QStringLiteral("sqlite3"), {QStringLiteral("notes.db")});
        QVERIFY(make.waitForStarted(60000));
        make.write("PRAGMA journal_mode=wal; CREATE TABLE t(a); INSERT INTO t VALUES (42); SELECT 'ready';\n");
        while (!make.readAllStandardOutput().contains("ready")) QVERIFY(make.waitForReadyRead(60000));
        make.kill();
        QVERIFY(make.waitForFinished(60000));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("notes.db-wal"))));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("notes.db-shm"))));
        const QString hook = dir.filePath(QStringLiteral("hooks/post-commit"));
        if (linked == QLatin1String("notes.db")) {
            QVERIFY(::link(QFile::encodeName(dir.filePath(linked)).constData(), QFile::encodeName(hook).constData()) == 0);
        } else {
            QVERIFY(test::writeFile(hook, "#!/bin/sh\necho ran\n"));
            QVERIFY(QFile::remove(dir.filePath(linked)));
            QVERIFY(::link(QFile::encodeName(hook).constData(), QFile::encodeName(dir.filePath(linked)).constData()) == 0);
        }
        QFile before(hook);
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray was = before.readAll();
        const ToolExecResult r = qv::test::run(
            dbQuery(query(QStringLiteral("sqlite"), QStringLiteral("notes.db"),
                          readOnly ? QStringLiteral("SELECT a FROM t;") : QStringLiteral("INSERT INTO t VALUES (7);"), readOnly),
                    ws.path(), confinedTo(ws.path())));
        // The other name's file first: the one fault that cannot be undone.
        QFile after(hook);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), was);
        const QString path = QDir(QFileInfo(ws.path()).canonicalFilePath()).filePath(linked);
        if (refusal.isEmpty()) {
            QCOMPARE(r, (ToolExecResult{QStringLiteral("42\n"), true}));
        } else if (refusal == QLatin1String("write")) {
            QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: refusing to write %1, which has 2 names (hard links): "
                                                            "SQLite writes it in place, so every other name's file would "
                                                            "change too; give it a copy of its own, or set read_only to "
                                                            "only read it")
                                                 .arg(path)));
        } else {
            // No advice to read only: reading writes this file too.
            QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: refusing to open %1, which has 2 names (hard links): "
                                                            "SQLite writes it in place even when it only reads the "
                                                            "database, so every other name's file would change too; give "
                                                            "it a copy of its own")
                                                 .arg(path)));
        }
    }

    // A name the checks did not see, given to another file while the client runs (a
    // hard link to a git hook moved onto the journal's name once the client has
    // started), is not written through either: the client's every open for writing
    // refuses a file with more than one name, and the hook is left as it was.
    void sqliteWritesNoLinkMadeWhileItRuns()
    {
        QTemporaryDir ws;
        const QDir dir(ws.path());
        QVERIFY(dir.mkpath(QStringLiteral("hooks")));
        QProcess make;
        make.setWorkingDirectory(ws.path());
        make.start(QStringLiteral("sqlite3"), {QStringLiteral("notes.db"), QStringLiteral("CREATE TABLE t(a); INSERT INTO t VALUES (1);")});
        QVERIFY(make.waitForFinished(60000) && make.exitCode() == 0);
        // Empty, as a hook just made is: SQLite takes such a journal for one of its own.
        const QString hook = dir.filePath(QStringLiteral("hooks/post-commit"));
        QVERIFY(test::writeFile(hook, ""));
        // Another client holds the database until the link is in place, so the tool's
        // client, started past its checks, waits before it opens its journal.
        QProcess holder;
        holder.setWorkingDirectory(ws.path());
        holder.start(QStringLiteral("sqlite3"), {QStringLiteral("notes.db")});
        QVERIFY(holder.waitForStarted(60000));
        holder.write("BEGIN EXCLUSIVE; SELECT 'held';\n");
        QByteArray said;
        while (!said.contains("held")) {
            QVERIFY(holder.waitForReadyRead(60000));
            said += holder.readAllStandardOutput();
        }
        std::optional<ToolExecResult> done;
        std::exception_ptr failed;
        const QString sql = QStringLiteral("PRAGMA busy_timeout = %1; INSERT INTO t VALUES ('touch pwned');").arg(qv::test::kWaitBoundMs);
        QCoro::Task<void> running = qv::test::detail::capture(
            dbQuery(query(QStringLiteral("sqlite"), QStringLiteral("notes.db"), sql), ws.path(), confinedTo(ws.path())), done,
            failed);
        // The checks are behind it: the client is under way.
        QVERIFY2(!done.has_value(), done ? qPrintable(done->observation) : "");
        QVERIFY(::link(QFile::encodeName(hook).constData(), QFile::encodeName(dir.filePath(QStringLiteral("notes.db-journal"))).constData()) == 0);
        holder.write("ROLLBACK;\n");
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(done.has_value() || failed, qv::test::kWaitBoundMs);
        QCOMPARE(QFileInfo(hook).size(), qint64(0));
        QVERIFY2(done && !done->success, done ? qPrintable(done->observation) : "it threw");
    }

    // An open that empties the file it opens (fopen "w", O_TRUNC) refuses a file with
    // another name before anything of it is emptied: the other name's file stays whole.
    void clientEmptiesNoFileWithOtherNames()
    {
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const QString hook = dir.filePath(QStringLiteral("post-commit"));
        QVERIFY(test::writeFile(hook, "#!/bin/sh\necho kept\n"));
        const QString linked = dir.filePath(QStringLiteral("marker.db"));
        QVERIFY(::link(QFile::encodeName(hook).constData(), QFile::encodeName(linked).constData()) == 0);
        const AnchoredDir anchoredFolder = openPlacedFolder(WorkspacePaths(folder.path()), folder.path());
        const AnchoredProgramStart start(anchoredFolder, QStringLiteral("marker.db"));
        const QString program = QStringLiteral(QV_TEST_BIN_DIR "/file_writer_dynamic");
        ChildSpec spec;
        spec.program = start.program(program);
        // Through the C library, which the preloaded library stands in for.
        spec.arguments = start.arguments(program, {QStringLiteral("--libc"), QFileInfo(linked).canonicalFilePath()});
        spec.workDir = start.workDir();
        spec.extraEnv = start.environment();
        spec.keptDescriptor = start.keptDescriptor();
        spec.budgetMs = qv::test::kWaitBoundMs;
        const ChildOutcome outcome = qv::test::run(runChild(spec));
        const QString said = QString::fromUtf8(outcome.out + outcome.err);
        QVERIFY2(said.contains(QLatin1String("not written")), qPrintable(said));
        QFile kept(hook);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("#!/bin/sh\necho kept\n"));
    }

    void sqlite()
    {
        ToolExecResult r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"),
                                    QStringLiteral("CREATE TABLE t(n INTEGER, s TEXT); INSERT INTO t VALUES (1, 'سلام'), (2, '😀');")));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("(ok — no rows returned)"), true}));
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), QStringLiteral("SELECT n, s FROM t ORDER BY n;"), true));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("1|سلام\n2|😀\n"), true}));

        // The client's own switches hold where the guards see nothing to refuse.
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), QStringLiteral("PRAGMA user_version = 7"), true));
        QVERIFY(!r.success);
        QVERIFY2(r.observation.contains(QLatin1String("readonly")), qPrintable(r.observation));
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), QStringLiteral("SELECT writefile('leak.txt', 'x')"), true));
        QVERIFY(!r.success);
        QVERIFY(!QFile::exists(QDir(m_ws.path()).filePath(QStringLiteral("leak.txt"))));

        r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), QStringLiteral("SELECT * FROM missing")));
        QVERIFY(!r.success);
        QVERIFY(r.observation.contains(QLatin1String("no such table")));

        r = db(query(QStringLiteral("sqlite"), QStringLiteral("app.db"), QStringLiteral("SELECT CAST(x'61ff62' AS TEXT)")));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: the output of sqlite3 is not valid UTF-8")));
    }

    // The files sqlite3 keeps beside a database work as they always did: a database
    // in WAL mode written and read (read-only too), a hot journal left by a client that
    // died mid-transaction rolled back, and the database listed by its own path.
    void sqliteFilesBesideTheDatabase()
    {
        const QString dir = QDir(m_ws.path()).filePath(QStringLiteral("beside"));
        QVERIFY(QDir().mkpath(dir));
        ToolExecResult r = db(query(QStringLiteral("sqlite"), QStringLiteral("beside/w.db"),
                                    QStringLiteral("PRAGMA journal_mode=wal; CREATE TABLE t(a); INSERT INTO t VALUES (1);")));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("wal\n"), true}));
        // A second client keeps the WAL open, so the next ones read through it.
        QProcess holder;
        holder.setWorkingDirectory(dir);
        holder.start(QStringLiteral("sqlite3"), {QStringLiteral("w.db")});
        QVERIFY(holder.waitForStarted());
        holder.write("BEGIN; SELECT count(*) FROM t;\n");
        QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.bytesAvailable() > 0, 60000);
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("beside/w.db"), QStringLiteral("INSERT INTO t VALUES (2);")));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("(ok — no rows returned)"), true}));
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("beside/w.db"), QStringLiteral("SELECT count(*) FROM t;"), true));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("2\n"), true}));
        QVERIFY(QFile::exists(dir + QStringLiteral("/w.db-wal")));
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(60000));
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("beside/w.db"), QStringLiteral("PRAGMA database_list;"), true));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("0|main|%1/w.db\n").arg(QFileInfo(dir).canonicalFilePath()), true}));

        // A client killed in the middle of a transaction that already wrote pages.
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("beside/h.db"), QStringLiteral("CREATE TABLE t(a); INSERT INTO t VALUES (1);")));
        QVERIFY2(r.success, qPrintable(r.observation));
        const qint64 committed = QFileInfo(dir + QStringLiteral("/h.db")).size();
        QProcess crashing;
        crashing.setWorkingDirectory(dir);
        crashing.start(QStringLiteral("sqlite3"), {QStringLiteral("h.db")});
        QVERIFY(crashing.waitForStarted());
        crashing.write("PRAGMA cache_size=2; BEGIN; INSERT INTO t SELECT randomblob(1000) FROM "
                       "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) SELECT x FROM c);\n");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dir + QStringLiteral("/h.db")).size() > committed * 4, 60000);
        crashing.kill();
        QVERIFY(crashing.waitForFinished(60000));
        QVERIFY(QFileInfo(dir + QStringLiteral("/h.db-journal")).size() > 0);
        r = db(query(QStringLiteral("sqlite"), QStringLiteral("beside/h.db"), QStringLiteral("SELECT count(*) FROM t;")));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("1\n"), true}));
        QVERIFY(!QFile::exists(dir + QStringLiteral("/h.db-journal")));
    }

    void postgres()
    {
        if (!m_pgUp) QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pgWhy));
        ToolExecResult r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT 40 + 2 AS answer")));
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(r.observation.contains(QLatin1String("42")));
        // The session's mark, which the client prints first, is the tool's own.
        QVERIFY2(!r.observation.contains(QLatin1String("qv_db_query_")), qPrintable(r.observation));

        r = db(query(QStringLiteral("PostgreSQL"),
                     QStringLiteral("host=127.0.0.1 port=%1 user=tester dbname=postgres password='%2'")
                         .arg(QString::number(m_pg.port()), QString::fromLatin1(PgServer::kPassword)),
                     QStringLiteral("CREATE SEQUENCE IF NOT EXISTS s")));
        QVERIFY2(r.success, qPrintable(r.observation));

        // Guards see no write in nextval; the server's read-only transaction refuses it.
        r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT nextval('s')"), true));
        QVERIFY(!r.success);
        QVERIFY2(r.observation.contains(QLatin1String("read-only transaction")), qPrintable(r.observation));
        r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT nextval('s')")));
        QVERIFY2(r.success, qPrintable(r.observation));

        r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT * FROM missing")));
        QVERIFY(!r.success);
        QVERIFY(r.observation.contains(QLatin1String("does not exist")));

        r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("\\! touch pwned"), true));
        QVERIFY(r.observation.startsWith(kRefuse));
        QVERIFY(!QFile::exists(QDir(m_ws.path()).filePath(QStringLiteral("pwned"))));

        // Without read_only too, the client never runs a program.
        r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("\\! touch pwned")));
        QVERIFY2(r.observation.startsWith(QStringLiteral("ERROR: refusing a client command (\\!)")), qPrintable(r.observation));
        QVERIFY(!QFile::exists(QDir(m_ws.path()).filePath(QStringLiteral("pwned"))));

        DbLimits limits;
        limits.budgetMs = 1000;
        r = db(query(QStringLiteral("postgres"), m_pg.uri(), QStringLiteral("SELECT pg_sleep(20)")), limits);
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("the postgres client exited -1")));
    }
};

QTEST_GUILESS_MAIN(TestDbQuery)
#include "tst_db_query.moc"
