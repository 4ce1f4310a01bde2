/*
 * Checks how LocalToolExecutor dispatches tools and keeps them inside the workspace folder. The
 * tests share one temporary folder holding a workspace and a sibling folder that stands for
 * everything outside it. initTestCase builds both and plants links from the first into the second;
 * the later tests rely on that layout. They then call tools and inspect the observation, the
 * success flag and what really exists on disk.
 */
#include "support/fake_cli.h"
#include "tools/executor.h"

#include "support/coro_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

class TestExecutor : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/exec-XXXXXX")};
    // The two folders are siblings, so "../outside/x" is a path that leaves the workspace by a
    // single step up.
    QString ws() const { return m_dir.filePath(QStringLiteral("ws")); }
    QString outside() const { return m_dir.filePath(QStringLiteral("outside")); }

    // Builds a new executor for each call, so no state can pass from one call to the next.
    // Approved paths are empty unless the test supplies them.
    ToolExecResult call(const QString &tool, const QJsonObject &args, const QStringList &approved = {})
    {
        const LocalToolExecutor ex(ws());
        return test::run(ex.execute(tool, args, approved));
    }

private Q_SLOTS:
    // Qt Test runs this once before the other slots and does not run them if it fails or skips, so
    // they can take the folders and links for granted.
    void initTestCase()
    {
        QV_SKIP_WITHOUT_NON_TEMP_FOLDER();
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(ws()));
        QVERIFY(QDir().mkpath(outside()));
        // The first argument is the target and the second the link. This target and the next are
        // deliberately not created: a write that followed the link would bring them into
        // existence, which the tests can detect.
        QVERIFY(QFile::link(outside() + QStringLiteral("/planted.txt"), ws() + QStringLiteral("/dangling")));
        QVERIFY(QFile::link(outside() + QStringLiteral("/newdir"), ws() + QStringLiteral("/dangdir")));
        QVERIFY(QFile::link(outside(), ws() + QStringLiteral("/out")));
    }

    void unknownTools_data()
    {
        QTest::addColumn<QString>("name");
        // Names are matched exactly: a different letter case or a leading blank makes a known tool
        // unknown, and the message repeats the name as given.
        QTest::newRow("letter case") << "Read_File";
        QTest::newRow("empty") << "";
        QTest::newRow("mcp") << "mcp_fs_read";
        QTest::newRow("blank around") << " read_file";
    }
    void unknownTools()
    {
        QFETCH(QString, name);
        const ToolExecResult r = call(name, {});
        QCOMPARE(r.observation, QStringLiteral("ERROR: unknown client tool \"%1\"").arg(name));
        QVERIFY(!r.success);
    }

    void riskyTools()
    {
        const QStringList risky{"write_file", "apply_patch",  "move_file",  "delete_file", "git_branch", "git_checkout",
                                "run_shell",  "run_tests",    "git_commit", "net_command", "db_query",   "save_document"};
        for (const QString &n : risky) QVERIFY2(isRiskyTool(n), qPrintable(n));
        // Near misses count as not risky: "mcp_fs_write_file" contains a risky name and
        // "Write_File" differs by case, so neither a substring nor a caseless comparison would
        // pass.
        for (const char *n : {"read_file", "git_status", "git_diff", "git_log", "list_dir", "find_files",
                                 "search_files", "mcp_connect", "mcp_fs_write_file", "Write_File", ""})
            QVERIFY2(!isRiskyTool(QString::fromUtf8(n)), n);
    }

    void resultJson()
    {
        // QJsonObject keeps its keys sorted, which makes the byte comparison stable. A null
        // QString must come out as "" rather than as a JSON null.
        QCOMPARE(ToolExecResult::fail(QString()).toJsonBytes(), QByteArray(R"({"observation":"","success":false})"));
        const QJsonObject o = ToolExecResult::ok(QStringLiteral("x")).toJson();
        QCOMPARE(o.size(), 2);
        QCOMPARE(o.value(QStringLiteral("success")).toBool(), true);
    }

    void refusedPathIsAnError()
    {
        // The target does not exist either, yet the answer names the escape, not a missing file.
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "../outside/x"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: path escapes the workspace folder (%1)").arg(ws()));
        QVERIFY(!r.success);
    }

    // A dangling link inside the workspace never creates or writes a file outside.
    void danglingLinksNeverWriteOutside_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("mustNotExist");
        QTest::newRow("write through dangling file link")
            << "write_file" << QJsonObject{{"path", "dangling"}, {"content", "x"}} << "planted.txt";
        QTest::newRow("write below dangling folder link")
            << "write_file" << QJsonObject{{"path", "dangdir/a/b.txt"}, {"content", "x"}} << "newdir";
        // Overwrite is allowed here so that the refusal has to come from the path check and not
        // from an occupied destination.
        QTest::newRow("move onto dangling link")
            << "move_file" << QJsonObject{{"path", "src.txt"}, {"to", "dangling"}, {"overwrite", true}}
            << "planted.txt";
        // Checks for the top folder "newdir", which also reveals a call that created the parent
        // folder and failed afterwards.
        QTest::newRow("move below dangling folder link")
            << "move_file" << QJsonObject{{"path", "src.txt"}, {"to", "dangdir/x.txt"}} << "newdir";
    }
    void danglingLinksNeverWriteOutside()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QFETCH(QString, mustNotExist);
        // Recreated for each row, so a move has a real source and cannot fail for lack of one. The
        // last check of the test confirms that the refused move left it in place.
        QFile src(ws() + QStringLiteral("/src.txt"));
        QVERIFY(src.open(QIODevice::WriteOnly));
        src.close();
        const ToolExecResult r = call(tool, args);
        QVERIFY(!r.success);
        QVERIFY2(r.observation.startsWith(QStringLiteral("ERROR: path escapes the workspace folder")),
                 qPrintable(r.observation));
        // Looks at the link's target directly, because the link itself is there in any case.
        QVERIFY(!QFileInfo::exists(outside() + u'/' + mustNotExist));
        QVERIFY(QFileInfo::exists(ws() + QStringLiteral("/src.txt")));
    }

    void approvedPathsAreBoundToOneCall()
    {
        const QString target = outside() + QStringLiteral("/approved.txt");
        // One executor serves both calls on purpose; going through call() would build a second one
        // and could not show that an approval ends with its call.
        const LocalToolExecutor ex(ws());
        const ToolExecResult first =
            test::run(ex.execute(QStringLiteral("write_file"), {{"path", target}, {"content", "a\n"}}, {target}));
        QVERIFY2(first.success, qPrintable(first.observation));
        // "a\n" counts as 2 lines, since the empty piece after the line feed is included.
        QCOMPARE(first.observation, QStringLiteral("Created %1 (2 lines)").arg(target));
        // The next call of the same executor carries no approval.
        const ToolExecResult second = test::run(ex.execute(QStringLiteral("read_file"), {{"path", target}}));
        QVERIFY(!second.success);
        QVERIFY(second.observation.startsWith(QStringLiteral("ERROR: path escapes")));
    }

    void deleteRecursiveKeepsLinkTargets()
    {
        QFile keep(outside() + QStringLiteral("/keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        QVERIFY(QDir().mkpath(ws() + QStringLiteral("/tree/deep")));
        // The tree to be deleted holds a link to the outside folder. Recursive deletion must
        // remove the link itself; descending through it would take keep.txt along.
        QVERIFY(QFile::link(outside(), ws() + QStringLiteral("/tree/deep/escape")));
        const ToolExecResult r = call(QStringLiteral("delete_file"), {{"path", "tree"}, {"recursive", true}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(!QFileInfo::exists(ws() + QStringLiteral("/tree")));
        QVERIFY(QFileInfo::exists(outside() + QStringLiteral("/keep.txt")));
    }
};

QTEST_GUILESS_MAIN(TestExecutor)
#include "tst_executor.moc"
