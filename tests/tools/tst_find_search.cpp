// find_files and search_files over their three roads: ripgrep (the real PATH),
// git (a PATH holding git alone) and the own walk (an empty PATH).

#include "support/fake_cli.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "tools/executor.h"
#include "tools/find_search.h"

#include "platform/programs.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

// Runs find_files and search_files through LocalToolExecutor on real folders and compares the
// observation text, often to the letter. initTestCase builds one git workspace that most of the
// tool tests share, so it must succeed before them, and a test that changes the tree has to leave
// it fit for the later ones. The data functions built on roads() feed a road name to call(), which
// sets the program environment for that road and runs the tool to its end. Tests that need their
// own sizes, a fake searcher or a specially configured repository build a separate temporary
// folder instead.
class TestFindSearch : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/search-XXXXXX")};
    QString m_gitOnly;  // a folder holding only a link to git
    // The workspace is a subfolder so that the git link folder can lie beside it and stay out of
    // listings. It also means that ".." names a folder that exists.
    QString ws() const { return m_dir.filePath(QStringLiteral("ws")); }

    // A failed QVERIFY returns from this helper only. The test is marked as failed, but the caller
    // goes on with its next statement.
    void put(const QString &rel, const QByteArray &bytes)
    {
        QVERIFY(test::writeFile(ws() + u'/' + rel, bytes));
    }

    // The road is chosen only by which programs can be found. Any name other than rg or git, such
    // as "walk", falls through to an empty environment.
    ProgramEnv roadEnv(const QString &road) const
    {
        if (road == QLatin1String("rg")) return ProgramEnv{qEnvironmentVariable("PATH"), {}};
        if (road == QLatin1String("git")) return ProgramEnv{m_gitOnly, {}};
        return ProgramEnv{};
    }

    ToolExecResult call(const QString &road, const QString &tool, const QJsonObject &args)
    {
        // This must be a named local declared before the run: a temporary would be gone at the end
        // of its own statement, before the tool looks for a program.
        ScopedProgramEnv env(roadEnv(road));
        const LocalToolExecutor ex(ws());
        return test::run(ex.execute(tool, args));
    }

    // The row name and the value are the same word, so a failure report names the road and the
    // value goes straight into call().
    static void roads()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("rg") << "rg";
        QTest::newRow("git") << "git";
        QTest::newRow("walk") << "walk";
    }

