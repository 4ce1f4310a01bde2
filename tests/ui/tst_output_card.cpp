/*
 * Builds output cards from made-up tool results and checks what they show closed and opened:
 * header texts, failure tags, plain text, diffs and pictures. Most tests read the card's
 * accessors; those about colour, direction and row width show it in a window and measure grabbed
 * pixels instead. Pictures are decoded on a worker, so those tests wait for a signal before
 * reading them. Language, theme and layout direction are shared by the whole process, so a test
 * that depends on one sets it first. Direction detection for typed text is tested here as well, on
 * plain Qt editors.
 */
#include "i18n/tr.h"
#include "support/shot_frame.h"
#include "support/wait_bound.h"
#include "ui/run/output_card.h"
#include "ui/run/output_card_parts.h"
#include "ui/run/typed_direction.h"
#include "ui/widgets/bounded_image.h"
#include "ui/widgets/qv_theme.h"

#include <QBuffer>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include <climits>
#include <cmath>
#include <memory>

using namespace qv;

// Lets the kind travel in a QVariant, which a test data column needs.
Q_DECLARE_METATYPE(qv::CardKind)

namespace {

// A missing observation, body or target is nullopt, which is not the same as an empty string.
// `refusal` keeps its default; a test that needs one sets it afterwards.
RunCard card(CardKind kind, const QString &tool, std::optional<QString> observation = std::nullopt,
             std::optional<QString> body = std::nullopt, std::optional<QString> target = std::nullopt, bool ok = true)
{
    RunCard c;
    c.kind = kind;
    c.tool = tool;
    c.observation = std::move(observation);
    c.body = std::move(body);
    c.target = std::move(target);
    c.ok = ok;
    return c;
}

// Waits for the card's picture to be decoded (it is, on a worker).
bool waitForPicture(CardImage *view)
{
    // The spy hears only what is emitted after it is made, so call this straight after opening the
    // card. For a picture already decoded it would wait out the whole bound and return false.
    QSignalSpy spy(view, &CardImage::decoded);
    return spy.wait(qv::test::kWaitBoundMs);
}

QString pngBase64(int w, int h)
{
    // One flat colour, so that even a very large picture compresses to few bytes.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// The pixels where two pictures of one size differ.
QList<QPoint> inkBetween(const QImage &a, const QImage &b)
{
    QList<QPoint> ink;
    // Pictures of different sizes cannot be compared point by point. The empty list makes
    // endsHighAtTheRight() false, so the test fails instead of passing by chance.
    if (a.size() != b.size()) return ink;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ink << QPoint(x, y);
    return ink;
}

// Whether the text drawn in `ink` ends, at its right, high up: as ".cache/" does
// (the top of its slash) and "/cache." does not (its full stop sits on the line).
bool endsHighAtTheRight(const QList<QPoint> &ink)
{
    // Without ink there is no right end, and the mean below would divide by zero.
    if (ink.isEmpty()) return false;
    int right = 0, top = INT_MAX, bottom = 0;
    for (const QPoint &p : ink) {
        right = std::max(right, p.x());
        top = std::min(top, p.y());
        bottom = std::max(bottom, p.y());
    }
    // Takes the mean height of the ink in the last two pixel columns and compares it with the
    // middle of all the ink. With ink from y 10 to 22 the middle is 16: a slash's top near 11
    // counts as high, a full stop near 21 does not. The rightmost pixel itself always counts, so n
    // is at least 1.
    qreal sum = 0;
    int n = 0;
    for (const QPoint &p : ink)
        if (p.x() >= right - 1) {
            sum += p.y();
            ++n;
        }
    return sum / n < (top + bottom) / 2.0;
}

}  // namespace

// Most cards here are never shown in a window; only tests that click, grab pixels or follow the
// caret show one.
class TestOutputCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after each test and each data row, also when a check failed and left the test early, so
    // Arabic never leaks into the next one.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    // A plain tool card has its tool's name in capitals as its label and so leaves the tool text
    // empty. The edit row has a backslash path, of which only "main.c" is shown.
    void header_data()
    {
        QTest::addColumn<CardKind>("kind");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("toolShown");
        QTest::addColumn<QString>("targetShown");
        QTest::newRow("tool card") << CardKind::tool << "ask_mcp" << "" << "ASK_MCP" << "" << "";
        QTest::newRow("shell") << CardKind::terminal << "run_shell" << "ls" << "SHELL" << "run_shell" << "ls";
        QTest::newRow("edit") << CardKind::diff << "write_file" << "src\\app\\main.c" << "EDIT" << "write_file" << "main.c";
    }
    void header()
    {
        QFETCH(CardKind, kind);
        QFETCH(QString, tool);
        QFETCH(QString, target);
        QFETCH(QString, label);
        QFETCH(QString, toolShown);
        QFETCH(QString, targetShown);
        // An empty column means the card has no target at all, so it is passed as nullopt.
        OutputCard view(card(kind, tool, "out", std::nullopt,
                             target.isEmpty() ? std::nullopt : std::optional<QString>(target)));
        QCOMPARE(view.labelText(), label);
        QCOMPARE(view.toolText(), toolShown);
        QCOMPARE(view.targetText(), targetShown);
    }

