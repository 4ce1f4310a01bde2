// The composer alone: the notices and rows it draws from its inputs (stall and
// history notices, waiting and already-read follow-ups, the queued turn), the
// focus look of its box and the plus menu's items.

#include "support/wait_bound.h"
#include "ui/chat/composer.h"

#include "i18n/tr.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QLabel>
#include <QTextBlock>
#include <QTextLayout>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidgetAction>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

// Looks at the first GlyphView below the row and gives nullopt when there is none, so a missing
// icon fails the comparison rather than crashing it.
std::optional<Glyph> rowGlyph(QWidget *row)
{
    const auto glyphs = row->findChildren<GlyphView *>();
    return glyphs.isEmpty() ? std::nullopt : glyphs.first()->glyph();
}

// Joins the label texts in the order findChildren() returns them. An expected text such as "skip
// tests|Already read" therefore also checks that the two labels follow each other with none
// between.
QString rowText(QWidget *row)
{
    QStringList texts;
    for (QLabel *l : row->findChildren<QLabel *>()) texts << l->text();
    return texts.join(QLatin1Char('|'));
}

// Builds the inputs for a named case, starting from the defaults and setting only what the case
// needs. An unknown name falls through all branches and returns the plain defaults.
ComposerInputs inputsFor(const QString &which)
{
    ComposerInputs in;
    if (which == QLatin1String("stalled")) {
        in.working = true;
        in.stalled = true;
        in.stalledMins = 3;
    } else if (which == QLatin1String("history")) {
        in.historyUnsent = true;
    } else if (which == QLatin1String("waiting")) {
        in.working = true;
        in.followups = {FollowupRow(QStringLiteral("f1"), QStringLiteral("ct-1"), QStringLiteral("also the docs"),
                                    FollowupState::waiting)};
    } else if (which == QLatin1String("withdrawing")) {
        // Differs from the waiting case only in the withdrawal being asked for; the row stays the
        // same and its button is expected to be disabled.
        in.working = true;
        in.followups = {FollowupRow(QStringLiteral("f1"), QStringLiteral("ct-1"), QStringLiteral("also the docs"),
                                    FollowupState::waiting, FollowupWithdraw::asking)};
    } else if (which == QLatin1String("read while working")) {
        in.working = true;
        in.followups = {FollowupRow(QStringLiteral("f2"), QStringLiteral("ct-2"), QStringLiteral("skip tests"),
                                    FollowupState::waiting, FollowupWithdraw::read)};
    } else if (which == QLatin1String("read after the run")) {
        // The same follow-up as in the case above but with working left at its default, for which
        // no row is expected.
        in.followups = {FollowupRow(QStringLiteral("f2"), QStringLiteral("ct-2"), QStringLiteral("skip tests"),
                                    FollowupState::waiting, FollowupWithdraw::read)};
    } else if (which == QLatin1String("queued bare")) {
        in.working = true;
        in.queued = true;
        in.queuedText = QStringLiteral("then deploy");
    } else if (which == QLatin1String("queued with attachments")) {
        in.working = true;
        in.queued = true;
        in.queuedText = QStringLiteral("then deploy");
        in.queuedAttached = 3;
    }
    return in;
}

}  // namespace

