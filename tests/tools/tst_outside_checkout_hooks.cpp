// The hooks a checkout runs, tried from outside against those its question named:
// a checkout (or a new branch from a start point) writes the other commit's files
// first and runs its hooks after.

#include "support/coro_test.h"
#include "support/shell_home.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "platform/folder_lock.h"
#include "tools/executor.h"
#include "tools/git_tools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

bool gitIn(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    return p.waitForFinished(kWaitBoundMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// git without any hook of the repository's (the set-up of a test runs none).
bool quietGit(const QString &dir, QStringList args)
{
    args.prepend(QStringLiteral("core.hooksPath=/dev/null"));
    args.prepend(QStringLiteral("-c"));
    return gitIn(dir, args);
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool executable(const QString &path, const QByteArray &text)
{
    return test::writeFile(path, text) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A hook that adds `word` and its own name to `marker`.
QByteArray markingHook(const QString &marker, const QString &word)
{
    return QStringLiteral("#!/bin/sh\necho \"%1 $0\" >> '%2'\n").arg(word, marker).toUtf8();
}

QStringList namedHooks(const GitChangeHold &held)
{
    QStringList named;
    for (const GitHook &hook : held.hooks) named << hook.name + QStringLiteral(" (") + hook.shown + u')';
    return named;
}

}  // namespace

class TestOutsideCheckoutHooks : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;
    QTemporaryDir m_dir;
    QTemporaryDir m_data;
    QString m_repo;

    QString marker() const { return m_repo + QStringLiteral("-ran"); }
    bool commitAll(const QString &message)
    {
        return quietGit(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}) &&
               quietGit(m_repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), message});
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("GIT_AUTHOR_NAME", "Test Author");
        qputenv("GIT_AUTHOR_EMAIL", "author@example.invalid");
        qputenv("GIT_COMMITTER_NAME", "Test Author");
        qputenv("GIT_COMMITTER_EMAIL", "author@example.invalid");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        // The client's data folder (and its locks) of this test alone.
        qunsetenv("APPDATA");
        qunsetenv("LOCALAPPDATA");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        QVERIFY(!folderLocksFolder().isEmpty());
        QVERIFY(folderLocksFolder().startsWith(m_data.path()));
    }
    // A repository with a.txt and pkg/kept.txt committed on main.
    void init()
    {
        m_repo = QDir(m_dir.path()).filePath(QStringLiteral("repo%1").arg(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(QDir().mkpath(m_repo));
        QVERIFY(gitIn(m_repo, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("a.txt")), "one\n"));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/kept.txt")), "kept\n"));
        QVERIFY(commitAll(QStringLiteral("first")));
    }

    // Road: the hooks folder is committed (core.hooksPath=.githooks), and another
    // branch (made by earlier calls) holds another post-checkout hook there, or one
    // where the current branch has none. A checkout (or a new branch made from that
    // start point) writes the other branch's files first and runs its hooks after:
    // the question named the hook as the last commit holds it (or named none), and git
    // runs the other branch's.
    void checkoutRunsTheHooksItsQuestionNamed_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("hookHere");  // the current branch has a post-checkout hook
        QTest::newRow("git_checkout of a branch whose hook differs") << "git_checkout" << true;
        QTest::newRow("git_checkout of a branch that adds the hook") << "git_checkout" << false;
        QTest::newRow("git_branch from a start point whose hook differs") << "git_branch" << true;
        QTest::newRow("git_branch from a start point that adds the hook") << "git_branch" << false;
    }
    void checkoutRunsTheHooksItsQuestionNamed()
    {
        QFETCH(QString, tool);
        QFETCH(bool, hookHere);
        const QDir repo(m_repo);
        QVERIFY(executable(repo.filePath(QStringLiteral(".githooks/pre-push")), markingHook(marker(), QStringLiteral("push"))));
        if (hookHere)
            QVERIFY(executable(repo.filePath(QStringLiteral(".githooks/post-checkout")), markingHook(marker(), QStringLiteral("named"))));
        QVERIFY(commitAll(QStringLiteral("hooks")));
        QVERIFY(quietGit(m_repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("other")}));
        QVERIFY(executable(repo.filePath(QStringLiteral(".githooks/post-checkout")), markingHook(marker(), QStringLiteral("planted"))));
        QVERIFY(commitAll(QStringLiteral("other hook")));
        QVERIFY(quietGit(m_repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")}));

        const QJsonObject args = tool == u"git_checkout" ? QJsonObject{{"ref", "other"}}
                                                         : QJsonObject{{"create", "fresh"}, {"from", "other"}};
        const LocalToolExecutor executor(m_repo);
        std::shared_ptr<GitChangeHold> held = qv::test::run(executor.holdChange(tool, args));
        QVERIFY2(held && held->refusal.isEmpty(), held ? qPrintable(held->refusal) : "no hold");
        const QStringList named = namedHooks(*held);
        // Named as it will run: marked as other than the last commit holds it.
        const bool namedAsOther = std::any_of(held->hooks.cbegin(), held->hooks.cend(), [](const GitHook &hook) {
            return hook.name == u"post-checkout" && hook.differsFromCommit();
        });
        const ToolExecResult r = qv::test::run(executor.execute(tool, args, {}, held));
        held.reset();
        QVERIFY2(!bytesOf(marker()).contains("planted") || namedAsOther,
                 qPrintable(QStringLiteral("the question named [%1]; git ran: %2 (%3)")
                                .arg(named.join(QStringLiteral(", ")), QString::fromUtf8(bytesOf(marker())), r.observation)));
    }
};

QTEST_GUILESS_MAIN(TestOutsideCheckoutHooks)
#include "tst_outside_checkout_hooks.moc"
