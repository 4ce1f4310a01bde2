// Every program the client starts gets PATH without relative or empty entries and
// is found on that PATH; the user's own command lines keep PATH as it is.

#include "platform/os_opener.h"
#include "platform/process_tree.h"
#include "platform/programs.h"
#include "platform/run_program.h"
#include "support/coro_test.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

namespace {

// Prints the PATH it was started with, as it was given (a shell would set its own
// when there is none), on one line: "PATH=..." or nothing.
const QByteArray kPrintsItsPath = "#!/bin/sh\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /bin/grep '^PATH='\n";

// The same for the loader's library search list.
const QByteArray kPrintsItsLibraryPath =
    "#!/bin/sh\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /bin/grep '^LD_LIBRARY_PATH='\n";

bool writeProgram(const QString &path, const QByteArray &text)
{
    return test::writeFile(path, text) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace

class TestProgramEnv : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_bin;
    QByteArray m_path;
    QString m_startFolder;

    QString fill(QString text) const { return text.replace(QStringLiteral("{bin}"), m_bin); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_bin = m_dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(m_bin));
        QVERIFY(writeProgram(m_bin + QStringLiteral("/qv-prints-path"), kPrintsItsPath));
        QVERIFY(writeProgram(m_bin + QStringLiteral("/qv-prints-library-path"), kPrintsItsLibraryPath));
        m_path = qgetenv("PATH");
        m_startFolder = QDir::currentPath();
    }
    void cleanup()
    {
        qputenv("PATH", m_path);
        qunsetenv("LD_LIBRARY_PATH");
        QDir::setCurrent(m_startFolder);
    }