class TstComposer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected texts in the tables are English, so the language is fixed before the first
    // composer is made.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    // Each case shows exactly its row, with its icon, its texts and its button.
    void noticesAndRows_data()
    {
        QTest::addColumn<QString>("which");
        // The key is the name handed to Composer::control(); for follow-ups it ends in the
        // follow-up's id, as in "followup-waiting:f1".
        QTest::addColumn<QString>("key");        // the row shown (empty: none)
        QTest::addColumn<int>("glyph");          // -1: no icon
        QTest::addColumn<QString>("text");       // a part of its texts
        QTest::addColumn<int>("button");         // 0 none, 1 enabled, 2 disabled
        QTest::newRow("stalled") << "stalled" << "stalled-notice" << int(Glyph::warning)
                                 << "No word from the backend for 3 min." << 1;
        QTest::newRow("history") << "history" << "history-notice" << int(Glyph::infoCircle)
                                 << "Earlier messages were not sent to this appliance." << 0;
        QTest::newRow("waiting") << "waiting" << "followup-waiting:f1" << int(Glyph::clock)
                                 << "also the docs|Added to the running task — read at its next step" << 1;
        QTest::newRow("withdrawing") << "withdrawing" << "followup-waiting:f1" << int(Glyph::clock) << "also the docs"
                                     << 2;
        QTest::newRow("read while working") << "read while working" << "followup-already-read:f2" << int(Glyph::check)
                                            << "skip tests|Already read by the task — use Stop to end it" << 0;
        QTest::newRow("read after the run") << "read after the run" << "" << -1 << "" << 0;
        QTest::newRow("queued bare") << "queued bare" << "queued-turn" << -1
                                     << "then deploy|Waits for this answer to finish — then runs" << 1;
        // The key names the label with the count, not the row around it, so the test treats this
        // case apart in two places.
        QTest::newRow("queued with attachments") << "queued with attachments" << "queued-attached" << -1
                                                 << "3 attached" << 0;
    }
    void noticesAndRows()
    {
        QFETCH(QString, which);
        QFETCH(QString, key);
        QFETCH(int, glyph);
        QFETCH(QString, text);
        QFETCH(int, button);
        Composer composer;
        composer.resize(700, 300);
        composer.show();
        // The inputs arrive after the composer is shown, so the rows have to appear in a live
        // widget.
        composer.setInputs(inputsFor(which));
        for (const QString &other : {QStringLiteral("stalled-notice"), QStringLiteral("history-notice"),
                                     QStringLiteral("followup-waiting:f1"), QStringLiteral("followup-already-read:f2"),
                                     QStringLiteral("queued-turn")}) {
            // No row but the expected one may exist. The count of attachments is the exception,
            // since it comes together with the queued turn's row.
            if (other != key && !(key == QLatin1String("queued-attached") && other == QLatin1String("queued-turn")))
                QVERIFY2(!composer.control(other), qPrintable(other));
        }
        // With no key the check above was the whole test: none of the listed rows is there.
        if (key.isEmpty()) return;
        QWidget *row = composer.control(key);
        QVERIFY(row);
        // findChildren() does not include the widget it is called on, so a control that is itself
        // a label is read directly and a row through its child labels.
        if (auto *label = qobject_cast<QLabel *>(row)) {
            QVERIFY2(label->text().contains(text), qPrintable(label->text()));
        } else {
            QVERIFY2(rowText(row).contains(text), qPrintable(rowText(row)));
        }
        // Rows given as -1 have their icon left unchecked.
        if (glyph >= 0) QCOMPARE(rowGlyph(row), std::optional<Glyph>(Glyph(glyph)));
        // The count is a plain label, so there are no buttons to look for in it.
        if (key == QLatin1String("queued-attached")) return;
        const auto buttons = row->findChildren<QAbstractButton *>();
        // The number of buttons is checked first, so that first() below is not called on an empty
        // list.
        QCOMPARE(buttons.size(), button == 0 ? 0 : 1);
        if (button) QCOMPARE(buttons.first()->isEnabled(), button == 1);
    }

    // The buttons of the rows act on what they stand for.
    void rowButtonsAct()
    {
        Composer composer;
        composer.show();
        QSignalSpy stops(&composer, &Composer::stopRequested);
        QSignalSpy withdrawn(&composer, &Composer::withdrawFollowup);
        QSignalSpy unqueued(&composer, &Composer::withdrawQueued);
        // The stalled inputs already set working, so adding a follow-up and a queued turn puts all
        // three rows into one composer, where a button wired to the wrong signal would show.
        ComposerInputs in = inputsFor(QStringLiteral("stalled"));
        in.followups = inputsFor(QStringLiteral("waiting")).followups;
        in.queued = true;
        in.queuedText = QStringLiteral("later");
        composer.setInputs(in);
        composer.control(QStringLiteral("stalled-notice"))->findChild<QAbstractButton *>()->click();
        QCOMPARE(stops.count(), 1);
        composer.control(QStringLiteral("followup-waiting:f1"))->findChild<QAbstractButton *>()->click();
        QCOMPARE(withdrawn.count(), 1);
        // The signal carries the follow-up's first id, "f1", and not the "ct-1" that was given
        // beside it.
        QCOMPARE(withdrawn.first().first().toString(), QStringLiteral("f1"));
        // Takes the last button in the row, whereas the two rows above use the first one found.
        composer.control(QStringLiteral("queued-turn"))->findChildren<QAbstractButton *>().last()->click();
        QCOMPARE(unqueued.count(), 1);
    }

    // At the narrowest the window lets it be (the smallest window with the artifact
    // panel open), in both languages, the composer is as high as what it holds: the
    // chips stand whole above the footer line and inside the box.
    void narrowComposerHoldsItsChips_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("width");
        QTest::newRow("english") << "en" << 320;
        QTest::newRow("arabic") << "ar" << 320;
        QTest::newRow("english, wider") << "en" << 420;
    }
    void narrowComposerHoldsItsChips()
    {
        QFETCH(QString, language);
        QFETCH(int, width);
        // The language is set before the composer is made, so its texts are created in it; the
        // page's direction has to be set separately.
        setCurrentLanguage(language);
        QWidget page;
        page.setLayoutDirection(language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
        auto *column = new QVBoxLayout(&page);
        // The stretch of 1 hands all spare height to this empty widget, so the composer gets only
        // the height it asks for and a wrong request shows up as overlap.
        column->addWidget(new QWidget(&page), 1);  // the thread above it
        auto *composer = new Composer(&page);
        column->addWidget(composer);
        // Chips as the page gives them: three beside the plus button and the microphone.
        for (const char *text : {"Ask 1", "Default model", "Home folder"}) {
            auto *chip = new QLabel(QString::fromLatin1(text), composer->chipSlot());
            chip->setFixedHeight(30);
            // Three chips of at least 90 and the microphone's 54 make 324, already more than the
            // 320 of the narrow page before any spacing. At 420 the same widths leave 96 over.
            chip->setMinimumWidth(90);
            composer->chipSlot()->layout()->addWidget(chip);
        }
        auto *mic = new QLabel(QStringLiteral("mic"), composer->micSlot());
        mic->setFixedSize(54, 32);
        composer->micSlot()->layout()->addWidget(mic);
        // A hidden widget takes no room in a layout, so the slot has to be visible to count in the
        // measurements.
        composer->micSlot()->show();
        page.resize(width, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The footer is found by its translated text, which works only while the current language
        // is the one the composer was made in.
        QLabel *notice = nullptr;
        for (QLabel *l : composer->findChildren<QLabel *>())
            if (l->text() == qv::tr(QStringLiteral("ai_notice"))) notice = l;
        QVERIFY(notice);
        // Returns the first broken rule as a message, or an empty string when the layout holds.
        // All rectangles are mapped to the page, because positions relative to different parents
        // cannot be compared.
        const auto problem = [&]() -> QString {
            QWidget *box = notice->parentWidget();
            const QRect boxRect(box->mapTo(&page, QPoint(0, 0)), box->size());
            const QRect noticeRect(notice->mapTo(&page, QPoint(0, 0)), notice->size());
            for (QWidget *w : {composer->chipSlot(), composer->micSlot()}) {
                const QRect r(w->mapTo(&page, QPoint(0, 0)), w->size());
                // QRect::bottom() is the last row inside the rectangle: chips at 500 with a height
                // of 30 end at 529, and a footer starting at 530 is still fine.
                if (r.bottom() >= noticeRect.top()) return QStringLiteral("chips end at %1, the footer starts at %2").arg(r.bottom()).arg(noticeRect.top());
                if (!boxRect.contains(r)) return QStringLiteral("chips outside the box");
            }
            if (noticeRect.bottom() > boxRect.bottom()) return QStringLiteral("the footer runs past the box");
            // Wrapped text needs more height as the width shrinks, so the label is measured
            // against the height its present width calls for.
            if (notice->height() < notice->heightForWidth(notice->width())) return QStringLiteral("the footer's text is cut");
            return {};
        };
        QString found;
        // The layout settles over several passes of the event loop, so the check is repeated until
        // it holds. The last message is kept in found for the failure report.
        QTRY_VERIFY2_WITH_TIMEOUT((found = problem()).isEmpty(), qPrintable(found), kWaitBoundMs);
        // The language outlives this composer, so it goes back to the one set in initTestCase().
        setCurrentLanguage(QStringLiteral("en"));
    }

    // The key hints under the box follow a live switch of theme, both ways: a
    // composer switched looks as one made in the theme it was switched to.
    void keyHintsFollowALiveThemeSwitch_data()
    {
        QTest::addColumn<bool>("toLight");
        QTest::newRow("dark to light") << true;
        QTest::newRow("light to dark") << false;
    }
    void keyHintsFollowALiveThemeSwitch()
    {
        QFETCH(bool, toLight);
        // Grabs each key hint as an image, picking the labels by their exact text. Comparing
        // pictures also catches colours that sit in a style sheet or in rich text.
        const auto keyCaps = [](QWidget &host) {
            QList<QImage> shots;
            for (QLabel *label : host.findChildren<QLabel *>())
                if (label->text() == QStringLiteral("↵") || label->text() == QStringLiteral("⇧↵")) shots << label->grab().toImage();
            return shots;
        };
        // The starting theme is the opposite of the target and is applied before the first
        // composer exists, so the later call is a real switch.
        AppTheme::instance().apply(toLight ? buildDarkTheme() : buildLightTheme(), false);
        QWidget switched;
        new Composer(&switched);
        switched.resize(700, 200);
        switched.show();
        QVERIFY(QTest::qWaitForWindowExposed(&switched));
        AppTheme::instance().apply(toLight ? buildLightTheme() : buildDarkTheme(), false);
        // The reference is made only after the switch, so it has never seen the old theme. Its
        // host has the same size as the first.
        QWidget fresh;
        new Composer(&fresh);
        fresh.resize(700, 200);
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        const QList<QImage> now = keyCaps(switched), expected = keyCaps(fresh);
        // Without a fixed count, two empty lists would compare equal and the loop would check
        // nothing.
        QCOMPARE(now.size(), 2);
        QCOMPARE(now.size(), expected.size());
        for (int i = 0; i < now.size(); ++i) QVERIFY2(now[i] == expected[i], "a key hint kept the other theme's colours");
        // AppTheme is one shared instance, so the theme set here would carry over into the
        // following tests.
        AppTheme::instance().apply(buildDarkTheme(), false);
    }

    // The box's border does not jump to blue on focus: it fades in and, on losing
    // the focus, back out.
    void focusBorderFades()
    {
        QWidget other;
        auto *composer = new Composer(&other);
        auto *elsewhere = new QLabel(&other);
        elsewhere->setFocusPolicy(Qt::StrongFocus);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        QCOMPARE(Composer::kFocusFadeMs, 120);
        QCOMPARE(composer->boxFocusLevel(), 0.0);
        // The focus event is sent straight to the input, so the test does not depend on the
        // platform making the window active. sendEvent() returns before any timer can run, which
        // is why the level can be checked right after it.
        QFocusEvent in(QEvent::FocusIn);
        QApplication::sendEvent(composer->input(), &in);
        QCOMPARE(composer->boxFocusLevel(), 0.0);  // the fade has only begun
        QTRY_COMPARE_WITH_TIMEOUT(composer->boxFocusLevel(), 1.0, kWaitBoundMs);
        QFocusEvent out(QEvent::FocusOut);
        QApplication::sendEvent(composer->input(), &out);
        // The level must not drop to 0 at once; a fade out still has some of its way to go here.
        QVERIFY(composer->boxFocusLevel() > 0.0);
        QTRY_COMPARE_WITH_TIMEOUT(composer->boxFocusLevel(), 0.0, kWaitBoundMs);
    }

    // Every line of the input is 24 pixels high (15-pixel text, 1.625), also lines
    // typed with Shift+Enter, pasted, or put there by a new text.
    void inputLinesKeepTheirHeight()
    {
        Composer composer;
        composer.resize(600, 300);
        composer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&composer));
        QTextEdit *input = composer.input();
        input->setFocus();
        // The four lines come in by different ways on purpose: typed, after Shift+Enter, and
        // through inserted text whose line breaks start new blocks.
        QTest::keyClicks(input, QStringLiteral("one"));
        QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(input, QStringLiteral("two"));
        input->insertPlainText(QStringLiteral("\nthree\nfour"));
        QCOMPARE(composer.text(), QStringLiteral("one\ntwo\nthree\nfour"));
        // The lines stand 24 pixels apart, within a block and from block to block.
        const auto lines = [input] {
            // Counts laid out lines rather than blocks, so a soft break or a wrapped line inside
            // one block counts as well.
            int n = 0;
            for (QTextBlock b = input->document()->begin(); b.isValid(); b = b.next()) n += b.layout()->lineCount();
            return n;
        };
        // Turns the tops of all lines into the distances between neighbours, so n lines give n - 1
        // values. A line's y is relative to its block, so the block's top is added first.
        const auto pitches = [input] {
            QList<qreal> tops;
            for (QTextBlock b = input->document()->begin(); b.isValid(); b = b.next()) {
                const qreal top = input->document()->documentLayout()->blockBoundingRect(b).top();
                for (int i = 0; i < b.layout()->lineCount(); ++i) tops << top + b.layout()->lineAt(i).y();
            }
            QList<int> out;
            // Positions are fractional; rounding lets them be compared with the whole-pixel
            // constant.
            for (int i = 1; i < tops.size(); ++i) out << qRound(tops[i] - tops[i - 1]);
            return out;
        };
        QCOMPARE(lines(), 4);
        // Four lines have three gaps, each expected to be kInputLinePx.
        QCOMPARE(pitches(), QList<int>(3, Composer::kInputLinePx));
        // With 15-pixel text, 15 * 1.625 is 24.375, which rounds to 24.
        QCOMPARE(Composer::kInputLinePx, qRound(Composer::kInputTextPx * 1.625));
        composer.setText(QStringLiteral("a\nb"));
        QCOMPARE(lines(), 2);
        QCOMPARE(pitches(), QList<int>(1, Composer::kInputLinePx));
        // Emptying the input and typing anew checks that the line height survives when no earlier
        // text is left to take it from.
        composer.setText(QString());
        QTest::keyClicks(input, QStringLiteral("again"));
        input->insertPlainText(QStringLiteral("\nand again"));
        QCOMPARE(pitches(), QList<int>(1, Composer::kInputLinePx));
    }

    // The empty input's caret stands at the reading side of the language (the
    // window's direction), also after a live switch and after text in the other
    // script was typed and cleared; typed text takes its own direction.
    void caretFollowsTheLanguageWhileEmpty()
    {
        QWidget frame;  // as the window, whose direction the language sets
        auto *layout = new QVBoxLayout(&frame);
        auto *composer = new Composer(&frame);
        layout->addWidget(composer);
        frame.resize(600, 220);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QTextEdit *input = composer->input();
        input->setFocus();
        // Only the half of the viewport matters, not the exact position, so margins do not affect
        // the result. The texts typed below have to be short enough for the caret to stay in its
        // half.
        const auto atRight = [input] { return input->cursorRect().center().x() > input->viewport()->width() / 2; };
        // Clears with the keyboard, as a user would, so the input has to notice by itself that it
        // is empty; setText() is not involved.
        const auto clear = [input] {
            QTest::keyClick(input, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(input, Qt::Key_Backspace);
        };
        QVERIFY(!atRight());
        // The frame starts left to right, so each of the three passes is a real change of
        // direction, and right to left is reached a second time after a switch back.
        for (const Qt::LayoutDirection language : {Qt::RightToLeft, Qt::LeftToRight, Qt::RightToLeft}) {
            const bool rtl = language == Qt::RightToLeft;
            frame.setLayoutDirection(language);
            // The change may reach the caret only through later events, so it is waited for, while
            // the effect of typed text is checked at once below.
            QTRY_COMPARE_WITH_TIMEOUT(atRight(), rtl, kWaitBoundMs);
            QCOMPARE(input->layoutDirection(), language);
            // Text in the other script stands at its own side, and goes when cleared.
            if (rtl) QTest::keyClicks(input, QStringLiteral("look at this"));
            else input->insertPlainText(QStringLiteral("انظر إلى هذا"));  // as an Arabic keyboard types it
            QCOMPARE(atRight(), !rtl);
            clear();
            QVERIFY(composer->text().isEmpty());
            // The typed text had pulled the caret to the other side; once it is gone the caret has
            // to return to the language's side.
            QTRY_COMPARE_WITH_TIMEOUT(atRight(), rtl, kWaitBoundMs);
            QCOMPARE(input->layoutDirection(), language);
        }
    }

    // The plus menu's items carry their icons; the image item only while images are on.
    void plusMenuItems_data()
    {
        QTest::addColumn<bool>("imagesOn");
        QTest::newRow("images on") << true;
        QTest::newRow("images off") << false;
    }
    void plusMenuItems()
    {
        QFETCH(bool, imagesOn);
        Composer composer;
        composer.show();
        ComposerInputs in;
        in.imagesOn = imagesOn;
        composer.setInputs(in);
        // The click has to return with the menu still open for the lines below to inspect it, so
        // the menu must not block in a loop of its own.
        composer.plusButton()->click();
        QMenu *menu = composer.findChild<QMenu *>();
        QVERIFY(menu);
        QStringList names;
        for (QAction *action : menu->actions()) {
            auto *item = qobject_cast<QWidgetAction *>(action);
            // Each entry has to be a widget action with a widget of its own, because the icon is
            // looked up inside that widget.
            QVERIFY(item && item->defaultWidget());
            names << action->objectName();
            auto *icon = item->defaultWidget()->findChild<GlyphView *>(QStringLiteral("item-icon"));
            QVERIFY(icon);
            // Any entry not named "image" is expected to show the paperclip, so a new kind of
            // entry needs this line extended.
            QCOMPARE(icon->glyph(), std::optional<Glyph>(action->objectName() == QLatin1String("image") ? Glyph::image
                                                                                                         : Glyph::paperclip));
            QVERIFY(item->defaultWidget()->minimumHeight() >= 48);
        }
        // Compares names and order together: the file item stays first, and an extra entry fails
        // the test as much as a missing one.
        QCOMPARE(names, imagesOn ? QStringList({"file", "image"}) : QStringList({"file"}));
        menu->close();
    }
};

// The tests create widgets, which need a QApplication; QTEST_MAIN provides one, unlike the guiless
// variant.
QTEST_MAIN(TstComposer)
#include "tst_composer.moc"