    // Run in Arabic, so the tag has to come from the translation and not from a fixed English
    // word.
    void failedStartsOpenWithTag()
    {
        setCurrentLanguage(QStringLiteral("ar"));
        OutputCard view(card(CardKind::terminal, "run_shell", "ERROR: boom", std::nullopt, "make", false));
        QVERIFY(view.isOpen());
        QVERIFY(view.showsFailedTag());
        QCOMPARE(view.failedTagText(), qv::tr("failed").toUpper());
        // The card is never shown, so isVisible() would be false either way; isHidden() tells the
        // part's own state.
        QVERIFY(!view.openedPart()->isHidden());
        QCOMPARE(view.bodyView()->toPlainText(), QString("ERROR: boom"));
        QVERIFY(view.firstLineText().isEmpty());  // not shown while open
    }

    // A write that was refused or failed changed nothing: its card says so and
    // opens on what the call answered, never on the content as a diff. An answer
    // that says nothing leaves nothing to open. A write the user declined is their
    // choice: its card starts closed on that one line.
    void aWriteThatDidNotHappenDrawsNoChange_data()
    {
        QTest::addColumn<QString>("observation");  // empty: none came
        QTest::addColumn<QString>("tag");
        QTest::newRow("declined") << "BLOCKED: you declined write_file" << "DECLINED";
        QTest::newRow("blocked") << "BLOCKED: path is outside the workspace" << "BLOCKED";
        QTest::newRow("denied") << "DENIED: capability token expired" << "DENIED";
        QTest::newRow("failed") << "ERROR: disk full" << "FAILED";
        QTest::newRow("failed, a folder in the way")
            << "ERROR: cannot write quorvane-demo-notes.md: a folder is in the way" << "FAILED";
        QTest::newRow("failed without a word") << "" << "FAILED";
    }
    void aWriteThatDidNotHappenDrawsNoChange()
    {
        QFETCH(QString, observation);
        QFETCH(QString, tag);
        RunCard failed = card(CardKind::diff, "write_file",
                              observation.isEmpty() ? std::nullopt : std::optional<QString>(observation),
                              "# notes\nline two\n", "notes.md", false);
        // The refusal is worked out from the answer's text and set before the card is built,
        // because the tag and whether the card starts open depend on it.
        failed.refusal = refusalOf(observation);
        OutputCard view(failed);
        QVERIFY(view.showsFailedTag());
        QCOMPARE(view.failedTagText(), tag);
        // The card was given content that could be drawn as a diff, so the missing view is a
        // choice and not a lack of data.
        QVERIFY(!view.diffView());
        // With no answer there is no body view, so the checks further down cannot apply.
        if (observation.isEmpty()) {
            QVERIFY(!view.canOpen());
            QVERIFY(view.openedPart()->isHidden());
            return;
        }
        // Only the declined card starts closed. It is opened by hand here, so that the checks
        // below hold for every row with an answer.
        if (failed.refusal == CardRefusal::declined) {
            QVERIFY(!view.isOpen());
            QCOMPARE(view.firstLineText(), observation);
            view.toggle();
        }
        QVERIFY(view.isOpen());
        QVERIFY(view.bodyView());
        QCOMPARE(view.bodyView()->toPlainText(), observation);
    }

