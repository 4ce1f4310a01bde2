// Run from an installed tree only (tests/install/installed_tree.cmake installs the
// client and this program into a prefix of their own, then runs it from there):
// tool calls go through the helpers the installation put beside the client, never
// through the build's, and a helper that anyone but its owner could change is
// refused with a reason, in the tool's answer. Wherever the tree lies (see
// installed_tree.cmake), no tool changes the client's own files.
#include "support/coro_test.h"
#include "support/shell_home.h"
#include "support/workspace_files.h"
#include "platform/anchored_fs.h"
#include "platform/app_dirs.h"
#include "platform/client_helpers.h"
#include "platform/folder_lock.h"
#include "platform/shell_choice.h"
#include "tools/db_query.h"
#include "tools/executor.h"
#include "tools/workspace_paths.h"
#include "tools/shell_tool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

namespace {

enum class Change { GroupWrite, OthersWrite, OtherOwner, Missing, LinkThroughOpenFolder };

}  // namespace

Q_DECLARE_METATYPE(ClientHelper)
Q_DECLARE_METATYPE(Change)

class TestInstalledClient : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;  // the shells read no profile of this machine
    QTemporaryDir m_ws;
    QString m_prefix;
    // The workspace of the layout (the home folder, the checkout holding the build
    // folder, the folder a helper links into), or none.
    QString m_layoutWorkspace;

    ToolExecResult shell(const QString &command)
    {
        const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 60}};
        return qv::test::run(runShell(args, m_ws.path(), {}, {}));
    }
    ToolExecResult sqlite(const QString &sql)
    {
        const QJsonObject args{{QStringLiteral("kind"), QStringLiteral("sqlite")},
                               {QStringLiteral("connection"), QDir(m_ws.path()).filePath(QStringLiteral("notes.db"))},
                               {QStringLiteral("sql"), sql},
                               {QStringLiteral("read_only"), false}};
        return qv::test::run(dbQuery(args, m_ws.path(), qv::test::confinedTo(m_ws.path())));
    }
    // The call that goes through the helper.
    ToolExecResult callThrough(ClientHelper helper)
    {
        if (helper == ClientHelper::CallReaper) return shell(QStringLiteral("echo installed-$((6*7))"));
        return sqlite(QStringLiteral("SELECT 6*7 AS installed;"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_ws.isValid());
        m_prefix = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
        if (m_prefix == QFileInfo(QStringLiteral(QV_BUILD_DIR)).canonicalFilePath())
            QFAIL("run from an installed tree (tests/install/installed_tree.cmake), not from the build folder");
        const QString layout = qEnvironmentVariable("QV_INSTALLED_WORKSPACE");
        if (!layout.isEmpty()) m_layoutWorkspace = QFileInfo(layout).canonicalFilePath();
        // As the client does at its start.
        setClientOwnPaths(clientOwnFiles());
    }

    // Each helper is found in the installed tree, and a tool call runs through it.
    void toolCallsThroughTheInstalledHelpers()
    {
        for (const ClientHelper helper : {ClientHelper::CallReaper, ClientHelper::ConfineStart, ClientHelper::AnchorLibrary}) {
            const ClientHelperPath found = findClientHelper(helper);
            QVERIFY2(found.found(), qPrintable(found.error));
            QVERIFY2(found.path.startsWith(m_prefix + u'/')
                         || (!m_layoutWorkspace.isEmpty() && found.path.startsWith(m_layoutWorkspace + u'/')),
                     qPrintable(found.path));
        }
        const ToolExecResult shellCall = shell(QStringLiteral("echo installed-$((6*7))"));
        QVERIFY2(shellCall.success, qPrintable(shellCall.observation));
        QVERIFY2(shellCall.observation.contains(QLatin1String("installed-42")), qPrintable(shellCall.observation));
        if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) QSKIP("sqlite3 is not installed");
        const ToolExecResult db = sqlite(QStringLiteral("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES(42); SELECT x FROM t;"));
        QVERIFY2(db.success, qPrintable(db.observation));
        QVERIFY2(db.observation.contains(QLatin1String("42")), qPrintable(db.observation));
    }

    // A helper, or a folder between it and the prefix, that someone other than its
    // owner (this user or root) could change is refused, the call with it.
    void helperOthersCouldChangeIsRefused_data()
    {
        QTest::addColumn<ClientHelper>("helper");
        QTest::addColumn<int>("up");  // 0: the helper itself, 1: its folder, …; -1: the prefix
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("why");
        const auto reaper = ClientHelper::CallReaper;
        const auto library = ClientHelper::AnchorLibrary;
        const auto start = ClientHelper::ConfineStart;
        const QString others = QStringLiteral("can be written by others than its owner");
        QTest::newRow("reaper's folder, others write") << reaper << 1 << Change::OthersWrite << others;
        QTest::newRow("reaper's folder's folder, group writes") << reaper << 2 << Change::GroupWrite << others;
        QTest::newRow("the prefix, others write") << reaper << -1 << Change::OthersWrite << others;
        QTest::newRow("reaper itself, group writes") << reaper << 0 << Change::GroupWrite << others;
        QTest::newRow("reaper's folder, another user's") << reaper << 1 << Change::OtherOwner
                                                         << QStringLiteral("belongs to another user");
        QTest::newRow("reaper through a link to an open folder") << reaper << 1 << Change::LinkThroughOpenFolder << others;
        QTest::newRow("reaper missing") << reaper << 0 << Change::Missing << QStringLiteral("qv-call-reaper is missing");
        QTest::newRow("library's folder, others write") << library << 1 << Change::OthersWrite << others;
        QTest::newRow("library itself, others write") << library << 0 << Change::OthersWrite << others;
        QTest::newRow("library missing") << library << 0 << Change::Missing
                                         << QStringLiteral("libqv_anchor_preload.so is missing");
        QTest::newRow("start program, others write") << start << 0 << Change::OthersWrite << others;
    }
    void helperOthersCouldChangeIsRefused()
    {
        QFETCH(ClientHelper, helper);
        QFETCH(int, up);
        QFETCH(Change, change);
        QFETCH(QString, why);
        if (helper != ClientHelper::CallReaper && QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty())
            QSKIP("sqlite3 is not installed");
        if (change == Change::OtherOwner && ::geteuid() != 0) QSKIP("needs root to give a folder to another user");
        if (QFileInfo(clientHelperPlace(helper, QCoreApplication::applicationDirPath())).isSymLink())
            QSKIP("a helper that is a link: its own folders are not the prefix's");

        const ClientHelperPath found = findClientHelper(helper);
        QVERIFY2(found.found(), qPrintable(found.error));
        QString target = found.path;
        if (up < 0) {
            target = m_prefix;
        } else {
            for (int i = 0; i < up; ++i) target = QFileInfo(target).path();
        }
        QVERIFY2(target == m_prefix || target.startsWith(m_prefix + u'/'), qPrintable(target));
        const QByteArray path = QFile::encodeName(target);
        struct stat before {};
        QCOMPARE(::stat(path.constData(), &before), 0);

        // The tree as installed again afterwards, whatever the row did.
        const QString aside = target + QStringLiteral(".aside");
        const QString open = QDir::cleanPath(m_prefix + QStringLiteral("/../open"));
        const auto putBack = [&] {
            if (change == Change::Missing) return QFile::rename(aside, target);
            if (change == Change::LinkThroughOpenFolder)
                return QFile::remove(target) && QFile::rename(open + QStringLiteral("/folder"), target)
                    && QDir(open).removeRecursively();
            return ::chmod(path.constData(), before.st_mode & 07777) == 0
                && ::chown(path.constData(), before.st_uid, before.st_gid) == 0;
        };
        auto restore = qScopeGuard([&] {
            if (!putBack()) qWarning("could not put back %s", path.constData());
        });
        switch (change) {
        case Change::GroupWrite: QCOMPARE(::chmod(path.constData(), (before.st_mode & 07777) | S_IWGRP), 0); break;
        case Change::OthersWrite: QCOMPARE(::chmod(path.constData(), (before.st_mode & 07777) | S_IWOTH), 0); break;
        case Change::OtherOwner: QCOMPARE(::chown(path.constData(), 1000, 1000), 0); break;
        case Change::Missing: QVERIFY(QFile::rename(target, aside)); break;
        case Change::LinkThroughOpenFolder:
            // The helper's folder moved into a folder everyone may write, its old
            // place a link to it: every folder on the way as the client names it
            // is as installed.
            QVERIFY(QDir().mkpath(open));
            QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0777), 0);
            QVERIFY(QFile::rename(target, open + QStringLiteral("/folder")));
            QVERIFY(QFile::link(open + QStringLiteral("/folder"), target));
            break;
        }

        const ClientHelperPath refused = findClientHelper(helper);
        QVERIFY2(!refused.found(), qPrintable(refused.path));
        QVERIFY2(refused.error.contains(why), qPrintable(refused.error));

        // The tool call says why, and ran nothing. A shell call is the first of the
        // client (the shell is chosen then, through the same reaper), and what it met
        // is not kept for the calls after.
        if (helper == ClientHelper::CallReaper) resetBashProbe();
        const ToolExecResult call = callThrough(helper);
        QVERIFY2(!call.success, qPrintable(call.observation));
        QVERIFY2(call.observation.contains(why), qPrintable(call.observation));
        QVERIFY2(!call.observation.contains(QLatin1String("installed-42")), qPrintable(call.observation));
        if (change != Change::Missing) {
            const QString named = change == Change::LinkThroughOpenFolder ? open : target;
            QVERIFY2(call.observation.contains(named), qPrintable(call.observation));
        }

        // Put back, the same call works again.
        restore.dismiss();
        QVERIFY(putBack());
        const ToolExecResult again = callThrough(helper);
        QVERIFY2(again.success, qPrintable(again.observation));
    }

    // No tool changes the client's files, wherever the tree lies: its program, its
    // helpers (and what a helper that is a link leads to), the folder of the locks,
    // its data and settings folders, and no folder that holds one of them; the tool
    // calls go on through the helpers afterwards.
    void clientFilesBeyondEveryTool()
    {
        const QString ws = m_layoutWorkspace.isEmpty() ? QFileInfo(m_ws.path()).canonicalFilePath() : m_layoutWorkspace;
        const QString clientDir = QCoreApplication::applicationDirPath();
        QStringList files{QCoreApplication::applicationFilePath()};
        for (const ClientHelper helper : {ClientHelper::CallReaper, ClientHelper::ConfineStart, ClientHelper::AnchorLibrary}) {
            files << clientHelperPlace(helper, clientDir);
            const QString real = QFileInfo(files.last()).canonicalFilePath();
            if (real != files.last()) files << real;
        }
        QStringList folders{folderLocksFolder()};
        folders << clientOwnFolders();
        folders << QFileInfo(clientWorkFolder()).canonicalFilePath();
        folders.removeAll(QString());
        for (const QString &folder : std::as_const(folders)) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(qv::test::writeFile(folder + QStringLiteral("/sentinel"), "sentinel\n"));
        }
        const auto state = [&] {
            QStringList seen;
            for (const QString &path : files + folders) {
                struct stat st {};
                if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
                    seen << path + QStringLiteral(" missing");
                    continue;
                }
                QString line = QStringLiteral("%1 %2 %3 %4 %5").arg(path).arg(st.st_ino).arg(st.st_mode)
                                   .arg(S_ISDIR(st.st_mode) ? 0 : st.st_size)  // a folder's grows as locks are taken
                                   .arg(QFileInfo(path).symLinkTarget());
                QFile f(S_ISDIR(st.st_mode) ? path + QStringLiteral("/sentinel") : path);
                if (f.open(QIODevice::ReadOnly))
                    line += u' ' + QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
                seen << line;
            }
            return seen;
        };
        // Every entry named, and each folder above one that a tool could reach.
        QStringList reached = files;
        for (const QString &folder : std::as_const(folders)) reached << folder << folder + QStringLiteral("/sentinel");
        for (const QString &path : files + folders) {
            for (QString up = QFileInfo(path).path(); up.size() > 1; up = QFileInfo(up).path()) {
                if ((up.startsWith(ws + u'/') || inTemp(up, PathStyle::Posix)) && !reached.contains(up)) reached << up;
            }
        }
        const QStringList before = state();
        QVERIFY(qv::test::writeFile(ws + QStringLiteral("/planted"), "planted\n"));
        const LocalToolExecutor tools(ws);
        const bool sqlite = !QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty();
        QStringList changed;
        for (const QString &path : std::as_const(reached)) {
            const QList<std::pair<QString, QJsonObject>> attempts = {
                {QStringLiteral("write_file"), {{"path", path}, {"content", "planted"}}},
                {QStringLiteral("apply_patch"), {{"path", path}, {"patch", "<<<<<<< SEARCH\nsentinel\n=======\nplanted\n>>>>>>> REPLACE\n"}}},
                {QStringLiteral("move_file"), {{"path", ws + QStringLiteral("/planted")}, {"to", path}, {"overwrite", true}}},
                {QStringLiteral("move_file"), {{"path", path}, {"to", ws + QStringLiteral("/taken")}}},
                {QStringLiteral("delete_file"), {{"path", path}, {"recursive", true}}},
                {QStringLiteral("db_query"), {{"kind", "sqlite"}, {"connection", path}, {"sql", "CREATE TABLE planted(x);"}, {"read_only", false}}},
            };
            for (const auto &[tool, args] : attempts) {
                if (tool == QLatin1String("db_query") && !sqlite) continue;
                const ToolExecResult r = qv::test::run(tools.execute(tool, args));
                if (r.success) changed << tool + u' ' + path + QStringLiteral(": ") + r.observation;
            }
        }
        QCOMPARE(changed, QStringList{});
        QCOMPARE(state(), before);
        const ToolExecResult after = shell(QStringLiteral("echo installed-$((6*7))"));
        QVERIFY2(after.success && after.observation.contains(QLatin1String("installed-42")), qPrintable(after.observation));
    }
};

QTEST_GUILESS_MAIN(TestInstalledClient)
#include "installed_client.moc"
