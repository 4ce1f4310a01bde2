/*
 * Exercises the edit-block patch format from the text parser up to the apply_patch tool. Data
 * tables feed patches to parseEditBlocks and applyEditBlocks and compare the blocks, resulting
 * text, edit counts and exact error messages. Two further tests look at the hints added when a
 * search fails, and one calls the indentation helpers directly. The last test runs the tool
 * through LocalToolExecutor on a real file, where each step starts from the content the previous
 * step left behind, so its steps cannot be reordered freely.
 */
#include "support/fake_cli.h"
#include "tools/edit_blocks.h"

#include "support/coro_test.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

namespace {

// Puts a line feed after each section, so an empty argument still leaves one blank line between
// the marks. A trailing line feed in an argument is therefore content: "fresh\n" gives the
// replacement "fresh\n", not "fresh".
QString block(const QString &search, const QString &replace)
{
    return QStringLiteral("<<<<<<< SEARCH\n") + search + QStringLiteral("\n=======\n") + replace
        + QStringLiteral("\n>>>>>>> REPLACE\n");
}

// Turns the thrown EditError into a string that can be compared. The "<applied>" marker differs
// from every expected message, so a patch that unexpectedly succeeds shows up as a readable
// mismatch.
QString failureOf(const QString &text, const QString &patch)
{
    try {
        applyEditBlocks(text, patch);
    } catch (const EditError &e) {
        return e.message();
    }
    return QStringLiteral("<applied>");
}

}  // namespace