    // A write that went through opens on its change.
    void aWriteThatHappenedDrawsItsChange()
    {
        // The same content as in the test above, but with `ok` left true.
        OutputCard view(card(CardKind::diff, "write_file", "Wrote 2 lines", "# notes\nline two\n", "notes.md"));
        QVERIFY(!view.showsFailedTag());
        view.toggle();
        QVERIFY(view.diffView());
        QVERIFY(!view.bodyView());
    }

    // A path in a tool's output keeps its own direction in a right-to-left window:
    // the card's first line and its opened text read ".cache/", never "/cache.".
    void outputKeepsItsOwnDirection_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    void outputKeepsItsOwnDirection()
    {
        QFETCH(Qt::LayoutDirection, direction);
        // As the window of that language sets it.
        QApplication::setLayoutDirection(direction);
        // A guard, because a failed check returns from the test early and would leave the later
        // tests mirrored.
        const auto restore = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
        // Draws one output in a fresh window and returns its picture, of the header or of the
        // opened text. The host owns the card, and both are gone when the picture is compared.
        const auto shown = [direction](const QString &output, bool open) {
            auto host = std::make_unique<QWidget>();
            host->setLayoutDirection(direction);
            auto *view = new OutputCard(card(CardKind::terminal, "list_dir", output, std::nullopt, "."), host.get());
            host->resize(480, 200);
            view->resize(480, view->sizeHint().height());
            host->show();
            if (open) view->toggle();
            // Opening changes the height the card asks for, so it is sized a second time before
            // the grab.
            view->resize(480, view->sizeHint().height());
            const QImage image = open ? view->bodyView()->viewport()->grab().toImage() : view->header()->grab().toImage();
            return image;
        };
        // A character that draws nothing holds the same place for the comparison.
        const QString nothing(QChar(0x200B));
        // Both pictures share the ground, the label and the target, so the pixels that differ are
        // those of the output text alone.
        QVERIFY2(endsHighAtTheRight(inkBetween(shown(".cache/", false), shown(nothing, false))), "first line");
        QVERIFY2(endsHighAtTheRight(inkBetween(shown(".cache/", true), shown(nothing, true))), "opened text");
    }

    // Failure opens a card only when it is built with it. A result that arrives later through
    // setCard() must not unfold a card the user is looking at, so it just becomes possible to
    // open.
    void laterFailureKeepsItClosed()
    {
        OutputCard view(card(CardKind::terminal, "run_shell"));
        QVERIFY(!view.isOpen());
        QVERIFY(!view.canOpen());
        view.setCard(card(CardKind::terminal, "run_shell", "ERROR: late", std::nullopt, std::nullopt, false));
        QVERIFY(!view.isOpen());
        QVERIFY(view.canOpen());
        QCOMPARE(view.firstLineText(), QString("ERROR: late"));
        view.toggle();
        QVERIFY(view.isOpen());
    }

    // Output of spaces and line breaks counts as none, so the click has nothing to open.
    void blankOutputCannotOpen()
    {
        OutputCard view(card(CardKind::terminal, "run_shell", "  \n "));
        view.resize(400, 60);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::mouseClick(view.header(), Qt::LeftButton);
        QVERIFY(!view.isOpen());
        QVERIFY(view.openedPart()->isHidden());
    }

