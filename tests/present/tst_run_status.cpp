/*
 * Checks the texts and numbers that describe a run while it goes on: the label of an event, the
 * short peek, the tail of the streamed answer, step counts, elapsed time and the footer's note
 * about a quiet run. Most slots are pairs of a row table and a check that runs once per row. The
 * footer slots are different, because each call takes a FooterState and returns a new one, so the
 * ticks form a sequence whose order matters. Expected texts are in English.
 */
#include "i18n/tr.h"
#include "present/run_status.h"

#include <QJsonArray>
#include <QTest>

using namespace qv;

namespace {

// Builds an object from pairs in place, which lets a row nest objects inside a single expression.
// A repeated key would keep its last value.
QJsonObject obj(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    QJsonObject o;
    for (const auto &m : members) o.insert(m.first, m.second);
    return o;
}

// Without data the event carries a JSON null, which is enough for kinds whose label does not
// depend on a payload.
LoopEvent ev(LoopKind kind, QJsonValue data = QJsonValue()) { return LoopEvent(kind, std::move(data)); }
LoopEvent token(const QString &t) { return ev(LoopKind::token, t); }
LoopEvent call(const QString &tool) { return ev(LoopKind::action, obj({{"tool", tool}})); }

// Makes one trace entry per value, in order. The values are stored as given, so a number or a null
// reaches the tested code as such and not as text.
QList<QJsonObject> trace(const QList<QJsonValue> &tools)
{
    QList<QJsonObject> t;
    for (const QJsonValue &v : tools) t.append(v.isUndefined() ? QJsonObject{} : obj({{"tool", v}}));
    return t;
}

}  // namespace

class TestRunStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test and after each data row. Putting the language back to
    // English keeps one check from changing the texts that the next one expects.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void label_data()
    {
        QTest::addColumn<LoopEvent>("event");
        QTest::addColumn<QString>("label");
        const QString say130 = QString(130, QLatin1Char('a'));
        QTest::newRow("think") << ev(LoopKind::think, "hm") << "Thinking";
        // A sub-agent is shown by name, followed by its inner kind when it has one. Without a name
        // the label falls back to "Working", even if a kind is given.
        QTest::newRow("subagent with inner kind")
            << ev(LoopKind::subagent, obj({{"name", "scout"}, {"kind", "action"}})) << "🔹 scout · action";
        QTest::newRow("subagent without inner kind") << ev(LoopKind::subagent, obj({{"name", "scout"}})) << "🔹 scout";
        QTest::newRow("subagent without name") << ev(LoopKind::subagent, obj({{"kind", "action"}})) << "Working";
        QTest::newRow("say trimmed") << ev(LoopKind::say, "  Looking at it \n") << "Looking at it";
        // A text over the limit keeps 120 characters and gets an ellipsis on top, 121 in all. The
        // next row shows that exactly 120 is still within the limit.
        QTest::newRow("say of 130") << ev(LoopKind::say, say130) << QString(120, QLatin1Char('a')) + "…";
        QTest::newRow("say of 120 kept") << ev(LoopKind::say, QString(120, QLatin1Char('b'))) << QString(120, QLatin1Char('b'));
        // An emoji takes two UTF-16 units in a QString. After 119 letters the first one fills
        // units 120 and 121, so a plain cut at 120 would leave half a character. The whole emoji
        // is dropped instead.
        QTest::newRow("say with emoji at the cut")
            << ev(LoopKind::say, QString(119, QLatin1Char('c')) + "😀😀") << QString(119, QLatin1Char('c')) + "…";
        QTest::newRow("say blank") << ev(LoopKind::say, "   ") << "Working";
        // The dot separates the group from the tool and becomes a middle dot, while underscores
        // become blanks.
        QTest::newRow("action dotted") << call("fs.read_file") << "Using fs · read file";
        QTest::newRow("action without tool") << ev(LoopKind::action, obj({{"args", QJsonObject{}}})) << "Using a tool";
        // The tool may be given under "name" as well as under "tool".
        QTest::newRow("action with name") << ev(LoopKind::action, obj({{"name", "git_diff"}})) << "Using git diff";
        QTest::newRow("observe") << ev(LoopKind::observe, "x") << "Reading result";
        QTest::newRow("recall") << ev(LoopKind::recall) << "Recalling memory";
        QTest::newRow("critique") << ev(LoopKind::critique) << "Reviewing the answer";
        QTest::newRow("policyDenied") << ev(LoopKind::policyDenied) << "Policy check";
        QTest::newRow("breakglassDenied") << ev(LoopKind::breakglassDenied) << "Break-glass refused";
        QTest::newRow("secretBlocked") << ev(LoopKind::secretBlocked) << "Secret blocked";
        QTest::newRow("egressDenied") << ev(LoopKind::egressDenied) << "Egress blocked";
        QTest::newRow("approvalRequired") << ev(LoopKind::approvalRequired) << "Waiting for approval";
        QTest::newRow("notice") << ev(LoopKind::notice) << "Notice";
        QTest::newRow("mentor") << ev(LoopKind::mentor) << "Consulting mentor";
        QTest::newRow("followup") << ev(LoopKind::followup) << "Picked up your message";
        QTest::newRow("question") << ev(LoopKind::question) << "Waiting for your answer";
        QTest::newRow("modelBusy") << ev(LoopKind::modelBusy) << "Waiting for the model — another task is using it";
        QTest::newRow("finalAnswer") << ev(LoopKind::finalAnswer) << "Done";
        // The error text is not shown in the label.
        QTest::newRow("error") << ev(LoopKind::error, "boom") << "Error";
        // This kind and those below have no label of their own and get the general one.
        QTest::newRow("token") << token("x") << "Working";
        QTest::newRow("phase") << ev(LoopKind::phase) << "Working";
        QTest::newRow("sovereignty") << ev(LoopKind::sovereignty) << "Working";
        QTest::newRow("approvalGiven") << ev(LoopKind::approvalGiven) << "Working";
        QTest::newRow("message") << ev(LoopKind::message) << "Working";
    }
    void label()
    {
        QFETCH(LoopEvent, event);
        QFETCH(QString, label);
        QCOMPARE(labelFor(event), label);
    }

    void peek_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("peek");
        // Each run of blanks, tabs and line breaks becomes one blank, and the ends are trimmed.
        QTest::newRow("collapsed") << "  ls -la\n\t /tmp  " << "ls -la /tmp";
        QTest::newRow("empty") << "" << "";
        // Shows the order of the steps. Trimming leaves 398 + 5 + 4 = 407 characters, and the cut
        // at 400 keeps the x's and two blanks, which then vanish. Collapsing first would give 403
        // and let a "y" through; cutting before trimming would lose an x.
        QTest::newRow("cut at 400 before collapsing")
            << "   " + QString(398, QLatin1Char('x')) + "     yyyy" << QString(398, QLatin1Char('x'));
    }
    void peek()
    {
        QFETCH(QString, text);
        QFETCH(QString, peek);
        QCOMPARE(statusPeek(text), peek);
    }

    void tail_data()
    {
        QTest::addColumn<QList<LoopEvent>>("events");
        QTest::addColumn<QString>("tail");
        QTest::newRow("none") << QList<LoopEvent>{} << "";
        // The pieces are joined as they come, which puts two blanks between the words, and the
        // result is then collapsed and trimmed. An empty token does no harm.
        QTest::newRow("tokens") << QList<LoopEvent>{token("Hello "), token(""), token(" wor"), token("ld\n\n")}
                                << "Hello world";
        // A say, a phase or an action ends the text streamed so far, so the tail starts again with
        // the next token.
        QTest::newRow("say empties") << QList<LoopEvent>{token("draft"), ev(LoopKind::say, "s"), token("fresh")}
                                     << "fresh";
        QTest::newRow("phase empties") << QList<LoopEvent>{token("a"), ev(LoopKind::phase, "p")} << "";
        QTest::newRow("action empties") << QList<LoopEvent>{token("a"), call("x")} << "";
        // Whatever was streamed before a final answer belongs to a finished text and is dropped.
        QTest::newRow("after the last final answer")
            << QList<LoopEvent>{token("old"), ev(LoopKind::finalAnswer, "a"), token("new")} << "new";
        // An observation between two tokens neither empties the tail nor leaves a gap in it.
        QTest::newRow("other kinds keep it") << QList<LoopEvent>{token("a"), ev(LoopKind::observe, "o"), token("b")}
                                             << "ab";
        // Of 400 characters the last 320 are kept, behind an ellipsis that marks the cut. The
        // different digits show that it is the end that survives and not the start.
        const QString long400 = QString(80, QLatin1Char('1')) + QString(320, QLatin1Char('2'));
        QTest::newRow("long") << QList<LoopEvent>{token(long400)} << "…" + QString(320, QLatin1Char('2'));
    }
    void tail()
    {
        QFETCH(QList<LoopEvent>, events);
        QFETCH(QString, tail);
        QCOMPARE(liveAnswerTail(events), tail);
    }

    void steps_data()
    {
        QTest::addColumn<QList<LoopEvent>>("events");
        QTest::addColumn<int>("steps");
        QTest::newRow("single call map") << QList<LoopEvent>{call("read_file")} << 1;
        QTest::newRow("ask_user and update_plan") << QList<LoopEvent>{call("ask_user"), call("update_plan")} << 0;
        // A list counts call by call: three entries, less ask_user, make 2.
        QTest::newRow("call list")
            << QList<LoopEvent>{ev(LoopKind::action, QJsonArray{obj({{"name", "a"}}), obj({{"name", "b"}}),
                                                                obj({{"name", "ask_user"}})})}
            << 2;
        // The calls of a sub-agent count as steps, read from the inner payload. The next row has
        // the same payload under another inner kind and counts nothing.
        QTest::newRow("sub-agent action")
            << QList<LoopEvent>{ev(LoopKind::subagent,
                                   obj({{"name", "s"}, {"kind", "action"}, {"payload", obj({{"tool", "grep"}})}}))}
            << 1;
        QTest::newRow("sub-agent other kind")
            << QList<LoopEvent>{ev(LoopKind::subagent,
                                   obj({{"name", "s"}, {"kind", "think"}, {"payload", obj({{"tool", "grep"}})}}))}
            << 0;
        QTest::newRow("observations do not count") << QList<LoopEvent>{ev(LoopKind::observe, "x")} << 0;
    }
    void steps()
    {
        QFETCH(QList<LoopEvent>, events);
        QFETCH(int, steps);
        QCOMPARE(runSteps(events), steps);
    }

    // Counted on as the events grow, a step at a time or in batches, the tally is the
    // count of the whole list; a list changed otherwise (an event taken back) is
    // counted again.
    void tallyCountsOn()
    {
        // Each round adds a token, a call and a sub-agent call, and rounds 1, 5 and 9 add a
        // followup, which makes 39 events. The call is ask_user in every third round, so 8 greps
        // and 12 sub-agent calls give 20 steps.
        QList<LoopEvent> all;
        for (int i = 0; i < 12; ++i) {
            all << token(QStringLiteral("t")) << call(i % 3 ? QStringLiteral("grep") : QStringLiteral("ask_user"));
            if (i % 4 == 1) all << ev(LoopKind::followup, obj({{"text", i % 8 == 1 ? " also docs " : "  "}}));
            all << ev(LoopKind::subagent, obj({{"name", "s"}, {"kind", "action"}, {"payload", obj({{"tool", "read_file"}})}}));
        }
        RunTally tally;
        QList<LoopEvent> events;
        // The index moves by 1 and 2 in turn (0, 1, 3, 4, 6 and so on), so the tally sees both
        // single events and pairs. The last prefix has 38 events, and the update after the loop
        // adds the final one.
        for (qsizetype i = 0; i < all.size(); i += 1 + i % 3) {
            events = all.mid(0, i + 1);
            tally.update(events);
            QCOMPARE(tally.steps(), runSteps(events));
        }
        tally.update(all);
        QCOMPARE(tally.steps(), runSteps(all));
        // Followup texts are trimmed and blank ones dropped. Rounds 1 and 9 bring the same text
        // and both stay, while round 5 brings only blanks.
        QCOMPARE(tally.taken(), (QStringList{QStringLiteral("also docs"), QStringLiteral("also docs")}));
        QList<LoopEvent> fewer = all;
        fewer.removeAt(1);          // a call to ask_user taken back...
        fewer << call("grep");      // ...and a step more: as many events as before
        // The list has as many events as before but other contents, so a tally that compared
        // lengths alone would keep its old count. The lost ask_user counted nothing and the new
        // grep counts one, hence one step more.
        tally.update(fewer);
        QCOMPARE(runSteps(fewer), runSteps(all) + 1);
        QCOMPARE(tally.steps(), runSteps(fewer));
        // Index 1 now holds the first sub-agent call, so this takes away a step that was counted.
        // The tally has to come down again for a shorter list.
        fewer.removeAt(1);
        tally.update(fewer);
        QCOMPARE(tally.steps(), runSteps(fewer));
    }

    // Steps known from the trace, less the calls already drawn from events, are what a resumed run
    // adds to its count.
    void resumed_data()
    {
        QTest::addColumn<QList<QJsonObject>>("trace");
        QTest::addColumn<QList<LoopEvent>>("events");
        QTest::addColumn<int>("steps");
        QList<LoopEvent> five;
        for (int i = 0; i < 5; ++i) five.append(call(QStringLiteral("t%1").arg(i)));
        // 3 less 5 would be negative, so the result stops at 0. The drawn tools have other names
        // than those in the trace, so numbers are compared and not names.
        QTest::newRow("3 in trace, 5 drawn") << trace({"a", "b", "c"}) << five << 0;
        // Four in the trace less one drawn leaves 3. Blanks around a name do not disqualify it.
        QTest::newRow("4 in trace, 1 drawn") << trace({"a", " b ", "c", "d"}) << QList<LoopEvent>{call("a")} << 3;
        QTest::newRow("blank, null, ask_user and update_plan skipped")
            << trace({"  ", QJsonValue(), QJsonValue::Null, "ask_user", "update_plan", "x"}) << QList<LoopEvent>{}
            << 1;
        QTest::newRow("numbers are text") << trace({7}) << QList<LoopEvent>{} << 1;
        // Nothing is taken off for a sub-agent's call, although runSteps counts it, so the one
        // trace entry remains.
        QTest::newRow("sub-agent calls are not drawn calls")
            << trace({"a"})
            << QList<LoopEvent>{ev(LoopKind::subagent,
                                   obj({{"name", "s"}, {"kind", "action"}, {"payload", obj({{"tool", "a"}})}}))}
            << 1;
    }
    void resumed()
    {
        QFETCH(QList<QJsonObject>, trace);
        QFETCH(QList<LoopEvent>, events);
        QFETCH(int, steps);
        QCOMPARE(resumedSteps(trace, events), steps);
    }

    void usedTool_data()
    {
        QTest::addColumn<QList<QJsonObject>>("trace");
        // Rows spell out qint64(...) because Qt Test expects a value of the column's own type and
        // does not convert an int.
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<bool>("used");
        // A cursor below zero is read as the start of the trace. update_plan counts as a used tool
        // here, although the step counts leave it out, while ask_user does not.
        QTest::newRow("negative cursor reads from the start") << trace({"update_plan", "ask_user"}) << qint64(-4) << true;
        QTest::newRow("only ask_user") << trace({"ask_user", " "}) << qint64(0) << false;
        // The cursor is the index of the first entry looked at, so the shell at index 0 lies
        // outside. In the next row it stands at index 1 and is included.
        QTest::newRow("tool before the cursor") << trace({"shell", "ask_user"}) << qint64(1) << false;
        QTest::newRow("tool after the cursor") << trace({"ask_user", "shell"}) << qint64(1) << true;
        QTest::newRow("cursor past the end") << trace({"shell"}) << qint64(5) << false;
        QTest::newRow("empty") << QList<QJsonObject>{} << qint64(0) << false;
    }
    void usedTool()
    {
        QFETCH(QList<QJsonObject>, trace);
        QFETCH(qint64, cursor);
        QFETCH(bool, used);
        QCOMPARE(roundUsedTool(trace, cursor), used);
    }

    // The status line shows plain seconds, while the footer changes to minutes from 60 seconds on,
    // with the seconds padded to two digits. A count of zero steps is left out.
    void figures_data()
    {
        QTest::addColumn<int>("steps");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("footer");
        QTest::newRow("nothing yet") << 0 << qint64(0) << "0s" << "0s";
        QTest::newRow("75 s, one step") << 1 << qint64(75) << "1 step · 75s" << "1 step · 1m 15s";
        QTest::newRow("59 s, 3 steps") << 3 << qint64(59) << "3 steps · 59s" << "3 steps · 59s";
        QTest::newRow("one minute") << 0 << qint64(60) << "60s" << "1m 00s";
        // There is no hour part: 3725 seconds are 62 full minutes, 3720 seconds, and 5 left over.
        QTest::newRow("long run") << 12 << qint64(3725) << "12 steps · 3725s" << "12 steps · 62m 05s";
    }
    void figures()
    {
        QFETCH(int, steps);
        QFETCH(qint64, seconds);
        QFETCH(QString, status);
        QFETCH(QString, footer);
        QCOMPARE(statusFigures(steps, seconds), status);
        QCOMPARE(footerFigures(steps, seconds), footer);
    }

    // Both arguments are milliseconds, the start first. A clock that went back gives 0 instead of
    // a negative time, and a part of a second is dropped, so 1999 ms is 1.
    void elapsedNeverNegative()
    {
        QCOMPARE(elapsedSeconds(10'000, 9'000), qint64(0));
        QCOMPARE(elapsedSeconds(0, 1'999), qint64(1));
    }

    // The label is that of the last event with an ellipsis added. The peek comes from that event
    // too, while the tail is gathered over the whole list.
    void statusLine_data()
    {
        QTest::addColumn<QList<LoopEvent>>("events");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("peek");
        QTest::addColumn<QString>("tail");
        QTest::newRow("no events") << QList<LoopEvent>{} << false << "Thinking…" << "" << "";
        QTest::newRow("tool call") << QList<LoopEvent>{call("fs.read_file")} << false << "Using fs · read file…" << ""
                                   << "";
        // A token as the last event gives the general label. Its text appears in the tail and is
        // not repeated as a peek.
        QTest::newRow("streaming tokens") << QList<LoopEvent>{ev(LoopKind::think, "plan"), token("The answer")}
                                          << false << "Working…" << "" << "The answer";
        // The observation sets label and peek but leaves the streamed text standing. The peek is
        // the inner "observation" text with its blanks collapsed.
        QTest::newRow("tokens then an observation")
            << QList<LoopEvent>{token("partial"), ev(LoopKind::observe, obj({{"observation", "  file  body "}}))}
            << false << "Reading result…" << "file body" << "partial";
        // The label was already cut at 120 with its own ellipsis, so the added one makes two. The
        // peek has a higher limit and shows all 130 characters.
        QTest::newRow("long say") << QList<LoopEvent>{ev(LoopKind::say, QString(130, QLatin1Char('s')))} << false
                                  << QString(120, QLatin1Char('s')) + "……" << QString(130, QLatin1Char('s')) << "";
        // A busy model overrides the label of the last event, and this text gets no ellipsis.
        QTest::newRow("busy model") << QList<LoopEvent>{call("x")} << true
                                    << "Waiting for the model — another task is using it" << "" << "";
    }
    void statusLine()
    {
        QFETCH(QList<LoopEvent>, events);
        QFETCH(bool, busy);
        QFETCH(QString, label);
        QFETCH(QString, peek);
        QFETCH(QString, tail);
        const StatusLineText t = statusLineText(events, busy, 0, 3);
        QCOMPARE(t.label, label);
        QCOMPARE(t.peek, peek);
        QCOMPARE(t.tail, tail);
    }

    // The quiet clock, tick by tick: (ms, events, tools, busy) -> probe?, note key.
    void quietClock()
    {
        FooterState s = FooterState::fresh(0);
        // Each call stores the new state in s before it reports whether to probe. The checks below
        // therefore move the clock on, and none can be left out or reordered without changing
        // those after it.
        auto tick = [&s](qint64 ms, int events, bool tools = false, bool busy = false) {
            const FooterTick t = footerTick(s, FooterInputs{events, tools, busy}, ms);
            s = t.state;
            return t.probeNow;
        };
        // The first tick takes its count and sees no change.
        QVERIFY(!tick(1'000, 3));
        // The quiet time runs from the start of the state at 0 and not from the first tick, which
        // puts the first probe at 120 s and not 121 s.
        QCOMPARE(s.lastActivityMs, qint64(0));
        for (qint64 ms = 2'000; ms < 120'000; ms += 1'000) QVERIFY(!tick(ms, 3));
        QVERIFY(!footerNote(s, 119'000));
        QVERIFY(tick(120'000, 3));
        // Until the probe is answered, the note says that a check is under way. The number is the
        // quiet time in minutes, 120 s making 2.
        QCOMPARE(footerNote(s, 120'000)->key, QStringLiteral("think_activity_checking"));
        QCOMPARE(footerNote(s, 120'000)->n, std::optional<qint64>(2));
        for (qint64 ms = 121'000; ms < 135'000; ms += 1'000) QVERIFY(!tick(ms, 3));
        // While the quiet goes on, the next probe is due 15 s after the last one: 120 + 15 = 135.
        // The ticks from 121 to 134 s stay without.
        QVERIFY(tick(135'000, 3));
        s = footerProbeAnswered(s, QJsonObject{{"processing", false}});
        QCOMPARE(footerNote(s, 135'000)->look, NoteLook::warning);
        QVERIFY(tick(150'000, 3));  // a tick that skipped ahead still probes once

        // Activity of each kind restarts the clock and forgets the spell.
        QVERIFY(!tick(151'000, 4));
        QCOMPARE(s.lastActivityMs, qint64(151'000));
        QVERIFY(!s.probing());
        QVERIFY(!s.answer);
        QVERIFY(!s.probed);
        QVERIFY(!footerNote(s, 151'000));
        // The event count has not changed and 249 s have passed, which would otherwise call for a
        // probe. A running tool counts as activity and restarts the clock, and a busy model does
        // the same two lines on.
        QVERIFY(!tick(400'000, 4, true));
        QCOMPARE(s.lastActivityMs, qint64(400'000));
        QVERIFY(!tick(700'000, 4, false, true));
        QCOMPARE(s.lastActivityMs, qint64(700'000));
        // Quiet is counted from the last busy tick, so 700 + 120 = 820 s brings a probe. The model
        // no longer being busy is not activity by itself, or this tick would have restarted the
        // clock.
        QVERIFY(tick(820'000, 4));
    }

    // An answer can arrive after activity has already ended the quiet spell it was asked for. It
    // is still recorded in the state, but the short quiet time keeps it from being shown, and the
    // next tick clears it, so it cannot colour a later spell.
    void lateAnswerAfterTheSpell()
    {
        FooterState s = FooterState::fresh(0);
        s = footerTick(s, {1, false, false}, 1'000).state;
        s = footerTick(s, {1, false, false}, 121'000).state;
        QVERIFY(s.probing());
        s = footerTick(s, {2, false, false}, 122'000).state;  // activity again
        s = footerProbeAnswered(s, std::nullopt);              // the probe answers late
        QVERIFY(s.probeFailed);
        QVERIFY(!footerNote(s, 122'000));                      // no note below 120 s
        s = footerTick(s, {2, false, false}, 123'000).state;
        QVERIFY(!s.probeFailed);
    }

    // The quiet time is in seconds, and -1 in column n stands for a note without a number. What
    // the number means depends on the note: thousands of prompt tokens or minutes of quiet.
    void notes_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<qint64>("quiet");
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("n");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<bool>("mind");
        // 12400 tokens are shown as 12 thousand. The next row has 12600 and gives 13, so the
        // figure is rounded and not cut.
        const QJsonObject tokens{{"processing", true},
                                 {"models", QJsonArray{obj({{"name", "m"}, {"prompt_tokens", 12400}})}}};
        QTest::newRow("long prompt") << tokens << true << qint64(130) << "think_working_long_prompt" << qint64(12)
                                     << false << true;
        QTest::newRow("long prompt rounds up")
            << QJsonObject{{"processing", true}, {"models", QJsonArray{obj({{"prompt_tokens", 12600}})}}} << true
            << qint64(130) << "think_working_long_prompt" << qint64(13) << false << true;
        // When the work cannot be attributed to this run, the prompt size is withheld although it
        // is known, and the note carries no number.
        QTest::newRow("shared, not attributable")
            << QJsonObject{{"processing", true}, {"attributable", false}, {"models", QJsonArray{obj({{"prompt_tokens", 9000}})}}}
            << true << qint64(130) << "think_working_shared" << qint64(-1) << false << true;
        QTest::newRow("generating") << QJsonObject{{"processing", true}} << true << qint64(200)
                                    << "think_working_no_events" << qint64(-1) << false << true;
        // An answer that nothing is being processed is the one case here with a warning look. 185
        // s make 3 full minutes.
        QTest::newRow("stalled") << QJsonObject{{"processing", false}} << true << qint64(185) << "think_no_activity"
                                 << qint64(3) << true << false;
        QTest::newRow("failed") << QJsonObject{} << false << qint64(130) << "think_activity_unknown" << qint64(2)
                                << false << false;
    }
    void notes()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, answered);
        QFETCH(qint64, quiet);
        QFETCH(QString, key);
        QFETCH(qint64, n);
        QFETCH(bool, warning);
        QFETCH(bool, mind);
        FooterState s = FooterState::fresh(0);
        // The answer is put on a fresh state without a tick before it, so the note depends on the
        // answer and the quiet time alone. A failed probe is passed as nullopt, which differs from
        // an empty object.
        s = footerProbeAnswered(s, answered ? std::optional<QJsonObject>(answer) : std::nullopt);
        const auto note = footerNote(s, quiet * 1000);
        // Has to come before the lines that dereference the note, since QVERIFY leaves the slot
        // when there is none.
        QVERIFY(note);
        QCOMPARE(note->key, key);
        QCOMPARE(note->n.value_or(-1), n);
        QCOMPARE(note->look == NoteLook::warning, warning);
        QCOMPARE(note->icon == NoteIcon::mind, mind);
        // A brace left in the text would be a placeholder that was not filled in. This is checked
        // for notes with and without a number.
        QVERIFY(!note->text().contains(QLatin1Char('{')));
    }
};

QTEST_MAIN(TestRunStatus)
#include "tst_run_status.moc"