    void cleanPathList_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("clean");
        QTest::newRow("absolute entries kept in order, as written")
            << false << "/usr/bin:/opt/x/../bin/:/bin" << "/usr/bin:/opt/x/../bin/:/bin";
        QTest::newRow("relative and empty entries dropped")
            << false << ":.:/usr/bin::node_modules/.bin:~/bin: /bin:/bin:" << "/usr/bin:/bin";
        QTest::newRow("nothing absolute") << false << ".:bin:" << "";
        QTest::newRow("windows: drive-relative, root-relative and relative dropped")
            << true << "C:\\Windows;;.;C:tools;\\bin;node_modules\\.bin;\"C:\\Program Files\\x\";\\\\srv\\share\\bin"
            << "C:\\Windows;\"C:\\Program Files\\x\";\\\\srv\\share\\bin";
    }
    void cleanPathList()
    {
        QFETCH(bool, windows);
        QFETCH(QString, path);
        QFETCH(QString, clean);
        QCOMPARE(qv::cleanPathList(path, windows ? PathStyle::Windows : PathStyle::Posix), clean);
    }

    // The probes' starter, and the tools' with variables of their own: the child
    // sees only the absolute entries; a PATH with none is not passed at all (an
    // empty PATH is the working folder to some programs).
    void childrenGetPathWithoutRelativeEntries_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("extraPath");  // null: the child is given no PATH of its own
        QTest::addColumn<QByteArray>("seen");
        QTest::newRow("current folder, node_modules/.bin, empty entries")
            << ":.:node_modules/.bin:{bin}::/nonexistent:" << QString() << QByteArray("PATH={bin}:/nonexistent\n");
        QTest::newRow("a PATH the caller sets is cleaned too")
            << "{bin}" << ".:{bin}:" << QByteArray("PATH={bin}\n");
        QTest::newRow("nothing absolute left") << "{bin}" << ".:" << QByteArray();
    }
    void childrenGetPathWithoutRelativeEntries()
    {
        QFETCH(QString, path);
        QFETCH(QString, extraPath);
        QFETCH(QByteArray, seen);
        qputenv("PATH", QFile::encodeName(fill(path)));
        seen.replace("{bin}", QFile::encodeName(m_bin));
        if (extraPath.isNull()) {
            const ProgramOutput out = test::run(runProgram(QStringLiteral("qv-prints-path"), {}, 20'000, m_dir.path()));
            QVERIFY(out.ranToEnd());
            QCOMPARE(out.stdOut, seen);
        }
        ChildSpec spec;
        spec.program = m_bin + QStringLiteral("/qv-prints-path");
        spec.workDir = m_dir.path();
        if (!extraPath.isNull()) spec.extraEnv.insert(QStringLiteral("PATH"), fill(extraPath));
        const ChildOutcome outcome = test::run(runChild(spec));
        QCOMPARE(outcome.end, ChildOutcome::End::Exited);
        QCOMPARE(outcome.out, seen);
    }

    // An empty or relative entry of the loader's search list names the working
    // folder (the workspace) for the libraries of git, rg or a database client: the
    // programs the client starts get only the absolute entries; the user's own
    // command lines get the list as it is.
    void childrenGetLibrarySearchWithoutRelativeEntries_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<bool>("userPath");
        QTest::addColumn<QByteArray>("seen");
        QTest::newRow("trailing empty entry") << QByteArray("/usr/local/lib:") << false
                                              << QByteArray("LD_LIBRARY_PATH=/usr/local/lib\n");
        QTest::newRow("relative and doubled") << QByteArray(":lib:/opt/x/lib::.") << false
                                              << QByteArray("LD_LIBRARY_PATH=/opt/x/lib\n");
        QTest::newRow("nothing absolute") << QByteArray(".:") << false << QByteArray();
        QTest::newRow("the user's own command line") << QByteArray("/usr/local/lib:") << true
                                                     << QByteArray("LD_LIBRARY_PATH=/usr/local/lib:\n");
    }
    void childrenGetLibrarySearchWithoutRelativeEntries()
    {
        QFETCH(QByteArray, list);
        QFETCH(bool, userPath);
        QFETCH(QByteArray, seen);
        qputenv("LD_LIBRARY_PATH", list);
        ChildSpec spec;
        spec.program = m_bin + QStringLiteral("/qv-prints-library-path");
        spec.workDir = m_dir.path();
        spec.userPath = userPath;
        const ChildOutcome outcome = test::run(runChild(spec));
        QCOMPARE(outcome.end, ChildOutcome::End::Exited);
        QCOMPARE(outcome.out, seen);
    }

    // A shell or test command line is the user's own: its PATH is left as it is.
    void userCommandLinesKeepTheirPath()
    {
        const QString raw = fill(QStringLiteral(".:node_modules/.bin:{bin}:"));
        qputenv("PATH", QFile::encodeName(raw));
        ChildSpec spec;
        spec.program = m_bin + QStringLiteral("/qv-prints-path");
        spec.userPath = true;
        const ChildOutcome outcome = test::run(runChild(spec));
        QCOMPARE(outcome.end, ChildOutcome::End::Exited);
        QCOMPARE(outcome.out, QByteArray("PATH=") + QFile::encodeName(raw) + '\n');
    }

    // The system opener is found as every program is, not in the folder the client
    // runs in through PATH's ".", and starts with the same clean PATH.
    void openerIsFoundAndStartedWithTheCleanPath()
    {
        const QString here = m_dir.filePath(QStringLiteral("here"));
        const QString planted = m_dir.filePath(QStringLiteral("planted-ran"));
        const QString opened = m_dir.filePath(QStringLiteral("opened"));
        QVERIFY(QDir().mkpath(here));
        for (const char *name : {"xdg-open", "open"}) {
            QVERIFY(writeProgram(here + u'/' + QLatin1String(name),
                                 QStringLiteral("#!/bin/sh\necho ran > '%1'\n").arg(planted).toUtf8()));
            QVERIFY(writeProgram(m_bin + u'/' + QLatin1String(name),
                                 kPrintsItsPath.chopped(1) + QStringLiteral(" > '%1'\n").arg(opened).toUtf8()));
        }
        QVERIFY(QDir::setCurrent(here));
        qputenv("PATH", QFile::encodeName(fill(QStringLiteral(".:{bin}:"))));
        const auto opener = makeSystemOpener();
        const bool ok = test::run(opener->open(m_dir.filePath(QStringLiteral("some.txt"))));
        QVERIFY(!QFile::exists(planted));
        QVERIFY(ok);
        // A launcher that outlasts the launch wait is left running: what it writes is
        // read once it wrote its line.
        (void)QTest::qWaitFor(
            [&] {
                QFile written(opened);
                return written.open(QIODevice::ReadOnly) && written.readAll().endsWith('\n');
            },
            qv::test::kWaitBoundMs);
        QFile record(opened);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(record.readAll(), QByteArray("PATH=") + QFile::encodeName(m_bin) + '\n');
    }
};

QTEST_GUILESS_MAIN(TestProgramEnv)
#include "tst_program_env.moc"
