/*
 * Pins down how the reading direction of an answer is found and then carried into its Markdown.
 * Directions come from counting words, with code and link targets left out, and a text without
 * countable words has none. Blocks are then grouped into runs of one direction, and invisible
 * marks are put around the pieces that would otherwise be laid out the wrong way. Each group of
 * tests feeds its function from a table of rows, and none of them depends on another.
 */
#include "present/answer_direction.h"

#include <QTest>

using namespace qv;

// Needed before the type can be a test column or be fetched from one. It has to stand outside any
// namespace.
Q_DECLARE_METATYPE(qv::TextDirection)

namespace {

const TextDirection ltr = Qt::LeftToRight;
const TextDirection rtl = Qt::RightToLeft;
const TextDirection none = std::nullopt;
const QString LRM(kLrm);
const QString RLM(kRlm);

const QString ar3 = QStringLiteral("مرحبا بك هنا");       // three Arabic words
const QString arSentence = QStringLiteral("هذا هو الملف الذي طلبته");

}  // namespace

class TestAnswerDirection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void direction_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<TextDirection>("direction");
        QTest::newRow("empty") << "" << none;
        QTest::newRow("digits and punctuation") << "123 - 4.5 !?" << none;
        // Three Arabic words against three Latin ones: a tie goes to right-to-left, and the next
        // row shows that one more Latin word turns it.
        QTest::newRow("tie is rtl") << ar3 + " one two three" << rtl;
        QTest::newRow("more latin") << ar3 + " one two three four" << ltr;
        QTest::newRow("latin supplement letters") << QStringLiteral("café déjà") << ltr;
        // These letters lie outside the main Arabic block, so a check of that block alone would
        // miss them.
        QTest::newRow("presentation forms") << QStringLiteral("\uFEFB\uFEF5") << rtl;
        // Only the five words of the sentence and the three of the link text count. The fence, the
        // code span and both addresses hold plenty of Latin words that would tip the result if
        // they were counted.
        QTest::newRow("code, spans, targets, links do not count")
            << arSentence + "\n```python\ndef long_function(a, b):\n    return a + b + c + d\n```\n"
               "`some code here` [" + ar3 + "](https://example.com/a/b/c/d/e) https://example.org/x/y/z"
            << rtl;
        // The visible text of a link does count: four Latin words outweigh one Arabic word.
        QTest::newRow("link text counts") << QStringLiteral("[one two three four](x) كلمة") << ltr;
        // A fence that is never closed runs to the end of the text, so no word is left to count.
        QTest::newRow("unclosed fence hides the rest") << "```\nlots of english words here" << none;
        QTest::newRow("indented tilde fence") << "  ~~~\nenglish words\n~~~\n" + ar3 << rtl;
        // A Latin word first does not decide while Arabic words come later, nor
        // while it may be code, a link target or a bare link.
        QTest::newRow("latin first, more arabic after") << "one two " + ar3 << rtl;
        QTest::newRow("latin only in a code span") << "12 `code here` 34" << none;
        QTest::newRow("latin only in a fence") << "```\nwords in code\n```\n" << none;
        QTest::newRow("latin only in an indented tilde fence") << "  ~~~\nwords in code\n~~~\n" << none;
        QTest::newRow("latin only in a link target") << "[12](https://example.org/a)" << none;
        QTest::newRow("latin only in a bare link") << "1. https://example.org/words" << none;
        QTest::newRow("a word before the link") << "see https://example.org" << ltr;
        QTest::newRow("a word after the code") << "`x` then words" << ltr;
        QTest::newRow("struck words are spoken") << "~~old~~ 12" << ltr;
        QTest::newRow("a plain english answer") << "## Step 1\n\nThe **parser** reads `--jobs`." << ltr;
    }
    void direction()
    {
        QFETCH(QString, text);
        QFETCH(TextDirection, direction);
        QCOMPARE(answerDirection(text), direction);
    }

    void only_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<TextDirection>("direction");
        // Unlike the majority rule above, a single word of the other direction is enough to give
        // no direction.
        QTest::newRow("mixed") << "bold " + ar3 << none;
        QTest::newRow("arabic") << ar3 << rtl;
        QTest::newRow("latin in code counts") << "`x` words" << ltr;
        QTest::newRow("nothing") << "42" << none;
    }
    void only()
    {
        QFETCH(QString, text);
        QFETCH(TextDirection, direction);
        QCOMPARE(onlyDirection(text), direction);
    }

    void runs_data()
    {
        QTest::addColumn<QStringList>("blocks");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<TextDirection>>("directions");
        const QString code = "```\nint main() { return 0; }\n```";
        // The code block has no direction of its own and stays with the run before it. Blocks
        // within a run are joined by an empty line.
        QTest::newRow("arabic, code, english")
            << QStringList{ar3, code, "An English paragraph."}
            << QStringList{ar3 + "\n\n" + code, "An English paragraph."} << QList<TextDirection>{rtl, ltr};
        // With no run before it, leading code waits for the first block that has a direction and
        // joins that one.
        QTest::newRow("code first takes the first direction")
            << QStringList{code, ar3} << QStringList{code + "\n\n" + ar3} << QList<TextDirection>{rtl};
        QTest::newRow("no direction at all") << QStringList{"1", "2"} << QStringList{"1\n\n2"} << QList<TextDirection>{none};
        QTest::newRow("same direction joins") << QStringList{"a b", "c d"} << QStringList{"a b\n\nc d"} << QList<TextDirection>{ltr};
        QTest::newRow("empty") << QStringList{} << QStringList{} << QList<TextDirection>{};
    }
    void runs()
    {
        QFETCH(QStringList, blocks);
        QFETCH(QStringList, texts);
        QFETCH(QList<TextDirection>, directions);
        const QList<DirectionRun> got = directionRuns(blocks);
        QStringList gotTexts;
        QList<TextDirection> gotDirs;
        // Split into two parallel lists, where the same index means the same run, so a failure
        // shows whether the grouping or the direction is wrong.
        for (const DirectionRun &r : got) {
            gotTexts << r.text;
            gotDirs << r.direction;
        }
        QCOMPARE(gotTexts, texts);
        QCOMPARE(gotDirs, directions);
    }

    void marks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<TextDirection>("direction");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no direction") << "a `b` **c**" << none << "a `b` **c**";
        // A code span in right-to-left text gets a left-to-right mark on both sides, outside the
        // backticks, so its content is unchanged.
        QTest::newRow("code span in rtl") << ar3 + " `x`" << rtl << ar3 + " " + LRM + "`x`" + LRM;
        QTest::newRow("code span in ltr") << "see `x`" << ltr << "see `x`";
        // The marks go after the bullet, not before it, as the line must still begin with its list
        // marker to be read as an item.
        QTest::newRow("arabic list item in ltr") << "- " + ar3 << ltr << "- " + RLM + ar3 + RLM;
        QTest::newRow("numbered english item in rtl") << "12) some words" << rtl << "12) " + LRM + "some words" + LRM;
        QTest::newRow("item in own direction") << "* words" << ltr << "* words";
        // Bold text opposite to its surroundings gets one mark of the surrounding direction, just
        // inside the closing stars.
        QTest::newRow("opposite bold gets the mark") << ar3 + " **English** x" << rtl
                                                     << ar3 + " **English" + RLM + "** x";
        QTest::newRow("mixed bold unchanged") << "x **a " + ar3 + "**" << ltr << "x **a " + ar3 + "**";
        // Code does not count towards the direction of bold text: this one is purely Arabic and
        // gets the mark, while the Latin "a" in the row above makes that one mixed.
        QTest::newRow("bold with code span only") << "**`x` " + ar3 + "**" << ltr << "**`x` " + ar3 + LRM + "**";
        QTest::newRow("fence untouched") << "```\n`a` - x\n```" << rtl << "```\n`a` - x\n```";
        // Each cell is judged by itself: the Latin cell is wrapped, while the Arabic cell, the
        // empty cell and the delimiter row stay as they are. The code cell gets one pair of marks,
        // not one for the cell and another for the span.
        QTest::newRow("table in rtl")
            << "| a | " + ar3 + " |\n|---|:-:|\n| `c` |  |" << rtl
            << "| " + LRM + "a" + LRM + " | " + ar3 + " |\n|---|:-:|\n| " + LRM + "`c`" + LRM + " |  |";
        // The escaped pipe does not split the cell, so a single pair of marks surrounds "a \| b".
        QTest::newRow("escaped pipe stays in its cell")
            << "| a \\| b | " + ar3 + " |\n|---|---|" << rtl
            << "| " + LRM + "a \\| b" + LRM + " | " + ar3 + " |\n|---|---|";
        // A delimiter cell needs at least one dash. Without it the lines are ordinary text and get
        // no marks.
        QTest::newRow("rule without dash is no table") << "a | b\n|:|:|" << rtl << "a | b\n|:|:|";
        // A table may lack outer pipes, in which case its marked header gains a space at both
        // ends. The first line without a pipe ends it, so "c | d" is left alone, though the code
        // span before it is still marked.
        QTest::newRow("line after table ends it") << "a | b\n--|--\nplain `x`\nc | d" << rtl
                                                  << " " + LRM + "a" + LRM + " | " + LRM + "b" + LRM + " \n--|--\nplain " + LRM + "`x`" + LRM + "\nc | d";
    }
    void marks()
    {
        QFETCH(QString, markdown);
        QFETCH(TextDirection, direction);
        QFETCH(QString, expected);
        QCOMPARE(withDirectionMarks(markdown, direction), expected);
    }
};

QTEST_GUILESS_MAIN(TestAnswerDirection)
#include "tst_answer_direction.moc"
