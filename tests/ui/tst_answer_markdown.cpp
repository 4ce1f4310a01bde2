/*
 * Tests the view that shows a markdown answer, the document builder under it and its copy buttons,
 * by building them from sample texts and looking at documents, pixels, clicks and the clipboard.
 * Many cases render a text twice, once through the view and once straight through
 * buildMarkdownDocument(), and compare the two, so the plain document is the reference for what
 * the view does in pieces or paints itself. The samples and helpers at the top feed the test class
 * below. The theme and the clipboard are shared by the whole process, so cases clear or restore
 * them where a leftover could change a result.
 */
#include "core/one_shot.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "present/answer_direction.h"
#include "support/shot_frame.h"
#include "support/wait_bound.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/inline_code_object.h"
#include "ui/run/markdown_document.h"
#include "ui/widgets/copy_button.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QLayout>
#include <QMimeData>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <QTimer>

#include <algorithm>
#include <optional>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

// A clock whose sleeps end only when the test moves it past their end.
class SteppedClock final : public Clock {
public:
    // Both readings come from the same m_now, so wall time and monotonic time always move
    // together, and neither moves outside advance().
    qint64 monotonicMs() const override { return m_now; }
    qint64 wallMs() const override { return 1'750'000'000'000 + m_now; }
    QCoro::Task<void> sleep(qint64 ms) override
    {
        // The shot is shared because two places need it: this coroutine while it waits, and
        // m_sleepers until advance() takes the entry out and finishes it.
        auto shot = std::make_shared<OneShot>();
        // A sleep of zero or less ends at once and is never listed, so it needs no advance().
        if (ms <= 0) co_return;
        m_sleepers.append({m_now + ms, shot});
        co_await shot->wait();
    }
    // Moves time on; the sleeps that are over have ended on return.
    void advance(qint64 ms)
    {
        // Time moves first, so a sleep due exactly at the new time counts as over: with m_now at
        // 0, a sleep of 1400 ends on advance(1400) but not on advance(1399).
        m_now += ms;
        // The index moves on only past an entry that stays; takeAt() shifts the next sleeper into
        // the same place, and stepping then would skip it. Sleepers that are over finish in the
        // order they went to sleep, not in the order they fall due.
        for (qsizetype i = 0; i < m_sleepers.size();) {
            if (m_sleepers.at(i).due <= m_now)
                m_sleepers.takeAt(i).shot->finish();
            else
                ++i;
        }
        // Delivers events already posted in this thread now, without a turn of the event loop, so
        // the caller can check the results on its next line.
        QCoreApplication::sendPostedEvents();
    }

private:
    struct Sleeper {
        // An absolute time on the scale of m_now, not a length.
        qint64 due;
        std::shared_ptr<OneShot> shot;
    };
    qint64 m_now = 0;
    QList<Sleeper> m_sleepers;
};


// Holds one of nearly each construct: headings of several levels, a link with a title, a nested
// numbered list, a quote, a table with left, centred and right columns, highlighted code, task
// items, struck text and a rule. longAnswer() looks for the words "Release notes" in it, so that
// heading must stay as it is.
const QString kEnglish = QStringLiteral(
    "# Release notes\n\n"
    "The build now runs `cmake --preset ci` before the tests. See [the guide](https://example.com/guide \"Guide\").\n\n"
    "## What changed\n\n"
    "- Faster **incremental** builds\n- A new `--jobs` flag\n  1. nested first\n  2. nested second\n\n"
    "> Note: the cache lives in `~/.cache/qv` and can be removed at any time.\n\n"
    "| Option | Default | Meaning |\n|---|:---:|---:|\n| `--jobs` | 8 | parallel jobs |\n| `--cache` | on | reuse objects |\n\n"
    "```python\n# count the lines\ndef count(path):\n    return len(open(path).read().split(\"\\n\"))  # 42\n```\n\n"
    "### Tasks\n\n- [x] port the scanner\n- [ ] ~~old~~ new docs\n\n---\n\n"
    "###### Small print\n");

// A right-to-left text with left-to-right parts inside it: inline code in paragraphs, list, quote
// and table cells, and a code block whose comment is Arabic.
const QString kArabic = QStringLiteral(
    "# ملاحظات الإصدار\n\n"
    "يشغّل البناء الآن الأمر `cmake --preset ci` قبل الاختبارات. راجع [الدليل](https://example.com/guide).\n\n"
    "## ما الذي تغيّر\n\n"
    "- بناء **أسرع** من قبل\n- خيار جديد هو `--jobs`\n\n"
    "> ملاحظة: الذاكرة المؤقتة في `~/.cache/qv` ويمكن حذفها.\n\n"
    "| الخيار | القيمة | المعنى |\n|---|---|---|\n| `--jobs` | 8 | عدد المهام |\n| `--cache` | مفعّل | إعادة الاستخدام |\n\n"
    "```python\n# عدّ الأسطر\ndef count(path):\n    return 42\n```\n");

// The direction changes twice, from Arabic to English and back to Arabic for the last line, which
// makes the three bodies that oneBodyOrOnePerRun() expects. The table has both languages in one
// row.
const QString kMixed = QStringLiteral(
    "## الخطوة الأولى\n\nافتح الملف `main.cpp` وعدّل الدالة كما يلي:\n\n"
    "```cpp\nint main() {\n    return 0; // done\n}\n```\n\n"
    "Then run the tests with **ctest** and check the output:\n\n"
    "1. Build the project\n2. Run `ctest -j8`\n\n"
    "> If a test fails, rerun it alone.\n\n"
    "| خطوة | Command |\n|---|---|\n| بناء | `cmake --build build` |\n\n"
    "وأخيراً، أرسل التغييرات إلى الفرع الرئيسي.\n");

// Maps the key "code" to the highlighting builder. Tests that look at code blocks, their boxes or
// their copy buttons pass this map; those that only look at text or inline code may leave it out.
MarkdownBuilders codeBuilders() { return {{QStringLiteral("code"), CodeHighlightBuilder()}}; }

