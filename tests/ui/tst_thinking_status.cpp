/*
 * Checks the line shown while a turn is running: its label, its step and time figures, the peek at
 * a thought and the tail of streamed text, together with the spinner, the wait line and the
 * eliding text. Events are built by small helpers and handed to ThinkingStatus through the
 * constructor or setInputs, and the resulting strings are compared. Time comes from a virtual
 * clock, so seconds pass by running the event loop and not by waiting.
 */
#include "i18n/tr.h"
#include "support/virtual_clock.h"
#include "ui/run/quiet_spinner.h"
#include "ui/run/status_parts.h"
#include "ui/run/thinking_status.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QJsonObject>
#include <QTest>

using namespace qv;

namespace {

// Turns the event loop until the line has counted enough ticks. The bound on rounds makes a
// stalled ticker return false instead of hanging the test, and the last comparison accepts a count
// that has run past the goal.
bool tickUntil(ThinkingStatus &line, int ticks)
{
    for (int i = 0; i < 200000 && line.ticks() < ticks; ++i) QCoreApplication::processEvents();
    return line.ticks() >= ticks;
}

// An action's payload is an object naming the tool, whereas token() below passes its text as a
// bare string.
LoopEvent call(const QString &tool)
{
    return LoopEvent(LoopKind::action, QJsonObject{{QStringLiteral("tool"), tool}});
}
LoopEvent token(const QString &t) { return LoopEvent(LoopKind::token, t); }

}  // namespace

class TestThinkingStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test function, failed ones included, so the Arabic set in
    // arabicTexts cannot reach the tests that compare English text.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    // The third argument decides whether anything is drawn: with false, even a pending tool call
    // gives no label and a zero size hint, so a layout reserves no space.
    void keptTurnDrawsNothing()
    {
        test::ScopedVirtualClock vc;
        ThinkingStatus line(vc.clock, {call(QStringLiteral("shell"))}, false, std::nullopt, false, 0);
        line.resize(400, 100);
        line.show();
        QVERIFY(!line.drawn());
        QCOMPARE(line.sizeHint(), QSize(0, 0));
        QVERIFY(line.labelText().isEmpty());
        // Going live needs no restart.
        line.setInputs({call(QStringLiteral("shell"))}, true, std::nullopt, false, 0);
        QVERIFY(line.drawn());
        QCOMPARE(line.labelText(), QStringLiteral("Using shell…"));
        QVERIFY(line.sizeHint().height() > 0);
    }

    // Without a start time the seconds count from the line's creation, and with no steps the
    // figures leave out the step part: "0s", not "0 steps · 0s".
    void noEventsYet()
    {
        test::ScopedVirtualClock vc;
        ThinkingStatus line(vc.clock, {}, true, std::nullopt, false, 0);
        QCOMPARE(line.labelText(), QStringLiteral("Thinking…"));
        QCOMPARE(line.figuresText(), QStringLiteral("0s"));
        QVERIFY(line.peekText().isEmpty());
        QVERIFY(line.tailText().isEmpty());
    }

    void shows_data()
    {
        QTest::addColumn<QList<LoopEvent>>("events");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("figures");
        QTest::addColumn<QString>("peek");
        QTest::addColumn<QString>("tail");
        // The dot in the tool's name becomes a separator and the underscore a space, so
        // fs.read_file reads "fs · read file". The single action makes the one step.
        QTest::newRow("tool step") << QList<LoopEvent>{call(QStringLiteral("fs.read_file"))} << false
                                   << "Using fs · read file…" << "1 step · 75s" << "" << "";
        // 340 characters in all. The tail keeps the last 320, so 20 of the leading letters drop
        // out: 280 of the first kind and all 40 of the second remain behind the ellipsis.
        const QString streamed = QString(300, QLatin1Char('a')) + QString(40, QLatin1Char('b'));
        // Once text streams in after the action, the label no longer names the tool, though its
        // step still counts.
        QTest::newRow("streaming") << QList<LoopEvent>{call(QStringLiteral("x")), token(streamed)} << false
                                   << "Working…" << "1 step · 75s" << ""
                                   << "…" + QString(280, QLatin1Char('a')) + QString(40, QLatin1Char('b'));
        QTest::newRow("busy model") << QList<LoopEvent>{} << true
                                    << "Waiting for the model — another task is using it" << "75s" << "" << "";
        // The peek trims the thought and folds each run of spaces and line breaks into one space.
        // A thought adds no step, so the figures hold the time alone.
        QTest::newRow("thought peek")
            << QList<LoopEvent>{LoopEvent(LoopKind::think, QJsonObject{{QStringLiteral("thought"), "\n  weigh   both\nsides"}})}
            << false << "Thinking…" << "75s" << "weigh both sides" << "";
    }
    void shows()
    {
        QFETCH(QList<LoopEvent>, events);
        QFETCH(bool, busy);
        QFETCH(QString, label);
        QFETCH(QString, figures);
        QFETCH(QString, peek);
        QFETCH(QString, tail);
        test::ScopedVirtualClock vc;
        // The start is set 75,000 ms before the clock's present wall time, which gives the "75s"
        // found in every row.
        ThinkingStatus line(vc.clock, events, true, vc.clock.wallMs() - 75'000, busy, 0);
        QCOMPARE(line.labelText(), label);
        QCOMPARE(line.figuresText(), figures);
        QCOMPARE(line.peekText(), peek);
        QCOMPARE(line.tailText(), tail);
    }

    // The last argument is a number of steps already taken: 1 with no events shows "1 step", and
    // the grep call added to it makes "2 steps".
    void timerSurvivesNewEvents()
    {
        test::ScopedVirtualClock vc;
        ThinkingStatus line(vc.clock, {}, true, std::nullopt, false, 1);
        QVERIFY(tickUntil(line, 3));
        QCOMPARE(line.figuresText(), QStringLiteral("1 step · 3s"));
        // A new event updates the line in place: the clock does not start over.
        line.setInputs({call(QStringLiteral("grep"))}, true, std::nullopt, false, 1);
        // (the virtual clock is already one tick on: the ticker sleeps at once)
        QCOMPARE(line.figuresText(), QStringLiteral("2 steps · %1s").arg(vc.clock.monotonicMs() / 1000));
        // The comparison above takes its seconds from the clock, so this one makes sure that
        // reading has not fallen below the three seconds already counted.
        QVERIFY(vc.clock.monotonicMs() >= 3'000);
        QCOMPARE(line.labelText(), QStringLiteral("Using grep…"));
        QVERIFY(line.labelView()->fading());  // the old label cross-fades into the new
        // The tick count carries on from before setInputs, so the fifth tick matches five seconds
        // in total.
        QVERIFY(tickUntil(line, 5));
        QCOMPARE(line.figuresText(), QStringLiteral("2 steps · 5s"));
    }

    // The language is switched before either widget is built. The fifth argument, busy, selects
    // the waiting sentence, and the separate wait line has to show the same one.
    void arabicTexts()
    {
        test::ScopedVirtualClock vc;
        setCurrentLanguage(QStringLiteral("ar"));
        ThinkingStatus line(vc.clock, {}, true, std::nullopt, true, 0);
        QCOMPARE(line.labelText(), QStringLiteral("بانتظار النموذج — تستخدمه مهمة أخرى"));
        ModelWaitLine wait;
        QCOMPARE(wait.text(), QStringLiteral("بانتظار النموذج — تستخدمه مهمة أخرى"));
    }

    void modelWaitLine()
    {
        ModelWaitLine wait;
        QCOMPARE(wait.text(), QStringLiteral("Waiting for the model — another task is using it"));
        QCOMPARE(wait.findChildren<QuietSpinner *>().size(), 1);
        QCOMPARE(wait.findChild<QuietSpinner *>()->spinnerSize(), 12.0);
    }

    // The state is read straight after show() and hide() without running the event loop, so the
    // animation has to start and stop within those calls.
    void spinnerRepaintsOnlyWhileShown()
    {
        QuietSpinner spinner(14, 2);
        QCOMPARE(spinner.size(), QSize(14, 14));
        QVERIFY(!spinner.animating());
        spinner.show();
        QVERIFY(spinner.animating());
        spinner.hide();
        QVERIFY(!spinner.animating());
        // Queried while the spinner is hidden: the accessible object exists, but it is marked
        // invisible and has no name to read out.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&spinner);
        QVERIFY(a);
        QVERIFY(a->state().invisible);
        QVERIFY(a->text(QAccessible::Name).isEmpty());
    }

    // Two hundred wide letters cannot fit into 80 pixels. Where the cut falls depends on the font,
    // so only the ellipsis and the shorter length are checked.
    void elidedTextCuts()
    {
        ElidedText text(mutedColour(), QFont());
        text.setText(QString(200, QLatin1Char('w')));
        text.resize(80, 20);
        QVERIFY(text.shownText().endsWith(QStringLiteral("…")));
        QVERIFY(text.shownText().size() < 200);
    }
};

QTEST_MAIN(TestThinkingStatus)
#include "tst_thinking_status.moc"
