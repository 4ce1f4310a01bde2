// The programs git looks up itself (gpg for a signed commit, git-lfs for a filter)
// come from PATH as the user's PATH gives them, never from the workspace through a
// relative or empty PATH entry, whichever git tool starts git.

#include "support/coro_test.h"
#include "support/workspace_files.h"
#include "tools/git_tools.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

namespace {

const QByteArray kIdentity = "[user]\n\tname = Test\n\temail = test@example.org\n";
const QByteArray kSigning = "[commit]\n\tgpgsign = true\n";
// What `git lfs install` writes into the user's configuration.
const QByteArray kLfsFilter = "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                              "\tprocess = git-lfs filter-process\n\trequired = true\n";

}  // namespace

class TestProgramPath : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_git;  // the machine's git, found before any PATH of a test
    QString m_bin;  // a folder that holds git only (no gpg, no git-lfs)
    QString m_home, m_config;
    QByteArray m_path;

    bool gitIn(const QString &dir, const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(m_git, args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    // A stand-in that leaves a line in `marker` and fails, as a missing key would.
    static bool plantStandIn(const QString &path, const QString &marker)
    {
        return test::writeFile(path, QStringLiteral("#!/bin/sh\necho \"$0 $*\" >> '%1'\nexit 1\n").arg(marker).toUtf8()) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A repository whose first commit holds stand-ins for gpg and git-lfs at its top
    // and in node_modules/.bin, and a branch "other" with a filtered data.bin.
    bool makeWorkspace(const QString &ws, const QString &marker)
    {
        for (const QString &folder : {ws, ws + QStringLiteral("/node_modules/.bin")})
            for (const char *name : {"gpg", "git-lfs"})
                if (!QDir().mkpath(folder) || !plantStandIn(folder + u'/' + QLatin1String(name), marker)) return false;
        const QString branch = QStringLiteral("main");
        return gitIn(ws, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), branch}) &&
               test::writeFile(ws + QStringLiteral("/a.txt"), "a\n") && gitIn(ws, {QStringLiteral("add"), QStringLiteral("-A")}) &&
               gitIn(ws, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("one")}) &&
               gitIn(ws, {QStringLiteral("checkout"), QStringLiteral("-qb"), QStringLiteral("other")}) &&
               test::writeFile(ws + QStringLiteral("/.gitattributes"), "*.bin filter=lfs\n") &&
               test::writeFile(ws + QStringLiteral("/data.bin"), "data\n") &&
               gitIn(ws, {QStringLiteral("add"), QStringLiteral("-A")}) &&
               gitIn(ws, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("two")}) &&
               gitIn(ws, {QStringLiteral("checkout"), QStringLiteral("-q"), branch});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_git = QStandardPaths::findExecutable(QStringLiteral("git"));
        QVERIFY(!m_git.isEmpty());
        m_bin = m_dir.filePath(QStringLiteral("bin"));
        m_home = m_dir.filePath(QStringLiteral("home"));
        m_config = m_dir.filePath(QStringLiteral("gitconfig"));
        QVERIFY(QDir().mkpath(m_bin) && QDir().mkpath(m_home));
        QVERIFY(QFile::link(m_git, m_bin + QStringLiteral("/git")));
        // The user's configuration is the test's own, the machine's is left out.
        qputenv("HOME", QFile::encodeName(m_home));
        qputenv("GIT_CONFIG_GLOBAL", QFile::encodeName(m_config));
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        m_path = qgetenv("PATH");
    }
    void init() { QVERIFY(test::writeFile(m_config, kIdentity)); }
    void cleanup() { qputenv("PATH", m_path); }

    // {bin} is the folder with git, {ws} the workspace. Only the row that names the
    // stand-ins' folder by its full path may run them.
    void gitHelpersAreNotFoundThroughRelativeEntries_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("runs");
        const QList<std::pair<const char *, QString>> shapes{
            {"current folder", QStringLiteral(".:{bin}")},
            {"node_modules/.bin", QStringLiteral("node_modules/.bin:{bin}")},
            {"leading empty entry", QStringLiteral(":{bin}")},
            {"doubled separator", QStringLiteral("{bin}::/nonexistent")},
            {"trailing empty entry", QStringLiteral("{bin}:")},
        };
        for (const char *road : {"signed commit", "lfs filter on commit", "lfs filter on checkout"}) {
            for (const auto &[shape, path] : shapes)
                QTest::addRow("%s, %s", road, shape) << QString::fromLatin1(road) << path << false;
            QTest::addRow("%s, the folder named by its full path", road)
                << QString::fromLatin1(road) << QStringLiteral("{ws}/node_modules/.bin:{bin}") << true;
        }
    }
    void gitHelpersAreNotFoundThroughRelativeEntries()
    {
        QFETCH(QString, road);
        QFETCH(QString, path);
        QFETCH(bool, runs);
        QTemporaryDir rowDir(m_dir.filePath(QStringLiteral("row-XXXXXX")));
        QVERIFY(rowDir.isValid());
        const QString ws = rowDir.filePath(QStringLiteral("ws"));
        const QString marker = rowDir.filePath(QStringLiteral("ran"));
        QVERIFY(makeWorkspace(ws, marker));

        const bool signing = road == QLatin1String("signed commit");
        QVERIFY(test::writeFile(m_config, kIdentity + (signing ? kSigning : kLfsFilter)));
        qputenv("PATH", QFile::encodeName(QString(path).replace(QStringLiteral("{bin}"), m_bin).replace(QStringLiteral("{ws}"), ws)));
        ToolExecResult r;
        if (road == QLatin1String("lfs filter on checkout")) {
            r = test::run(gitCheckout(QJsonObject{{"ref", "other"}}, ws));
        } else {
            QVERIFY(test::writeFile(ws + QStringLiteral("/b.txt"), "b\n"));
            if (!signing) {
                QVERIFY(test::writeFile(ws + QStringLiteral("/.gitattributes"), "*.bin filter=lfs\n"));
                QVERIFY(test::writeFile(ws + QStringLiteral("/new.bin"), "new\n"));
            }
            r = test::run(gitCommit(QJsonObject{{"message", "three"}}, ws));
        }
        qputenv("PATH", m_path);
        QVERIFY2(QFile::exists(marker) == runs, qPrintable(r.observation));
        // Either way the stand-in failed, or no helper was found: nothing was made.
        QVERIFY2(!r.success, qPrintable(r.observation));
    }
};

QTEST_GUILESS_MAIN(TestProgramPath)
#include "tst_program_path.moc"