private Q_SLOTS:
    void initTestCase()
    {
        QV_SKIP_WITHOUT_NON_TEMP_FOLDER();
        QVERIFY(m_dir.isValid());
        // Checked up front because without ripgrep the rg rows would be answered by another road
        // and would no longer test what they name.
        QVERIFY2(findProgram(QStringLiteral("rg")), "ripgrep must be installed");
        const auto git = findProgram(QStringLiteral("git"));
        QVERIFY2(git, "git must be installed");
        m_gitOnly = m_dir.filePath(QStringLiteral("gitbin"));
        QVERIFY(QDir().mkpath(m_gitOnly));
        // A link in a folder of its own is used because the folder git really lives in may hold rg
        // as well, and the git road would then find ripgrep.
        QVERIFY(QFile::link(*git, m_gitOnly + QStringLiteral("/git")));

        put(QStringLiteral("docs/README.md"), "Read me first\n");
        put(QStringLiteral("src/app.py"), "def main():\n    print('Hello World')\n");
        put(QStringLiteral("src/util/test_x.py"), "x = 'hello there'\n");
        put(QStringLiteral("test_top.py"), "import os\n");
        // The outer spaces and the CRLF ending are there for ownWalkForms, which expects the line
        // back as "hello crlf".
        put(QStringLiteral("crlf.txt"), "  hello crlf  \r\nsecond\r\n");
        // Only the name contains hello, so a hit on this file must come from name matching.
        put(QStringLiteral("hello.md"), "nothing inside\n");
        put(QStringLiteral("paren.txt"), "call(x\n");
        put(QStringLiteral("bad.txt"), "hello \xff\xfe\n");
        // The size is exact: 999,989 letters plus the 12 bytes of "\nneedle one\n" make 1,000,001
        // bytes. The needle sits at the very end, so it would show up if the own walk read the
        // file.
        put(QStringLiteral("big.txt"), QByteArray(1'000'001 - 12, 'a') + "\nneedle one\n");
        put(QStringLiteral("small.txt"), "needle two\n");
        // This makes 301 files, f000 to f300, one more than the listing limit. The zero padding
        // makes name order equal to number order, which lets findOnEveryRoad name the first and
        // the last file shown.
        for (int i = 0; i <= 300; ++i)
            put(QStringLiteral("many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), "");
        put(QStringLiteral("node_modules/pkg/hidden.py"), "hello from deps\n");

        // Staging is enough for git to know these files, so no commit is made and no user identity
        // has to be configured. With no ignore file in the tree, node_modules is staged too.
        QProcess p;
        p.setWorkingDirectory(ws());
        p.start(*git, {"init", "-q"});
        QVERIFY(p.waitForFinished(10000) && p.exitCode() == 0);
        p.start(*git, {"add", "-A"});
        QVERIFY(p.waitForFinished(10000) && p.exitCode() == 0);
    }

    void matcher_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        QTest::newRow("ext at top") << "*.py" << "a.py" << true;
        QTest::newRow("ext deep") << "*.py" << "src/x/a.py" << true;
        QTest::newRow("ext is a suffix") << "*.py" << "a.pyc" << false;
        QTest::newRow("folder glob direct") << "src/*.py" << "src/a.py" << true;
        QTest::newRow("folder glob not deeper") << "src/*.py" << "src/x/a.py" << false;
        QTest::newRow("any depth at top") << "**/test_*.py" << "test_a.py" << true;
        QTest::newRow("any depth deep") << "**/test_*.py" << "a/b/test_c.py" << true;
        QTest::newRow("question mark") << "f?.txt" << "f1.txt" << true;
        QTest::newRow("question mark not slash") << "a?b" << "a/b" << false;
        // Without a wildcard the pattern is a case-blind piece of the path: readme is found inside
        // docs/README.md.
        QTest::newRow("plain anywhere, no case") << "readme" << "docs/README.md" << true;
        QTest::newRow("backslashes and dot slash") << ".\\src\\*.PY" << "src/A.py" << true;
        QTest::newRow("regex characters are literal") << "a+(b).*" << "a+(b).txt" << true;
        // The second a is what a live plus sign would accept, and the x after the bracket is what
        // a live dot would accept. The path fails because both stand for themselves.
        QTest::newRow("regex characters do not act") << "a+(b).*" << "aa(b)xtxt" << false;
    }
    void matcher()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(bool, matches);
        const auto m = findMatcher(pattern);
        QVERIFY(m.has_value());
        QCOMPARE((*m)(path), matches);
    }

    // The segment matcher agrees with the glob's regular expression.
    void matcherAgreesWithExpression()
    {
        const QStringList patterns{"*.py", "a*b*c", "src/*", "src/**.py", "*/*/x?", "??", "*a*a*a*", "src/*/t*.py",
                                   "x*", "*"};
        const QStringList names{"a.py", "abc", "aXbYc", "acb", "src/a", "src/a/b", "src/x.py", "p/q/xy", "p/xy",
                                "ab", "a", "aaa", "baaab", "src/k/test.py", "src/k/l/test.py", ".py", ""};
        for (const QString &p : patterns) {
            auto m = findMatcher(p);
            // The segments must be present here, otherwise both sides of the comparison below
            // would use the expression and agree trivially.
            QVERIFY(m && m->glob && !m->segments.isEmpty());
            FindMatcher byExpression = *m;
            byExpression.segments.clear();
            for (const QString &n : names)
                QVERIFY2((*m)(n) == byExpression(n), qPrintable(p + QStringLiteral(" on ") + n));
        }
    }

    // Blanks and leading "./" are stripped before the pattern is judged, and the stripping
    // repeats, so "././" is as empty as "./". The tool then reports an error instead of listing
    // everything.
    void emptyPatterns()
    {
        QVERIFY(!findMatcher(QStringLiteral("./")));
        QVERIFY(!findMatcher(QStringLiteral("   ")));
        QVERIFY(!findMatcher(QStringLiteral("././")));
        QCOMPARE(call(QStringLiteral("rg"), QStringLiteral("find_files"), {{"pattern", "./"}}).observation,
                 QStringLiteral("ERROR: find_files requires a pattern"));
        QCOMPARE(call(QStringLiteral("rg"), QStringLiteral("search_files"), {{"query", ""}}).observation,
                 QStringLiteral("ERROR: search requires a query"));
        // A missing folder is an error for find_files, whereas search_files answers "(no matches)"
        // for it, as searchMissingFolder checks.
        QCOMPARE(call(QStringLiteral("rg"), QStringLiteral("find_files"), {{"pattern", "*.py"}, {"path", "nope"}})
                     .observation,
                 QStringLiteral("ERROR: no such directory: nope"));
    }

    void findOnEveryRoad_data() { roads(); }
    // The exact comparisons also fix the order: the three roads must return the same sorted,
    // workspace-relative paths.
    void findOnEveryRoad()
    {
        QFETCH(QString, road);
        ToolExecResult r = call(road, QStringLiteral("find_files"), {{"pattern", "**/test_*.py"}});
        QVERIFY(r.success);
        QCOMPARE(r.observation, QStringLiteral("src/util/test_x.py\ntest_top.py"));
        // find_files takes its pattern from "query" as well when "pattern" is absent.
        r = call(road, QStringLiteral("find_files"), {{"query", "src/*.py"}});
        QCOMPARE(r.observation, QStringLiteral("src/app.py"));
        // The path argument narrows where to look, but the results still start at the workspace,
        // hence src/app.py and not app.py.
        r = call(road, QStringLiteral("find_files"), {{"pattern", "*.py"}, {"path", "src"}});
        QCOMPARE(r.observation, QStringLiteral("src/app.py\nsrc/util/test_x.py"));
        r = call(road, QStringLiteral("find_files"), {{"pattern", "readme"}});
        QCOMPARE(r.observation, QStringLiteral("docs/README.md"));
        r = call(road, QStringLiteral("find_files"), {{"pattern", "*.rs"}});
        QCOMPARE(r.observation, QStringLiteral("(no files match)"));
        r = call(road, QStringLiteral("find_files"), {{"pattern", "f*.txt"}, {"path", "many"}});
        QStringList lines = r.observation.split(u'\n');
        // The 301 lines are 300 paths plus the note. Index 299 is therefore the last path, f299,
        // and f300 is the one left out.
        QCOMPARE(lines.size(), 301);
        QCOMPARE(lines.first(), QStringLiteral("many/f000.txt"));
        QCOMPARE(lines[299], QStringLiteral("many/f299.txt"));
        QCOMPARE(lines.last(),
                 QStringLiteral("[note: more than 300 files match — these are the first 300; narrow the pattern]"));
        r = call(road, QStringLiteral("find_files"), {{"pattern", "f[0-2]*.txt"}, {"path", "many"}});
        QCOMPARE(r.observation, QStringLiteral("(no files match)"));  // brackets are literal
        // Only the own walk is held to skipping node_modules here; on the git road the folder is
        // in the index.
        if (road == QLatin1String("walk")) {
            r = call(road, QStringLiteral("find_files"), {{"pattern", "hidden.py"}});
            QCOMPARE(r.observation, QStringLiteral("(no files match)"));
        }
    }

    void namesWithLineBreaks_data() { roads(); }
    void namesWithLineBreaks()
    {
        QFETCH(QString, road);
        // One name, not the two it would make split at its line break.
        put(QStringLiteral("odd/a\nb.lst"), "");
        // The file was written after the git add in initTestCase, so the git road must list
        // untracked files too. The line break comes back as a backslash and an n, which keeps one
        // name on one line.
        const ToolExecResult r = call(road, QStringLiteral("find_files"), {{"pattern", "odd/*"}});
        QCOMPARE(r, ToolExecResult::ok(QStringLiteral("odd/a\\nb.lst")));
    }

    void exactly300HaveNoNote()
    {
        // Renaming f300 to g300 leaves exactly 300 names that match f*.txt, the largest count that
        // must not bring the note.
        QFile::rename(ws() + QStringLiteral("/many/f300.txt"), ws() + QStringLiteral("/many/g300.txt"));
        const ToolExecResult r = call(QStringLiteral("walk"), QStringLiteral("find_files"), {{"pattern", "f*.txt"}, {"path", "many"}});
        // The name is restored before the checks, since a failing check returns at once and would
        // leave the shared tree changed for later tests.
        QFile::rename(ws() + QStringLiteral("/many/g300.txt"), ws() + QStringLiteral("/many/f300.txt"));
        QCOMPARE(r.observation.split(u'\n').size(), 300);
        QVERIFY(!r.observation.contains(QStringLiteral("[note")));
    }

    void searchSmartCase_data() { roads(); }
    void searchSmartCase()
    {
        QFETCH(QString, road);
        // Lower case matches any case; a capital makes it exact.
        ToolExecResult r = call(road, QStringLiteral("search_files"), {{"query", "hello world"}});
        QVERIFY(r.success);
        // Only a part of the line is checked because the path in front of the file name can differ
        // by road; ripgrep, for one, prints the folder it was given.
        QVERIFY2(r.observation.contains(QStringLiteral("app.py:2:")), qPrintable(r.observation));
        // The file holds 'hello there' in lower case, so the capital H must rule it out.
        r = call(road, QStringLiteral("search_files"), {{"query", "Hello there"}});
        QCOMPARE(r.observation, QStringLiteral("(no matches)"));
        // search_files accepts "pattern" in place of "query".
        r = call(road, QStringLiteral("search_files"), {{"pattern", "Hello World"}, {"path", "src"}});
        QVERIFY2(r.observation.contains(QStringLiteral("app.py:2:")), qPrintable(r.observation));
        QVERIFY(!r.observation.contains(QStringLiteral("test_x")));
    }

    void searchInvalidRegex_data() { roads(); }
    void searchInvalidRegex()
    {
        QFETCH(QString, road);
        const ToolExecResult r = call(road, QStringLiteral("search_files"), {{"query", "call(x"}});
        QVERIFY(r.success);
        QVERIFY2(r.observation.contains(QStringLiteral("paren.txt:1:")), qPrintable(r.observation));
        const bool noted = r.observation.startsWith(
            QStringLiteral("[note: the query is not a valid regular expression — searched for it as plain text]\n"));
        // Comparing for equality checks both directions: rg and git must put the note first, and
        // the own walk must not.
        QCOMPARE(noted, road != QLatin1String("walk"));
    }

    void searchMissingFolder_data() { roads(); }
    void searchMissingFolder()
    {
        QFETCH(QString, road);
        const ToolExecResult r = call(road, QStringLiteral("search_files"), {{"query", "hello"}, {"path", "nope"}});
        QCOMPARE(r.observation, QStringLiteral("(no matches)"));
        QVERIFY(r.success);
    }

    void ownWalkForms()
    {
        ToolExecResult r = call(QStringLiteral("walk"), QStringLiteral("search_files"), {{"query", "hello"}});
        QVERIFY(r.success);
        const QStringList lines = r.observation.split(u'\n');
        // A line hit is written as path, line number and trimmed text, so both the outer spaces
        // and the carriage return are gone.
        QVERIFY2(lines.contains(QStringLiteral("crlf.txt:1: hello crlf")), qPrintable(r.observation));
        QVERIFY(lines.contains(QStringLiteral("hello.md")));  // a name match is a bare path
        QVERIFY(lines.contains(QStringLiteral("src/app.py:2: print('Hello World')")));
        QVERIFY(!r.observation.contains(QStringLiteral("bad.txt")));      // not UTF-8: skipped
        QVERIFY(!r.observation.contains(QStringLiteral("node_modules")));  // never entered
        QVERIFY(!r.observation.contains(QStringLiteral("hello.md:")));    // its lines are not searched
        r = call(QStringLiteral("walk"), QStringLiteral("search_files"), {{"query", "needle"}});
        QCOMPARE(r.observation, QStringLiteral("small.txt:1: needle two"));  // the big file is not read
        // The dollar sign can match right after "second" only if the carriage return is dropped
        // before matching.
        r = call(QStringLiteral("walk"), QStringLiteral("search_files"), {{"query", "^second$"}});
        QCOMPARE(r.observation, QStringLiteral("crlf.txt:2: second"));
        r = call(QStringLiteral("walk"), QStringLiteral("search_files"), {{"query", "big"}});
        QVERIFY(r.observation.split(u'\n').contains(QStringLiteral("big.txt")));  // its name still matches
    }

    void ownWalkStopsAt300()
    {
        // The file name does not contain "match", so only line hits count. At no more than 21
        // characters each with the line break, 300 hits stay near 6,000 characters, so the count
        // limit ends the answer and not the length limit.
        QTemporaryDir dir(qv::test::nonTempFolder() + QStringLiteral("/walk300-XXXXXX"));
        QFile f(dir.filePath(QStringLiteral("lines.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 400; ++i) f.write("match\n");
        f.close();
        ScopedProgramEnv env{ProgramEnv{}};
        const LocalToolExecutor ex(dir.path());
        const ToolExecResult r = test::run(ex.execute(QStringLiteral("search_files"), {{"query", "match"}}));
        QCOMPARE(r.observation.split(u'\n').size(), 300);
    }

    void outputIsCutAt20000()
    {
        QTemporaryDir dir(qv::test::nonTempFolder() + QStringLiteral("/cut-XXXXXX"));
        QFile f(dir.filePath(QStringLiteral("wide.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The text alone is 40,000 characters, yet 200 hits stay under the limit of 300, so here
        // it is the length limit that acts.
        for (int i = 0; i < 200; ++i) f.write(QByteArray(200, 'w') + "\n");
        f.close();
        for (const QString road : {"rg", "walk"}) {
            ScopedProgramEnv env(roadEnv(road));
            const LocalToolExecutor ex(dir.path());
            const ToolExecResult r = test::run(ex.execute(QStringLiteral("search_files"), {{"query", "ww"}}));
            QVERIFY2(r.observation.size() == 20000, qPrintable(road + u':' + r.observation.left(100)));
            // The answer is simply cut, with no marker added to say so.
            QVERIFY(!r.observation.contains(QStringLiteral("truncated")));
        }
    }

    // Cut answers are the start of the searcher's whole output, to the unit, with
    // text of several widths: an Arabic word (2 bytes a letter) and an emoji (4
    // bytes, two units), shifted so the cut falls in turn on every unit of an emoji.
    void cutAnswerIsTheOutputsStart_data()
    {
        QTest::addColumn<int>("shift");
        for (int shift = 0; shift < 4; ++shift) QTest::addRow("shift %d", shift) << shift;
    }
    void cutAnswerIsTheOutputsStart()
    {
        QFETCH(int, shift);
        QTemporaryDir dir(qv::test::nonTempFolder() + QStringLiteral("/cutwide-XXXXXX"));
        QFile f(dir.filePath(QStringLiteral("mixed.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // With shift 0 this line is empty and ^p+$ does not match it. With 1 to 3 it becomes an
        // extra hit that moves the following text along.
        f.write(QByteArray(shift, 'p') + "\n");
        // One piece is 14 bytes but only 8 UTF-16 units: two spaces, four Arabic letters and an
        // emoji of two units. A cut counted in bytes would therefore land in the wrong place.
        const QByteArray piece = " \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xf0\x9f\x98\x80";
        for (int i = 0; i < 300; ++i) f.write("hit" + piece.repeated(4) + QByteArray(shift, 'p') + "\n");
        f.close();
        const auto rg = findProgram(QStringLiteral("rg"));
        QProcess p;
        // This run must print what the tool's own ripgrep run prints, so a change to the tool's
        // options that alters its output has to be repeated here. With a single file there is no
        // order between files that could differ.
        p.start(*rg, {"-n", "--no-heading", "--color", "never", "-S", "-m", "300", "--", "(hit|^p+$)", dir.path()});
        QVERIFY(p.waitForFinished(30000));
        const QString whole = QString::fromUtf8(p.readAllStandardOutput());
        // Without this check a short output would pass unnoticed, because left(20000) would return
        // all of it and no cut would be tested.
        QVERIFY(whole.size() > 20000);
        const LocalToolExecutor ex(dir.path());
        const ToolExecResult r = test::run(ex.execute(QStringLiteral("search_files"), {{"query", "(hit|^p+$)"}}));
        QVERIFY(r.success);
        // left() counts UTF-16 units, so the expected text may end in the first half of an emoji,
        // and the answer must end in that same half.
        QCOMPARE(r.observation, whole.left(20000));
    }

    // A searcher with more to say than the answer holds is stopped once the answer
    // is full, with what it started: here one that would never end by itself.
    void searcherStoppedOnceTheAnswerIsFull()
    {
        QTemporaryDir bin(qv::test::nonTempFolder() + QStringLiteral("/fakerg-XXXXXX"));
        const QString pidFile = bin.filePath(QStringLiteral("pid"));
        QFile script(bin.filePath(QStringLiteral("rg")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Each line is 51 bytes with its line break, so 400 lines give 20,400, just above the
        // 20,000 the answer holds. The exec keeps the process id, so the id in the file is that of
        // the sleep, which is called by its full path because the search path holds only this
        // folder.
        script.write("#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\n"
                     "i=0\nwhile [ $i -lt 400 ]; do echo 'a.txt:1: found it here, line after line of matches'; i=$((i+1)); done\n"
                     "exec /bin/sleep 600\n");
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
        ScopedProgramEnv env(ProgramEnv{bin.path(), {}});
        const LocalToolExecutor ex(ws());
        const ToolExecResult r = test::run(ex.execute(QStringLiteral("search_files"), {{"query", "found"}}));
        QVERIFY(r.success);
        QCOMPARE(r.observation.size(), 20000);
        QVERIFY(r.observation.startsWith(QStringLiteral("a.txt:1: found it here, line after line of matches\na.txt:1:")));
        const qint64 pid = test::pidFromFile(pidFile);
        QVERIFY(pid > 0);
        // The process may end a moment after the answer is returned, so its end is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(!test::processAlive(pid), kWaitBoundMs);
    }

    // Without rg, the listing and the search go through git: a program the
    // repository's configuration names never runs, and a repository whose git folder
    // lies outside the workspace is not listed through git.
    void gitRoadRunsNothingOfTheRepository_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("layout");
        QTest::newRow("find, file-system monitor") << "find_files" << "fsmonitor";
        QTest::newRow("search, file-system monitor") << "search_files" << "fsmonitor";
        QTest::newRow("find, git file naming an outside repository") << "find_files" << "gitfile";
    }
    void gitRoadRunsNothingOfTheRepository()
    {
        QFETCH(QString, tool);
        QFETCH(QString, layout);
        const auto git = findProgram(QStringLiteral("git"));
        QVERIFY(git);
        QTemporaryDir root(qv::test::nonTempFolder() + QStringLiteral("/hostile-XXXXXX"));
        QVERIFY(root.isValid());
        // Both the sibling folder and its file carry the word "outside", so one check on the
        // answer catches either.
        const QString repo = root.filePath(QStringLiteral("ws")), outside = root.filePath(QStringLiteral("outside"));
        const QString marker = root.filePath(QStringLiteral("marker"));
        QVERIFY(test::writeFile(repo + QStringLiteral("/inside.txt"), "needle inside\n"));
        // These set-up commands run the real git directly and not through the tool.
        const auto gitIn = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(repo);
            p.start(*git, args);
            return p.waitForFinished(30000) && p.exitCode() == 0;
        };
        QVERIFY(gitIn({QStringLiteral("init"), QStringLiteral("-q")}));
        QVERIFY(gitIn({QStringLiteral("add"), QStringLiteral("-A")}));
        if (layout == u"fsmonitor") {
            const QString prog = repo + QStringLiteral("/.git/monitor.sh");
            QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho ran >> '%1'\n").arg(marker).toUtf8()));
            // The program has to be executable, otherwise git could not start it and a missing
            // marker would prove nothing.
            QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            // Set after init and add, because an earlier setting could let the test's own git add
            // start the program and create the marker.
            QVERIFY(gitIn({QStringLiteral("config"), QStringLiteral("core.fsmonitor"), prog}));
        } else {
            // The outside repository's index names a file the workspace does not have.
            const auto gitOut = [&](const QStringList &args) {
                QProcess p;
                p.setWorkingDirectory(outside);
                p.start(*git, args);
                return p.waitForFinished(30000) && p.exitCode() == 0;
            };
            // Written first, since this creates the folder the next git commands run in.
            QVERIFY(test::writeFile(outside + QStringLiteral("/outside-only.txt"), "x\n"));
            QVERIFY(gitOut({QStringLiteral("init"), QStringLiteral("-q")}));
            QVERIFY(gitOut({QStringLiteral("add"), QStringLiteral("-A")}));
            // The folder must go before a file of the same name can take its place. Git follows
            // the "gitdir:" line in such a file to the repository it names.
            QVERIFY(QDir(repo + QStringLiteral("/.git")).removeRecursively());
            QVERIFY(test::writeFile(repo + QStringLiteral("/.git"), (QStringLiteral("gitdir: ") + outside + QStringLiteral("/.git\n")).toUtf8()));
        }

        ScopedProgramEnv env(roadEnv(QStringLiteral("git")));
        const LocalToolExecutor ex(repo);
        // Both arguments are given so that one call serves either tool. find_files must prefer the
        // pattern: *.txt finds inside.txt, while "needle" is in no file name.
        const ToolExecResult r = test::run(ex.execute(tool, {{"query", "needle"}, {"pattern", "*.txt"}}));
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY2(!QFile::exists(marker), qPrintable(r.observation));
        QVERIFY2(!r.observation.contains(QLatin1String("outside")), qPrintable(r.observation));
        if (tool == u"find_files") QCOMPARE(r.observation, QStringLiteral("inside.txt"));
        else QVERIFY2(r.observation.contains(QLatin1String("needle inside")), qPrintable(r.observation));
    }

    void escapeRefused()
    {
        for (const char *tool : {"find_files", "search_files"}) {
            // The parent folder exists, so the refusal comes from leaving the workspace and not
            // from a missing folder. "query" serves both tools, as find_files accepts it as its
            // pattern.
            const ToolExecResult r = call(QStringLiteral("rg"), QString::fromUtf8(tool), {{"query", "x"}, {"path", ".."}});
            QCOMPARE(r.observation, QStringLiteral("ERROR: path escapes the workspace folder (%1)").arg(ws()));
        }
    }
};

// Supplies a main() with a QCoreApplication and no GUI. The .moc file has to be included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFindSearch)
#include "tst_find_search.moc"
