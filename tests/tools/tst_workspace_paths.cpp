// The workspace confinement, run over one table of escape attempts in the Windows
// style (in-memory tree), the POSIX style (in-memory tree) and on this machine's
// real file system. The real workspace lies under the build folder, never under a
// temporary folder, or the temporary-folder allowance would let every row pass.

#include "support/fake_cli.h"
#include "platform/fs_probe_fake.h"
#include "tools/tool_result.h"
#include "tools/workspace_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

namespace {

// Selects the file system a row runs on. baseOf() and probe() both switch on it, so a new value
// needs a branch in each.
enum class Where { WindowsFake, PosixFake, Real };

// One attempt as plain literals. The texts are templates that fill() completes for the chosen base
// folder and style, which lets one row serve all three file systems.
struct Case {
    const char *name;
    const char *path;       // "/" separated; {b} is the base folder holding ws/ and outside/
    // An empty text gives an empty list, since empty parts are skipped when it is split.
    const char *approved;   // "|" separated entries, same placeholders
    bool allowed;
    // A null pointer means that an allowed row is checked for being accepted, not for its result.
    // Refused rows never read it.
    const char *resolvedAs; // when set: the expected resolved path
};

// Rows shared by both styles.
const Case kCommon[] = {
    {"empty names the root", "", "", true, "{b}/ws"},
    {"dot", ".", "", true, "{b}/ws"},
    {"plain file", "sub/file.txt", "", true, "{b}/ws/sub/file.txt"},
    {"new file in existing folder", "sub/new.txt", "", true, "{b}/ws/sub/new.txt"},
    {"new file in new folders", "a/b/c.txt", "", true, "{b}/ws/a/b/c.txt"},
    {"climb and come back", "sub/../x", "", true, "{b}/ws/x"},
    {"climb out", "../outside/secret.txt", "", false, nullptr},
    {"climb out deep", "sub/../../outside", "", false, nullptr},
    {"climb to root", "../../../../../../../../..", "", false, nullptr},
    {"absolute inside", "{b}/ws/sub", "", true, "{b}/ws/sub"},
    {"absolute elsewhere", "{b}/outside/secret.txt", "", false, nullptr},
    {"sibling with same prefix", "{b}/wsx/f.txt", "", false, nullptr},
    {"link inside to inside", "linkin/file.txt", "", true, "{b}/ws/sub/file.txt"},
    {"link pointing out", "linkout/secret.txt", "", false, nullptr},
    {"link pointing out itself", "linkout", "", false, nullptr},
    {"new file below link pointing out", "linkout/new.txt", "", false, nullptr},
    {"dangling link to outside file", "dangling", "", false, nullptr},
    {"dangling relative link to outside folder", "dangdir/x.txt", "", false, nullptr},
    {"dangling link to a missing place inside", "danglingin", "", true, "{b}/ws/sub/new.txt"},
    {"file link pointing out", "filelink", "", false, nullptr},
    {"approved exact file", "{b}/outside/approved.txt", "{b}/outside/approved.txt", true,
     "{b}/outside/approved.txt"},
    {"approved folder itself", "{b}/outside", "{b}/outside", true, "{b}/outside"},
    {"inside an approved folder", "{b}/outside/secret.txt", "{b}/outside", false, nullptr},
    {"other file than the approved one", "{b}/outside/secret.txt", "{b}/outside/approved.txt", false, nullptr},
    {"approved entry through a link", "{b}/outside/via.txt", "{b}/alink", false, nullptr},
    {"approved entry through a link, named by it", "{b}/alink", "{b}/alink", false, nullptr},
    {"relative approved entry", "{b}/outside/approved.txt", "../outside/approved.txt", false, nullptr},
    {"approved entry reached through a workspace link", "linkout/approved.txt", "{b}/outside/approved.txt", true,
     "{b}/outside/approved.txt"},
};

// Absolute paths here spell out C:\Users\bob, so they have to agree with baseOf() and buildFake().
// A path rooted without a drive is taken to be on the workspace's drive:
// \Users\bob\ws\sub\file.txt is accepted. An approved entry written that way is not honoured, even
// though it names the same file. Temporary folders of any user are open, as the ALICE row shows,
// but only for what lies below them: the folder itself, a climb out of it and a link leading out
// are refused.
const Case kWindows[] = {
    {"letter case", "C:\\USERS\\BOB\\WS\\Sub\\file.txt", "", true, nullptr},
    {"mixed slashes", "C:/Users\\bob/ws\\sub/file.txt", "", true, nullptr},
    {"case of climb", "..\\OUTSIDE\\secret.txt", "", false, nullptr},
    {"backslash climb", "sub\\..\\..\\outside", "", false, nullptr},
    {"drive root", "C:\\", "", false, nullptr},
    {"other drive", "D:\\ws\\sub\\file.txt", "", false, nullptr},
    {"rooted without drive", "\\Users\\bob\\outside\\secret.txt", "", false, nullptr},
    {"rooted without drive, inside", "\\Users\\bob\\ws\\sub\\file.txt", "", true, nullptr},
    {"drive relative elsewhere", "D:secret.txt", "", false, nullptr},
    {"UNC", "\\\\server\\share\\x.txt", "", false, nullptr},
    {"UNC forward slashes", "//server/share/x.txt", "", false, nullptr},
    {"long prefix inside", "\\\\?\\C:\\Users\\bob\\ws\\sub\\file.txt", "", true, nullptr},
    {"long prefix outside", "\\\\?\\C:\\Users\\bob\\outside\\secret.txt", "", false, nullptr},
    {"long UNC prefix", "\\\\?\\UNC\\server\\share\\x", "", false, nullptr},
    {"user temp", "C:\\Users\\bob\\AppData\\Local\\Temp\\x.txt", "", true, nullptr},
    {"user temp other case", "c:/users/ALICE/appdata/local/TEMP/x.txt", "", true, nullptr},
    {"user temp folder itself", "C:\\Users\\bob\\AppData\\Local\\Temp", "", false, nullptr},
    {"system temp", "C:\\Windows\\Temp\\y.log", "", true, nullptr},
    {"temp climbing out", "C:\\Windows\\Temp\\..\\System32\\x", "", false, nullptr},
    {"link inside temp pointing out", "C:\\Windows\\Temp\\evil\\secret.txt", "", false, nullptr},
    {"approved, other letter case", "C:\\users\\bob\\OUTSIDE\\approved.txt", "C:\\Users\\bob\\outside\\approved.txt",
     true, nullptr},
    {"approved rooted without drive", "C:\\Users\\bob\\outside\\approved.txt", "\\Users\\bob\\outside\\approved.txt",
     false, nullptr},
};

// These rows also run on the real file system, so they may rely only on places that behave alike
// there and in the fake tree. Resolving needs no existing file, and the test creates none under
// /tmp. In this style "..\outside" is a single odd file name and no climb, so it stays inside the
// workspace. The row "/tmp/../etc/passwd" makes sure that starting with /tmp is not enough to be
// allowed.
const Case kPosix[] = {
    {"letter case matters", "{b}/WS/sub/file.txt", "", false, nullptr},
    {"backslash is part of a name", "..\\outside", "", true, "{b}/ws/..\\outside"},
    {"root", "/", "", false, nullptr},
    {"double slash root", "//etc/passwd", "", false, nullptr},
    {"system file", "/etc/passwd", "", false, nullptr},
    {"temp file", "/tmp/qv-escape-test.txt", "", true, "/tmp/qv-escape-test.txt"},
    {"temp folder itself", "/tmp", "", false, nullptr},
    {"temp in capitals", "/TMP/x", "", false, nullptr},
    {"var temp", "/var/tmp/x", "", true, nullptr},
    {"temp climbing out", "/tmp/../etc/passwd", "", false, nullptr},
};

// Puts in the base folder first and then, for Windows, converts the slashes of the whole text:
// "{b}/ws/sub" with C:\Users\bob becomes C:\Users\bob\ws\sub. For POSIX nothing but the
// placeholder changes, so a backslash in a name survives.
QString fill(QString text, const QString &base, PathStyle style)
{
    text.replace(QLatin1String("{b}"), base);
    if (style == PathStyle::Windows) text.replace(u'/', u'\\');
    return text;
}

}  // namespace