// The tables of a built document as the text layout draws them with its own
// collapsed 1 px border, cells in the same places.
void withCollapsedBorders(QTextDocument &doc, const QColor &colour)
{
    // A work list rather than the root's direct children alone, because a table can sit inside
    // another frame, such as that of a quote.
    QList<QTextFrame *> frames = doc.rootFrame()->childFrames();
    while (!frames.isEmpty()) {
        QTextFrame *frame = frames.takeFirst();
        // The children are queued before the frame is tested, so the early continue below does not
        // lose tables nested in frames that are not tables.
        frames += frame->childFrames();
        auto *table = qobject_cast<QTextTable *>(frame);
        // A table that already has the collapsed border is left alone; changing it again would
        // take kTableGridRoom off its margins a second time.
        if (!table || table->format().borderCollapse()) continue;
        // format() gives a copy, so nothing changes in the document until setFormat() writes it
        // back with all the changes at once.
        QTextTableFormat f = table->format();
        f.setBorder(1);
        f.setBorderBrush(colour);
        f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        f.setBorderCollapse(true);
        f.setCellPadding(6);
        // The builder leaves kTableGridRoom on each side for the grid the view paints. Here the
        // layout's border takes up that room, so the margins give it back and the cells do not
        // move.
        f.setLeftMargin(f.leftMargin() - kTableGridRoom);
        f.setRightMargin(f.rightMargin() - kTableGridRoom);
        f.setTopMargin(f.topMargin() - kTableGridRoom);
        f.setBottomMargin(f.bottomMargin() - kTableGridRoom);
        table->setFormat(f);
    }
}

// A long answer: the English sample again and again, each time with its own number.
QString longAnswer(int times)
{
    QString text;
    // The number goes into both the heading and the closing paragraph, so a piece that is lost,
    // doubled or out of order changes the text that longAnswerInPieces() compares.
    for (int i = 0; i < times; ++i)
        text += QString(kEnglish).replace(QStringLiteral("Release notes"), QStringLiteral("Release %1").arg(i)) +
                QStringLiteral("\n\nA closing paragraph for part %1 of the answer.\n\n").arg(i);
    return text;
}