// Each slot with a matching _data slot runs once per row of that table, and the QFETCH names must
// equal the column names declared there.
class TestEditBlocks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<QString>("firstSearch");
        QTest::addColumn<QString>("firstReplace");
        QTest::newRow("plain") << block("a", "b") << 1 << "a" << "b";
        // Text before, between and after blocks is skipped, including a fence directly after a
        // closing mark. The second block counts towards the total, but its content is not
        // compared.
        QTest::newRow("prose and fences around")
            << QStringLiteral("file.py\n```\n") + block("x\ny", "z") + "```\nthen\n" + block("q", "") << 2 << "x\ny"
            << "z";
        // Marks may be longer than seven characters and may have blanks or tabs around them. The
        // closing mark here ends the patch without a line feed.
        QTest::newRow("long marks with blanks")
            << "  <<<<<<<<<<  SEARCH  \na\n   ==========   \nb\n\t>>>>>>>>>>>> REPLACE\t" << 1 << "a" << "b";
        // The first divider ends the search section; a later one is ordinary replacement text, so
        // "b", "=======" and "c" all survive.
        QTest::newRow("divider inside replace is content")
            << "<<<<<<< SEARCH\na\n=======\nb\n=======\nc\n>>>>>>> REPLACE" << 1 << "a" << "b\n=======\nc";
        QTest::newRow("empty sections") << "<<<<<<< SEARCH\n=======\n>>>>>>> REPLACE" << 1 << "" << "";
        // A carriage return is tolerated on mark lines but kept on content lines, so "a\r\n"
        // yields the search text "a\r".
        QTest::newRow("crlf marks") << "<<<<<<< SEARCH\r\na\r\n=======\r\nb\r\n>>>>>>> REPLACE\r\n" << 1 << "a\r"
                                    << "b\r";
        QTest::newRow("untrimmed content") << block("  a  ", "\tb ") << 1 << "  a  " << "\tb ";
    }
    void parse()
    {
        QFETCH(QString, patch);
        QFETCH(int, blocks);
        QFETCH(QString, firstSearch);
        QFETCH(QString, firstReplace);
        const QList<EditBlock> b = parseEditBlocks(patch);
        // A wrong count returns from the test here, which keeps first() below from being called on
        // an empty list.
        QCOMPARE(b.size(), blocks);
        QCOMPARE(b.first().search, firstSearch);
        QCOMPARE(b.first().replace, firstReplace);
    }

    void parseFailures_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing") << "just text" << "Exception: no SEARCH/REPLACE blocks found in the patch";
        QTest::newRow("lower case word") << "<<<<<<< search\na\n=======\nb\n>>>>>>> replace"
                                         << "Exception: no SEARCH/REPLACE blocks found in the patch";
        // Without a valid opening mark the rest is plain text, so the error reports no blocks at
        // all, although a proper divider and closing mark follow.
        QTest::newRow("two marks only") << "<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE"
                                        << "Exception: no SEARCH/REPLACE blocks found in the patch";
        // Inside a search section a REPLACE mark does not close anything; the parser is still
        // waiting for the divider, and the message names that.
        QTest::newRow("no divider") << "<<<<<<< SEARCH\na\n>>>>>>> REPLACE"
                                    << "Exception: unterminated SEARCH block (missing a '=======' divider)";
        QTest::newRow("no replace mark") << "<<<<<<< SEARCH\na\n=======\nb"
                                         << "Exception: unterminated REPLACE block (missing '>>>>>>> REPLACE')";
        // One complete block does not rescue the patch: an unfinished block after it makes the
        // whole parse throw.
        QTest::newRow("second block open") << block("a", "b") + "<<<<<<< SEARCH\nc"
                                           << "Exception: unterminated SEARCH block (missing a '=======' divider)";
    }
    void parseFailures()
    {
        QFETCH(QString, patch);
        QFETCH(QString, message);
        try {
            parseEditBlocks(patch);
            // QFAIL leaves the function when nothing is thrown. An exception of another type is
            // not caught here and so does not pass as the expected failure.
            QFAIL("parsed");
        } catch (const EditError &e) {
            QCOMPARE(e.message(), message);
        }
    }

    void apply_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("edits");
        QTest::newRow("verbatim") << "a\nb\nc\n" << block("b", "B") << "a\nB\nc\n" << 1;
        // The search starts at column 0 and the file at column 4, so four spaces are added to each
        // replacement line that has text: "z" becomes "    z". Blank lines, even one holding two
        // spaces, come out empty.
        QTest::newRow("indentation differs, moved to the file's")
            << "def f():\n    if x:\n        return 1\n"
            << block("if x:\n    return 1", "if y:\n    return 2\n\n  \nz") << "def f():\n    if y:\n        return 2\n\n\n    z\n"
            << 1;
        // The opposite shift: the search is indented by 8 and the file by 4, so four spaces come
        // off each line, and "return 1" moves from column 12 to column 8.
        QTest::newRow("search deeper than file")
            << "class A:\n    def f(self):\n        pass\n"
            << block("        def f(self):\n            pass", "        def g(self):\n            return 1\n   \n")
            << "class A:\n    def g(self):\n        return 1\n\n\n" << 1;
        QTest::newRow("trailing blanks ignored") << "x = 1   \ny = 2\n" << block("x = 1\ny = 2", "x = 3\ny = 4")
                                                 << "x = 3\ny = 4\n" << 1;
        // The replaced lines take the line feeds of the replacement, while the untouched line "c"
        // keeps its CRLF, so the result has mixed endings.
        QTest::newRow("crlf file, lf search")
            << "a\r\nb\r\nc\r\n" << block("a\nb", "A\nB") << "A\nB\nc\r\n" << 1;
        // Blocks run in order on the text left by the one before: "two" does not exist in the
        // input, yet the second block finds it.
        QTest::newRow("second block sees the first") << "one\n" << block("one", "two") + block("two", "three")
                                                     << "three\n" << 2;
        QTest::newRow("empty search on empty file") << "" << block("", "new\ncontent") << "new\ncontent" << 1;
        // The shift from 12 to 8 columns removes four spaces, but "  y" has just two. It stops at
        // column 0 and loses no text.
        QTest::newRow("less indented replacement line")
            << "        x = 1\n" << block("            x = 1", "            x = 2\n  y") << "        x = 2\ny\n" << 1;
    }
    void apply()
    {
        QFETCH(QString, text);
        QFETCH(QString, patch);
        QFETCH(QString, result);
        QFETCH(int, edits);
        const EditResult r = applyEditBlocks(text, patch);
        QCOMPARE(r.text, result);
        QCOMPARE(r.edits, edits);
    }

    void applyFailures_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("message");
        QTest::newRow("twice verbatim")
            << "x\ny\nx\n" << block("x", "z")
            << "Exception: SEARCH block #1 appears 2 times in the file, so there is no single edit to make. Add "
               "surrounding lines to the SEARCH section until it matches exactly once.";
        // Occurrences are counted with overlap: "aa" starts at positions 0 and 1 of "aaa". A count
        // that jumped past each match would find one and accept an ambiguous edit.
        QTest::newRow("overlapping occurrences") << "aaa" << block("aa", "b")
                                                 << "Exception: SEARCH block #1 appears 2 times in the file, so there "
                                                    "is no single edit to make. Add surrounding lines to the SEARCH "
                                                    "section until it matches exactly once.";
        // The number is the block's position in the patch, starting at 1. Both matches lie on the
        // same line, so occurrences are counted, not lines.
        QTest::newRow("second block counted") << "p\nq q\n" << block("p", "P") + block("q", "Q")
                                              << "Exception: SEARCH block #2 appears 2 times in the file, so there "
                                                 "is no single edit to make. Add surrounding lines to the SEARCH "
                                                 "section until it matches exactly once.";
        QTest::newRow("two places line-wise")
            << "  a\n  b\n\tb\n  a\n  b\n" << block("a\nb", "c")
            << "Exception: SEARCH block matches 2 places in the file (ignoring indentation), so there is no single "
               "edit to make. Add surrounding lines until it is unique.";
        QTest::newRow("empty search on content")
            << "x" << block("", "y")
            << "Exception: empty SEARCH block on a non-empty file — use write_file to replace the whole file";
        // The quoted first line is the first one with text, trimmed: the leading blank line is
        // passed over and "  short" is shown as "short".
        QTest::newRow("not found")
            << "alpha\n" << block("\n  short\nnope", "x")
            << "Exception: SEARCH block #1 not found in the file. First line: \"short\". Re-read the file with "
               "read_file and copy the exact current text into the SEARCH section.";
    }
    void applyFailures()
    {
        QFETCH(QString, text);
        QFETCH(QString, patch);
        QFETCH(QString, message);
        QCOMPARE(failureOf(text, patch), message);
    }

    void alreadyPresent_data()
    {
        QTest::addColumn<QString>("replace");
        QTest::addColumn<bool>("hint");
        // The rows sit on both sides of two limits: 40 characters for a single line, and 24 once
        // the text has a line feed (11 + 1 + 12). One character less gives no hint, since short
        // text could be in the file by chance.
        QTest::newRow("40 characters") << QString(40, u'r') << true;
        QTest::newRow("39 characters, one line") << QString(39, u'r') << false;
        QTest::newRow("24 with a line feed") << QString(11, u'r') + u'\n' + QString(12, u'r') << true;
        QTest::newRow("23 with a line feed") << QString(11, u'r') + u'\n' + QString(11, u'r') << false;
    }
    void alreadyPresent()
    {
        QFETCH(QString, replace);
        QFETCH(bool, hint);
        // The replacement stands verbatim between two other lines while "missing" occurs nowhere,
        // so the search fails and the length of the replacement decides the hint.
        const QString text = QStringLiteral("head\n") + replace + QStringLiteral("\ntail\n");
        const QString msg = failureOf(text, block(QStringLiteral("missing"), replace));
        QCOMPARE(msg.contains(QStringLiteral("ALREADY PRESENT")), hint);
        if (hint)
            QCOMPARE(msg, QStringLiteral("Exception: SEARCH block #1 did not match, but its REPLACE text is ALREADY "
                                         "PRESENT in the file — this edit appears to have been applied already. Do "
                                         "not re-apply it; move to the next change, or read_file to confirm the "
                                         "current state."));
    }

    void lineHint()
    {
        QStringList lines;
        for (int i = 1; i <= 12; ++i) lines << QStringLiteral("line number %1").arg(i);
        lines[6] = QStringLiteral("    unique_call(arg)");
        const QString text = lines.join(u'\n');
        const QString msg = failureOf(text, block(QStringLiteral("short\n  unique_call(arg)\nnot there at all"), "x"));
        // The longest line ("not there at all", 16) is in no line; the next ("  unique_call(arg)") is in line 7.
        QCOMPARE(msg, QStringLiteral("Exception: SEARCH block #1 did not match. Its line \"unique_call(arg)\" IS in the "
                                     "file at line 7, so the surrounding text differs from what you searched for. "
                                     "The file actually says:\n"
                                     "     5| line number 5\n     6| line number 6\n     7|     unique_call(arg)\n"
                                     "     8| line number 8\n     9| line number 9\n    10| line number 10\n"
                                     "    11| line number 11\n"
                                     "Copy those exact lines into the SEARCH section."));
        // A 7-character line is never used for the hint.
        const QString seven = failureOf(QStringLiteral("abcdefg\n"), block(QStringLiteral("abcdefg!x\nabcdefg"), "x"));
        // The 9-character line is not in the file and the 7-character one is, so the plain message
        // shows that the minimum length was applied.
        QVERIFY(seven.contains(QStringLiteral("not found in the file")));
    }

    void leadingWhitespace()
    {
        QCOMPARE(leadWs(u" \t x "), QStringLiteral(" \t "));
        QCOMPARE(leadWs(u"   "), QStringLiteral("   "));
        // With nothing but blank lines in the other two arguments there is no indentation to
        // measure, so "a" comes back unchanged as a single line.
        QCOMPARE(reindent(QStringLiteral("a"), QStringLiteral("\n\n"), {"", "", ""}), QStringList{"a"});
    }

    void applyPatchTool()
    {
        QV_SKIP_WITHOUT_NON_TEMP_FOLDER();
        QTemporaryDir dir(qv::test::nonTempFolder() + QStringLiteral("/patch-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("m.py"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x = 1\ny = 2\n");
        f.close();
        // Group read is set without group write or read for others, a pattern that the permission
        // check after the successful edit can recognise.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        const LocalToolExecutor ex(dir.path());
        auto run = [&](const QJsonObject &a) { return test::run(ex.execute(QStringLiteral("apply_patch"), a)); };
        // Opens the file anew for each call and without text translation, so comparisons see the
        // exact bytes on disk.
        auto contents = [&] {
            QFile r(file);
            r.open(QIODevice::ReadOnly);
            return r.readAll();
        };

        // The first block would match, but the second does not. The file must stay as it was, so
        // nothing may be written until every block has applied.
        ToolExecResult r = run({{"path", "m.py"}, {"patch", block("y = 2", "y = 3") + block("zzz", "q")}});
        QVERIFY(!r.success);
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: Exception: SEARCH block #2 not found")));
        QCOMPARE(contents(), QByteArray("x = 1\ny = 2\n"));

        r = run({{"path", "m.py"}, {"patch", block("y = 2", "y = 3") + block("x = 1", "x = 0")}});
        QCOMPARE(r.observation, QStringLiteral("applied 2 edit(s) to m.py"));
        QVERIFY(r.success);
        QCOMPARE(contents(), QByteArray("x = 0\ny = 3\n"));
        QCOMPARE(QFile::permissions(file) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther),
                 QFile::Permissions(QFile::ReadGroup));

        // An empty search fills an existing empty file but does not create one. The folder "."
        // below gets the same answer.
        r = run({{"path", "new.py"}, {"patch", block("", "x")}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: no such file: new.py (use write_file for a new file)"));
        r = run({{"path", "."}, {"patch", block("", "x")}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: no such file: . (use write_file for a new file)"));
        // A missing patch argument behaves like a patch without blocks.
        r = run({{"path", "m.py"}});
        QCOMPARE(r.observation, QStringLiteral("ERROR: Exception: no SEARCH/REPLACE blocks found in the patch"));

        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The byte 0xFF cannot occur in UTF-8. The edit must stop at reading, because writing back
        // a lossy decoding would damage bytes the patch did not touch.
        f.write("ok\n\xff\n");
        f.close();
        r = run({{"path", "m.py"}, {"patch", block("ok", "no")}});
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: read failed: ")));
        QCOMPARE(contents(), QByteArray("ok\n\xff\n"));

        // Opening with Truncate and closing at once leaves an empty file, the state in which an
        // empty search is accepted.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.close();
        r = run({{"path", "m.py"}, {"patch", block("", "fresh\n")}});
        QVERIFY(r.success);
        QCOMPARE(contents(), QByteArray("fresh\n"));

        r = run({{"path", "../elsewhere.py"}, {"patch", block("", "x")}});
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: path escapes the workspace folder")));
    }
};

// Needs no display, as this main creates a QCoreApplication. The moc file is included below
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestEditBlocks)
#include "tst_edit_blocks.moc"