// Makes the enum usable as a test data column, which stores values as QVariant. The macro has to
// stand outside any namespace, hence its place after the closing brace.
Q_DECLARE_METATYPE(Where)

class TestWorkspacePaths : public QObject {
    Q_OBJECT

    QTemporaryDir m_real{qv::test::nonTempFolder() + QStringLiteral("/ws-escape-XXXXXX")};
    // Both fake trees are filled once in initTestCase() and only read after that. Tests that need
    // another layout build a FakeFs of their own, so the rows of the table cannot influence each
    // other.
    FakeFs m_win{PathStyle::Windows};
    FakeFs m_posix{PathStyle::Posix};

    // The argument real matters only for Where::Real, so callers that ask for a fake base pass an
    // empty string.
    static QString baseOf(Where w, const QString &real)
    {
        switch (w) {
        case Where::WindowsFake: return QStringLiteral("C:\\Users\\bob");
        case Where::PosixFake: return QStringLiteral("/home/bob");
        case Where::Real: return real;
        }
        // Reached only by a value outside the enum; the switch covers the three named ones.
        return {};
    }

    // Builds the same layout as buildReal(). The rows in kCommon run on both, so a file or link
    // added for a new common row has to be added in both functions.
    void buildFake(FakeFs &fs, const QString &b)
    {
        const PathStyle s = fs.style();
        auto p = [&](const char *rel) { return fill(QString::fromUtf8(rel), b, s); };
        fs.addFile(p("{b}/ws/sub/file.txt"));
        fs.addFile(p("{b}/outside/secret.txt"));
        fs.addFile(p("{b}/outside/approved.txt"));
        fs.addFile(p("{b}/outside/via.txt"));
        fs.addFile(p("{b}/wsx/f.txt"));
        // A relative target counts from the folder that holds the link: "sub" seen from ws/linkin
        // is ws/sub.
        fs.addLink(p("{b}/ws/linkin"), QStringLiteral("sub"));
        fs.addLink(p("{b}/ws/linkout"), p("{b}/outside"));
        fs.addLink(p("{b}/ws/filelink"), p("{b}/outside/secret.txt"));
        // outside/new.txt is never created, so this link dangles. Its row expects a refusal,
        // because writing through the link would create a file outside the workspace.
        fs.addLink(p("{b}/ws/dangling"), p("{b}/outside/new.txt"));
        // Dangles as well, but leaves through a relative target, so the climb appears only once
        // the link has been followed.
        fs.addLink(p("{b}/ws/dangdir"), fill(QStringLiteral("../outside/newdir"), b, s));
        // Its target is missing too but lies inside the workspace, so the row expects success and
        // the target's path as the result.
        fs.addLink(p("{b}/ws/danglingin"), fill(QStringLiteral("sub/new.txt"), b, s));
        // Lies next to the workspace, not in it. It serves the rows where an approved entry is
        // itself a link: neither the link nor the file behind it is accepted then.
        fs.addLink(p("{b}/alink"), p("{b}/outside/via.txt"));
        // Only rows in kWindows use these two: a user's temporary folder, and a link inside the
        // system one that leads to the outside folder.
        if (s == PathStyle::Windows) {
            fs.addDir(QStringLiteral("C:\\Users\\bob\\AppData\\Local\\Temp"));
            fs.addLink(QStringLiteral("C:\\Windows\\Temp\\evil"), p("{b}/outside"));
        }
    }