    void tapOpensAndCloses()
    {
        // The first line shown skips the two blank lines and is cut: 150 characters go in, 100 are
        // shown.
        OutputCard view(card(CardKind::terminal, "run_shell", "\n\n" + QString(150, 'x') + "\nmore"));
        view.resize(500, 80);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.firstLineText(), QString(100, 'x'));
        QTest::mouseClick(view.header(), Qt::LeftButton);
        QVERIFY(view.isOpen());
        QVERIFY(view.bodyView());
        QVERIFY(view.bodyView()->isReadOnly());
        // The opened text never grows past 300 pixels; longer output scrolls inside it.
        QVERIFY(view.bodyView()->height() <= 300);
        QTest::mouseClick(view.header(), Qt::LeftButton);
        QVERIFY(!view.isOpen());
    }

    // On the light theme the opened output reads at 4.5:1 or better against the
    // darkened ground under it.
    void openedOutputIsReadableOnTheLightTheme()
    {
        AppTheme::instance().apply(buildLightTheme(), false);
        QWidget ground;
        ground.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&ground);
        // The full blocks are solid, so some pixels have the pure text colour. Thin letters alone
        // may give only blends with the ground, which would make the contrast look lower than it
        // is.
        auto *view = new OutputCard(card(CardKind::terminal, "run_shell", QStringLiteral("\u2588\u2588\u2588\u2588 done\nnext")));
        layout->addWidget(view);
        ground.resize(500, 200);
        ground.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ground));
        QTest::mouseClick(view->header(), Qt::LeftButton);
        QVERIFY(view->isOpen() && view->bodyView());
        QApplication::processEvents();
        const QImage shot = ground.grab().toImage();
        const QRect body(view->bodyView()->mapTo(&ground, QPoint(0, 0)), view->bodyView()->size());
        // The ground is read near the bottom right corner, away from the short text at the top
        // left.
        const QColor back = shot.pixelColor(body.right() - 4, body.bottom() - 4);
        // Looks for the darkest pixel in the body. If no text was drawn, `ink` stays equal to
        // `back`, the ratio is 1 and the test fails.
        QColor ink = back;
        for (int y = body.top(); y <= body.bottom(); ++y)
            for (int x = body.left(); x <= body.right(); ++x)
                if (shot.pixelColor(x, y).lightness() < ink.lightness()) ink = shot.pixelColor(x, y);
        // Relative luminance as WCAG defines it: each channel is made linear first, then weighted.
        const auto luminance = [](const QColor &c) {
            const auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
        };
        // The lighter colour goes on top, which holds because `ink` is never lighter than `back`.
        // Black on white would give 1.05 / 0.05 = 21.
        const double ratio = (luminance(back) + 0.05) / (luminance(ink) + 0.05);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3").arg(ink.name(), back.name()).arg(ratio)));
    }

    void longOutputIsCut()
    {
        // The card is marked failed so that it starts open and has its body view without a click.
        // Of 20000 characters, 12000 are kept.
        OutputCard view(card(CardKind::tool, "x", QString(20000, 'a'), std::nullopt, std::nullopt, false));
        QCOMPARE(view.bodyView()->toPlainText().size(), 12000);
        QCOMPARE(view.bodyView()->height(), 300);
        // Output is plain text, never markup.
        OutputCard html(card(CardKind::tool, "x", "<b>bold</b><img src=x>", std::nullopt, std::nullopt, false));
        QCOMPARE(html.bodyView()->toPlainText(), QString("<b>bold</b><img src=x>"));
    }

    void editOpensToPreview()
    {
        // The body is plain content and not a patch, so each of its three lines counts as added.
        OutputCard view(card(CardKind::diff, "write_file", "Wrote 3 lines", "a\nb\nc", "src/x.txt"));
        QCOMPARE(view.firstLineText(), QString("Wrote 3 lines"));
        view.toggle();
        QVERIFY(view.diffView());
        QCOMPARE(view.diffView()->lines().size(), 3);
        QCOMPARE(view.diffView()->lines().first().sign, QString("+"));
        // The answer text alone does not make an edit card open; without a body there is no change
        // to draw.
        OutputCard noBody(card(CardKind::diff, "write_file", "Wrote 3 lines"));
        QVERIFY(!noBody.canOpen());
    }

    void browserImage()
    {
        // The prefix is in capitals and stands after other text, so it has to be found in any case
        // and at any place.
        OutputCard view(card(CardKind::browser, "fetch_page", "shot DATA:IMAGE/PNG;BASE64," + pngBase64(40, 20)));
        view.resize(300, 100);
        view.toggle();
        QVERIFY(view.imageView());
        QVERIFY(waitForPicture(view.imageView()));
        QCOMPARE(view.imageView()->image().size(), QSize(40, 20));
        // Decoded on a worker, not on the window's thread.
        QVERIFY(lastImageDecodeThread());
        // The thread is recorded during decoding, so it means something only after the wait above.
        QVERIFY(lastImageDecodeThread() != QThread::currentThread());
        // Closed and opened again, the same picture is drawn without waiting.
        view.toggle();
        // The size is read with no event loop run in between, so the picture has to be there at
        // once.
        view.toggle();
        QCOMPARE(view.imageView()->image().size(), QSize(40, 20));

        // The "=" in the middle makes this invalid base64, so the card falls back to showing the
        // text as it came.
        OutputCard broken(card(CardKind::browser, "fetch_page", "data:image/png;base64,abc=def"));
        broken.toggle();
        QVERIFY(!broken.imageView());
        QCOMPARE(broken.bodyView()->toPlainText(), QString("data:image/png;base64,abc=def"));

        // Bytes that are not an image show an empty box.
        OutputCard notImage(card(CardKind::browser, "fetch_page", "data:image/png;base64,aGVsbG8="));
        notImage.toggle();
        QVERIFY(notImage.imageView());
        // The signal comes for a failed decoding too; otherwise this would run into the time
        // limit.
        QVERIFY(waitForPicture(notImage.imageView()));
        QVERIFY(notImage.imageView()->image().isNull());
        QCOMPARE(notImage.imageView()->heightForWidth(300), 0);
    }

    void hugeImageIsNotDecoded()
    {
        // 6000 x 6000 pixels compress to little but would need 144 MB decoded.
        const QByteArray bytes = QByteArray::fromBase64(pngBase64(6000, 6000).toLatin1());
        // Shows that the file itself is small, so its size in memory is the reason to refuse it.
        QVERIFY(bytes.size() < 2 * 1024 * 1024);
        QVERIFY(decodeCardImage(bytes).isNull());
        // The counterpart: 300 x 200 pixels need only 240 kB, so the same function decodes them.
        QVERIFY(!decodeCardImage(QByteArray::fromBase64(pngBase64(300, 200).toLatin1())).isNull());
    }

    void typedDirection()
    {
        QLineEdit field;
        QList<TextDirection> seen;
        // The callback runs at once on construction, with nullopt because an empty field has no
        // direction.
        TypedDirection td(&field, [&](TextDirection d) { seen << d; });
        QCOMPARE(seen, QList<TextDirection>{std::nullopt});
        QTest::keyClicks(&field, "hello");
        // Five keys, one more call: the first letter settles the direction and the others do not
        // change it.
        QCOMPARE(seen, (QList<TextDirection>{std::nullopt, Qt::LeftToRight}));
        QTest::keyClicks(&field, " world again");
        // Still 2 after more English text: one for the empty field and one for left to right.
        QCOMPARE(td.builds(), 2);
        field.setText(QStringLiteral("مرحبا بك"));
        QCOMPARE(seen.last(), TextDirection(Qt::RightToLeft));

        // Another controller: the old one is no longer followed.
        QPlainTextEdit other;
        other.setPlainText("english words");
        td.setController(&other);
        // Changing the controller reports the direction of the text already in it, without waiting
        // for typing.
        QCOMPARE(seen.last(), TextDirection(Qt::LeftToRight));
        const int builds = td.builds();
        // Two edits of opposite directions: if the old field were still followed, at least one of
        // them would raise the count.
        field.setText("english only");
        field.setText(QStringLiteral("عربي فقط"));
        QCOMPARE(td.builds(), builds);

        QTextEdit edit;
        TypedDirection applied(&edit, TypedDirection::applyTo(&edit));
        edit.setPlainText(QStringLiteral("نص عربي"));
        QCOMPARE(edit.layoutDirection(), Qt::RightToLeft);
        // The document's own text option has to follow as well as the widget's layout direction.
        QCOMPARE(edit.document()->defaultTextOption().textDirection(), Qt::RightToLeft);

        // Emptied inside a right-to-left layout, the caret stands at the right again.
        QWidget rtl;
        rtl.setLayoutDirection(Qt::RightToLeft);
        auto *composer = new QPlainTextEdit(&rtl);
        composer->resize(300, 60);
        TypedDirection follows(composer, TypedDirection::applyTo(composer));
        rtl.resize(300, 60);
        rtl.show();
        // The composer is 300 wide, so 150 is its middle: a caret beyond it stands on the right
        // side.
        QCOMPARE(composer->cursorRect().center().x() > 150, true);
        QTest::keyClicks(composer, "look at");
        QVERIFY(composer->cursorRect().center().x() > 20);  // left to right text, caret after it
        QVERIFY(composer->cursorRect().center().x() < 150);
        composer->clear();
        QVERIFY(composer->cursorRect().center().x() > 150);
    }

    // An edit's preview rows span the card, in both reading directions: the tint
    // of a row is the same at its two ends (no bare strip beside short lines), and
    // the code sits left to right.
    void editPreviewRowsSpanTheCard_data()
    {
        QTest::addColumn<bool>("arabic");
        QTest::newRow("english") << false;
        QTest::newRow("arabic") << true;
    }
    // Samples the tint near both ends of the first row of an opened edit, in each window
    // direction.
    void editPreviewRowsSpanTheCard()
    {
        QFETCH(bool, arabic);
        if (arabic) setCurrentLanguage(QStringLiteral("ar"));
        AppTheme::instance().apply(buildLightTheme(), false);
        QWidget frame;
        // The frame's direction is set by hand, as it has no main window to set it for the
        // language.
        frame.setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
        test::fillWithThemeBackground(frame);
        auto *layout = new QVBoxLayout(&frame);
        auto *view = new OutputCard(card(CardKind::diff, "apply_patch", "Applied 1 edit",
                                         "<<<<<<< SEARCH\nold\n=======\nnew\n>>>>>>> REPLACE", "src/x.cpp"));
        view->toggle();
        layout->addWidget(view);
        layout->addStretch();
        frame.resize(560, 300);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QTest::qWait(50);
        QVERIFY(view->diffView());
        auto *scroll = view->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // Equal widths mean that the rows neither stop short of the edge nor need sideways
        // scrolling.
        QCOMPARE(view->diffView()->width(), scroll->viewport()->width());
        QCOMPARE(scroll->layoutDirection(), Qt::LeftToRight);
        const QImage shot = frame.grab().toImage();
        const QPoint origin = scroll->viewport()->mapTo(&frame, QPoint(0, 0));
        const int y = origin.y() + 8;  // inside the first row
        const QColor nearStart = shot.pixelColor(origin.x() + 3, y);
        // Both samples lie three pixels inside their edge: in a viewport 500 wide they are columns
        // 3 and 496.
        const QColor nearEnd = shot.pixelColor(origin.x() + scroll->viewport()->width() - 4, y);
        QCOMPARE(nearEnd, nearStart);
    }

    // Not a check of looks: it writes one picture per theme for a person to view, and is skipped
    // unless the folder is named.
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (bool dark : {false, true}) {
            AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
            QWidget frame;
            test::fillWithThemeBackground(frame);
            auto *layout = new QVBoxLayout(&frame);
            layout->addWidget(new OutputCard(card(CardKind::terminal, "run_shell", "total 12\ndrwxr-xr-x  a", std::nullopt, "ls -la")));
            // A failed card starts open, so it needs no toggle, unlike the edit below.
            layout->addWidget(new OutputCard(card(CardKind::test, "run_shell", "ERROR: 2 failed, 40 passed\nFAILED tests/test_x.py::test_a", std::nullopt, "pytest -q", false)));
            auto *edit = new OutputCard(card(CardKind::diff, "apply_patch", "Applied 1 hunk",
                                             "<<<<<<< SEARCH\nold line\n=======\nnew line\nanother\n>>>>>>> REPLACE", "src/app/main.cpp"));
            edit->toggle();
            layout->addWidget(edit);
            layout->addWidget(new OutputCard(card(CardKind::search, "grep", "src/a.cpp:3: match", std::nullopt, "TODO")));
            layout->addWidget(new OutputCard(card(CardKind::tool, "ask_mcp", "")));
            layout->addStretch();
            frame.resize(560, 460);
            frame.show();
            QVERIFY(QTest::qWaitForWindowExposed(&frame));
            QTest::qWait(50);
            // The result of saving is checked, so a folder that does not exist fails the test
            // instead of writing nothing.
            QVERIFY(frame.grab().save(QStringLiteral("%1/cards_%2.png").arg(dir, dark ? "dark" : "light")));
        }
    }
};

QTEST_MAIN(TestOutputCard)
#include "tst_output_card.moc"
