// Run from an installed tree only (tests/install/installed_tree.cmake installs the
// client and this program into a prefix of their own, then runs it from there):
// tool calls go through the helpers the installation put beside the client, never
// through the build's, and a helper that anyone but its owner could change is
// refused with a reason, in the tool's answer.
#include "support/coro_test.h"
#include "support/shell_home.h"
#include "support/workspace_files.h"
#include "platform/client_helpers.h"
#include "platform/shell_choice.h"
#include "tools/db_query.h"
#include "tools/shell_tool.h"

#include <QCoreApplication>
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
    }

    // Each helper is found in the installed tree, and a tool call runs through it.
    void toolCallsThroughTheInstalledHelpers()
    {
        for (const ClientHelper helper : {ClientHelper::CallReaper, ClientHelper::ConfineStart, ClientHelper::AnchorLibrary}) {
            const ClientHelperPath found = findClientHelper(helper);
            QVERIFY2(found.found(), qPrintable(found.error));
            QVERIFY2(found.path.startsWith(m_prefix + u'/'), qPrintable(found.path));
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
};

QTEST_GUILESS_MAIN(TestInstalledClient)
#include "installed_client.moc"