// The plain text of every body, top to bottom.
QString shownText(const AnswerMarkdown &view)
{
    // bodies() holds only the pieces built so far, so for a long answer this is the whole text
    // only after buildAll().
    QStringList parts;
    for (MarkdownBody *body : view.bodies()) parts << body->document()->toPlainText();
    return parts.join(QLatin1Char('\n'));
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table of
// rows for the slot named without it. The checks depend on widgets that are really laid out and,
// where pixels or clicks matter, really exposed.
class TestAnswerMarkdown : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The theme belongs to the process, so setting it once here covers every test. The one
        // test that switches it, screenshots(), ends by applying the dark theme again.
        AppTheme::instance().apply(buildDarkTheme(), false);
    }

    void oneBodyOrOnePerRun_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bodies");
        QTest::newRow("english") << kEnglish << 1;
        QTest::newRow("arabic") << kArabic << 1;
        // Each change of direction starts a new body: one Arabic paragraph followed by an English
        // one gives two.
        QTest::newRow("arabic then english") << QStringLiteral("مرحبا بك هنا\n\nHello there friend") << 2;
        QTest::newRow("mixed") << kMixed << 3;
        // An empty answer still has one body.
        QTest::newRow("empty") << QString() << 1;
    }
    void oneBodyOrOnePerRun()
    {
        QFETCH(QString, text);
        QFETCH(int, bodies);
        AnswerMarkdown view(text, qvMarkdownStyle(), {}, codeBuilders());
        QCOMPARE(view.bodies().size(), bodies);
        // The gap in pixels between bodies in the view's layout.
        QCOMPARE(view.layout()->spacing(), 8);
    }

    void blockDirections()
    {
        // The fenced code between the two paragraphs does not start a body of its own: it stays
        // with the Arabic text before it, so there are two bodies and not three.
        AnswerMarkdown view(QStringLiteral("مرحبا بك هنا\n\n```\nint x;\n```\n\nHello there friend"), qvMarkdownStyle(), {},
                            codeBuilders());
        QCOMPARE(view.bodies().size(), 2);
        const QTextDocument *ar = view.bodies()[0]->document();
        const QTextDocument *en = view.bodies()[1]->document();
        // The document may open with empty blocks, so the check goes to the first block that has
        // text.
        QTextBlock first = ar->begin();
        while (first.text().isEmpty()) first = first.next();
        QCOMPARE(first.blockFormat().layoutDirection(), Qt::RightToLeft);
        // Found through the body's decorations, which keep the frame of each code block. Code runs
        // left to right even inside a right-to-left body.
        const QTextFrame *code = view.bodies()[0]->decorations().codeBlocks.first().frame;
        QCOMPARE(code->firstCursorPosition().block().text(), QString("int x;"));
        QCOMPARE(code->firstCursorPosition().block().blockFormat().layoutDirection(), Qt::LeftToRight);
        QCOMPARE(en->begin().blockFormat().layoutDirection(), Qt::LeftToRight);
        QCOMPARE(view.bodies()[0]->layoutDirection(), Qt::RightToLeft);
    }

    void rightToLeftTableIsMirrored()
    {
        // The builder turns the columns round in a right-to-left table, so the first column of the
        // source becomes the last column of the QTextTable.
        AnswerMarkdown view(QStringLiteral("| الأول | الثاني |\n|---|---|\n| أ | ب |"), qvMarkdownStyle());
        const QTextDocument *doc = view.bodies()[0]->document();
        QTextTable *table = nullptr;
        for (QTextFrame *f : doc->rootFrame()->childFrames())
            if ((table = qobject_cast<QTextTable *>(f))) break;
        QVERIFY(table);
        QCOMPARE(table->columns(), 2);
        // With two columns, source column 0 is found at index 1 and source column 1 at index 0, in
        // the header and in the body row alike. contains() lets invisible direction marks stand
        // around the word.
        QVERIFY(table->cellAt(0, 1).firstCursorPosition().block().text().contains(QStringLiteral("الأول")));
        QVERIFY(table->cellAt(1, 0).firstCursorPosition().block().text().contains(QStringLiteral("ب")));
        QCOMPARE(table->format().headerRowCount(), 1);

        // The counterpart: a left-to-right table keeps the order of its source, so "one" is at
        // index 0.
        AnswerMarkdown ltr(QStringLiteral("| one | two |\n|---|---|\n| a | b |"), qvMarkdownStyle());
        for (QTextFrame *f : ltr.bodies()[0]->document()->rootFrame()->childFrames())
            if ((table = qobject_cast<QTextTable *>(f))) break;
        QCOMPARE(table->cellAt(0, 0).firstCursorPosition().block().text(), QString("one"));
    }

    // The view paints a table's grid itself; it must look exactly like the
    // collapsed 1 px border the text layout would draw, at any width and in
    // either direction.
    void tableGridIsTheCollapsedBorder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("painted");  // by the view, not by the text layout
        const QString english = QStringLiteral(
            "Before.\n\n| Option | Default | Meaning |\n|---|:---:|---:|\n| `--jobs` | 8 | parallel jobs |\n"
            "| `--cache` | on | reuse objects |\n\nAfter.");
        const QString arabic = QStringLiteral(
            "قبل.\n\n| الخيار | القيمة | المعنى |\n|---|:---:|---:|\n| **أسرع** | 8 | عدد المهام المتوازية |\n"
            "| [الدليل](https://example.com) | مفعّل | إعادة الاستخدام |\n\nبعد.");
        // Code in a right-to-left table is one object each, which can run past its
        // cell: such a table keeps the layout's own border.
        const QString arabicCode = QStringLiteral(
            "قبل.\n\n| الخيار | القيمة | المعنى |\n|---|---|---|\n| `--jobs` | 8 | عدد المهام |\n"
            "| `--cache` | مفعّل | `~/.cache/qv` |\n\nبعد.");
        // At 200 px the long first cell has to wrap, which gives rows of uneven height and puts
        // grid lines at places that depend on the wrapping.
        const QString wide = QStringLiteral(
            "| a | b | c | d |\n|---|:-:|--:|---|\n| a long cell with many words that must wrap | `code_span` | 12 "
            "| **bold** text |\n| y | z | 3 | [link](https://x.y) |\n");
        QTest::newRow("english") << english << 640 << true;
        QTest::newRow("arabic") << arabic << 640 << true;
        QTest::newRow("squeezed") << wide << 200 << true;
        QTest::newRow("squeezed arabic") << arabic << 120 << true;
        QTest::newRow("in a list") << QStringLiteral("- item\n\n  | x | y |\n  |---|---|\n  | 1 | 2 |\n") << 400 << true;
        // A table with no body rows still needs its outline and the line under the header.
        QTest::newRow("header only") << QStringLiteral("| one | two |\n|---|---|\n") << 400 << true;
        QTest::newRow("one column") << QStringLiteral("| one |\n|---|\n| a |\n| b |\n") << 400 << true;
        QTest::newRow("arabic code") << arabicCode << 640 << false;
        QTest::newRow("arabic code squeezed") << arabicCode << 150 << false;
    }
    void tableGridIsTheCollapsedBorder()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(bool, painted);
        const MarkdownStyle style = qvMarkdownStyle();
        const TextDirection direction = answerDirection(text);
        // The direction is worked out once and the marked text is used for both documents, so the
        // only difference left between the two pictures is who draws the border.
        const QString marked = withDirectionMarks(text, direction);
        MarkdownBody body;
        inAnswerDirection(&body, direction);
        body.render(marked, style, codeBuilders(), direction, true);
        body.setFocusPolicy(Qt::NoFocus);  // no caret
        // The body is made as high as its text at this width, so nothing is scrolled out of the
        // picture.
        body.resize(width, body.heightForWidth(width));
        body.show();
        QVERIFY(QTest::qWaitForWindowExposed(&body));
        // Tells which way was taken: a table listed in the decorations is painted by the view, and
        // an empty list means that the layout draws the border. Without this check a row could
        // pass by the wrong route.
        QCOMPARE(body.decorations().tables.isEmpty(), !painted);
        const QColor background = toQColor(AppTheme::colors().background);
        QImage shown(body.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        shown.fill(background);
        // DrawChildren without the window background keeps the colour filled in above as the
        // backdrop, the same one the reference image starts from.
        body.viewport()->render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);

        // The same document with the layout's own collapsed border.
        QTextDocument reference;
        buildMarkdownDocument(&reference, marked, style, codeBuilders(), direction);
        withCollapsedBorders(reference, style.border);
        // The same page size makes both documents wrap their cells at the same places.
        reference.setPageSize(body.document()->pageSize());
        // Compared before the pixels: if the margins and the border did not balance out, the sizes
        // would differ here and give a clearer failure than two unequal images.
        QCOMPARE(reference.size(), body.document()->size());
        QImage drawn(shown.size(), shown.format());
        drawn.fill(background);
        {
            QPainter p(&drawn);
            QAbstractTextDocumentLayout::PaintContext context;
            // The reference takes its default text colour from the body's palette; with another
            // palette the glyphs would differ although the grid is right.
            context.palette = body.palette();
            context.clip = QRectF(drawn.rect());
            reference.documentLayout()->draw(&p, context);
        }
        // Every pixel has to match, so a grid line that is one pixel off or doubled at a crossing
        // fails.
        QCOMPARE(shown, drawn);
    }

    // A table copied as rich text keeps the border it is shown with.
    void copiedTableKeepsItsBorder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("table") << QStringLiteral("Before.\n\n| one | two |\n|---|---|\n| a | b |\n\nAfter.");
        // Here the table lies inside the quote's frame, so the copy has to find tables below the
        // top level too.
        QTest::newRow("in a quote") << QStringLiteral("> | one | two |\n> |---|---|\n> | a | b |\n");
    }
    void copiedTableKeepsItsBorder()
    {
        QFETCH(QString, text);
        const MarkdownStyle style = qvMarkdownStyle();
        MarkdownBody body;
        body.render(text, style, codeBuilders(), std::nullopt, true);
        body.selectAll();
        // Emptied first, so that the checks below cannot pass on something an earlier test copied.
        QApplication::clipboard()->clear();
        body.copy();
        const QMimeData *copied = QApplication::clipboard()->mimeData();
        QVERIFY(copied && copied->hasHtml());

        // On screen the view paints the grid and the table format has no collapsed border, so
        // copying has to put that border into the HTML. The reference is built with it from the
        // start, and the two must agree to the character.
        QTextDocument reference;
        buildMarkdownDocument(&reference, text, style, codeBuilders(), std::nullopt);
        withCollapsedBorders(reference, style.border);
        QTextCursor all(&reference);
        all.select(QTextCursor::Document);
        QCOMPARE(copied->html(), all.selection().toHtml());
        // The equality above would also hold if both sides had lost the border; this makes sure it
        // is there.
        QVERIFY(copied->html().contains(QLatin1String("border-collapse:collapse")));
        QCOMPARE(copied->text(), all.selection().toPlainText());
    }

    // A pipe escaped in a table cell is shown in that cell; the row keeps its cells.
    void escapedPipeStaysInItsCell_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cell");
        QTest::newRow("english") << QStringLiteral("| Option | Meaning |\n|---|---|\n| `a \\| b` | one or the other |\n")
                                 << QStringLiteral("a | b");
        QTest::newRow("arabic") << QStringLiteral("| الخيار | المعنى |\n|---|---|\n| x \\| y | أحدهما |\n")
                                << QStringLiteral("x | y");
    }
    void escapedPipeStaysInItsCell()
    {
        QFETCH(QString, text);
        QFETCH(QString, cell);
        AnswerMarkdown view(text, qvMarkdownStyle(), {}, codeBuilders());
        // Pieces may be built late, and a table in one not yet built would not be found.
        view.buildAll();
        QTextTable *table = nullptr;
        for (MarkdownBody *body : view.bodies())
            for (QTextFrame *f : body->document()->rootFrame()->childFrames())
                if (!table) table = qobject_cast<QTextTable *>(f);
        QVERIFY(table);
        QCOMPARE(table->columns(), 2);
        QStringList row;
        // Takes out the left-to-right mark, the right-to-left mark and the word joiner, which are
        // invisible but would make the comparison with the plain cell text fail. Row 1 is the
        // first one under the header.
        for (int c = 0; c < 2; ++c) row << table->cellAt(1, c).firstCursorPosition().block().text().remove(QChar(0x200E)).remove(QChar(0x200F)).remove(QChar(0x2060));
        // Looks for the cell anywhere in the row, because the columns of the Arabic table are
        // mirrored. A pipe taken as a separator would leave "a" and "b" in different cells, or
        // lose one of them.
        QVERIFY2(row.contains(cell), qPrintable(row.join(QStringLiteral(" || "))));
    }

    void nothingIsLive_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Raw HTML is shown letter for letter as it was typed, tags and attributes included.
        QTest::newRow("inline html") << "a <b onclick=\"x()\">bold</b> c" << "a <b onclick=\"x()\">bold</b> c";
        QTest::newRow("html block") << "<script>alert(1)</script>" << "<script>alert(1)</script>";
        // An image is replaced by its alternative text.
        QTest::newRow("image") << "see ![the chart](http://127.0.0.1:9/chart.png) here" << "see the chart here";
        QTest::newRow("local image") << "![x](file:///etc/passwd)" << "x";
    }
    void nothingIsLive()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        AnswerMarkdown view(text, qvMarkdownStyle());
        MarkdownBody *body = view.bodies()[0];
        QCOMPARE(body->document()->toPlainText().trimmed(), shown);
        // Goes through every fragment of every block, since an image in a text document is a
        // fragment with an image format and need not show in the plain text.
        for (QTextBlock b = body->document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it) QVERIFY(!it.fragment().charFormat().isImageFormat());
        // Asks for a local file directly, as the layout would for an image; an invalid answer
        // means that nothing was loaded.
        QVERIFY(!body->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/passwd")).isValid());
    }

    void linksReachTheCallbackAsWritten()
    {
        QStringList taps;
        // The addresses hold the escapes %20 and %2F, which change if they pass through a decoding
        // step. Both must arrive as they are written here.
        const QString md = QStringLiteral(
            "Open [the report](/api/artifacts/s1/final%20report.pdf \"Q3 report\") or <https://example.com/a?b=1&c=%2F>.");
        AnswerMarkdown view(md, qvMarkdownStyle(),
                            [&](const QString &text, const QString &href, const QString &title) {
                                // One string for each tap, its three parts joined by "|"; an
                                // absent title leaves the string ending in "|".
                                taps << text + "|" + href + "|" + title;
                            });
        view.resize(600, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        MarkdownBody *body = view.bodies()[0];
        QCOMPARE(body->decorations().links.size(), 2);

        // A real click on the first link's text.
        QTextCursor c = body->document()->find(QStringLiteral("the report"));
        QVERIFY(!c.isNull());
        // find() selects the match. Moving to three characters after its start drops the selection
        // and puts the click well inside the link, not on its edge, where it could count as the
        // text beside it.
        c.setPosition(c.selectionStart() + 3);
        const QPoint at = body->cursorRect(c).center();
        QTest::mouseClick(body->viewport(), Qt::LeftButton, {}, at);
        // Waits for the tap instead of assuming that it has arrived when mouseClick() returns.
        QTRY_COMPARE_WITH_TIMEOUT(taps.size(), 1, kWaitBoundMs);
        QCOMPARE(taps[0], QString("the report|/api/artifacts/s1/final%20report.pdf|Q3 report"));
        // Link 1 is the address in angle brackets, whose text is the address itself, so the text
        // and the target are equal and the title is empty.
        body->tapLink(1);
        QCOMPARE(taps[1], QString("https://example.com/a?b=1&c=%2F|https://example.com/a?b=1&c=%2F|"));
        // The link colour is the accent.
        const QTextCharFormat f = c.charFormat();
        QVERIFY(f.isAnchor());
        QCOMPARE(f.foreground().color(), qvMarkdownStyle().accent);
    }

    void headingAndCodeStyles()
    {
        AnswerMarkdown view(QStringLiteral("###### small\n\n# big\n\nuse `x` here"), qvMarkdownStyle());
        const QTextDocument *doc = view.bodies()[0]->document();
        QTextBlock b = doc->begin();
        QCOMPARE(b.text(), QString("small"));
        QCOMPARE(b.begin().fragment().charFormat().foreground().color(), qvMarkdownStyle().muted);
        QCOMPARE(b.next().begin().fragment().charFormat().fontWeight(), int(QFont::Bold));
        // The style gives sizes in pixels and the document holds points, at 0.75 points to a
        // pixel: 21 px becomes 15.75 pt.
        QCOMPARE(b.next().begin().fragment().charFormat().fontPointSize(), 21 * 0.75);
        // The search starts behind the word "use", so it lands on the code in the last paragraph.
        QTextCursor code = doc->find(QStringLiteral("x"), doc->find(QStringLiteral("use")).position());
        QCOMPARE(code.charFormat().fontFamilies().toStringList().first(), QString("JetBrains Mono"));
        QCOMPARE(code.charFormat().background().color(), qvMarkdownStyle().fill);
        // Inline code gets no copy button.
        QVERIFY(view.bodies()[0]->copyButtons().isEmpty());
    }

    void codeBlockCopy()
    {
        AnswerMarkdown view(QStringLiteral("مرحبا بك هنا\n\n```js\nlet a = 1;\nf(a);\n```\n"), qvMarkdownStyle(), {},
                            codeBuilders());
        view.resize(500, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        MarkdownBody *body = view.bodies()[0];
        QCOMPARE(body->copyButtons().size(), 1);
        CodeCopyButton *button = body->copyButtons().first();
        // The tooltip is compared through tr(), so the check does not depend on the language in
        // use.
        QCOMPARE(button->toolTip(), qv::tr("copy_code"));
        // Top right of the box, also in a right-to-left answer.
        const QRectF box = body->codeBox(0);
        // Within 8 px of the corner, which leaves room for a small inset but not for a button on
        // the left side.
        QVERIFY(qAbs(button->geometry().right() - box.right()) < 8);
        QVERIFY(qAbs(button->geometry().top() - box.top()) < 8);
        // The highlighter coloured the keyword.
        QTextCursor kw = body->document()->find(QStringLiteral("let"));
        QCOMPARE(kw.charFormat().foreground().color(), QColor(0x56, 0x9C, 0xD6));

        QApplication::clipboard()->clear();
        QTest::mouseClick(button, Qt::LeftButton);
        // The code alone: neither the fence lines, the language name nor the line break before the
        // closing fence is copied.
        QCOMPARE(QApplication::clipboard()->text(), QString("let a = 1;\nf(a);"));
        QVERIFY(button->copied());
        QCOMPARE(button->toolTip(), qv::tr("copied"));
        // A second copy 700 ms later does not extend the first one's 1,400 ms. Told
        // by the order of timers (Qt runs due timers in the order they fall due,
        // however late): a look due at 1,750 ms comes after the first copy's end
        // and before the second's (at 2,100 ms or later).
        std::optional<bool> copiedAtTheLook;
        // The button is the context of both timers, so neither fires once the button is gone.
        QTimer::singleShot(700, Qt::PreciseTimer, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
        QTimer::singleShot(kCopyFeedbackMs + 350, Qt::PreciseTimer, button,
                           [button, &copiedAtTheLook] { copiedAtTheLook = button->copied(); });
        QTRY_VERIFY_WITH_TIMEOUT(copiedAtTheLook.has_value(), kWaitBoundMs);
        QVERIFY(!*copiedAtTheLook);
    }

    // A line of code breaks only at white space, at whatever width: never after the
    // hyphen of "stand-in", a slash of a path or a bracket. Copying a selection of it
    // gives the code as written.
    void codeLinesBreakAtSpaces()
    {
        // Has a break opportunity of each kind that must not be used: hyphens, double dashes,
        // slashes, brackets and an equals sign, with spaces between the groups.
        const QString code = QStringLiteral("print(\"hello from the stand-in\") --jobs=3 src/ui/a-b.cpp f(x)[0]");
        AnswerMarkdown view(QStringLiteral("```python\n") + code + QStringLiteral("\n```\n"), qvMarkdownStyle(), {},
                            codeBuilders());
        MarkdownBody *body = view.bodies()[0];
        QTextDocument *doc = body->document();
        int wrapped = 0;
        // Steps of 6 px from 200 to 596 give 67 widths, so the end of the line falls on many
        // different characters of the code.
        for (int width = 200; width <= 600; width += 6) {
            doc->setTextWidth(width);
            doc->documentLayout()->documentSize();  // lays the document out at that width
            const QTextBlock block = doc->find(QStringLiteral("print")).block();
            const QTextLayout *layout = block.layout();
            QVERIFY(layout && layout->lineCount() > 0);
            const QString text = block.text();
            // Starts at 1, since the first line begins at the start of the block and follows no
            // break.
            for (int i = 1; i < layout->lineCount(); ++i) {
                // The code carries invisible joiners that forbid breaks, and one may stand just
                // before the start of a line. Stepping back over them finds the last real
                // character of the line before, which has to be white space.
                int at = layout->lineAt(i).textStart();
                while (at > 0 && text[at - 1] == QChar(kCodeWordJoiner)) --at;
                QVERIFY2(at > 0 && text[at - 1].isSpace(),
                         qPrintable(QStringLiteral("at %1 px: \"%2\" | \"%3\"")
                                        .arg(width)
                                        .arg(text.left(at).remove(QChar(kCodeWordJoiner)),
                                             text.mid(at).remove(QChar(kCodeWordJoiner)))));
            }
            if (layout->lineCount() > 1) ++wrapped;
        }
        // Without this the test would also pass if the code never wrapped, as the inner loop would
        // then have nothing to check.
        QVERIFY(wrapped > 10);  // the widths above made it wrap
        body->selectAll();
        body->copy();
        // The joiners must not reach the clipboard, or pasted code would hold characters that
        // nobody can see.
        QCOMPARE(QApplication::clipboard()->text().trimmed(), code);
    }

    void copyAnswer()
    {
        const QString md = QStringLiteral("**bold** and `code`\n");
        // Declared before the button, which takes it by reference, so it is destroyed after it.
        SteppedClock clock;
        CopyAnswerButton button(clock, md, QStringLiteral("copy_answer"));
        QCOMPARE(button.toolTip(), qv::tr("copy_answer"));
        QApplication::clipboard()->clear();
        QTest::mouseClick(&button, Qt::LeftButton);
        // The source with its asterisks and backticks is copied, not the text as shown.
        QCOMPARE(QApplication::clipboard()->text(), md);  // the markdown source
        QVERIFY(button.copied());
        clock.advance(1000);
        QVERIFY(button.copied());
        // This button starts its time again on a second tap, unlike the one on a code block, where
        // codeBlockCopy() checks that a second click adds nothing.
        QTest::mouseClick(&button, Qt::LeftButton);
        clock.advance(700);
        QVERIFY(button.copied());  // 1,700 ms after the first tap, 700 after the second
        // The second tap was at 1000, so with 1,400 ms of feedback the end is due at 2400. The
        // clock stands at 1700; adding 1400 - 700 - 1 = 699 brings it to 2399, one millisecond
        // short, and the next step reaches the end exactly.
        clock.advance(kCopyFeedbackMs - 700 - 1);
        QVERIFY(button.copied());
        clock.advance(1);
        QVERIFY(!button.copied());
        QCOMPARE(button.toolTip(), qv::tr("copy_answer"));
    }

    void codeBoxIsPaintedInTheFill()
    {
        AnswerMarkdown view(QStringLiteral("```\nx\n```"), qvMarkdownStyle(), {}, codeBuilders());
        view.resize(400, 100);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QRectF box = view.bodies()[0]->codeBox(0);
        const QImage shot = view.grab().toImage();
        // A point 20 px in from the left and 4 px up from the bottom, below the text, where only
        // the fill should be. The box is in the body's coordinates and is used on the view's
        // picture as it is, so the body has to start at the view's top left.
        const QPoint inside = box.toRect().bottomLeft() + QPoint(20, -4);
        QCOMPARE(QColor(shot.pixel(inside)), qvMarkdownStyle().fill);
    }

    // In a right-to-left paragraph inline code keeps its own order on screen: in
    // "..W" the narrow dots are drawn left of the wide W (the layout of the
    // paragraph would put the dots at the reading side otherwise).
    void rightToLeftInlineCodeKeepsItsOrder_data()
    {
        QTest::addColumn<QString>("markdown");
        // One row has text after the code and the other ends with it, since characters at the end
        // of a paragraph can take a different place in right-to-left ordering.
        QTest::newRow("mid paragraph") << QStringLiteral("افتح `..W` الآن");
        QTest::newRow("paragraph end") << QStringLiteral("افتح الخيار `..W`");
    }
    void rightToLeftInlineCodeKeepsItsOrder()
    {
        QFETCH(QString, markdown);
        AnswerMarkdown view(markdown, qvMarkdownStyle());
        view.resize(400, 80);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.bodies()[0]->layoutDirection(), Qt::RightToLeft);
        const QImage shot = view.grab().toImage();
        const QRgb fill = qvMarkdownStyle().fill.rgb();
        // The code's box: the columns and rows painted in the code fill.
        int left = shot.width(), right = -1, top = shot.height(), bottom = -1;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixel(x, y) == fill) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        QVERIFY2(right > left, "no code box was drawn");
        // Runs of columns with ink inside the box, left to right.
        QList<int> runs;
        bool inRun = false;
        for (int x = left; x <= right; ++x) {
            bool ink = false;
            // A column has ink if a single pixel in it differs from the fill, so the faint edges
            // of glyphs count as well.
            for (int y = top; y <= bottom && !ink; ++y) ink = shot.pixel(x, y) != fill;
            // A new run opens only where ink follows a column without any; the line after it
            // counts the column, the first one included.
            if (ink && !inRun) runs.append(0);
            if (ink) ++runs.last();
            inRun = ink;
        }
        QVERIFY2(runs.size() >= 2, qPrintable(QStringLiteral("ink runs: %1").arg(runs.size())));
        QVERIFY2(runs.first() < runs.last(),
                 qPrintable(QStringLiteral("first run %1 px, last run %2 px").arg(runs.first()).arg(runs.last())));
    }

    // Inline code is never split over two lines of a right-to-left paragraph: the
    // paragraph's own layout would break `--jobs` after its dashes and put the two
    // pieces at opposite ends of two lines, so it read "jobs" ... "--". At every
    // width the code's fill is one box: its rows start at about the same column.
    void rightToLeftInlineCodeStaysWhole()
    {
        AnswerMarkdown view(QStringLiteral("خيار جديد هو خيار جديد هو خيار جديد هو `--jobs` الآن خيار جديد"),
                            qvMarkdownStyle());
        view.resize(420, 320);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QRgb fill = qvMarkdownStyle().fill.rgb();
        // The 29 widths move the code through the line, so at some of them it meets the end of a
        // line, where a split would occur.
        for (int width = 140; width <= 420; width += 10) {
            view.resize(width, 320);
            // Lets the new size reach the body and its layout before the picture is taken.
            QCoreApplication::processEvents();
            const QImage shot = view.grab().toImage();
            // A row's first run of fill (a few pixels wide: the glyphs' own edges can match it alone).
            int firstStart = shot.width(), lastStart = -1;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0, run = 0; x < shot.width(); ++x) {
                    // Counts fill pixels in a row and starts again at any other colour. The fourth
                    // one is at start + 3, hence x - 3 below: a run over 50 to 53 is noticed at 53
                    // and recorded as 50.
                    run = shot.pixel(x, y) == fill ? run + 1 : 0;
                    if (run < 4) continue;
                    firstStart = std::min(firstStart, x - 3);
                    lastStart = std::max(lastStart, x - 3);
                    // Only the first run in a row counts; later ones are the fill between and
                    // after the glyphs.
                    break;
                }
            }
            QVERIFY2(lastStart >= 0, qPrintable(QStringLiteral("width %1: no code box was drawn").arg(width)));
            // The 20 px allow for rows where a glyph stands near the left edge and the first run
            // long enough begins behind it. Two pieces at opposite ends of two lines would be much
            // further apart.
            QVERIFY2(lastStart - firstStart <= 20, qPrintable(QStringLiteral("width %1: rows of the code start at %2 and at %3")
                                                                 .arg(width).arg(firstStart).arg(lastStart)));
        }
    }

    // Copying a selection gives inline code back as its text.
    void rightToLeftInlineCodeCopiesAsText()
    {
        AnswerMarkdown view(QStringLiteral("افتح `--jobs` الآن"), qvMarkdownStyle());
        MarkdownBody *body = view.bodies()[0];
        body->selectAll();
        body->copy();
        // Direction marks the builder writes around the code may come along.
        QCOMPARE(QApplication::clipboard()->text().remove(QChar(0x200E)).trimmed(), QStringLiteral("افتح --jobs الآن"));
    }

    // A long answer is drawn in pieces that look as one document does: the same
    // text and the same height once every piece is built, and a close estimate
    // of that height before.
    void longAnswerInPieces_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("english") << longAnswer(12);
        QString arabic;
        // Made here and not with longAnswer(), which numbers the English heading. Only the closing
        // paragraph carries the number of its part.
        for (int i = 0; i < 12; ++i) arabic += kArabic + QStringLiteral("\n\nفقرة ختامية رقم %1.\n\n").arg(i);
        QTest::newRow("arabic") << arabic;
    }
    void longAnswerInPieces()
    {
        QFETCH(QString, text);
        AnswerMarkdown view(text, qvMarkdownStyle(), {}, codeBuilders());
        // Makes sure that the text is long enough to be cut and that some pieces are still
        // unbuilt, without which the estimate below would be a measured height.
        QVERIFY(view.pieceCount() > 3);
        QVERIFY(view.bodies().size() < view.pieceCount());
        // Has to be asked before buildAll(), because afterwards the heights are those of the built
        // bodies.
        const int estimated = view.heightForWidth(640);
        view.buildAll();
        QCOMPARE(view.bodies().size(), view.pieceCount());
        const int built = view.heightForWidth(640);

        QTextDocument whole;
        const TextDirection direction = answerDirection(text);
        buildMarkdownDocument(&whole, withDirectionMarks(text, direction), qvMarkdownStyle(), codeBuilders(), direction);
        // The document's own margin would be counted in its height, so it is set to zero before
        // the two are compared.
        whole.setDocumentMargin(0);
        whole.setTextWidth(640);
        // The pieces and the gaps between them must add up to the height of the single document,
        // rounded up to whole pixels; a gap lost or doubled at a cut shows here.
        QCOMPARE(built, int(std::ceil(whole.size().height())));
        // Within a tenth: for a built height of 5000 px the estimate may be less than 500 px off.
        // A worse one would make the scroll bar jump as pieces are built.
        QVERIFY2(std::abs(estimated - built) < built / 10, qPrintable(QStringLiteral("estimated %1, built %2").arg(estimated).arg(built)));
        // A piece that opens with a box starts with the empty block before it.
        QCOMPARE(shownText(view).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 whole.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    }

    // A text that defines link targets stays in one piece, so that no cut parts a
    // link from its target; text that only looks alike is cut as usual.
    void linkDefinitionsKeepOnePiece_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("whole");
        QTest::newRow("definition") << QStringLiteral("[guide]: https://example.com/guide") << true;
        QTest::newRow("three spaces in") << QStringLiteral("   [guide]: https://example.com") << true;
        QTest::newRow("with a title") << QStringLiteral("[g]: <https://example.com> \"Guide\"") << true;
        // Four spaces of indent make the line code in markdown, whereas up to three still leave it
        // a definition.
        QTest::newRow("four spaces in (code)") << QStringLiteral("    [guide]: https://example.com") << false;
        QTest::newRow("no colon") << QStringLiteral("[guide] https://example.com") << false;
        QTest::newRow("empty label") << QStringLiteral("[]: https://example.com") << false;
        QTest::newRow("label across lines") << QStringLiteral("[gui\nde]: https://example.com") << false;
        QTest::newRow("not at the line start") << QStringLiteral("see [guide]: here") << false;
    }
    void linkDefinitionsKeepOnePiece()
    {
        QFETCH(QString, line);
        QFETCH(bool, whole);
        // The line is tried at the start, in the middle and at the end, because a definition
        // applies to the whole text wherever it stands. longAnswer() ends in a blank line, so the
        // line starts a block of its own each time.
        for (const QString &text : {line + QStringLiteral("\n\n") + longAnswer(8),
                                    longAnswer(4) + line + QStringLiteral("\n\n") + longAnswer(4),
                                    longAnswer(8) + QStringLiteral("\n\n") + line}) {
            AnswerMarkdown view(text, qvMarkdownStyle(), {}, codeBuilders());
            if (whole) QCOMPARE(view.pieceCount(), 1);
            else QVERIFY2(view.pieceCount() > 3, qPrintable(QString::number(view.pieceCount())));
        }
    }

    // Markdown nested thousands of levels deep (quotes, lists, emphasis) is drawn
    // with its deeper levels flat: the view is built and laid out, its text is all
    // there, and the document nests only a few frames.
    void deepNestingIsDrawnFlat_data()
    {
        // The depths are far beyond real text, so a step that called itself once for each level
        // could run out of stack.
        QTest::addColumn<QString>("text");
        QTest::newRow("10,000 quotes") << QString(QStringLiteral("> ")).repeated(10'000) + QStringLiteral("deep end");
        QTest::newRow("50,000 quotes") << QString(QStringLiteral("> ")).repeated(50'000) + QStringLiteral("deep end");
        QTest::newRow("30,000 lists") << QString(QStringLiteral("- ")).repeated(30'000) + QStringLiteral("deep end");
        QTest::newRow("20,000 numbered lists")
            << QString(QStringLiteral("1. ")).repeated(20'000) + QStringLiteral("deep end");
        QTest::newRow("quotes and lists") << QString(QStringLiteral("> - ")).repeated(20'000) + QStringLiteral("deep end");
        // Opened and closed the same number of times, so the markers can pair up all the way in.
        QTest::newRow("40,000 emphases") << QString(QLatin1Char('*')).repeated(40'000) + QStringLiteral("deep end")
                                                + QString(QLatin1Char('*')).repeated(40'000);
        QTest::newRow("20,000 links") << QString(QLatin1Char('[')).repeated(20'000) + QStringLiteral("deep end")
                                             + QString(QStringLiteral("](u)")).repeated(20'000);
        // Text on both sides of the deep part and a much shorter input, so a limit that depended
        // on the length of the text alone would not cover it.
        QTest::newRow("short, deep, with text around")
            << QStringLiteral("before\n\n") + QString(QStringLiteral("> ")).repeated(600) + QStringLiteral("deep end\n\nafter");
    }
    void deepNestingIsDrawnFlat()
    {
        QFETCH(QString, text);
        AnswerMarkdown view(text, qvMarkdownStyle(), {}, codeBuilders());
        // Asked once before all pieces are built and again after, so both the estimate and the
        // real layout have to cope with the nesting.
        QVERIFY(view.heightForWidth(640) > 0);
        view.buildAll();
        QVERIFY(view.heightForWidth(640) > 0);
        QVERIFY(shownText(view).contains(QLatin1String("deep end")));

        QTextDocument whole;
        // The builder is also called directly, without the view's cutting into pieces, so it has
        // to keep the depth down by itself.
        buildMarkdownDocument(&whole, text, qvMarkdownStyle(), codeBuilders(), std::nullopt);
        whole.setTextWidth(640);
        QVERIFY(whole.size().height() > 0);
        QVERIFY(whole.toPlainText().contains(QLatin1String("deep end")));
        int deepest = 0;
        // Pairs of a frame and its depth, used as a stack. Walking it in a loop keeps this check
        // from depending on the depth it is meant to measure.
        QList<QPair<QTextFrame *, int>> frames{{whole.rootFrame(), 0}};
        while (!frames.isEmpty()) {
            const auto [frame, depth] = frames.takeLast();
            deepest = std::max(deepest, depth);
            for (QTextFrame *child : frame->childFrames()) frames.append({child, depth + 1});
        }
        // Thousands of levels in the text may leave at most 16 nested frames, counted from the
        // root frame at 0.
        QVERIFY2(deepest <= 16, qPrintable(QString::number(deepest)));
    }

    // In a scrolling view only the pieces near the viewport are built; scrolling
    // builds the others as they come near, and an answer that grows keeps the
    // pieces it had.
    void piecesAreBuiltNearTheViewport()
    {
        const QString text = longAnswer(12);
        QScrollArea area;
        area.setWidgetResizable(true);
        area.resize(700, 500);
        auto *view = new AnswerMarkdown(text, qvMarkdownStyle(), {}, codeBuilders());
        // The scroll area takes ownership of the view, which is why it is created with new and
        // never deleted here.
        area.setWidget(view);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        // Gives building that goes on after the first paint a chance to run, so that the count
        // below would show a view that builds everything.
        QTest::qWait(20);
        const int early = int(view->bodies().size());
        // Fewer than half of the pieces may be built while the top of the answer is shown.
        QVERIFY2(early < view->pieceCount() / 2, qPrintable(QString::number(early)));
        QScrollBar *bar = area.verticalScrollBar();
        bar->setValue(bar->maximum());
        QTRY_VERIFY_WITH_TIMEOUT(view->bodies().size() > early, kWaitBoundMs);
        // The bodies shown at the end are built and cover the viewport (the end moves
        // while they are built: the view follows it there).
        QRect shown;
        int covered = 0;
        const auto coveredAtTheEnd = [&] {
            // Set again on every try, since building replaces estimated heights with real ones and
            // so moves the maximum.
            bar->setValue(bar->maximum());
            QApplication::processEvents();
            // The visible part in the view's own coordinates, so that it can be cut with the
            // geometry of the bodies.
            shown = QRect(view->mapFrom(area.viewport(), QPoint(0, 0)), area.viewport()->size());
            covered = 0;
            // The bodies lie one below the other, so the heights of their visible parts can simply
            // be added.
            for (MarkdownBody *body : view->bodies()) covered += body->geometry().intersected(shown).height();
            // Up to 60 px may stay uncovered, which leaves room for the gaps between bodies: of
            // 500 visible pixels more than 440 must be covered.
            return covered > shown.height() - 60;
        };
        (void)QTest::qWaitFor(coveredAtTheEnd, kWaitBoundMs);  // the check below says how much is covered
        QVERIFY2(covered > shown.height() - 60, qPrintable(QStringLiteral("%1 of %2 px").arg(covered).arg(shown.height())));

        // Every piece but the last one, which takes the new text.
        const QList<MarkdownBody *> before = view->bodies();
        // With a single body the loop below would have nothing to compare.
        QVERIFY(before.size() >= 2);
        view->setData(text + QStringLiteral("One more paragraph at the end."));
        // Compares pointers, so the same widget has to be kept; one rebuilt with equal text would
        // fail.
        for (MarkdownBody *body : before.mid(0, before.size() - 1)) QVERIFY(view->bodies().contains(body));
        // Only the address of the old last body is used here, because the widget may be gone after
        // setData().
        QVERIFY(!view->bodies().contains(before.last()));
    }

    void screenshots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        // Skipped unless a directory is given, so an ordinary run writes no files.
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        QDir().mkpath(dir);
        const struct {
            const char *name;
            QString text;
        } answers[] = {{"english", kEnglish}, {"arabic", kArabic}, {"mixed", kMixed}};
        for (bool dark : {false, true}) {
            // Applied before the widgets are made and before qvMarkdownStyle() is called for them,
            // so that both are created under the theme being pictured.
            AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
            for (const auto &a : answers) {
                QWidget frame;
                test::fillWithThemeBackground(frame);
                // The frame is the parent of the view and of the button, so both go with it at the
                // end of each round.
                auto *view = new AnswerMarkdown(a.text, qvMarkdownStyle(), {}, codeBuilders(), true, &frame);
                auto *copy = new CopyAnswerButton(qv::clock(), a.text, QStringLiteral("copy_answer"), &frame);
                // The height of 10 is only a placeholder; the real one is asked for after the
                // frame has been shown and events have run.
                view->setGeometry(16, 16, 640, 10);
                frame.resize(672, 100);
                frame.show();
                QApplication::processEvents();
                // Falls back to the size hint if the view gives no height for this width.
                const int h = view->heightForWidth(640) > 0 ? view->heightForWidth(640) : view->sizeHint().height();
                view->setGeometry(16, 16, 640, h);
                copy->move(16, 16 + h + 6);
                // From top to bottom: 16 of margin, the answer, a gap of 6, 25 for the button and
                // 16 of margin. The width is 16 + 640 + 16 = 672.
                frame.resize(672, h + 16 + 6 + 25 + 16);
                QApplication::processEvents();
                const QString file = QStringLiteral("%1/answer_%2_%3.png").arg(dir, a.name, dark ? "dark" : "light");
                QVERIFY(frame.grab().save(file));
            }
        }
        // Puts back the theme that initTestCase() set, for any test that runs after this one.
        AppTheme::instance().apply(buildDarkTheme(), false);
    }
};

// Creates the QApplication that widgets and the clipboard need, then runs the slots. The class
// with Q_OBJECT is defined in this source file, so its generated moc code has to be included after
// it.
QTEST_MAIN(TestAnswerMarkdown)
#include "tst_answer_markdown.moc"