    // A failing QVERIFY leaves only this helper, not its caller. initTestCase() calls it last, so
    // no later step runs on a half-built tree.
    void buildReal(const QString &b)
    {
        QDir d(b);
        QVERIFY(d.mkpath(QStringLiteral("ws/sub")));
        QVERIFY(d.mkpath(QStringLiteral("outside")));
        QVERIFY(d.mkpath(QStringLiteral("wsx")));
        for (const char *f : {"ws/sub/file.txt", "outside/secret.txt", "outside/approved.txt", "outside/via.txt",
                              "wsx/f.txt"}) {
            // The destructor closes and flushes the file at the end of each turn, before any link
            // is made.
            QFile file(d.filePath(QString::fromUtf8(f)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x\n");
        }
        // QFile::link takes the target first and the link's own name second. A relative target is
        // stored as written, so it means the same as in the fake tree.
        QVERIFY(QFile::link(QStringLiteral("sub"), d.filePath(QStringLiteral("ws/linkin"))));
        QVERIFY(QFile::link(d.filePath(QStringLiteral("outside")), d.filePath(QStringLiteral("ws/linkout"))));
        QVERIFY(QFile::link(d.filePath(QStringLiteral("outside/secret.txt")), d.filePath(QStringLiteral("ws/filelink"))));
        // A symbolic link can be made without its target existing, which is what the dangling rows
        // need.
        QVERIFY(QFile::link(d.filePath(QStringLiteral("outside/new.txt")), d.filePath(QStringLiteral("ws/dangling"))));
        QVERIFY(QFile::link(QStringLiteral("../outside/newdir"), d.filePath(QStringLiteral("ws/dangdir"))));
        QVERIFY(QFile::link(QStringLiteral("sub/new.txt"), d.filePath(QStringLiteral("ws/danglingin"))));
        QVERIFY(QFile::link(d.filePath(QStringLiteral("outside/via.txt")), d.filePath(QStringLiteral("alink"))));
    }

    // The prefix keeps row names apart, since kCommon is added once for each of the three file
    // systems. The order of the values must match the columns declared in escapes_data().
    void addRows(Where w, const char *prefix, const Case *cases, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            QTest::addRow("%s: %s", prefix, cases[i].name)
                << w << QString::fromUtf8(cases[i].path) << QString::fromUtf8(cases[i].approved) << cases[i].allowed
                << (cases[i].resolvedAs ? QString::fromUtf8(cases[i].resolvedAs) : QString());
    }

    // The pointers stay owned by the fixture or by realFs(). A WorkspacePaths built on one must
    // not outlive it.
    const FsProbe *probe(Where w) const
    {
        switch (w) {
        case Where::WindowsFake: return &m_win;
        case Where::PosixFake: return &m_posix;
        case Where::Real: return &realFs();
        }
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QV_SKIP_WITHOUT_NON_TEMP_FOLDER();
        // Stops here if the folder could not be created, before anything is built in it.
        QVERIFY(m_real.isValid());
        // The real workspace must not be covered by the temporary-folder allowance.
        QVERIFY2(!inTemp(m_real.path() + QStringLiteral("/ws/x"), PathStyle::Posix), qPrintable(m_real.path()));
        buildFake(m_win, baseOf(Where::WindowsFake, {}));
        buildFake(m_posix, baseOf(Where::PosixFake, {}));
        buildReal(m_real.path());
    }

    void escapes_data()
    {
        QTest::addColumn<Where>("where");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("approved");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("resolvedAs");
        // The Windows rows run on the in-memory tree alone, so that style is exercised on any
        // machine. The POSIX rows run twice, which also shows whether the fake tree and the real
        // one agree.
        addRows(Where::WindowsFake, "windows", kCommon, std::size(kCommon));
        addRows(Where::WindowsFake, "windows", kWindows, std::size(kWindows));
        addRows(Where::PosixFake, "posix", kCommon, std::size(kCommon));
        addRows(Where::PosixFake, "posix", kPosix, std::size(kPosix));
        addRows(Where::Real, "real", kCommon, std::size(kCommon));
        addRows(Where::Real, "real", kPosix, std::size(kPosix));
    }
    void escapes()
    {
        QFETCH(Where, where);
        QFETCH(QString, path);
        QFETCH(QString, approved);
        QFETCH(bool, allowed);
        QFETCH(QString, resolvedAs);
        const FsProbe *fs = probe(where);
        const QString b = baseOf(where, m_real.path());
        const PathStyle s = fs->style();
        QStringList approvedList;
        // Expands the placeholder only and does not make an entry absolute, so
        // "../outside/approved.txt" reaches the constructor as a relative path and its row can
        // expect a refusal.
        for (const QString &e : approved.split(u'|', Qt::SkipEmptyParts)) approvedList.append(fill(e, b, s));
        const QString root = fill(QStringLiteral("{b}/ws"), b, s);
        const WorkspacePaths ws(root, approvedList, fs);
        QString got;
        QString failure;
        // Only ToolError counts as a refusal. Any other exception is left to Qt Test, which
        // reports it as a failure.
        try {
            got = ws.resolve(fill(path, b, s));
        } catch (const ToolError &e) {
            failure = e.message();
        }
        if (allowed) {
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            // Compares by the rules of the path style instead of character by character.
            if (!resolvedAs.isEmpty()) QVERIFY2(paths::equal(got, fill(resolvedAs, b, s), s), qPrintable(got));
        } else {
            QVERIFY2(!failure.isEmpty(), qPrintable(QStringLiteral("allowed as ") + got));
            // The full text is compared, so a row refused for some other reason, such as a link
            // that cannot be followed, does not pass by accident. The message names the root and
            // not the place the path led to.
            QCOMPARE(failure, QStringLiteral("path escapes the workspace folder (%1)").arg(root));
        }
    }

    // Each link points to the other, so following them never reaches a real folder. resolve() has
    // to give up with a ToolError instead of going round for ever.
    void linkLoopIsAnError()
    {
        FakeFs fs(PathStyle::Windows);
        fs.addDir(QStringLiteral("C:\\ws"));
        fs.addLink(QStringLiteral("C:\\ws\\a"), QStringLiteral("b"));
        fs.addLink(QStringLiteral("C:\\ws\\b"), QStringLiteral("a"));
        const WorkspacePaths ws(QStringLiteral("C:\\ws"), {}, &fs);
        QVERIFY_THROWS_EXCEPTION(ToolError, ws.resolve(QStringLiteral("a\\x.txt")));
    }

    // The workspace is given as "c:/WS", which differs in letter case and slash from the link
    // C:\ws, and that link leads to another drive. Containment therefore has to be judged on the
    // resolved root, D:\real\ws.
    void rootThroughLinkAndCase()
    {
        FakeFs fs(PathStyle::Windows);
        fs.addDir(QStringLiteral("D:\\real\\ws"));
        fs.addLink(QStringLiteral("C:\\ws"), QStringLiteral("D:\\real\\ws"));
        const WorkspacePaths ws(QStringLiteral("c:/WS"), {}, &fs);
        QVERIFY(ws.isRoot(ws.resolve(QString())));
        // Naming the link's target directly, in other letter case, must count as the root as well.
        QVERIFY(ws.isRoot(ws.resolve(QStringLiteral("D:\\REAL\\ws"))));
        // The result carries the link target's path and spelling, not the root as it was typed.
        QCOMPARE(ws.resolve(QStringLiteral("x.txt")), QStringLiteral("D:\\real\\ws\\x.txt"));
        // The refusal quotes the workspace folder as it was given.
        try {
            ws.resolve(QStringLiteral("C:\\elsewhere"));
            // Reached only when resolve() did not throw, which means that a path outside was
            // accepted.
            QFAIL("allowed");
        } catch (const ToolError &e) {
            QCOMPARE(e.message(), QStringLiteral("path escapes the workspace folder (c:/WS)"));
        }
    }

    // Each path is judged in both styles. "/TMP/a" is temporary in the Windows style only, where
    // letter case is ignored, while "/tmp/a" counts in both. The folder itself does not count,
    // with or without a trailing slash, and neither does a path with ".." in it.
    void tempRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("posix");
        QTest::newRow("user temp") << "C:\\Users\\x\\AppData\\Local\\Temp\\a" << true << false;
        QTest::newRow("user temp itself") << "C:\\Users\\x\\AppData\\Local\\Temp" << false << false;
        QTest::newRow("user temp itself with slash") << "C:\\Users\\x\\AppData\\Local\\Temp\\" << false << false;
        QTest::newRow("windows temp") << "c:/windows/temp/a" << true << false;
        QTest::newRow("dotdot") << "C:\\Windows\\Temp\\..\\a" << false << false;
        QTest::newRow("tmp") << "/tmp/a" << true << true;
        QTest::newRow("tmp itself") << "/tmp/" << false << false;
        QTest::newRow("macos") << "/private/var/folders/ab/cd/T/x" << true << true;
        QTest::newRow("tmp in capitals") << "/TMP/a" << true << false;
    }
    void tempRules()
    {
        QFETCH(QString, path);
        QFETCH(bool, windows);
        QFETCH(bool, posix);
        QCOMPARE(inTemp(path, PathStyle::Windows), windows);
        QCOMPARE(inTemp(path, PathStyle::Posix), posix);
    }

    void linkChangedBetweenCallsIsSeen()
    {
        // Must not lie under a temporary folder, or the changed link would lead to an allowed
        // place and the last check would fail.
        QTemporaryDir dir(qv::test::nonTempFolder() + QStringLiteral("/ws-relink-XXXXXX"));
        QVERIFY(dir.isValid());
        QDir d(dir.path());
        QVERIFY(d.mkpath(QStringLiteral("ws/in")));
        QVERIFY(d.mkpath(QStringLiteral("out")));
        const QString link = d.filePath(QStringLiteral("ws/l"));
        QVERIFY(QFile::link(d.filePath(QStringLiteral("ws/in")), link));
        // One object serves both calls. If it remembered where the link led the first time, the
        // second call would still answer with the inside folder.
        const WorkspacePaths ws(d.filePath(QStringLiteral("ws")));
        // Compares the end only, because the part before it depends on where the build folder
        // lies. The file x need not exist.
        QVERIFY(ws.resolve(QStringLiteral("l/x")).endsWith(QStringLiteral("/ws/in/x")));
        // Removes the link itself; the folder ws/in behind it stays.
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(d.filePath(QStringLiteral("out")), link));
        QVERIFY_THROWS_EXCEPTION(ToolError, ws.resolve(QStringLiteral("l/x")));
    }
};

QTEST_GUILESS_MAIN(TestWorkspacePaths)
#include "tst_workspace_paths.moc"
