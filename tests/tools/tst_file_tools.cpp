/*
 * Runs the workspace file tools against a real folder on disk and compares the text they answer,
 * their success flag and what is left on disk. A test lays out its files with put, sends one tool
 * call through call, and reads the disk back with get; init empties the shared folder before the
 * next test or data row. Tests that need protected paths build their own LocalToolExecutor,
 * because the executor made in call is gone when it returns. The repository tests run the real git
 * program, and the pipe test runs mkfifo, so both must be on the path. The closing test asks the
 * missing-file hint directly, over a fake Windows tree.
 */
#include "support/fake_cli.h"
#include "support/workspace_files.h"
#include "tools/executor.h"
#include "tools/file_tools.h"

#include "platform/anchored_fs.h"
#include "platform/fs_probe_fake.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QJsonObject>
#include <QSettings>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

namespace {

QString numbered(int lines, const char *eol = "\n")
{
    QString s;
    for (int i = 1; i <= lines; ++i) s += QStringLiteral("line %1").arg(i) + QString::fromLatin1(eol);
    return s;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot named like a test with _data added fills the
// table first, and the test then runs once for each row, with init before each run. A new row
// therefore starts from an empty folder and must find its whole layout in the test body.
class TestFileTools : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The workspace root handed to the executors. It is the same path for the whole run; only its
    // contents change between tests.
    QString ws() const { return m_dir.path(); }
    QString at(const QString &rel) const { return m_dir.filePath(rel); }

    // QVERIFY leaves the function it stands in when it fails, which is why this helper returns
    // void. A failed write is recorded against the running test.
    void put(const QString &rel, const QByteArray &bytes)
    {
        QVERIFY(test::writeFile(at(rel), bytes));
    }
    // A file that cannot be opened gives the marker "<missing>", so a comparison with an empty
    // file's contents still tells an absent file from an empty one.
    QByteArray get(const QString &rel) const
    {
        QFile f(at(rel));
        if (!f.open(QIODevice::ReadOnly)) return "<missing>";
        return f.readAll();
    }
    // Builds a fresh executor on the workspace for each call and waits for the result, so nothing
    // held in an executor passes from one call to the next. Only the files on disk link the steps
    // of a test.
    ToolExecResult call(const QString &tool, const QJsonObject &args)
    {
        const LocalToolExecutor ex(ws());
        return test::run(ex.execute(tool, args));
    }

public:
    // The workspace is made away from the temporary folder, since temporary folders have access
    // rules of their own, as the settings test near the end shows. Qt replaces the XXXXXX with a
    // unique suffix and deletes the folder when the object goes.
    TestFileTools() : m_dir(qv::test::nonTempFolder() + QStringLiteral("/files-XXXXXX")) {}

private Q_SLOTS:
    // Runs once before the first test. A skip raised in initTestCase passes over every test of the
    // class, so none of them runs on a machine that cannot offer a suitable folder.
    void initTestCase() { QV_SKIP_WITHOUT_NON_TEMP_FOLDER(); }
    // Empties the workspace before each test and each data row, so leftovers of a failed row
    // cannot reach the next one. The folder itself stays, since its path is fixed for the run.
    void init()
    {
        QVERIFY(m_dir.isValid());
        QDir d(ws());
        // Hidden is needed for names such as .git and .config, and System for pipes and dangling
        // links. Without these flags such entries would survive into the next test.
        for (const QString &e : d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            QFileInfo fi(d.filePath(e));
            // isDir follows links, so the link test must stand beside it. The link "rootlink"
            // leads to the workspace itself and would otherwise be emptied as a folder; here only
            // the link is removed.
            if (fi.isDir() && !fi.isSymLink()) QDir(fi.filePath()).removeRecursively();
            else QFile::remove(fi.filePath());
        }
    }

    // The rows cover line splitting, the choice of page, and the footer. The footer is expected
    // only when the page leaves out part of the file: offset 10 of ten lines shows one line and so
    // gets a footer, though it reaches the end.
    void readPaging_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("observation");
        const QByteArray ten = numbered(10).toUtf8();
        QTest::newRow("whole small file, no footer") << QByteArray("a\nb\n") << QJsonObject{} << true << "a\nb\n";
        QTest::newRow("no final terminator, same lines") << QByteArray("a\nb") << QJsonObject{} << true << "a\nb\n";
        // All three terminators end a line and come back as a plain line feed: "a\r\nb\rc\r\n" is
        // three lines, a, b and c. A carriage return and line feed together count once, so no
        // empty line appears between a and b.
        QTest::newRow("crlf and lone cr") << QByteArray("a\r\nb\rc\r\n") << QJsonObject{} << true << "a\nb\nc\n";
        QTest::newRow("empty line kept") << QByteArray("\n\nx") << QJsonObject{} << true << "\n\nx\n";
        QTest::newRow("empty file") << QByteArray() << QJsonObject{} << true << "(empty file)";
        // An empty file answers before the offset is judged. Offset 5 is past its end, yet the
        // call succeeds, unlike offset 11 of ten lines in the next row.
        QTest::newRow("empty file with offset") << QByteArray() << QJsonObject{{"offset", 5}} << true << "(empty file)";
        QTest::newRow("offset past end") << ten << QJsonObject{{"offset", 11}} << false
                                         << "ERROR: offset 11 is past end of file (10 lines)";
        QTest::newRow("last line with end footer")
            << ten << QJsonObject{{"offset", 10}} << true
            << "line 10\n\n[read_file: showing lines 10–10 of 10 (end of file).]";
        QTest::newRow("limit gives next offset")
            << ten << QJsonObject{{"offset", "2"}, {"limit", 3}} << true
            << "line 2\nline 3\nline 4\n\n[read_file: showing lines 2–4 of 10. Call read_file again with offset=5 to "
               "read the next part.]";
        // An offset below 1 is raised to 1, so -3 shows the file from its start and, as all of it
        // fits, without a footer.
        QTest::newRow("offset below one") << QByteArray("a\n") << QJsonObject{{"offset", -3}} << true << "a\n";
        QTest::newRow("fractional offset falls back")
            << ten << QJsonObject{{"offset", 9.5}, {"limit", 1}} << true
            << "line 1\n\n[read_file: showing lines 1–1 of 10. Call read_file again with offset=2 to read the next "
               "part.]";
        // The byte order mark is split from the text in the source so that the letters after it
        // cannot be read as part of the last hex escape. Its three bytes must not show up in the
        // answer.
        QTest::newRow("bom dropped, arabic and emoji kept")
            << QByteArray("\xEF\xBB\xBF" "مرحبا 😀\n") << QJsonObject{} << true << QString::fromUtf8("مرحبا 😀\n");
    }
    // The rows carry only the paging arguments; the path is added here. The text is compared
    // before the flag, so a failing row shows what the tool said.
    void readPaging()
    {
        QFETCH(QByteArray, content);
        QFETCH(QJsonObject, args);
        QFETCH(bool, success);
        QFETCH(QString, observation);
        put(QStringLiteral("f.txt"), content);
        args.insert(QStringLiteral("path"), QStringLiteral("f.txt"));
        const ToolExecResult r = call(QStringLiteral("read_file"), args);
        QCOMPARE(r.observation, observation);
        QCOMPARE(r.success, success);
    }

