/*
 * Checks how a list of run events turns into the rows of a live view, both when buildRows makes
 * them in one go and when LiveRowsBuilder keeps them up to date batch by batch. Table cases write
 * events as short JSON literals and compare a compact text made by describe(). The builder cases
 * compare wholeRows instead, which adds keys, values, directions and card results, and take a
 * fresh buildRows of the same events as the truth. A row's index is a position in the event list,
 * so the order of events in a case decides the expected numbers.
 */
#include "present/live_rows.h"
#include "present/answer_direction.h"
#include "present/markdown_blocks.h"

#include "i18n/tr.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

using Events = QList<LoopEvent>;
// Registers the list with Qt's meta-type system, through which test columns store their values and
// QFETCH reads them back.
Q_DECLARE_METATYPE(Events)

namespace {
LoopEvent tok(const char *t) { return LoopEvent(LoopKind::token, QString::fromUtf8(t)); }
// Payload literals use single quotes where JSON has double ones, which spares the escapes; a bare
// string payload therefore needs its own pair, as in "'hi'".
LoopEvent ev(LoopKind kind, const char *json) { return LoopEvent(kind, jsonValue(json)); }
LoopEvent sub(const char *json) { return ev(LoopKind::subagent, json); }

const char *phaseName(LivePhase p)
{
    // Indexed by the enum's integer value, so the names must stand in the order LivePhase declares
    // its values; a phase added there needs its name at the same position here.
    static const char *const names[] = {"recall", "reasoning", "working", "review", "security", "image", "answer"};
    return names[int(p)];
}
const char *kindName(LiveRowKind k)
{
    // Bound to the order of LiveRowKind in the same way as the phase names above.
    static const char *const names[] = {"think", "say", "recall", "critique", "notice", "mentor", "followup", "question",
                                        "approval", "error", "sub", "lane", "answer", "card", "marker"};
    return names[int(k)];
}

// One line per row: "# " when headed, phase@index kind: text | second [lead];
// an answer row shows its blocks joined by "¶", then " ~ " and the tail.
QString describe(const QList<LiveRow> &rows)
{
    QStringList lines;
    for (const LiveRow &r : rows) {
        QString line = QString::fromLatin1(r.headed ? "# " : "") + QLatin1String(phaseName(r.phase)) + u'@' +
                       QString::number(r.index) + u' ' + QLatin1String(kindName(r.kind)) + QStringLiteral(": ");
        if (r.kind == LiveRowKind::answer) {
            QStringList blocks;
            for (const LiveAnswerBlock &b : r.blocks) blocks << b.markdown;
            // The separator is written even when one side is empty: an answer with no settled
            // block and the tail "one" reads "answer:  ~ one", with two spaces.
            line += blocks.join(u'\u00B6') + QStringLiteral(" ~ ") + r.tail;
        } else if (r.kind == LiveRowKind::card) {
            // key.b tells apart the cards of one action, which share an index: read_file/1 and
            // grep/2 can both stand at 1.
            line += r.card->tool + u'/' + QString::number(r.key.b);
        } else {
            line += r.text;
        }
        if (!r.second.isEmpty()) line += QStringLiteral(" | ") + r.second;
        if (!r.lead.isEmpty()) line += QStringLiteral(" [") + r.lead + u']';
        lines << line;
    }
    return lines.join(u'\n');
}

// Everything a row carries, to compare two rows whole.
QStringList wholeRow(const LiveRow &r)
{
    // Qt::LeftToRight has the value 0, so a missing direction gets its own sign "-" and cannot be
    // taken for left to right.
    const auto dir = [](TextDirection d) { return d ? QString::number(int(*d)) : QStringLiteral("-"); };
    // describe() covers the heading, phase, index, kind and texts; the fields after it are the
    // ones its line leaves out or, like the tail, shows for some kinds only.
    QStringList out{describe({r}), r.tail, dir(r.direction), dir(r.tailDirection), r.key.tag,
                    QString::number(r.key.a), QString::number(r.key.b)};
    out << r.value;
    for (const LiveAnswerBlock &b : r.blocks) out << b.markdown + u'/' + dir(b.direction);
    // "~" marks a card that has no observation yet, which keeps it different from a card whose
    // observation is an empty text.
    if (r.card) out << QString::number(int(r.card->kind)) << r.card->observation.value_or(QStringLiteral("~")) << QString::number(r.card->ok);
    return out;
}

// Plain strings make a snapshot that stays as it was while the builder goes on changing its own
// rows.
QList<QStringList> wholeRows(const QList<LiveRow> &rows)
{
    QList<QStringList> out;
    for (const LiveRow &r : rows) out << wholeRow(r);
    return out;
}

// A run with every kind of row: thoughts (one repeated), answer parts split by phases
// and thrown away by actions, fenced code and Arabic in the answer, cards waiting for
// and getting observations (by tool, in order and with none waiting), refusals from
// the run and from a sub-agent, sub-agent lanes opening and closing, and a final
// answer that drops the parts before it.
Events everyKind()
{
    // builtAgainWhenEventsChange picks events from this list by position: 5 is the run_shell
    // observation, 20 the notice and 21 the recall. An event put in or taken out before those
    // shifts them. The run_shell observation comes first although its card is the second of the
    // two; the next one names no tool and is left for read_file, and "late" finds no card waiting.
    return Events{
        ev(LoopKind::think, "{'text': 'Plan it', 'ms': 1200}"),
        tok("Let me "), tok("look.\n"), tok("   "),
        ev(LoopKind::action, "[{'name': 'read_file', 'arguments': {'path': 'a.py'}}, {'name': 'run_shell', 'arguments': {'command': 'pytest -q'}}]"),
        ev(LoopKind::observe, "{'tool': 'run_shell', 'observation': 'ERROR: 1 failed'}"),
        ev(LoopKind::think, "'plan  IT'"),
        ev(LoopKind::observe, "{'observation': 'def f(): pass'}"),
        ev(LoopKind::observe, "{'observation': 'late'}"),
        sub("{'name': 'coder', 'call': 1, 'kind': 'token', 'payload': 'reading  the'}"),
        tok("First "), tok("part\n\n```py\nx = 1\n\n"), tok("y = 2\n```\nafter"),
        sub("{'name': 'coder', 'call': 1, 'kind': 'token', 'payload': {'text': ' file\n now'}}"),
        ev(LoopKind::policyDenied, "{'tool': 'rm', 'reason': 'no'}"),
        sub("{'name': 'coder', 'call': 1, 'kind': 'policy_denied', 'payload': {'tool': 'curl'}}"),
        ev(LoopKind::phase, "{'name': 'image_description'}"),
        tok("صورة قطة\n"), tok("`code` span"),
        ev(LoopKind::phase, "'answer'"),
        ev(LoopKind::notice, "{'code': 'auto_allowance_saved', 'kinds': [{'code': 'read_only'}], 'message': 'kept'}"),
        ev(LoopKind::recall, "[1, 2]"), ev(LoopKind::critique, "'check'"),
        ev(LoopKind::mentor, "{'model': 'm', 'case': 'c', 'confidence': 1}"),
        tok("Closing "), tok("words\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"),
        ev(LoopKind::phase, "'answer'"),
        ev(LoopKind::followup, "{'text': 'also docs'}"),
        ev(LoopKind::question, "{'question': 'Which one?', 'answered': 'first'}"),
        ev(LoopKind::approvalGiven, "{'calls': [{'name': 'write_file', 'approved': true}]}"),
        ev(LoopKind::action, "{'name': 'write_file', 'arguments': {'path': 'b.py', 'content': 'x'}}"),
        ev(LoopKind::sovereignty, "{'denied_egress': {'a': 2}}"),
        ev(LoopKind::error, "{'error': 'flaky', 'error_id': 'E-9'}"),
        tok("Done "), tok("now"),
        ev(LoopKind::finalAnswer, "{}"),
        tok("The "), tok("answer\n\nis "), tok("here\n"),
        sub("{'name': 'coder', 'call': 1, 'kind': 'done', 'payload': 'ok'}"),
        ev(LoopKind::say, "'Wrapping up'"),
        tok("Last "), tok("words"),
    };
}
}  // namespace

