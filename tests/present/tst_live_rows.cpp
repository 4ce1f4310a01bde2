#include "present/live_rows.h"
#include "present/answer_direction.h"

#include "i18n/tr.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

using Events = QList<LoopEvent>;
Q_DECLARE_METATYPE(Events)

namespace {
LoopEvent tok(const char *t) { return LoopEvent(LoopKind::token, QString::fromUtf8(t)); }
LoopEvent ev(LoopKind kind, const char *json) { return LoopEvent(kind, jsonValue(json)); }
LoopEvent sub(const char *json) { return ev(LoopKind::subagent, json); }

const char *phaseName(LivePhase p)
{
    static const char *const names[] = {"recall", "reasoning", "working", "review", "security", "image", "answer"};
    return names[int(p)];
}
const char *kindName(LiveRowKind k)
{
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
            line += blocks.join(u'\u00B6') + QStringLiteral(" ~ ") + r.tail;
        } else if (r.kind == LiveRowKind::card) {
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
}  // namespace

class TestLiveRows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    void rows_data()
    {
        QTest::addColumn<Events>("events");
        QTest::addColumn<QString>("rows");
        const QString longLane = QString(200, u'x');
        QTest::newRow("no events") << Events{} << "";
        QTest::newRow("thoughts equal by case and spacing")
            << Events{ev(LoopKind::think, "{'text': ' Check the Tests ', 'ms': 1500}"),
                      ev(LoopKind::think, "{'text': 'check   the tests', 'ms': 9000}"),
                      ev(LoopKind::think, "'  '")}
            << "# reasoning@0 think: Check the Tests [Thought for 2s]";
        QTest::newRow("thought without ms has no lead")
            << Events{ev(LoopKind::think, "{'thought': 'plan', 'ms': 0}")} << "# reasoning@0 think: plan";
        QTest::newRow("answer after the final answer")
            << Events{tok("Hello"), ev(LoopKind::finalAnswer, "{}"), tok("Wor"), tok("ld\nmore")}
            << "# answer@2 answer: World ~ more";
        QTest::newRow("tokens then say")
            << Events{tok("draft"), ev(LoopKind::say, "'  Looking  '")} << "# working@1 say: Looking";
        QTest::newRow("image description then answer")
            << Events{tok("one"), ev(LoopKind::phase, "{'name': 'image_description'}"), tok("two")}
            << "# answer@0 answer:  ~ one\n# image@2 answer:  ~ two";
        QTest::newRow("sub-agent tokens then action")
            << Events{sub("{'name': 'coder', 'call': 2, 'kind': 'token', 'payload': 'reading'}"),
                      sub("{'name': 'coder', 'call': 2, 'kind': 'action', 'payload': [{'name': 'read_file'}, {'name': 'grep'}]}")}
            << QString::fromUtf8("# working@1 sub: 🔹 coder · action: read_file, grep");
        QTest::newRow("sub-agent lane still streaming")
            << Events{ev(LoopKind::think, "'x'"), sub("{'name': 'coder', 'kind': 'token', 'payload': {'text': 'ab  c'}}"),
                      sub(QStringLiteral("{'name': 'coder', 'kind': 'token', 'payload': '%1'}").arg(longLane).toUtf8().constData()),
                      ev(LoopKind::say, "'hi'")}
            << QString::fromUtf8("# reasoning@0 think: x\n# working@1 lane: 🔹 coder · …") + longLane.right(160) +
                   "\nworking@3 say: hi";
        QTest::newRow("lanes of two calls are apart")
            << Events{sub("{'name': 'a', 'call': 1, 'kind': 'token', 'payload': 'one'}"),
                      sub("{'name': 'a', 'call': 2, 'kind': 'token', 'payload': 'two'}"),
                      sub("{'name': 'a', 'call': 1, 'kind': 'observe', 'payload': {'tool': 'grep'}}"),
                      sub("{'kind': 'done', 'payload': 7}"), sub("{'name': 'a', 'kind': ''}")}
            << QString::fromUtf8("# working@1 lane: 🔹 a · two\nworking@2 sub: 🔹 a · observe: ↳ grep\n"
                                 "working@3 sub: 🔹 sub-agent · done");
        QTest::newRow("sub-agent line is cut to 140")
            << Events{sub(QStringLiteral("{'name': 'n', 'kind': 'say', 'payload': '%1'}").arg(QString(200, u'y')).toUtf8().constData())}
            << QString::fromUtf8("# working@0 sub: 🔹 n · say: ") + QString(140 - 12, u'y') + QString::fromUtf8("…");
        QTest::newRow("phases come back with a heading")
            << Events{ev(LoopKind::think, "'a'"), ev(LoopKind::say, "'b'"), ev(LoopKind::think, "'c'")}
            << "# reasoning@0 think: a\n# working@1 say: b\n# reasoning@2 think: c";
        QTest::newRow("blank error with an id")
            << Events{ev(LoopKind::error, "{'error': '  ', 'error_id': 'E-1'}")} << "# working@0 error: The run failed | E-1";
        QTest::newRow("error text kept untrimmed")
            << Events{ev(LoopKind::error, "' boom '"), ev(LoopKind::error, "[1]")}
            << "# working@0 error:  boom \nworking@1 error: The run failed";
        QTest::newRow("all approved")
            << Events{ev(LoopKind::approvalGiven,
                         "{'calls': [{'name': 'present_plan', 'approved': true}, {'name': 'write_file', 'approved': true}, 3]}")}
            << "# working@0 approval: the plan, write_file";
        QTest::newRow("approved and declined")
            << Events{ev(LoopKind::approvalGiven,
                         "{'calls': [{'name': 'schedule_task', 'approved': 'yes'}, {'name': 'run', 'approved': true}]}"),
                      ev(LoopKind::approvalGiven, "{'calls': 'x'}")}
            << "# working@0 approval: run | the scheduled task";
        QTest::newRow("mentor consulting without a model")
            << Events{ev(LoopKind::mentor, "{'status': 'consulting', 'case': 'tests', 'model': '  '}")}
            << QString::fromUtf8("# review@0 mentor: Consulting mentor — tests…");
        QTest::newRow("mentor advised")
            << Events{ev(LoopKind::mentor, "{'model': 'm1', 'case': 'x', 'confidence': 0.8}"),
                      ev(LoopKind::mentor, "{}")}
            << QString::fromUtf8("# review@0 mentor: Mentor advised (m1) — x · confidence 0.8\n"
                                 "review@1 mentor: Mentor advised —  · confidence ?");
        QTest::newRow("recall counts")
            << Events{ev(LoopKind::recall, "[1, 2, 3]"), ev(LoopKind::recall, "{'count': 2.7}"),
                      ev(LoopKind::recall, "{'count': 0}"), ev(LoopKind::recall, "'5'")}
            << "# recall@0 recall: recalled 3 memories\nrecall@1 recall: recalled 2 memories";
        QTest::newRow("critique")
            << Events{ev(LoopKind::critique, "'  '"), ev(LoopKind::critique, QStringLiteral("'%1'").arg(QString(310, u'z')).toUtf8().constData())}
            << "# review@0 critique: reviewing the answer\nreview@1 critique: " + QString(300, u'z');
        QTest::newRow("saved allowance notice")
            << Events{ev(LoopKind::notice, "{'code': 'auto_allowance_saved', 'kinds': [{'code': 'read_only'}], 'message': 'm'}"),
                      ev(LoopKind::notice, "{'code': 'auto_allowance_saved', 'kinds': [{'shown': 'x'}], 'message': '  Saved  '}"),
                      ev(LoopKind::notice, "{'code': 'auto_allowance_saved'}")}
            << "# working@0 notice: Allowed in Auto from now on, in this project: changes while you asked to check or "
               "asked a question\nworking@1 notice: Saved";
        QTest::newRow("other notice is a marker")
            << Events{ev(LoopKind::notice, "{'code': 'custom', 'message': '  Tool paused  '}"),
                      ev(LoopKind::notice, "{'code': 'model_wait', 'message': 'waiting'}")}
            << "# security@0 marker: Tool paused";
        QTest::newRow("followup and question")
            << Events{ev(LoopKind::followup, "{'text': '  also tests '}"), ev(LoopKind::followup, "{'text': 3}"),
                      ev(LoopKind::question, "{'question': ' Which? ', 'answered': ' the first '}"),
                      ev(LoopKind::question, "{'question': '  '}")}
            << "# working@0 followup: also tests\nworking@2 question: Which? |  the first ";
        QTest::newRow("cards and markers at their steps")
            << Events{ev(LoopKind::think, "'t'"),
                      ev(LoopKind::action, "[{'name': 'read_file', 'arguments': {'path': 'a'}}, {'name': 'grep'}]"),
                      ev(LoopKind::policyDenied, "{'tool': 'rm'}"), ev(LoopKind::say, "'s'"),
                      ev(LoopKind::action, "{'name': 'ask_user'}")}
            << "# reasoning@0 think: t\n# working@1 card: read_file/1\nworking@1 card: grep/2\n"
               "# security@2 marker: Policy blocked | rm\n# working@3 say: s";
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
        events << ev(LoopKind::observe, "{'observation': 'ERROR: no'}");
        const auto after = buildRows(events);
        QCOMPARE(before.size(), 2);
        QCOMPARE(after.size(), 2);
        QCOMPARE(before[0].key, (LiveRowKey{QStringLiteral("think"), 0, -1}));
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
        QVERIFY(growing[0].tail != typed);
        QString unmarked = growing[0].tail;
        unmarked.remove(QChar(0x200E)).remove(QChar(0x200F)).remove(QChar(0x2066)).remove(QChar(0x2067)).remove(QChar(0x2068)).remove(QChar(0x2069));
        QCOMPARE(unmarked, typed);
    }