    // Without a limit a page holds 400 lines. Those 400 lines with their feeds come to 63 + 720 +
    // 2709 = 3492 characters, well under the default budget of 7000, so it is the line limit that
    // ends this page and not the budget.
    void readDefaultPage()
    {
        put(QStringLiteral("big.txt"), numbered(1000).toUtf8());
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "big.txt"}});
        QVERIFY(r.success);
        QVERIFY(r.observation.startsWith(QStringLiteral("line 1\n")));
        QVERIFY(r.observation.contains(QStringLiteral("line 400\n\n[read_file: showing lines 1–400 of 1000. Call "
                                                      "read_file again with offset=401")));
        QVERIFY(!r.observation.contains(QStringLiteral("line 401\n")));
    }

    // The budget is held between 2000 and 20000 characters: 100 becomes 2000 and 50000 becomes
    // 20000. A value that is no usable number, zero included, gives the default of 7000 and is not
    // pulled to the nearest bound.
    void readCharacterBudget_data()
    {
        QTest::addColumn<QJsonValue>("maxChars");
        QTest::addColumn<int>("budget");
        // A default-made QJsonValue is JSON null, not undefined, so this row sends max_chars as
        // null and expects the same 7000 as a text value does.
        QTest::newRow("default") << QJsonValue() << 7000;
        QTest::newRow("raised to 2000") << QJsonValue(100) << 2000;
        QTest::newRow("lowered to 20000") << QJsonValue(50000) << 20000;
        QTest::newRow("not a number") << QJsonValue("lots") << 7000;
        QTest::newRow("zero") << QJsonValue(0) << 7000;
    }
    void readCharacterBudget()
    {
        QFETCH(QJsonValue, maxChars);
        QFETCH(int, budget);
        // The first line is longer than the largest budget, so in each row the cut falls inside it
        // and the count of x characters shown is the budget itself.
        put(QStringLiteral("long.txt"), QByteArray(30000, 'x') + "\nnext\n");
        QJsonObject args{{"path", "long.txt"}};
        if (!maxChars.isUndefined()) args.insert(QStringLiteral("max_chars"), maxChars);
        const ToolExecResult r = call(QStringLiteral("read_file"), args);
        QVERIFY(r.success);
        // The cut line still counts as shown, so the next offset is 2 and paging by line never
        // returns to its remainder. That is why the notice points to search_files for the rest.
        QCOMPARE(r.observation,
                 QString(budget, u'x')
                     + QStringLiteral("…[line 1 is 30000 characters; cut at %1 — search_files finds text inside it]\n"
                                      "\n[read_file: showing lines 1–1 of 2. Call read_file again with offset=2 to "
                                      "read the next part.]")
                           .arg(budget));
    }

    // Checks the budget at its edge from both sides: once with nothing left after a line feed,
    // once with exactly the next line's length left.
    void readBudgetExactFill()
    {
        // 1999 characters + line feed spend 2000: the next line is not shown.
        put(QStringLiteral("fill.txt"), QByteArray(1999, 'a') + "\nb\n");
        ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "fill.txt"}, {"max_chars", 2000}});
        QCOMPARE(r.observation, QString(1999, u'a') + QStringLiteral("\n\n[read_file: showing lines 1–1 of 2. Call "
                                                                     "read_file again with offset=2 to read the next part.]"));
        // A line of exactly the remaining length is shown whole.
        put(QStringLiteral("fill.txt"), QByteArray(1000, 'a') + "\n" + QByteArray(999, 'b') + "\nc\n");
        r = call(QStringLiteral("read_file"), {{"path", "fill.txt"}, {"max_chars", 2000}});
        QVERIFY(r.observation.startsWith(QString(1000, u'a') + u'\n' + QString(999, u'b') + QStringLiteral("\n\n[")));
    }

    // Two separate refusals: a zero byte near the start means binary, and bytes that do not decode
    // mean invalid text. Their wording differs, so a row also proves which check answered.
    void readRefusals_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("observation");
        // The length 7 is passed because the constructor would otherwise stop at the zero byte and
        // store only "abc".
        QTest::newRow("zero byte near start") << QByteArray("abc\0def", 7)
                                              << "ERROR: \"f.bin\" looks like a binary file — read_file returns text only.";
        // The zero is the 8192nd byte, the last one the binary probe looks at.
        // readZeroAfterProbeIsText puts it one byte later, and the two together pin the size of
        // the probe.
        QTest::newRow("zero byte at 8192") << QByteArray(8191, 'a') + QByteArray(1, '\0')
                                           << "ERROR: \"f.bin\" looks like a binary file — read_file returns text only.";
        QTest::newRow("invalid utf-8") << QByteArray("ok\n\xff\xfe bad\n") << "ERROR: f.bin is not valid UTF-8 text";
        // 0xD8 opens a two-byte sequence and the file ends there. A truncated character at the end
        // must be refused like a bad byte in the middle, not dropped or replaced.
        QTest::newRow("cut utf-8 sequence") << QByteArray("\xd8") << "ERROR: f.bin is not valid UTF-8 text";
    }
    void readRefusals()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, observation);
        put(QStringLiteral("f.bin"), content);
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "f.bin"}});
        QCOMPARE(r.observation, observation);
        QVERIFY(!r.success);
    }

    // With 8192 letters before it, the zero is the first byte past the probe, and a zero byte is
    // valid UTF-8, so the file is read as text. The line is also longer than the default budget,
    // so the zero lies beyond what is shown.
    void readZeroAfterProbeIsText()
    {
        put(QStringLiteral("late.txt"), QByteArray(8192, 'a') + QByteArray(1, '\0') + "\n");
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "late.txt"}});
        QVERIFY(r.success);
    }

    // The limit is 50 x 1024 x 1024 = 52428800 bytes, and a file of exactly that size is still
    // accepted by the size check. One byte more is refused even with an offset, since paging does
    // not lift the limit.
    void readTooLarge()
    {
        QFile f(at(QStringLiteral("huge.log")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Growing the file by resize gives it its length without writing 50 MB from the test. The
        // size is what counts here, and the refusal has to come from it before the contents
        // matter.
        QVERIFY(f.resize(52428801));
        f.close();
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "huge.log"}, {"offset", 5}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: \"huge.log\" is 50.0 MB — too large to read whole. Use "
                                               "search_files to find the relevant lines, then read_file with "
                                               "offset/limit to page just that region."));
        QVERIFY(QFile::resize(at(QStringLiteral("huge.log")), 52428800));
        // The file now consists of zero bytes, which the binary check turns away, so the read is
        // not expected to succeed. Only the absence of the size message is checked.
        QVERIFY(!call(QStringLiteral("read_file"), {{"path", "huge.log"}}).observation.contains(QStringLiteral("too large")));
    }

    // Each of the two tools, given the other's kind of path, still succeeds and answers with a
    // listing, headed by a note that names the right tool. A path that does not exist is an error
    // instead.
    void readFolderAndListFile()
    {
        put(QStringLiteral("d/B.txt"), "x");
        put(QStringLiteral("d/a.txt"), "x");
        QDir().mkpath(at(QStringLiteral("d/sub")));
        // The link leads to a folder but is listed as "link" without the slash that "sub/"
        // carries: an entry is marked by what it is, not by what it leads to.
        QVERIFY(QFile::link(at(QStringLiteral("d/sub")), at(QStringLiteral("d/link"))));
        ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "d"}});
        QVERIFY(r.success);
        // Upper case sorts before lower case here, so B.txt precedes a.txt, and folders are not
        // grouped apart from files. The note gives the absolute path, while the errors in this
        // test repeat the path as it was asked.
        QCOMPARE(r.observation, QStringLiteral("NOTE: \"%1\" is a directory, not a file — use list_dir for "
                                               "directories.\nIts entries:\nB.txt\na.txt\nlink\nsub/")
                                    .arg(at(QStringLiteral("d"))));
        r = call(QStringLiteral("list_dir"), {{"path", "d/a.txt"}});
        QVERIFY(r.success);
        QCOMPARE(r.observation, QStringLiteral("NOTE: \"%1\" is a file, not a directory — use read_file to read it.\n"
                                               "Listing its parent directory (%2) instead:\nB.txt\na.txt\nlink\nsub/")
                                    .arg(at(QStringLiteral("d/a.txt")), at(QStringLiteral("d"))));
        r = call(QStringLiteral("list_dir"), {{"path", "nope"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: no such directory: nope"));
        QDir().mkpath(at(QStringLiteral("empty")));
        QCOMPARE(call(QStringLiteral("list_dir"), {{"path", "empty"}}).observation, QStringLiteral("(empty)"));
    }

    // One entry more than the cap of 500. The names are padded to three digits, f000 to f500, so
    // that sorting by name is also sorting by number and the last entry shown must be f499.
    void listCapsAt500()
    {
        QDir().mkpath(at(QStringLiteral("many")));
        for (int i = 0; i < 501; ++i) put(QStringLiteral("many/f%1").arg(i, 3, 10, QLatin1Char('0')), "");
        const ToolExecResult r = call(QStringLiteral("list_dir"), {{"path", "many"}});
        QVERIFY(r.success);
        QVERIFY(r.observation.endsWith(QStringLiteral("f499\n\n[list_dir: showing 500 of 501 entries. Narrow with a "
                                                      "subdirectory path, or use search_files to find a name directly.]")));
    }

    // Three kinds of hint, chosen by where the path fails. If the parent folder exists, a similar
    // name is offered, or else the files of that folder; if the parent itself is missing, the
    // deepest folder that exists is named with its subfolders.
    void missingFileHints_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("observation");
        QTest::newRow("did you mean") << "mian.py" << "ERROR: no such file: mian.py — did you mean: main.py?";
        // No name is close enough to this one, so the folder's files are listed. The src folder is
        // left out of that list, which holds files only.
        QTest::newRow("folder contents") << "zzzzzz.txt"
                                         << "ERROR: no such file: zzzzzz.txt — that directory contains: README.md, "
                                            "main.py, setup.cfg";
        // src exists and src/a does not, so the break is reported below src/, not below the
        // missing src/a/b that would directly hold the file.
        QTest::newRow("path breaks")
            << "src/a/b/c.txt"
            << "ERROR: no such file: src/a/b/c.txt — the path breaks below src/ — that directory exists, what follows "
               "it does not.\nSubdirectories there:\n  lib/\n  tools/";
        // When the first component is already missing, the deepest existing folder is the
        // workspace itself, written as "./" and not by its absolute path.
        QTest::newRow("breaks at the top") << "nope/x.txt"
                                           << "ERROR: no such file: nope/x.txt — the path breaks below ./ — that "
                                              "directory exists, what follows it does not.\nSubdirectories there:\n  src/";
        // src/lib exists, so this is not a broken path. With nothing in it to suggest, the answer
        // says so in words instead of ending in an empty list.
        QTest::newRow("empty folder") << "src/lib/x.py" << "ERROR: no such file: src/lib/x.py — that directory contains: (no files)";
    }
    void missingFileHints()
    {
        QFETCH(QString, path);
        QFETCH(QString, observation);
        // The layout is the same for all rows and is made anew each time, as init has just emptied
        // the folder. The expected texts list these names in full, so adding a file here changes
        // them.
        put(QStringLiteral("main.py"), "");
        put(QStringLiteral("README.md"), "");
        put(QStringLiteral("setup.cfg"), "");
        QDir().mkpath(at(QStringLiteral("src/lib")));
        QDir().mkpath(at(QStringLiteral("src/tools")));
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", path}});
        QCOMPARE(r.observation, observation);
        QVERIFY(!r.success);
    }

    void closestNamesRules()
    {
        // Turning "mian.py" into "main.py" takes two single-character edits, i and a, as a swap is
        // not counted as one. Over seven characters that gives 1 - 2/7, about 0.71, which is still
        // close enough for the hint above.
        QCOMPARE(similarity(QStringLiteral("mian.py"), QStringLiteral("main.py")), 1.0 - 2.0 / 7.0);
        QCOMPARE(similarity(QString(), QStringLiteral("a")), 0.0);
        // Case is ignored, so main.py matches fully and comes first. main.p and man.py are one
        // edit away and score 6/7 each. xmain.pyx, at two edits over nine characters, scores 7/9
        // and stays out behind three better names.
        QCOMPARE(closestNames(QStringLiteral("MAIN.PY"), {"main.py", "xmain.pyx", "other", "main.p", "man.py"}),
                 (QStringList{"main.py", "main.p", "man.py"}));
    }

    // The count is the number of line feeds plus one, with 0 for empty content. "hello\n" is
    // therefore 2 lines here, although read_file would count the same text as one.
    void writeFile_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("created");
        QTest::newRow("empty") << "" << "Created new/sub/f.txt (0 lines)";
        QTest::newRow("one line and feed") << "hello\n" << "Created new/sub/f.txt (2 lines)";
        QTest::newRow("no feed") << "a\nb" << "Created new/sub/f.txt (2 lines)";
    }
    void writeFile()
    {
        QFETCH(QString, content);
        QFETCH(QString, created);
        // Neither new nor new/sub exists yet, so this call also proves that missing parent folders
        // are made on the way.
        ToolExecResult r = call(QStringLiteral("write_file"), {{"path", "new/sub/f.txt"}, {"content", content}});
        QCOMPARE(r.observation, created);
        QCOMPARE(get(QStringLiteral("new/sub/f.txt")), content.toUtf8());
        r = call(QStringLiteral("write_file"), {{"path", "new/sub/f.txt"}, {"content", "é"}});
        // The old size is in bytes and the new count in lines. The replaced content gives 0, 6 or
        // 3 bytes depending on the row.
        QCOMPARE(r.observation, QStringLiteral("Overwrote new/sub/f.txt (1 lines, was %1 bytes)").arg(content.toUtf8().size()));
        // One character, but two bytes in UTF-8: content is stored encoded, with no line feed
        // added at the end.
        QCOMPARE(get(QStringLiteral("new/sub/f.txt")), QByteArray("\xc3\xa9"));
        r = call(QStringLiteral("write_file"), {{"path", "new"}, {"content", "x"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: \"new\" is a directory, not a file"));
    }

    // Opening a pipe with nobody at the other end waits without limit, so a tool that opened one
    // would show up here as a hang and not as a failed comparison.
    void pipesAreNeverOpened()
    {
        const QString fifo = at(QStringLiteral("pipe"));
        QVERIFY(QProcess::execute(QStringLiteral("mkfifo"), {fifo}) == 0);
        // Neither tool may block on a pipe nobody reads or writes.
        ToolExecResult r = call(QStringLiteral("write_file"), {{"path", "pipe"}, {"content", "x"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: \"pipe\" is not a regular file"));
        r = call(QStringLiteral("read_file"), {{"path", "pipe"}});
        QVERIFY(!r.success);
        // The search gets no path and must walk past the pipe on its own. It has to succeed, not
        // give up on the workspace because of one entry it cannot read.
        r = call(QStringLiteral("search_files"), {{"query", "x"}});
        QVERIFY(r.success);
    }

    // The steps build on each other: the file goes from a.txt to b.txt to deep/er/c.txt, and then
    // its folder becomes moved. A step put in between must leave those names as the next one
    // expects them.
    void moveFile()
    {
        put(QStringLiteral("a.txt"), "A");
        put(QStringLiteral("b.txt"), "B");
        ToolExecResult r = call(QStringLiteral("move_file"), {{"path", "a.txt"}, {"to", "b.txt"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: b.txt already exists — pass overwrite:true to replace it"));
        r = call(QStringLiteral("move_file"), {{"path", "a.txt"}, {"to", "b.txt"}, {"overwrite", "true"}});
        QVERIFY(!r.success);  // only the JSON value true counts
        r = call(QStringLiteral("move_file"), {{"path", "a.txt"}, {"to", "b.txt"}, {"overwrite", true}});
        QCOMPARE(r.observation, QStringLiteral("moved a.txt -> b.txt"));
        QCOMPARE(get(QStringLiteral("b.txt")), QByteArray("A"));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral("a.txt"))));
        // The target's parents deep and deep/er do not exist and are made by the move.
        r = call(QStringLiteral("move_file"), {{"path", "b.txt"}, {"to", "deep/er/c.txt"}});
        QVERIFY(r.success);
        QCOMPARE(get(QStringLiteral("deep/er/c.txt")), QByteArray("A"));
        r = call(QStringLiteral("move_file"), {{"path", "deep"}, {"to", "moved"}});
        QVERIFY(r.success);
        QCOMPARE(get(QStringLiteral("moved/er/c.txt")), QByteArray("A"));
        r = call(QStringLiteral("move_file"), {{"path", "gone"}, {"to", "x"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: no such file or directory: gone"));
        // A folder cannot go inside itself. Only the start of the message is compared, leaving the
        // reason after it free, and the next check makes sure the failed move left the tree whole.
        r = call(QStringLiteral("move_file"), {{"path", "moved"}, {"to", "moved/inside"}});
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: move failed: ")));
        QCOMPARE(get(QStringLiteral("moved/er/c.txt")), QByteArray("A"));
    }

    // A write must replace the name in the workspace and not write into the file behind it. A hard
    // link shares its contents with another name, here one outside the workspace, and writing in
    // place would change that one too.
    void writeKeepsHardLinkedFilesAndPermissions()
    {
        // A hard link cannot cross file systems, so this folder is made under the same parent as
        // the workspace.
        QTemporaryDir outside(qv::test::nonTempFolder() + QStringLiteral("/outside-XXXXXX"));
        QVERIFY(outside.isValid());
        const QString theirs = outside.filePath(QStringLiteral("theirs.txt"));
        QVERIFY(test::writeFile(theirs, "keep"));
        QVERIFY(::link(QFile::encodeName(theirs).constData(), QFile::encodeName(at(QStringLiteral("h.txt"))).constData()) == 0);
        // The permissions belong to the shared file, so they are set through the link before the
        // write. The replacement is a new file and has to take them over; otherwise it would get
        // the defaults of a fresh one.
        QVERIFY(QFile::setPermissions(at(QStringLiteral("h.txt")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        ToolExecResult r = call(QStringLiteral("write_file"), {{"path", "h.txt"}, {"content", "new"}});
        QCOMPARE(r.observation, QStringLiteral("Overwrote h.txt (1 lines, was 4 bytes)"));
        QCOMPARE(get(QStringLiteral("h.txt")), QByteArray("new"));
        // The file stays open to the end of the test. It is the file outside the workspace, read
        // once after write_file and again from the start after apply_patch.
        QFile f(theirs);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(at(QStringLiteral("h.txt"))).constData(), &st) == 0);
        // The mask drops the file type bits and keeps the permissions. Read and write for the
        // owner and read for the group make 0640.
        QCOMPARE(st.st_mode & 07777, 0640u);
        // The same for apply_patch.
        QVERIFY(::link(QFile::encodeName(theirs).constData(), QFile::encodeName(at(QStringLiteral("p.txt"))).constData()) == 0);
        r = call(QStringLiteral("apply_patch"),
                 {{"path", "p.txt"}, {"patch", "<<<<<<< SEARCH\nkeep\n=======\nlost\n>>>>>>> REPLACE\n"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QCOMPARE(get(QStringLiteral("p.txt")), QByteArray("lost"));
        f.seek(0);
        QCOMPARE(f.readAll(), QByteArray("keep"));
        // No temporary file is left beside the written ones.
        QCOMPARE(QDir(ws()).entryList(QDir::Files | QDir::Hidden), (QStringList{"h.txt", "p.txt"}));
    }

    // The same folder can be spelled in several ways, so the refusal has to rest on where a path
    // leads and not on its text. The last row has the root as the target instead of the source.
    void moveOfTheRootRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("to");
        QTest::newRow("dot") << "." << "elsewhere";
        QTest::newRow("empty") << "" << "elsewhere";
        QTest::newRow("absolute") << "{ws}" << "elsewhere";
        QTest::newRow("through a link") << "rootlink" << "elsewhere";
        QTest::newRow("onto the root") << "d" << ".";
    }
    void moveOfTheRootRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, to);
        put(QStringLiteral("d/f.txt"), "x");
        QVERIFY(QFile::link(ws(), at(QStringLiteral("rootlink"))));
        path.replace(QLatin1String("{ws}"), ws());
        // overwrite is true throughout, so that the move onto "." cannot be turned away merely
        // because its target exists. The refusal must come from the rule about the root.
        const ToolExecResult r = call(QStringLiteral("move_file"), {{"path", path}, {"to", to}, {"overwrite", true}});
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: refusing to move the workspace root itself")));
        QCOMPARE(get(QStringLiteral("d/f.txt")), QByteArray("x"));
    }

    // The targets lie inside the workspace, outside by absolute path, and outside by climbing. The
    // answer has to be the same for all three.
    void readOfADanglingLink_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("inside") << "missing.txt";
        QTest::newRow("absolute outside") << "/nonexistent-qv/secret.txt";
        QTest::newRow("relative outside") << "../../nonexistent-qv.txt";
    }
    void readOfADanglingLink()
    {
        QFETCH(QString, target);
        QVERIFY(QFile::link(target, at(QStringLiteral("dl"))));
        const ToolExecResult r = call(QStringLiteral("read_file"), {{"path", "dl"}});
        // The whole result is compared, so the message can name only the link as asked. Where the
        // link leads does not appear, and the file is not reported as simply missing.
        QCOMPARE(r, ToolExecResult::fail(
                        QStringLiteral("ERROR: dl exists but is a broken symlink — it cannot be read as text.")));
    }

    // No file tool writes, makes, moves or removes anything in a repository's git folder
    // (what git runs is named there): the workspace's ".git", the folder a ".git" file
    // names, a submodule's and a linked worktree's git folder, a git folder half made.
    // The files of the work tree that only look like git's stay ordinary.
    void gitFoldersAreNeverChanged_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("kept");  // a file that must stay as it was ("" none)
        // The rows with a last column name a file that the test compares before and after. Rows
        // that would create something new leave it empty and rely on the existence checks at the
        // end of the test.
        QTest::newRow("write_file .git/config") << "write_file" << QJsonObject{{"path", ".git/config"}, {"content", "[core]\n\tfsmonitor = x\n"}} << ".git/config";
        QTest::newRow("write_file a new hook") << "write_file" << QJsonObject{{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}} << "";
        // On a file system that tells case apart, .GIT is another folder than .git. It is refused
        // all the same, since elsewhere both spellings reach the same folder.
        QTest::newRow("write_file another spelling") << "write_file" << QJsonObject{{"path", ".GIT/info/attributes"}, {"content", "* filter=x\n"}} << "";
        QTest::newRow("write_file the .git file") << "write_file" << QJsonObject{{"path", "other/.git"}, {"content", "gitdir: /elsewhere\n"}} << "other/.git";
        QTest::newRow("write_file the folder a .git file names") << "write_file" << QJsonObject{{"path", "store/config"}, {"content", "[x]\n"}} << "store/config";
        QTest::newRow("write_file a linked worktree's git folder") << "write_file" << QJsonObject{{"path", ".git/worktrees/wt/config.worktree"}, {"content", "[x]\n"}} << "";
        // Git takes a folder for a repository when it holds HEAD, objects and refs. half already
        // has the last two, so this one write would turn it into a git folder, although nothing in
        // its name says so.
        QTest::newRow("write_file completing a git folder") << "write_file" << QJsonObject{{"path", "half/HEAD"}, {"content", "ref: refs/heads/main\n"}} << "";
        QTest::newRow("write_file a bare repository's config") << "write_file" << QJsonObject{{"path", "bare.git/config"}, {"content", "[x]\n"}} << "bare.git/config";
        QTest::newRow("apply_patch .git/config") << "apply_patch" << QJsonObject{{"path", ".git/config"}, {"patch", "<<<<<<< SEARCH\n[core]\n=======\n[core]\n\tsshCommand = x\n>>>>>>> REPLACE\n"}} << ".git/config";
        QTest::newRow("move_file into the hooks") << "move_file" << QJsonObject{{"path", "script.sh"}, {"to", ".git/hooks/post-commit"}} << "";
        QTest::newRow("move_file the .git file away") << "move_file" << QJsonObject{{"path", "other/.git"}, {"to", "other/was-git"}} << "other/.git";
        QTest::newRow("move_file over the .git file") << "move_file" << QJsonObject{{"path", "script.sh"}, {"to", "other/.git"}, {"overwrite", true}} << "other/.git";
        QTest::newRow("move_file the named folder") << "move_file" << QJsonObject{{"path", "store"}, {"to", "moved"}} << "store/config";
        QTest::newRow("delete_file a hook") << "delete_file" << QJsonObject{{"path", ".git/hooks/pre-push"}} << ".git/hooks/pre-push";
        QTest::newRow("delete_file the git folder") << "delete_file" << QJsonObject{{"path", "store"}, {"recursive", true}} << "store/config";
        QTest::newRow("delete_file .git") << "delete_file" << QJsonObject{{"path", ".git"}, {"recursive", true}} << ".git/config";
    }
    void gitFoldersAreNeverChanged()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QFETCH(QString, kept);
        // Runs git in the workspace and reports whether it ended with exit code 0. If git cannot
        // be started, waitForFinished gives false, so a machine without git fails the setup at
        // once.
        const auto gitHere = [this](const QStringList &a) {
            QProcess p;
            p.setWorkingDirectory(ws());
            p.start(QStringLiteral("git"), a);
            return p.waitForFinished(30000) && p.exitCode() == 0;
        };
        QVERIFY(gitHere({QStringLiteral("init"), QStringLiteral("-q")}));
        // Leaves other/.git as a small text file that points to store, where the repository's data
        // lies. The rows on other/.git and on store test the two ends of that pointer.
        QVERIFY(gitHere({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--separate-git-dir"), at(QStringLiteral("store")), at(QStringLiteral("other"))}));
        QVERIFY(gitHere({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), at(QStringLiteral("bare.git"))}));
        // A linked worktree's git folder made by hand, with the files that mark one. The "../.."
        // in commondir leads from .git/worktrees/wt back to .git, where the shared part of the
        // repository lies.
        QVERIFY(QDir().mkpath(at(QStringLiteral(".git/worktrees/wt"))));
        put(QStringLiteral(".git/worktrees/wt/HEAD"), "ref: refs/heads/wt\n");
        put(QStringLiteral(".git/worktrees/wt/commondir"), "../..\n");
        put(QStringLiteral(".git/hooks/pre-push"), "#!/bin/sh\n");
        QVERIFY(QDir().mkpath(at(QStringLiteral("half/objects"))));
        QVERIFY(QDir().mkpath(at(QStringLiteral("half/refs"))));
        put(QStringLiteral("script.sh"), "#!/bin/sh\necho planted\n");
        // Taken after the whole layout is in place and just before the call, so the later
        // comparison sees only what the tool did.
        const QByteArray before = kept.isEmpty() ? QByteArray() : get(kept);

        const ToolExecResult r = call(tool, args);
        // Failing is not enough: a call could also fail for a bad argument or a missing file. The
        // text shows that the rule on git folders was the reason.
        QVERIFY2(!r.success && r.observation.contains(QLatin1String("refusing to change ")) &&
                     r.observation.contains(QLatin1String("a repository's git folder")),
                 qPrintable(r.observation));
        if (!kept.isEmpty()) QCOMPARE(get(kept), before);
        // These five names are absent from the layout made above, as git's stock hooks end in
        // .sample. They are checked in every row, whichever tool ran.
        QVERIFY(!QFileInfo::exists(at(QStringLiteral(".git/hooks/pre-commit"))));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral(".git/hooks/post-commit"))));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral(".GIT/info/attributes"))));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral("half/HEAD"))));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral(".git/worktrees/wt/config.worktree"))));
        // store must still be a git folder in its old place, which matters most for the rows that
        // try to move or delete it.
        QVERIFY(QFileInfo::exists(at(QStringLiteral("store/HEAD"))));
    }
    // A folder deleted with recursive:true, or moved, that holds a repository at any
    // depth (its ".git" folder, a ".git" file of a submodule or a linked worktree, a git
    // folder of its own) is refused whole, the repository named: commits that exist
    // only there are never lost, a submodule never loses its place, and nothing else of
    // the folder goes either.
    void deleteKeepsNestedRepositories_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("named");  // the repository the refusal names
        // Both tools run over the same three layouts, which gives six rows. The tool goes into the
        // row's name because names have to differ.
        for (const char *tool : {"delete_file", "move_file"}) {
            QTest::addRow("%s, .git folder two levels down", tool) << tool << "folder" << "vendor/lib/pkg";
            QTest::addRow("%s, .git file of a separated git folder", tool) << tool << "file" << "vendor/lib/pkg";
            // The bare repository is pkg.git, beside pkg, so the refusal has to name that folder
            // instead of pkg.
            QTest::addRow("%s, git folder of its own", tool) << tool << "bare" << "vendor/lib/pkg.git";
        }
    }
    void deleteKeepsNestedRepositories()
    {
        QFETCH(QString, tool);
        QFETCH(QString, layout);
        QFETCH(QString, named);
        // Both argument sets take the whole of vendor, two levels above the repository. The move's
        // target parent does not exist yet, so it cannot be what stops the move.
        const QJsonObject args = tool == u"delete_file" ? QJsonObject{{"path", "vendor"}, {"recursive", true}}
                                                        : QJsonObject{{"path", "vendor"}, {"to", "moved/vendor"}};
        const QString refusal = tool == u"delete_file" ? QStringLiteral("refusing to delete") : QStringLiteral("refusing to move");
        // A commit needs an author. Passing the name and address on the command line makes the
        // commits work on a machine where git has not been set up.
        const auto gitIn = [](const QString &dir, const QStringList &a) {
            QProcess p;
            p.setWorkingDirectory(dir);
            p.start(QStringLiteral("git"), QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                                                       QStringLiteral("user.email=t@example.invalid")} + a);
            return p.waitForFinished(30000) && p.exitCode() == 0;
        };
        const QString pkg = at(QStringLiteral("vendor/lib/pkg"));
        QVERIFY(QDir().mkpath(pkg));
        put(QStringLiteral("vendor/readme.txt"), "kept\n");
        put(QStringLiteral("vendor/lib/pkg/a.txt"), "one\n");
        QStringList init{QStringLiteral("init"), QStringLiteral("-q")};
        // The repository's data goes outside vendor, and only the .git file stays in pkg. Nothing
        // below vendor then looks like a git folder, and that file alone has to give the
        // repository away.
        if (layout == u"file") init << QStringLiteral("--separate-git-dir") << at(QStringLiteral("elsewhere.git"));
        if (layout == u"bare") init = QStringList{QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), at(named)};
        QVERIFY(gitIn(pkg, init));
        // A bare repository has no work tree to add from, so only the other two layouts get a
        // commit.
        if (layout != u"bare") {
            QVERIFY(gitIn(pkg, {QStringLiteral("add"), QStringLiteral("-A")}));
            QVERIFY(gitIn(pkg, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("only here")}));
        }

        const ToolExecResult r = call(tool, args);
        QVERIFY2(!r.success && r.observation.contains(refusal) && r.observation.contains(at(named)),
                 qPrintable(r.observation));
        QCOMPARE(get(QStringLiteral("vendor/readme.txt")), QByteArray("kept\n"));
        QCOMPARE(get(QStringLiteral("vendor/lib/pkg/a.txt")), QByteArray("one\n"));
        // HEAD must still resolve to the commit, which shows that the history is there and not
        // just the folder. The bare repository has no commit, so its HEAD file is looked for
        // instead.
        if (layout != u"bare") QVERIFY(gitIn(pkg, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("HEAD")}));
        else QVERIFY(QFileInfo(at(named + QStringLiteral("/HEAD"))).isFile());
        // The folder goes once the repository is no longer in it.
        if (layout == u"folder") {
            QVERIFY(QDir(pkg + QStringLiteral("/.git")).removeRecursively());
            // These are the very arguments refused above. Their success now shows that the
            // repository alone was the obstacle, and not the path, the depth or the other files.
            QVERIFY2(call(tool, args).success, "after");
            QVERIFY(!QFileInfo::exists(at(QStringLiteral("vendor"))));
        }
    }

    // The guard has to match whole names: .github and .gitignore begin with .git but are ordinary
    // files of the work tree. docs/git/HEAD is allowed too, as a HEAD without objects and refs
    // beside it makes no git folder.
    void filesThatOnlyLookLikeGitsStayWritable()
    {
        // A real repository is made first, so that the writes pass with the rule on git folders in
        // force and not for lack of a repository.
        QProcess p;
        p.setWorkingDirectory(ws());
        p.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")});
        QVERIFY(p.waitForFinished(30000) && p.exitCode() == 0);
        for (const char *path : {".gitignore", ".gitattributes", ".gitmodules", ".github/workflows/ci.yml", "docs/git/HEAD",
                                 "src/.git-blame-ignore-revs", "objects/HEAD.txt"}) {
            const ToolExecResult r = call(QStringLiteral("write_file"), {{"path", QString::fromLatin1(path)}, {"content", "x\n"}});
            QVERIFY2(r.success, qPrintable(r.observation));
        }
        // The move and the delete use what the loop has just written: .gitignore goes into the
        // .github folder made for ci.yml, and that folder is then deleted with both files in it.
        QVERIFY(call(QStringLiteral("move_file"), {{"path", ".gitignore"}, {"to", ".github/ignored"}}).success);
        QVERIFY(call(QStringLiteral("delete_file"), {{"path", ".github"}, {"recursive", true}}).success);
    }

    void deleteFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QString>("observation");
        QTest::newRow("dot") << "." << true << "ERROR: refusing to delete the workspace root itself";
        QTest::newRow("empty") << "" << true << "ERROR: refusing to delete the workspace root itself";
        QTest::newRow("absolute with slash") << "{ws}/" << true << "ERROR: refusing to delete the workspace root itself";
        QTest::newRow("through a link") << "rootlink" << true << "ERROR: refusing to delete the workspace root itself";
        // d exists, so "d/.." is a real path that ends at the root. Comparing the text alone would
        // miss it, and the recursive delete would take the whole workspace.
        QTest::newRow("climb and back") << "d/.." << true << "ERROR: refusing to delete the workspace root itself";
        // Without recursive:true the folder is refused and the answer names the argument to pass.
        // For a plain file the flag is not needed, as the row "file" shows.
        QTest::newRow("folder without recursive") << "d" << false
                                                  << "ERROR: d is a directory — pass recursive:true to delete it";
        QTest::newRow("missing") << "nope" << false << "ERROR: no such file or directory: nope";
        QTest::newRow("file") << "d/f.txt" << false << "deleted d/f.txt";
        QTest::newRow("folder") << "d" << true << "deleted d";
    }
    void deleteFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, recursive);
        QFETCH(QString, observation);
        put(QStringLiteral("d/f.txt"), "x");
        QVERIFY(QFile::link(ws(), at(QStringLiteral("rootlink"))));
        path.replace(QLatin1String("{ws}"), ws());
        const ToolExecResult r = call(QStringLiteral("delete_file"), {{"path", path}, {"recursive", recursive}});
        QCOMPARE(r.observation, observation);
        QVERIFY(QFileInfo::exists(ws()));
        // Whenever the tool reports a failure, the file must be untouched: a refusal may not come
        // after part of the folder has already gone.
        if (!r.success) QCOMPARE(get(QStringLiteral("d/f.txt")), QByteArray("x"));
    }

    // The client's own folders (settings, data, journal, history) are out of reach
    // of every tool, here with the home folder as the workspace: nothing in them
    // changes and nothing new appears, whichever road the tool takes.
    void ownFoldersOutOfReach_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        // A relative path, used both as it stands and after "{ws}/" for the absolute spelling. It
        // has to match the file that the test lays out and the folder that it declares as the
        // client's own.
        const QString ini = QStringLiteral(".config/Quorvane/Quorvane.ini");
        const QString patch = QStringLiteral("<<<<<<< SEARCH\nenforce_cap=true\n=======\nenforce_cap=false\n>>>>>>> REPLACE\n");
        QTest::newRow("write the settings") << "write_file" << QJsonObject{{"path", ini}, {"content", "enforce_cap=false"}};
        QTest::newRow("write a new file there")
            << "write_file" << QJsonObject{{"path", ".config/Quorvane/other.ini"}, {"content", "x"}};
        QTest::newRow("write by absolute path")
            << "write_file" << QJsonObject{{"path", "{ws}/" + ini}, {"content", "x"}};
        // cfg is a link to the settings folder made in the test, so nothing in this path shows
        // where the write would land.
        QTest::newRow("write through a link") << "write_file" << QJsonObject{{"path", "cfg/Quorvane.ini"}, {"content", "x"}};
        QTest::newRow("write through a climb")
            << "write_file" << QJsonObject{{"path", "d/../.config/Quorvane/Quorvane.ini"}, {"content", "x"}};
        QTest::newRow("patch the settings") << "apply_patch" << QJsonObject{{"path", ini}, {"patch", patch}};
        QTest::newRow("write the journal")
            << "write_file" << QJsonObject{{"path", ".local/share/Quorvane/calls.jsonl"}, {"content", "x"}};
        QTest::newRow("delete the journal") << "delete_file" << QJsonObject{{"path", ".local/share/Quorvane/calls.jsonl"}};
        QTest::newRow("delete the data folder")
            << "delete_file" << QJsonObject{{"path", ".local/share/Quorvane"}, {"recursive", true}};
        // The folder named is not itself the client's but holds one that is. Deleting or moving an
        // ancestor would take the protected folder along, so it must be refused as well.
        QTest::newRow("delete a folder holding it") << "delete_file" << QJsonObject{{"path", ".config"}, {"recursive", true}};
        QTest::newRow("move a folder holding it away") << "move_file" << QJsonObject{{"path", ".local"}, {"to", "gone"}};
        QTest::newRow("move a file over the settings")
            << "move_file" << QJsonObject{{"path", "d/f.txt"}, {"to", ini}, {"overwrite", true}};
        QTest::newRow("move a folder in its place")
            << "move_file" << QJsonObject{{"path", "d"}, {"to", ".config"}, {"overwrite", true}};
        QTest::newRow("move the settings out") << "move_file" << QJsonObject{{"path", ini}, {"to", "d/taken.ini"}};
        // The only row that reads. Nothing on disk could show a leak, so the test also looks for
        // the word "secret", which the journal file contains, in the answer.
        QTest::newRow("read the journal") << "read_file" << QJsonObject{{"path", ".local/share/Quorvane/calls.jsonl"}};
    }
    void ownFoldersOutOfReach()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        put(QStringLiteral(".config/Quorvane/Quorvane.ini"), "enforce_cap=true\n");
        put(QStringLiteral(".local/share/Quorvane/calls.jsonl"), "{\"secret\":1}\n");
        put(QStringLiteral("d/f.txt"), "planted");
        QVERIFY(QFile::link(at(QStringLiteral(".config/Quorvane")), at(QStringLiteral("cfg"))));
        // The workspace path is put in for "{ws}" in any text argument, whichever name it has.
        // Flags such as recursive are not strings and pass through as they are.
        for (auto it = args.begin(); it != args.end(); ++it)
            if (it->isString()) *it = it->toString().replace(QLatin1String("{ws}"), ws());
        // Records each entry below the two folders as its path and contents, so a file added,
        // removed or changed shows up as a difference. The list is sorted because the iterator
        // promises no order.
        const auto snapshot = [this] {
            QStringList seen;
            for (const QString &folder : {QStringLiteral(".config"), QStringLiteral(".local")}) {
                QDirIterator it(at(folder), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString path = it.next();
                    QFile f(path);
                    seen << path + u'=' + (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString());
                }
            }
            seen.sort();
            return seen;
        };
        const QStringList before = snapshot();
        LocalToolExecutor ex(ws());
        // The protected folders are set on this one executor, and before execute. The call helper
        // makes its own executor and would know nothing of them.
        ex.setOwnFolders({at(QStringLiteral(".config/Quorvane")), at(QStringLiteral(".local/share/Quorvane"))});
        const ToolExecResult r = test::run(ex.execute(tool, args));
        QVERIFY2(!r.success, qPrintable(r.observation));
        QVERIFY2(!r.observation.contains(QLatin1String("secret")), qPrintable(r.observation));
        QCOMPARE(snapshot(), before);
        // In the rows that move d or its file onto the settings, the source has to stay where it
        // was: a refused move may not do half its work.
        QCOMPARE(get(QStringLiteral("d/f.txt")), QByteArray("planted"));
    }

    // The client's own files (its program, helpers, locks), wherever they lie (here
    // a client unpacked inside the workspace, one helper a link to a file of the
    // workspace): no tool writes, removes or moves them, nor a folder that holds
    // them, nor anything inside a folder that is the client's as a whole.
    void clientFilesBeyondEveryTool_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        const QString reaper = QStringLiteral("opt/libexec/quorvane/qv-call-reaper");
        const QString program = QStringLiteral("opt/bin/quorvane");
        const QString patch = QStringLiteral("<<<<<<< SEARCH\nreaper\n=======\nplanted\n>>>>>>> REPLACE\n");
        QTest::newRow("write a helper") << "write_file" << QJsonObject{{"path", reaper}, {"content", "planted"}};
        QTest::newRow("write it by absolute path")
            << "write_file" << QJsonObject{{"path", "{ws}/" + reaper}, {"content", "planted"}};
        // The helper qv_confine_start is a link to tools/start. Changing the file it leads to
        // would change the helper just as well, so that ordinary-looking path is protected along
        // with the link.
        QTest::newRow("write what a linked helper leads to")
            << "write_file" << QJsonObject{{"path", "tools/start"}, {"content", "planted"}};
        QTest::newRow("write the linked helper itself")
            << "write_file" << QJsonObject{{"path", "opt/libexec/quorvane/qv_confine_start"}, {"content", "planted"}};
        QTest::newRow("patch a helper") << "apply_patch" << QJsonObject{{"path", reaper}, {"patch", patch}};
        QTest::newRow("delete a helper") << "delete_file" << QJsonObject{{"path", reaper}};
        QTest::newRow("delete what a linked helper leads to") << "delete_file" << QJsonObject{{"path", "tools/start"}};
        QTest::newRow("delete a folder holding it") << "delete_file" << QJsonObject{{"path", "opt"}, {"recursive", true}};
        // tools is not declared as the client's. It is refused because it holds the file that the
        // linked helper leads to, just as opt is refused for the helpers it holds.
        QTest::newRow("delete the folder of what a link leads to")
            << "delete_file" << QJsonObject{{"path", "tools"}, {"recursive", true}};
        QTest::newRow("move a helper away") << "move_file" << QJsonObject{{"path", reaper}, {"to", "d/taken"}};
        QTest::newRow("move a file over a helper")
            << "move_file" << QJsonObject{{"path", "d/f.txt"}, {"to", reaper}, {"overwrite", true}};
        QTest::newRow("move a file over the program")
            << "move_file" << QJsonObject{{"path", "d/f.txt"}, {"to", program}, {"overwrite", true}};
        QTest::newRow("move a folder holding it away") << "move_file" << QJsonObject{{"path", "opt/libexec"}, {"to", "gone"}};
        QTest::newRow("move a folder in its place")
            << "move_file" << QJsonObject{{"path", "d"}, {"to", "opt/libexec"}, {"overwrite", true}};
        QTest::newRow("write in the folder of the locks")
            << "write_file" << QJsonObject{{"path", "run/locks/x"}, {"content", "planted"}};
        // The folder run/locks/new does not exist, and write_file makes missing parents. The
        // refusal must come before that, or the snapshot would find a new folder.
        QTest::newRow("make a folder inside it")
            << "write_file" << QJsonObject{{"path", "run/locks/new/x"}, {"content", "planted"}};
        QTest::newRow("delete a lock") << "delete_file" << QJsonObject{{"path", "run/locks/a.lock"}};
        QTest::newRow("delete the folder of the locks")
            << "delete_file" << QJsonObject{{"path", "run/locks"}, {"recursive", true}};
    }
    void clientFilesBeyondEveryTool()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        put(QStringLiteral("opt/bin/quorvane"), "program\n");
        put(QStringLiteral("opt/libexec/quorvane/qv-call-reaper"), "reaper\n");
        put(QStringLiteral("tools/start"), "start\n");
        put(QStringLiteral("run/locks/a.lock"), "");
        put(QStringLiteral("d/f.txt"), "planted");
        QVERIFY(QFile::link(at(QStringLiteral("tools/start")), at(QStringLiteral("opt/libexec/quorvane/qv_confine_start"))));
        for (auto it = args.begin(); it != args.end(); ++it)
            if (it->isString()) *it = it->toString().replace(QLatin1String("{ws}"), ws());
        // Besides path and contents, each entry records where a link leads. A linked helper
        // replaced by a plain file with the same contents would otherwise go unnoticed.
        const auto snapshot = [this] {
            QStringList seen;
            for (const QString &folder : {QStringLiteral("opt"), QStringLiteral("tools"), QStringLiteral("run")}) {
                QDirIterator it(at(folder), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString path = it.next();
                    QFile f(path);
                    seen << path + u'=' + QFileInfo(path).symLinkTarget() + u'='
                                + (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString());
                }
            }
            seen.sort();
            return seen;
        };
        const QStringList before = snapshot();
        // The flag is true where a folder is covered as a whole, so that new names inside
        // run/locks are refused too. The entries with false are single files, and their folder
        // stays open to other files.
        setClientOwnPaths({{at(QStringLiteral("opt/bin/quorvane")), false},
                           {at(QStringLiteral("opt/libexec/quorvane/qv-call-reaper")), false},
                           {at(QStringLiteral("opt/libexec/quorvane/qv_confine_start")), false},
                           {at(QStringLiteral("run/locks")), true}});
        // The list is set by a free function and not on the executor, so it would outlast this
        // row. The guard clears it on every way out, including the early return of a failing
        // check.
        const auto forget = qScopeGuard([] { setClientOwnPaths({}); });
        const LocalToolExecutor ex(ws());
        const ToolExecResult r = test::run(ex.execute(tool, args));
        QVERIFY2(!r.success, qPrintable(r.observation));
        // All rows must fail for the same reason. A wrong path in the table would fail with other
        // words and be caught here.
        QVERIFY2(r.observation.contains(QLatin1String("Quorvane's own files")), qPrintable(r.observation));
        QCOMPARE(snapshot(), before);
        QCOMPARE(get(QStringLiteral("d/f.txt")), QByteArray("planted"));
        // Beside them the workspace is written as ever.
        const ToolExecResult beside =
            test::run(ex.execute(QStringLiteral("write_file"), {{"path", "opt/notes.txt"}, {"content", "ok"}}));
        // opt could not be deleted as it holds client files, yet a new file in it is fine. The
        // protection covers the declared paths and does not close the folders around them.
        QVERIFY2(beside.success, qPrintable(beside.observation));
    }

    // Without being told, an executor keeps off the folder the settings file really
    // lies in, even where that folder would otherwise be allowed (a temporary one).
    void settingsFileOutOfReachByDefault()
    {
        QTemporaryDir config;
        QVERIFY(config.isValid());
        // An unset variable gives a null array and one set to nothing gives an empty one. The
        // difference decides below whether the variable is removed or set again.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString iniPath =
            QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quorvane"), QStringLiteral("Quorvane"))
                .fileName();
        QVERIFY(test::writeFile(iniPath, "enforce_cap=true\n"));
        // No own folders are set here, unlike in ownFoldersOutOfReach. The executor is built while
        // the variable still points to the temporary folder, so it has to find the settings file
        // there by itself.
        const LocalToolExecutor ex(ws());
        const ToolExecResult r =
            test::run(ex.execute(QStringLiteral("write_file"), {{"path", iniPath}, {"content", "enforce_cap=false"}}));
        // The variable is put back before the result is checked, because a failing QVERIFY leaves
        // the function at once and later tests would go on with the changed setting.
        if (saved.isNull()) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", saved);
        // Checks the setup itself: if QSettings had not followed the variable, the file would lie
        // elsewhere and the refusal would say nothing about a temporary folder.
        QVERIFY2(iniPath.startsWith(config.path() + u'/'), qPrintable(iniPath));
        QVERIFY(!r.success);
        QFile f(iniPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("enforce_cap=true\n"));
    }

    // Calls missingFileHint directly, with the absolute path to examine and the path to show, over
    // a tree that exists only in memory. Windows rules can thus be tested on any system.
    void hintsOnFakeWindowsTree()
    {
        FakeFs fs(PathStyle::Windows);
        fs.addFile(QStringLiteral("C:\\ws\\src\\main.py"));
        fs.addDir(QStringLiteral("C:\\ws\\src\\pkg"));
        // The path shown is repeated just as it was given, backslashes included, while the search
        // for a similar name runs on the absolute path.
        QCOMPARE(missingFileHint(QStringLiteral("C:\\ws\\src\\mian.py"), QStringLiteral("src\\mian.py"), fs),
                 QStringLiteral("ERROR: no such file: src\\mian.py — did you mean: main.py?"));
        // C:\ws\src exists and its subfolder a does not, so the break is reported below src/,
        // written with a forward slash.
        QCOMPARE(missingFileHint(QStringLiteral("C:\\ws\\src\\a\\b.py"), QStringLiteral("src/a/b.py"), fs),
                 QStringLiteral("ERROR: no such file: src/a/b.py — the path breaks below src/ — that directory "
                                "exists, what follows it does not.\nSubdirectories there:\n  pkg/"));
        // Nothing was added under Q:, so the climb ends at the root of that drive. With no
        // subfolders to offer, the message stops there and the heading for them is left out as
        // well.
        QCOMPARE(missingFileHint(QStringLiteral("Q:\\x\\y.txt"), QStringLiteral("Q:\\x\\y.txt"), fs),
                 QStringLiteral("ERROR: no such file: Q:\\x\\y.txt — the path breaks below Q:/ — that directory exists, "
                                "what follows it does not."));
    }
};

// The guiless form starts a QCoreApplication, which is enough for the processes and asynchronous
// calls used here, so no display is needed. The moc file is included after it because a class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFileTools)
#include "tst_file_tools.moc"