class TestLiveRows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The expected texts are English. The language is shared by the whole process, so a test that
    // changes it has to set it back before the next one runs.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    void rows_data()
    {
        QTest::addColumn<Events>("events");
        QTest::addColumn<QString>("rows");
        const QString longLane = QString(200, u'x');
        QTest::newRow("no events") << Events{} << "";
        // The second thought differs only in case and spacing, so it adds no row and its 9000 ms
        // are dropped; the blank third adds none either. The first keeps its own spelling,
        // trimmed, and its 1500 ms round up to 2s.
        QTest::newRow("thoughts equal by case and spacing")
            << Events{ev(LoopKind::think, "{'text': ' Check the Tests ', 'ms': 1500}"),
                      ev(LoopKind::think, "{'text': 'check   the tests', 'ms': 9000}"),
                      ev(LoopKind::think, "'  '")}
            << "# reasoning@0 think: Check the Tests [Thought for 2s]";
        // The text may also come under "thought", and a duration of 0 counts as none.
        QTest::newRow("thought without ms has no lead")
            << Events{ev(LoopKind::think, "{'thought': 'plan', 'ms': 0}")} << "# reasoning@0 think: plan";
        // The final answer at index 1 drops "Hello", so the row starts at the next token, index 2.
        // Text up to the last line break is settled and the rest is the tail: "Wor" and "ld\nmore"
        // give "World" and "more".
        QTest::newRow("answer after the final answer")
            << Events{tok("Hello"), ev(LoopKind::finalAnswer, "{}"), tok("Wor"), tok("ld\nmore")}
            << "# answer@2 answer: World ~ more";
        // A say throws away the answer text streamed before it, so "draft" leaves no row.
        QTest::newRow("tokens then say")
            << Events{tok("draft"), ev(LoopKind::say, "'  Looking  '")} << "# working@1 say: Looking";
        // Unlike a say, a phase event splits the answer and keeps what came before. The second
        // part takes the index of its first token, 2, not that of the phase event.
        QTest::newRow("image description then answer")
            << Events{tok("one"), ev(LoopKind::phase, "{'name': 'image_description'}"), tok("two")}
            << "# answer@0 answer:  ~ one\n# image@2 answer:  ~ two";
        // The action of call 2 closes the lane its token opened, so one line at index 1 replaces
        // the lane from index 0.
        QTest::newRow("sub-agent tokens then action")
            << Events{sub("{'name': 'coder', 'call': 2, 'kind': 'token', 'payload': 'reading'}"),
                      sub("{'name': 'coder', 'call': 2, 'kind': 'action', 'payload': [{'name': 'read_file'}, {'name': 'grep'}]}")}
            << QString::fromUtf8("# working@1 sub: 🔹 coder · action: read_file, grep");
        // The lane keeps the index of its first token, 1, although it grows at 2, and the main
        // run's say does not close it. Its text is cut from the front: the last 160 characters
        // stay, after an ellipsis.
        QTest::newRow("sub-agent lane still streaming")
            << Events{ev(LoopKind::think, "'x'"), sub("{'name': 'coder', 'kind': 'token', 'payload': {'text': 'ab  c'}}"),
                      sub(QStringLiteral("{'name': 'coder', 'kind': 'token', 'payload': '%1'}").arg(longLane).toUtf8().constData()),
                      ev(LoopKind::say, "'hi'")}
            << QString::fromUtf8("# reasoning@0 think: x\n# working@1 lane: 🔹 coder · …") + longLane.right(160) +
                   "\nworking@3 say: hi";
        // The observation at index 2 closes the lane of call 1 and leaves that of call 2 open,
        // although both carry the name "a". An event without a name is shown as "sub-agent", its
        // payload 7 adds nothing to the line, and an empty kind gives no row.
        QTest::newRow("lanes of two calls are apart")
            << Events{sub("{'name': 'a', 'call': 1, 'kind': 'token', 'payload': 'one'}"),
                      sub("{'name': 'a', 'call': 2, 'kind': 'token', 'payload': 'two'}"),
                      sub("{'name': 'a', 'call': 1, 'kind': 'observe', 'payload': {'tool': 'grep'}}"),
                      sub("{'kind': 'done', 'payload': 7}"), sub("{'name': 'a', 'kind': ''}")}
            << QString::fromUtf8("# working@1 lane: 🔹 a · two\nworking@2 sub: 🔹 a · observe: ↳ grep\n"
                                 "working@3 sub: 🔹 sub-agent · done");
        // The 12 is the length of the text before the payload in UTF-16 units, where the diamond
        // takes two. That leaves 128 of the 200 letters, and the ellipsis comes on top of the 140.
        QTest::newRow("sub-agent line is cut to 140")
            << Events{sub(QStringLiteral("{'name': 'n', 'kind': 'say', 'payload': '%1'}").arg(QString(200, u'y')).toUtf8().constData())}
            << QString::fromUtf8("# working@0 sub: 🔹 n · say: ") + QString(140 - 12, u'y') + QString::fromUtf8("…");
        // A heading marks a change of phase from the row before, not the first use of a phase, so
        // reasoning gets a second one.
        QTest::newRow("phases come back with a heading")
            << Events{ev(LoopKind::think, "'a'"), ev(LoopKind::say, "'b'"), ev(LoopKind::think, "'c'")}
            << "# reasoning@0 think: a\n# working@1 say: b\n# reasoning@2 think: c";
        // An error without usable text still gets a row, with the general label in its place, and
        // the id goes into the second text.
        QTest::newRow("blank error with an id")
            << Events{ev(LoopKind::error, "{'error': '  ', 'error_id': 'E-1'}")} << "# working@0 error: The run failed | E-1";
        // Error text keeps its outer spaces, while thoughts and says are trimmed. A list payload
        // holds no text and falls back to the label; that row has no heading because the phase
        // stays the same.
        QTest::newRow("error text kept untrimmed")
            << Events{ev(LoopKind::error, "' boom '"), ev(LoopKind::error, "[1]")}
            << "# working@0 error:  boom \nworking@1 error: The run failed";
        // present_plan is shown in words and write_file by its own name; the 3 is no call object
        // and is skipped. With nothing declined there is no second text.
        QTest::newRow("all approved")
            << Events{ev(LoopKind::approvalGiven,
                         "{'calls': [{'name': 'present_plan', 'approved': true}, {'name': 'write_file', 'approved': true}, 3]}")}
            << "# working@0 approval: the plan, write_file";
        // Approval takes a real JSON true: the string 'yes' counts as declined, so schedule_task
        // lands in the second text. A "calls" that is not a list gives no row.
        QTest::newRow("approved and declined")
            << Events{ev(LoopKind::approvalGiven,
                         "{'calls': [{'name': 'schedule_task', 'approved': 'yes'}, {'name': 'run', 'approved': true}]}"),
                      ev(LoopKind::approvalGiven, "{'calls': 'x'}")}
            << "# working@0 approval: run | the scheduled task";
        // A blank model counts as missing, and the brackets go with it.
        QTest::newRow("mentor consulting without a model")
            << Events{ev(LoopKind::mentor, "{'status': 'consulting', 'case': 'tests', 'model': '  '}")}
            << QString::fromUtf8("# review@0 mentor: Consulting mentor — tests…");
        // An empty payload still gives a row: the case is left blank, hence the two spaces after
        // the dash, and the confidence becomes "?".
        QTest::newRow("mentor advised")
            << Events{ev(LoopKind::mentor, "{'model': 'm1', 'case': 'x', 'confidence': 0.8}"),
                      ev(LoopKind::mentor, "{}")}
            << QString::fromUtf8("# review@0 mentor: Mentor advised (m1) — x · confidence 0.8\n"
                                 "review@1 mentor: Mentor advised —  · confidence ?");
        // A list counts its entries and a number is cut down, 2.7 to 2. A count of 0 and a plain
        // string give no row.
        QTest::newRow("recall counts")
            << Events{ev(LoopKind::recall, "[1, 2, 3]"), ev(LoopKind::recall, "{'count': 2.7}"),
                      ev(LoopKind::recall, "{'count': 0}"), ev(LoopKind::recall, "'5'")}
            << "# recall@0 recall: recalled 3 memories\nrecall@1 recall: recalled 2 memories";
        // A blank critique gets a standing text. A long one is cut to 300 characters with no
        // ellipsis, unlike the sub-agent line.
        QTest::newRow("critique")
            << Events{ev(LoopKind::critique, "'  '"), ev(LoopKind::critique, QStringLiteral("'%1'").arg(QString(310, u'z')).toUtf8().constData())}
            << "# review@0 critique: reviewing the answer\nreview@1 critique: " + QString(300, u'z');
        // A known kind code gets a sentence of its own and the message 'm' is ignored. A kind
        // without a code falls back to the trimmed message, and with neither kinds nor message
        // there is no row.
        QTest::newRow("saved allowance notice")
            << Events{ev(LoopKind::notice, "{'code': 'auto_allowance_saved', 'kinds': [{'code': 'read_only'}], 'message': 'm'}"),
                      ev(LoopKind::notice, "{'code': 'auto_allowance_saved', 'kinds': [{'shown': 'x'}], 'message': '  Saved  '}"),
                      ev(LoopKind::notice, "{'code': 'auto_allowance_saved'}")}
            << "# working@0 notice: Allowed in Auto from now on, in this project: changes while you asked to check or "
               "asked a question\nworking@1 notice: Saved";
        // Any code without its own handling would show its message as a marker; model_wait is one
        // that shows nothing.
        QTest::newRow("other notice is a marker")
            << Events{ev(LoopKind::notice, "{'code': 'custom', 'message': '  Tool paused  '}"),
                      ev(LoopKind::notice, "{'code': 'model_wait', 'message': 'waiting'}")}
            << "# security@0 marker: Tool paused";
        // Follow-up 1 has a number for its text and is skipped, but it still takes up its index,
        // so the question stands at 2. The question is trimmed and its answer is not, which gives
        // the two spaces after the bar.
        QTest::newRow("followup and question")
            << Events{ev(LoopKind::followup, "{'text': '  also tests '}"), ev(LoopKind::followup, "{'text': 3}"),
                      ev(LoopKind::question, "{'question': ' Which? ', 'answered': ' the first '}"),
                      ev(LoopKind::question, "{'question': '  '}")}
            << "# working@0 followup: also tests\nworking@2 question: Which? |  the first ";
        // Both cards come from the action at index 1, and the marker between them and the say
        // brings a change of phase each way, hence three headings after the first. The ask_user
        // action at index 4 makes no card.
        QTest::newRow("cards and markers at their steps")
            << Events{ev(LoopKind::think, "'t'"),
                      ev(LoopKind::action, "[{'name': 'read_file', 'arguments': {'path': 'a'}}, {'name': 'grep'}]"),
                      ev(LoopKind::policyDenied, "{'tool': 'rm'}"), ev(LoopKind::say, "'s'"),
                      ev(LoopKind::action, "{'name': 'ask_user'}")}
            << "# reasoning@0 think: t\n# working@1 card: read_file/1\nworking@1 card: grep/2\n"
               "# security@2 marker: Policy blocked | rm\n# working@3 say: s";
        // The action throws away the "a" before it, so the card is the only row left.
        QTest::newRow("same index: event row, answer, lane, card, marker")
            << Events{tok("a"), ev(LoopKind::action, "{'name': 'x'}")} << "# working@1 card: x/1";
    }
    void rows()
    {
        QFETCH(Events, events);
        QFETCH(QString, rows);
        QCOMPARE(describe(buildRows(events)), rows);
    }

    void rowKeysAndValues()
    {
        Events events{ev(LoopKind::think, "{'text': 'a', 'ms': 5}"),
                      ev(LoopKind::action, "{'name': 'run_shell', 'arguments': {'command': 'ls'}}")};
        const auto before = buildRows(events);
        // Names no tool, so it goes to the one card still waiting and turns its ok false.
        events << ev(LoopKind::observe, "{'observation': 'ERROR: no'}");
        const auto after = buildRows(events);
        QCOMPARE(before.size(), 2);
        QCOMPARE(after.size(), 2);
        QCOMPARE(before[0].key, (LiveRowKey{QStringLiteral("think"), 0, -1}));
        // The thought was not touched by the observation, so its value must stay equal; the key
        // says which row it is, the value whether its content changed.
        QCOMPARE(before[0].value, after[0].value);
        QCOMPARE(before[1].key, (LiveRowKey{QStringLiteral("card"), 1, 1}));
        QCOMPARE(before[1].key, after[1].key);
        QVERIFY(before[1].value != after[1].value);  // the failed observation rebuilds the card
        QVERIFY(!after[1].card->ok);
    }

    void answerBlocksKeepSettledText()
    {
        // Only the growing block changes between drawings; the blocks before it keep their text.
        Events events{tok("# Title\n\npara one\n\npara"), tok(" two\nta")};
        // The last line break comes after "para two", so the title and two paragraphs are settled
        // and "ta" is the tail. The "il" added next touches the tail alone.
        const auto a = buildRows(events);
        events << tok("il");
        const auto b = buildRows(events);
        QCOMPARE(a.size(), 1);
        QCOMPARE(a[0].blocks.size(), 3);
        QCOMPARE(a[0].blocks, b[0].blocks);
        QCOMPARE(a[0].tail, QStringLiteral("ta"));
        QCOMPARE(b[0].tail, QStringLiteral("tail"));
        QCOMPARE(a[0].key, b[0].key);
        QCOMPARE(a[0].direction, TextDirection(Qt::LeftToRight));
    }

    void arabicAnswerDirection()
    {
        const auto rows = buildRows({tok("مرحبا بك في هذا\nالسطر `code`")});
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].direction, TextDirection(Qt::RightToLeft));
        QCOMPARE(rows[0].blocks.size(), 1);
        QCOMPARE(rows[0].tailDirection, TextDirection(Qt::RightToLeft));
        // The growing line keeps its code span in the marks a settled block gets, so the
        // span reads left to right inside the right-to-left line; without the marks it
        // is only the typed text.
        const QString typed = QString::fromUtf8("السطر `--jobs`");
        const QByteArray stream = QByteArray("مرحبا بك في هذا\n") + typed.toUtf8();
        const auto growing = buildRows({tok(stream.constData())});
        QCOMPARE(growing[0].tail, withDirectionMarks(typed, TextDirection(Qt::RightToLeft)));
        // Without this check the comparison above would also pass if withDirectionMarks gave the
        // text back unchanged.
        QVERIFY(growing[0].tail != typed);
        QString unmarked = growing[0].tail;
        // Takes out the left-to-right and right-to-left marks and the isolates with their closing
        // sign. What is left must be the typed line, so marks may be added but no character lost
        // or changed.
        unmarked.remove(QChar(0x200E)).remove(QChar(0x200F)).remove(QChar(0x2066)).remove(QChar(0x2067)).remove(QChar(0x2068)).remove(QChar(0x2069));
        QCOMPARE(unmarked, typed);
    }

    void arabicLabels()
    {
        setCurrentLanguage(QStringLiteral("ar"));
        const auto rows = buildRows({ev(LoopKind::error, "{}")});
        // Set back before the checks, because a failing QCOMPARE leaves the function at once and
        // would leave Arabic on for the tests after it. The row already holds its text.
        setCurrentLanguage(QStringLiteral("en"));
        QCOMPARE(rows[0].text, trIn(QStringLiteral("ar"), QStringLiteral("loop_run_failed")));
        // Catches a label that is the English one in both places, which the comparison above would
        // let through.
        QVERIFY(rows[0].text != QStringLiteral("The run failed"));
    }

    // An Arabic mentor line isolates its English values, so brackets and dashes
    // around them stay where the sentence puts them.
    void arabicMentorLineIsolatesValues()
    {
        setCurrentLanguage(QStringLiteral("ar"));
        const auto rows = buildRows({ev(LoopKind::mentor, "{'status': 'consulting', 'model': 'gpt-4o', 'case': 'unit tests'}"),
                                     ev(LoopKind::mentor, "{'case': 'x', 'confidence': 0.8}")});
        setCurrentLanguage(QStringLiteral("en"));
        QCOMPARE(rows.size(), 2);
        // U+2068 opens an isolate that takes its direction from its own first strong letter, and
        // U+2069 closes it. Model, case and confidence each get a pair of their own.
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
        QCOMPARE(rows[0].text, QString::fromUtf8("يستشير المرشد (") + fsi + "gpt-4o" + pdi + QString::fromUtf8(") — ") + fsi +
                                   "unit tests" + pdi + QString::fromUtf8("…"));
        QCOMPARE(rows[1].text, QString::fromUtf8("نصح المرشد — ") + fsi + "x" + pdi + QString::fromUtf8(" · الثقة ") + fsi +
                                   "0.8" + pdi);
    }

    void phaseLooks()
    {
        // The key uses the spelling of the enum value, not the "image_description" that events
        // carry.
        QCOMPARE(livePhaseKey(LivePhase::imageDescription), QStringLiteral("phase_imageDescription"));
        QCOMPARE(livePhaseRgb(LivePhase::answer, true), 0x3B82F6u);
        QCOMPARE(livePhaseRgb(LivePhase::answer, false), 0x2563EBu);
        QCOMPARE(livePhaseRgb(LivePhase::security, false), 0xFB7185u);
        // Runs of white space, line breaks and tabs included, become one space, but the ends are
        // not trimmed.
        QCOMPARE(collapseSpaces(QStringLiteral("  a \n\t b ")), QStringLiteral(" a b "));
    }

    // Rows kept up to date as events arrive in batches of any size are the rows a
    // fresh build makes of the same events, after every batch.
    void builtAsEventsArrive_data()
    {
        QTest::addColumn<Events>("events");
        QTest::addColumn<int>("seed");
        // The seed is part of the row's name and the same seed gives the same batches, so a
        // failing split can be run again by itself.
        for (int seed = 1; seed <= 40; ++seed)
            QTest::addRow("every kind, split %d", seed) << everyKind() << seed;
        Events stream;
        // Thirty rounds of five tokens, an action and an observation. The action throws away the
        // tokens before it, so these 210 events come down to 30 cards.
        for (int c = 0; c < 30; ++c) {
            for (int t = 0; t < 5; ++t) stream << tok("step ");
            stream << ev(LoopKind::action, QStringLiteral("{'name': 'run_shell', 'arguments': {'command': 'make t%1'}}").arg(c).toUtf8().constData())
                   << ev(LoopKind::observe, "{'observation': 'ok'}");
        }
        for (int t = 0; t < 200; ++t) stream << tok(t % 12 == 11 ? "word\n" : t % 60 == 59 ? "end\n\n" : "word ");
        for (int seed = 1; seed <= 10; ++seed) QTest::addRow("cards then a long answer, split %d", seed) << stream << seed;
    }
    void builtAsEventsArrive()
    {
        QFETCH(Events, events);
        QFETCH(int, seed);
        QRandomGenerator random{quint32(seed)};
        LiveRowsBuilder builder;
        Events fed;
        QList<QStringList> settled;
        int startsOver = 0;
        while (fed.size() < events.size()) {
            // bounded(n) gives 0 to n - 1, so a batch has 1 to 4 events, or 1 to 12 when the seed
            // is a multiple of 3. The 1 keeps the loop moving, and min stops it at the end of the
            // list.
            const qsizetype n = std::min<qsizetype>(events.size() - fed.size(), 1 + random.bounded(seed % 3 == 0 ? 12 : 4));
            fed << events.mid(fed.size(), n);
            builder.update(fed);
            const QList<LiveRow> fresh = buildRows(fed);
            QCOMPARE(wholeRows(builder.rows()), wholeRows(fresh));
            // Settled rows stay as they were until the builder starts over.
            if (builder.startsOver() == startsOver)
                QCOMPARE(wholeRows(builder.rows().mid(0, settled.size())), settled);
            // Taken after the checks, so the next round compares its rows with what this batch had
            // settled.
            startsOver = builder.startsOver();
            settled = wholeRows(builder.rows().mid(0, builder.settledRows()));
        }
        // If no row ever settled, the check in the loop would compare empty lists and prove
        // nothing.
        QVERIFY(builder.settledRows() > 0);
        // Answer rows read the text as the answer parts split it.
        const QList<LiveAnswerPart> parts = liveAnswerParts(events);
        QList<LiveRow> answers;
        for (const LiveRow &r : builder.rows())
            if (r.kind == LiveRowKind::answer) answers << r;
        QCOMPARE(answers.size(), parts.size());
        for (qsizetype i = 0; i < parts.size(); ++i) {
            QCOMPARE(answers[i].index, parts[i].start);
            // Settled text of nothing but white space makes no block, so it is counted as 0
            // without asking markdownBlocks.
            QCOMPARE(answers[i].blocks.size(), parts[i].settled.trimmed().isEmpty() ? 0 : markdownBlocks(parts[i].settled).size());
        }
    }

    // A list that is not the last one grown (an event taken back, another run) is
    // read again from its start.
    void builtAgainWhenEventsChange()
    {
        const Events all = everyKind();
        LiveRowsBuilder builder;
        builder.update(all.mid(0, 20));
        Events changed = all.mid(0, 20);
        // Taken from the middle: the first five events and the length stay the same, so neither is
        // enough to notice the change.
        changed.removeAt(5);
        changed << all.at(20);  // as many events as before, the last one new
        builder.update(changed);
        // The first update is not counted as starting over, so this is 1 and not 2.
        QCOMPARE(builder.startsOver(), 1);
        QCOMPARE(wholeRows(builder.rows()), wholeRows(buildRows(changed)));
        // Equal events are not the same events: a list made again is read again.
        Events copy;
        // Made anew from kind and data, so the content is equal but the events are different ones.
        for (const LoopEvent &e : changed) copy << LoopEvent(e.kind(), e.data());
        builder.update(copy);
        QCOMPARE(builder.startsOver(), 2);
        QCOMPARE(wholeRows(builder.rows()), wholeRows(buildRows(changed)));
        // Grown: only the new event is read, and the settled rows stay.
        const int settled = builder.settledRows();
        copy << all.at(21);
        builder.update(copy);
        QCOMPARE(builder.startsOver(), 2);
        QVERIFY(builder.settledRows() >= settled);
        // Rows made by the last update can be at most those beyond the ones settled before it,
        // which shows the settled ones were not made again.
        QVERIFY(builder.madeRows() <= builder.rows().size() - settled);
        QCOMPARE(wholeRows(builder.rows()), wholeRows(buildRows(copy)));
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("1500") << qint64(1500) << "2s";
        // Rounding comes before the choice of form: 59.5 seconds become 60 and read 1:00, not 60s.
        QTest::newRow("59500") << qint64(59500) << "1:00";
        QTest::newRow("61000") << qint64(61000) << "1:01";
        QTest::newRow("75000") << qint64(75000) << "1:15";
        // Minutes are not carried into hours.
        QTest::newRow("hour") << qint64(3600000) << "60:00";
    }
    void durations()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(fmtDur(ms), text);
    }

    void thoughtsEqualByCaseAndSpacing()
    {
        QCOMPARE(thoughtIdentity(QStringLiteral("  Check  the\nTests ")), thoughtIdentity(QStringLiteral("check the tests")));
    }

    void answerAfterFinal()
    {
        // The final answer has a null payload here and an empty object in the table above; the
        // earlier text is dropped in both cases.
        const QList<LoopEvent> events{tok("Hello"), LoopEvent(LoopKind::finalAnswer, QJsonValue()), tok("Wor"),
                                      tok("ld\nmore")};
        const auto parts = liveAnswerParts(events);
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts[0].start, 2);
        QCOMPARE(parts[0].settled, QStringLiteral("World"));
        QCOMPARE(parts[0].tail, QStringLiteral("more"));
    }

    void sayDiscardsAndPhaseSplits()
    {
        QVERIFY(liveAnswerParts({tok("a"), LoopEvent(LoopKind::say, QStringLiteral("hi"))}).isEmpty());
        // The phase name comes as a plain string here and inside an object in the table; both are
        // read. The flag belongs to the part after the event, not to the one before it.
        const auto parts = liveAnswerParts(
            {tok("one"), LoopEvent(LoopKind::phase, QStringLiteral("image_description")), tok("two")});
        QCOMPARE(parts.size(), 2);
        QVERIFY(!parts[0].imageDescription);
        QVERIFY(parts[1].imageDescription);
        QCOMPARE(parts[1].start, 2);
        QCOMPARE(parts[1].tail, QStringLiteral("two"));
    }
};

// Runs with a QCoreApplication and no window system, so building rows must not come to need fonts
// or widgets.
QTEST_GUILESS_MAIN(TestLiveRows)
#include "tst_live_rows.moc"