    void arabicLabels()
    {
        setCurrentLanguage(QStringLiteral("ar"));
        const auto rows = buildRows({ev(LoopKind::error, "{}")});
        setCurrentLanguage(QStringLiteral("en"));
        QCOMPARE(rows[0].text, trIn(QStringLiteral("ar"), QStringLiteral("loop_run_failed")));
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
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
        QCOMPARE(rows[0].text, QString::fromUtf8("يستشير المرشد (") + fsi + "gpt-4o" + pdi + QString::fromUtf8(") — ") + fsi +
                                   "unit tests" + pdi + QString::fromUtf8("…"));
        QCOMPARE(rows[1].text, QString::fromUtf8("نصح المرشد — ") + fsi + "x" + pdi + QString::fromUtf8(" · الثقة ") + fsi +
                                   "0.8" + pdi);
    }

    void phaseLooks()
    {
        QCOMPARE(livePhaseKey(LivePhase::imageDescription), QStringLiteral("phase_imageDescription"));
        QCOMPARE(livePhaseRgb(LivePhase::answer, true), 0x3B82F6u);
        QCOMPARE(livePhaseRgb(LivePhase::answer, false), 0x2563EBu);
        QCOMPARE(livePhaseRgb(LivePhase::security, false), 0xFB7185u);
        QCOMPARE(collapseSpaces(QStringLiteral("  a \n\t b ")), QStringLiteral(" a b "));
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("1500") << qint64(1500) << "2s";
        QTest::newRow("59500") << qint64(59500) << "1:00";
        QTest::newRow("61000") << qint64(61000) << "1:01";
        QTest::newRow("75000") << qint64(75000) << "1:15";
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
        const auto parts = liveAnswerParts(
            {tok("one"), LoopEvent(LoopKind::phase, QStringLiteral("image_description")), tok("two")});
        QCOMPARE(parts.size(), 2);
        QVERIFY(!parts[0].imageDescription);
        QVERIFY(parts[1].imageDescription);
        QCOMPARE(parts[1].start, 2);
        QCOMPARE(parts[1].tail, QStringLiteral("two"));
    }
};

QTEST_GUILESS_MAIN(TestLiveRows)
#include "tst_live_rows.moc"
