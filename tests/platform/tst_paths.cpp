/*
 * Checks the path rules and the program search for both path styles on one machine, since the
 * style is passed as an argument instead of being taken from the host. The path functions are fed
 * plain strings from data tables, each table paired with the method that reads its rows. Link and
 * Windows search rules run against an in-memory file system that is filled by the test first. Only
 * the last method uses real files and the real PATH, and it swaps the search environment for the
 * length of a scope, so the order of its steps matters.
 */
#include "platform/fs_probe_fake.h"
#include "platform/paths.h"
#include "platform/programs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

// Test data columns are kept through Qt's meta-type system, which has to know this enum before
// addColumn and QFETCH can carry it. The macro belongs at global scope, hence the qualified name.
Q_DECLARE_METATYPE(qv::PathStyle)

class TestPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void normalize_data()
    {
        QTest::addColumn<PathStyle>("style");
        // Values are streamed into a row in the order the columns are added, and a plain string
        // literal is stored as a QString, so these columns must stay QString.
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win both slashes") << W << "C:/ws\\sub//x.txt" << "C:\\ws\\sub\\x.txt";
        QTest::newRow("win dots folded") << W << "C:\\ws\\sub\\..\\.\\x" << "C:\\ws\\x";
        // The root is never removed: both ".." find nothing below "C:\" and are dropped, leaving
        // "C:\x".
        QTest::newRow("win dotdot stops at drive root") << W << "C:\\..\\..\\x" << "C:\\x";
        // The slash is turned round but the drive letter keeps its case; case is ignored when
        // comparing, not rewritten here. The separator stays because it belongs to the root,
        // unlike the one after "C:\ws\".
        QTest::newRow("win drive root kept") << W << "c:/" << "c:\\";
        QTest::newRow("win drive root after climb") << W << "C:\\ws\\.." << "C:\\";
        QTest::newRow("win trailing separator dropped") << W << "C:\\ws\\" << "C:\\ws";
        QTest::newRow("win long prefix") << W << "\\\\?\\C:\\ws\\x" << "C:\\ws\\x";
        QTest::newRow("win long prefix forward") << W << "//?/C:/ws/x" << "C:\\ws\\x";
        // Here the prefix is not just cut off: "\\?\UNC\" gives way to "\\", so the result is
        // still a share and not a relative "srv\share\x".
        QTest::newRow("win long UNC prefix") << W << "\\\\?\\UNC\\srv\\share\\x" << "\\\\srv\\share\\x";
        QTest::newRow("win UNC") << W << "//srv/share/a/../b" << "\\\\srv\\share\\b";
        // Server and share together form the root, so neither ".." can take "share" away and
        // "other" lands directly under it.
        QTest::newRow("win UNC cannot climb over share") << W << "\\\\srv\\share\\..\\..\\other" << "\\\\srv\\share\\other";
        // The first inner ".." cancels "a"; the next has only a leading ".." before it, which
        // cannot be cancelled, so it is kept and two remain.
        QTest::newRow("win relative keeps leading dotdot") << W << "..\\a\\..\\..\\b" << "..\\..\\b";
        QTest::newRow("win rooted without drive") << W << "\\x\\..\\y" << "\\y";
        // Empty stays empty and is not turned into ".", whereas a relative path that folds away to
        // nothing, such as "a/.." below, does become ".".
        QTest::newRow("win empty") << W << "" << "";
        QTest::newRow("win dot") << W << "." << ".";
        QTest::newRow("posix slashes") << P << "/a//b/./c/" << "/a/b/c";
        QTest::newRow("posix backslash is a name") << P << "/a\\b" << "/a\\b";
        QTest::newRow("posix dotdot at root") << P << "/../../etc" << "/etc";
        QTest::newRow("posix double leading slash") << P << "//etc/passwd" << "/etc/passwd";
        QTest::newRow("posix relative climb") << P << "a/../../b" << "../b";
        QTest::newRow("posix to root") << P << "/a/.." << "/";
        QTest::newRow("posix relative to nothing") << P << "a/.." << ".";
    }
    void normalize()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(paths::normalize(in, style), out);
    }

    void absoluteAndRoot_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("root");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("drive") << W << "D:\\x" << "D:\\";
        QTest::newRow("drive slash") << W << "d:/x" << "d:\\";
        // A drive without a separator depends on that drive's current folder, so it has no root
        // and does not count as absolute. The same goes for "\x", which lacks the drive.
        QTest::newRow("drive relative") << W << "C:x" << "";
        QTest::newRow("rooted no drive") << W << "\\x" << "";
        QTest::newRow("unc") << W << "\\\\srv\\share\\x" << "\\\\srv\\share\\";
        QTest::newRow("long") << W << "\\\\?\\C:\\x" << "C:\\";
        QTest::newRow("relative") << W << "a\\b" << "";
        QTest::newRow("posix abs") << P << "/x" << "/";
        QTest::newRow("posix drive is relative") << P << "C:/x" << "";
    }
    void absoluteAndRoot()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, in);
        QFETCH(QString, root);
        QCOMPARE(paths::rootOf(in, style), root);
        // An empty root in the table doubles as the expectation that the path is not absolute, so
        // the two functions cannot drift apart.
        QCOMPARE(paths::isAbsolute(in, style), !root.isEmpty());
    }

    void joinRules_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QString>("out");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win relative") << W << "C:\\ws" << "sub/x" << "C:\\ws\\sub\\x";
        QTest::newRow("win absolute other drive") << W << "C:\\ws" << "D:\\x" << "D:\\x";
        // A rooted path replaces the base's folders but not its drive: "E:\ws" with "\x" gives
        // "E:\x".
        QTest::newRow("win rooted takes drive") << W << "E:\\ws" << "\\x" << "E:\\x";
        // The drives match without regard to case, so "x" goes below the base and the base's
        // spelling "C:" is kept. With another drive the base folder says nothing about it, and the
        // next row starts from that drive's root.
        QTest::newRow("win drive relative same drive") << W << "C:\\ws" << "c:x" << "C:\\ws\\x";
        QTest::newRow("win drive relative other drive") << W << "C:\\ws" << "D:x" << "D:\\x";
        QTest::newRow("win climb out") << W << "C:\\ws" << "..\\x" << "C:\\x";
        QTest::newRow("win empty") << W << "C:\\ws" << "" << "C:\\ws";
        QTest::newRow("posix relative") << P << "/ws" << "a/b" << "/ws/a/b";
        QTest::newRow("posix absolute") << P << "/ws" << "/etc" << "/etc";
        QTest::newRow("posix climb") << P << "/ws" << "../x" << "/x";
    }
    void joinRules()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, base);
        QFETCH(QString, rel);
        QFETCH(QString, out);
        QCOMPARE(paths::join(base, rel, style), out);
    }

    // Within is strict: a path is not within itself, so the rows that are equal expect false in
    // the last column.
    void compare_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        QTest::addColumn<bool>("aWithinB");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win case") << W << "C:\\WS\\A.txt" << "c:\\ws" << false << true;
        QTest::newRow("win slashes") << W << "c:/ws/a" << "C:\\WS\\A" << true << false;
        // A bare string prefix test would accept this row, because "C:\wsx" begins with "C:\ws";
        // the match has to end at a segment boundary.
        QTest::newRow("win whole segments") << W << "C:\\wsx\\a" << "C:\\ws" << false << false;
        QTest::newRow("win under drive root") << W << "C:\\a" << "C:\\" << false << true;
        QTest::newRow("win other drive") << W << "D:\\ws\\a" << "C:\\ws" << false << false;
        // Case folding on Windows paths covers ASCII letters only, so these two names count as
        // different.
        QTest::newRow("win non-ascii not folded") << W << "C:\\Ä" << "C:\\ä" << false << false;
        QTest::newRow("win long prefix") << W << "\\\\?\\c:\\ws\\a" << "C:\\ws" << false << true;
        QTest::newRow("win unc") << W << "\\\\SRV\\share\\x" << "\\\\srv\\SHARE" << false << true;
        QTest::newRow("posix case matters") << P << "/WS/a" << "/ws" << false << false;
        QTest::newRow("posix whole segments") << P << "/wsx" << "/ws" << false << false;
        QTest::newRow("posix within") << P << "/ws/a/b" << "/ws" << false << true;
        QTest::newRow("posix self") << P << "/ws/" << "/ws" << true << false;
        // The root already ends in its separator, so a check that adds another one before
        // comparing would miss this.
        QTest::newRow("posix under root") << P << "/a" << "/" << false << true;
    }
    void compare()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QFETCH(bool, aWithinB);
        QCOMPARE(paths::equal(a, b, style), equal);
        QCOMPARE(paths::within(a, b, style), aWithinB);
    }

    void parentAndName()
    {
        QCOMPARE(paths::parent(QStringLiteral("C:\\ws\\a.txt"), PathStyle::Windows), QStringLiteral("C:\\ws"));
        QCOMPARE(paths::parent(QStringLiteral("C:\\ws"), PathStyle::Windows), QStringLiteral("C:\\"));
        // The parent of a root is the root itself, so a loop that climbs must stop once the path
        // no longer changes; it will not reach an empty string.
        QCOMPARE(paths::parent(QStringLiteral("C:\\"), PathStyle::Windows), QStringLiteral("C:\\"));
        QCOMPARE(paths::parent(QStringLiteral("\\\\srv\\share\\x"), PathStyle::Windows), QStringLiteral("\\\\srv\\share\\"));
        QCOMPARE(paths::parent(QStringLiteral("/a"), PathStyle::Posix), QStringLiteral("/"));
        QCOMPARE(paths::parent(QStringLiteral("/"), PathStyle::Posix), QStringLiteral("/"));
        QCOMPARE(paths::parent(QStringLiteral("a"), PathStyle::Posix), QStringLiteral("."));
        QCOMPARE(paths::fileName(QStringLiteral("C:/ws/a.txt"), PathStyle::Windows), QStringLiteral("a.txt"));
        QCOMPARE(paths::fileName(QStringLiteral("/"), PathStyle::Posix), QString());
        // The base is matched without case, the remainder keeps its own spelling, and the result
        // uses forward slashes even in the Windows style.
        QCOMPARE(paths::relativeTo(QStringLiteral("C:\\WS\\sub\\a.py"), QStringLiteral("c:\\ws"), PathStyle::Windows),
                 QStringLiteral("sub/a.py"));
        // The root "C:\" is not among the segments.
        QCOMPARE(paths::segments(QStringLiteral("C:\\a\\b"), PathStyle::Windows), (QStringList{"a", "b"}));
    }

    void fakeFsLinks_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::newRow("windows") << PathStyle::Windows;
        QTest::newRow("posix") << PathStyle::Posix;
    }
    void fakeFsLinks()
    {
        QFETCH(PathStyle, style);
        const QString b = style == PathStyle::Windows ? QStringLiteral("C:\\b") : QStringLiteral("/b");
        auto p = [&](const QString &rel) { return paths::join(b, rel, style); };
        FakeFs fs(style);
        // Adding a file also makes its folders: "real" is never added by itself, yet the checks
        // below treat it as a folder.
        fs.addFile(p("real/f.txt"));
        fs.addLink(p("abs"), p("real"));
        // A relative target is read from the folder that holds the link, so this leads to "real"
        // beside it, and "chain" gets there in two steps.
        fs.addLink(p("rel"), QStringLiteral("real"));
        fs.addLink(p("chain"), QStringLiteral("rel"));
        fs.addLink(p("dangling"), p("nowhere/x"));
        // The two links point at each other; resolving them must end with no value instead of
        // running on.
        fs.addLink(p("loop1"), QStringLiteral("loop2"));
        fs.addLink(p("loop2"), QStringLiteral("loop1"));

        QCOMPARE(fs.finalPath(p("abs/f.txt")), std::optional<QString>(p("real/f.txt")));
        QCOMPARE(fs.finalPath(p("chain/f.txt")), std::optional<QString>(p("real/f.txt")));
        QVERIFY(fs.isDir(p("rel")));
        QVERIFY(fs.isLink(p("rel")));
        QVERIFY(!fs.isLink(p("real")));
        QVERIFY(fs.isFile(p("abs/f.txt")));
        // Existence follows the link to its target while isLink and readLink look at the link
        // itself, so a dangling link does not exist and is still a link.
        QVERIFY(!fs.exists(p("dangling")));
        QVERIFY(fs.isLink(p("dangling")));
        QCOMPARE(fs.readLink(p("dangling")), std::optional<QString>(p("nowhere/x")));
        QVERIFY(!fs.finalPath(p("loop1")).has_value());
        // A path that continues below a plain file does not exist.
        QVERIFY(!fs.exists(p("real/f.txt/x")));
        const auto entries = fs.list(p("abs"));
        QVERIFY(entries.has_value());
        QCOMPARE(entries->size(), 1);
        QCOMPARE(entries->first(), (DirEntry{QStringLiteral("f.txt"), EntryKind::File}));
        if (style == PathStyle::Windows) QVERIFY(fs.isFile(QStringLiteral("c:/B/REAL/F.TXT")));
        else QVERIFY(!fs.exists(QStringLiteral("/B/real/f.txt")));
    }

    void programsWindowsRules()
    {
        FakeFs fs(PathStyle::Windows);
        fs.addFile(QStringLiteral("C:\\tools\\rg.exe"));
        fs.addFile(QStringLiteral("C:\\first\\git.cmd"));
        fs.addFile(QStringLiteral("C:\\second\\git.exe"));
        fs.addFile(QStringLiteral("C:\\noext\\bare"));
        fs.addDir(QStringLiteral("C:\\dir\\node.exe"));
        // The list mixes a quoted folder, an empty entry and a relative one among the absolute
        // folders; the quotes have to come off before "C:\tools" can be searched.
        const ProgramEnv env{QStringLiteral("C:\\first;\"C:\\tools\";;relative;C:\\second;C:\\noext;C:\\dir"),
                             QStringLiteral(".EXE;.CMD")};
        QCOMPARE(findProgramIn(QStringLiteral("rg"), env, PathStyle::Windows, fs),
                 std::optional<QString>(QStringLiteral("C:\\tools\\rg.exe")));
        // The first PATH folder wins; inside it PATHEXT order decides.
        QCOMPARE(findProgramIn(QStringLiteral("git"), env, PathStyle::Windows, fs),
                 std::optional<QString>(QStringLiteral("C:\\first\\git.cmd")));
        // A name that already carries its extension is not matched by "git.cmd", so the search
        // passes the first folder and finds the file in the second.
        QCOMPARE(findProgramIn(QStringLiteral("git.exe"), env, PathStyle::Windows, fs),
                 std::optional<QString>(QStringLiteral("C:\\second\\git.exe")));
        // A file without an extension is no program under the Windows rules, and on the next line
        // a folder named "node.exe" is not one either.
        QVERIFY(!findProgramIn(QStringLiteral("bare"), env, PathStyle::Windows, fs));
        QVERIFY(!findProgramIn(QStringLiteral("node"), env, PathStyle::Windows, fs));
        // With no PATH nothing is found, not even through the default extensions used in the next
        // check.
        QVERIFY(!findProgramIn(QStringLiteral("rg"), ProgramEnv{}, PathStyle::Windows, fs));
        // Default PATHEXT when none is set.
        QCOMPARE(findProgramIn(QStringLiteral("rg"), ProgramEnv{QStringLiteral("C:\\tools"), {}}, PathStyle::Windows, fs),
                 std::optional<QString>(QStringLiteral("C:\\tools\\rg.exe")));
    }

    void programsPosixAndSeam()
    {
        // Installed programs are found on the real PATH.
        const auto git = findProgram(QStringLiteral("git"));
        // This needs git installed on the machine that runs the tests; the path found is compared
        // again at the end.
        QVERIFY(git.has_value());
        QVERIFY(QFileInfo(*git).isExecutable());

        QTemporaryDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/prog-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString exe = dir.filePath(QStringLiteral("tool"));
        const QString plain = dir.filePath(QStringLiteral("notexec"));
        for (const QString &f : {exe, plain}) {
            QFile file(f);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
        }
        // Both files hold the same text, so the owner's execute bit is the only thing that tells
        // them apart in the search below.
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
            // While this object lives, findProgram searches its environment in place of the real
            // one; that git is no longer found shows the real PATH is not used as a fallback.
            ScopedProgramEnv seam(ProgramEnv{QStringLiteral("relative:") + dir.path(), {}});
            QCOMPARE(findProgram(QStringLiteral("tool")), std::optional<QString>(exe));
            QVERIFY(!findProgram(QStringLiteral("notexec")));
            QVERIFY(!findProgram(QStringLiteral("git")));
        }
        {
            ScopedProgramEnv empty(ProgramEnv{});
            QVERIFY(!findProgram(QStringLiteral("git")));
            QVERIFY(!findProgram(QStringLiteral("rg")));
        }
        // Must come after both scopes have closed: it shows that the real environment is back and
        // that no empty result from inside them lingers.
        QCOMPARE(findProgram(QStringLiteral("git")), git);
    }
};

// Sets up a QCoreApplication without a GUI, which applicationDirPath above depends on.
QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
