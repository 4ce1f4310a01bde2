/*
 * Feeds hand-written run events to the card code and compares what comes back: cards with their
 * targets, bodies and results, diff lines, security markers, announced batches and call counts.
 * Most checks come in pairs, where a slot ending in _data lists rows and the slot of the same name
 * runs once for each row. Event payloads are mostly JSON text with single quotes, which jsonValue
 * turns into values. Each slot builds its own events and keeps nothing for the next, so their
 * order does not matter.
 */
#include "core/models.h"
#include "present/run_cards.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

// Test columns carry their values through Qt's meta-type system, which is how addColumn and QFETCH
// can handle these two types. The macro specialises a Qt template, so it has to stand at global
// scope, outside the namespace below.
Q_DECLARE_METATYPE(qv::CardKind)
Q_DECLARE_METATYPE(qv::LoopEvent)

namespace {

// Single quotes in the literal spare the rows from escaping every double quote. Rows that already
// hold a QString or a QJsonObject build the LoopEvent directly instead.
LoopEvent ev(LoopKind kind, const char *json) { return LoopEvent(kind, jsonValue(json)); }

// Flattens the lines to one string such as "-a|+b", so that a row can state signs, texts and order
// at once. An empty list gives "", while a single empty added line gives "+". A text holding '|'
// would be ambiguous, so rows must avoid it.
QString signs(const QList<DiffLine> &lines)
{
    QStringList out;
    for (const DiffLine &l : lines) out << l.sign + l.text;
    return out.join(QLatin1Char('|'));
}

}  // namespace

class TestRunCards : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The tool name is expected to pick the group first. The command text matters just for the
    // shell tools, where it separates a test run from any other command.
    void kinds_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("args");
        QTest::addColumn<CardKind>("kind");
        // The word is found in any letter case and need not be the first of the command.
        QTest::newRow("pytest upper case") << "run_shell" << "{'command':'uv run PYTEST -q'}" << CardKind::test;
        // A hyphen ends the word, so "pytest-cov" still counts as a test run. In the "pytestx" row
        // below, the extra letter continues the word and the card stays a terminal.
        QTest::newRow("word inside a package name") << "run_shell" << "{'command':'pip install pytest-cov'}" << CardKind::test;
        QTest::newRow("cmd key") << "bash" << "{'cmd':'cargo test --all'}" << CardKind::test;
        QTest::newRow("npm run build") << "run_shell" << "{'command':'npm run build'}" << CardKind::terminal;
        QTest::newRow("pytestx") << "shell" << "{'command':'pytestx'}" << CardKind::terminal;
        QTest::newRow("no command") << "execute" << "{}" << CardKind::terminal;
        // The same command that makes a test card for a shell tool has no effect under another
        // tool name.
        QTest::newRow("test command on another tool") << "my_tool" << "{'command':'pytest'}" << CardKind::tool;
        // Tool names are compared with their exact case, unlike the command text.
        QTest::newRow("tool name case") << "Run_Shell" << "{'command':'ls'}" << CardKind::tool;
        QTest::newRow("write") << "write_file" << "{'path':'a'}" << CardKind::diff;
        QTest::newRow("append") << "append_file" << "{}" << CardKind::diff;
        QTest::newRow("fetch") << "fetch_url" << "{}" << CardKind::browser;
        QTest::newRow("render") << "browser_render" << "{}" << CardKind::browser;
        QTest::newRow("grep") << "grep" << "{}" << CardKind::search;
        QTest::newRow("web search") << "web_search" << "{}" << CardKind::search;
        QTest::newRow("other") << "read_file" << "{}" << CardKind::tool;
    }
    void kinds()
    {
        QFETCH(QString, tool);
        QFETCH(QString, args);
        QFETCH(CardKind, kind);
        QCOMPARE(cardKind(tool, jsonValue(args.toUtf8()).toObject()), kind);
    }

    // Columns are the action payload, the tool names of the resulting cards in order, and their
    // targets, with "-" where a card has none.
    void callShapes_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QStringList>("targets");
        QTest::newRow("single object")
            << "{'name':'read_file','arguments':{'path':'a.txt'}}" << QStringList{"read_file"} << QStringList{"a.txt"};
        // One list mixes three spellings of a call: a bare name, "tool" with "args", and a nested
        // "function" whose arguments are themselves JSON text. The doubled backslashes keep the
        // inner quotes inside that text.
        QTest::newRow("three calls")
            << "[{'name':'a'},{'tool':'b','args':{'query':'q'}},{'function':{'name':'c','arguments':'{\\'url\\':\\'web-x\\'}'}}]"
            << QStringList{"a", "b", "c"} << QStringList{"-", "q", "web-x"};
        // Skipped calls leave no empty card behind, so the one real call gives a list of one.
        QTest::newRow("ask_user and nameless skipped")
            << "[{'name':'ask_user'},{'arguments':{'path':'x'}},{'name':'ls'}]" << QStringList{"ls"} << QStringList{"-"};
        // The fixed preference decides, not the order of keys. QJsonObject keeps its keys sorted,
        // so taking the first one found would give "ls" here.
        QTest::newRow("path before command")
            << "{'name':'x','arguments':{'command':'ls','path':'p'}}" << QStringList{"x"} << QStringList{"p"};
        // An empty path is present and ends the search, yet it yields no target. The null path two
        // rows on counts as absent, so there the search goes on to the command.
        QTest::newRow("empty path decides")
            << "{'name':'x','arguments':{'path':'','command':'ls'}}" << QStringList{"x"} << QStringList{"-"};
        QTest::newRow("null path skipped")
            << "{'name':'x','arguments':{'path':null,'command':'ls'}}" << QStringList{"x"} << QStringList{"ls"};
        QTest::newRow("number target as text")
            << "{'name':'x','arguments':{'query':42}}" << QStringList{"x"} << QStringList{"42"};
        // Unreadable arguments cost the card its target but not its existence. The list in the
        // next row is treated the same way.
        QTest::newRow("arguments text not JSON")
            << "{'name':'x','arguments':'{oops'}" << QStringList{"x"} << QStringList{"-"};
        QTest::newRow("arguments a list")
            << "{'name':'x','arguments':[1]}" << QStringList{"x"} << QStringList{"-"};
        QTest::newRow("number name as text") << "{'name':7}" << QStringList{"7"} << QStringList{"-"};
        QTest::newRow("text data") << "'hello'" << QStringList{} << QStringList{};
        QTest::newRow("null data") << "null" << QStringList{} << QStringList{};
    }
    void callShapes()
    {
        QFETCH(QString, data);
        QFETCH(QStringList, tools);
        QFETCH(QStringList, targets);
        // The think event takes index 0, so the action lies at index 1. The check on step below
        // thus shows that a card carries its position in the event list, not its number among the
        // actions.
        const QList<LoopEvent> events{ev(LoopKind::think, "{}"), LoopEvent(LoopKind::action, jsonValue(data.toUtf8()))};
        const QList<RunCard> cards = deriveCards(events);
        QStringList gotTools, gotTargets;
        for (const RunCard &c : cards) {
            gotTools << c.tool;
            // A target that is present but empty would come out as "" and fail against "-", so
            // this keeps absent and empty apart.
            gotTargets << c.target.value_or("-");
            QCOMPARE(c.step, 1);
            // No observation has arrived yet, and a card counts as ok until one says otherwise.
            QVERIFY(c.ok);
        }
        QCOMPARE(gotTools, tools);
        QCOMPARE(gotTargets, targets);
    }

    // A text content wins over a patch. A content that is not text is passed over: the 5 gives way
    // to "p", and the object, with no patch beside it, leaves the card without a body. Targets
    // differ here, since they accept a number as text.
    void bodies()
    {
        const QList<LoopEvent> events{
            ev(LoopKind::action, "[{'name':'write_file','arguments':{'content':'c','patch':'p'}},"
                                 "{'name':'apply_patch','arguments':{'content':5,'patch':'p'}},"
                                 "{'name':'x','arguments':{'content':{'a':1}}}]")};
        const QList<RunCard> cards = deriveCards(events);
        // QCOMPARE leaves the slot when it fails, so this also keeps the indexes below in range.
        QCOMPARE(cards.size(), 3);
        QCOMPARE(cards[0].body, std::optional<QString>("c"));
        QCOMPARE(cards[1].body, std::optional<QString>("p"));
        QCOMPARE(cards[2].body, std::nullopt);
    }

    // The first observation names run_shell and goes to the second card, although read_file is
    // older. The unnamed one then takes the card still waiting, read_file. With none waiting, the
    // last three all fall on run_shell: the error marks it failed, the empty text changes nothing,
    // and "later ok" replaces the text but not the failure.
    void pairing()
    {
        const QList<LoopEvent> events{
            ev(LoopKind::action, "[{'name':'read_file'},{'name':'run_shell'}]"),
            ev(LoopKind::observe, "{'tool':'run_shell','observation':'shell out'}"),
            ev(LoopKind::observe, "{'observation':'read out'}"),
            // Nothing pending: falls on the last card made, again and again.
            ev(LoopKind::observe, "{'observation':'Error: no such file'}"),
            ev(LoopKind::observe, "{'observation':''}"),
            ev(LoopKind::observe, "{'observation':'later ok'}"),
        };
        const QList<RunCard> cards = deriveCards(events);
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cards[0].observation, std::optional<QString>("read out"));
        QVERIFY(cards[0].ok);
        QCOMPARE(cards[1].observation, std::optional<QString>("later ok"));
        QVERIFY(!cards[1].ok);  // nothing sets it back
    }

    // A tool name that matches no card is treated like no name, so "x" goes to the oldest waiting
    // card. A payload that is plain text gives the second card no observation.
    void namedObservationWithoutMatch()
    {
        const QList<LoopEvent> events{
            ev(LoopKind::action, "[{'name':'a'},{'name':'b'}]"),
            ev(LoopKind::observe, "{'tool':'zzz','observation':'x'}"),
            ev(LoopKind::observe, "'not an object'"),
        };
        const QList<RunCard> cards = deriveCards(events);
        QCOMPARE(cards[0].observation, std::optional<QString>("x"));
        QCOMPARE(cards[1].observation, std::nullopt);
        // An observation before any card changes nothing.
        QCOMPARE(deriveCards({ev(LoopKind::observe, "{'observation':'ERROR: x'}")}).size(), 0);
    }

    // With one call, the second observation falls on a card that already has its text. Being
    // empty, it must not wipe "first".
    void emptyObservationKeepsEarlier()
    {
        const QList<LoopEvent> events{
            ev(LoopKind::action, "{'name':'a'}"),
            ev(LoopKind::observe, "{'observation':'first'}"),
            ev(LoopKind::observe, "{'observation':''}"),
        };
        QCOMPARE(deriveCards(events).first().observation, std::optional<QString>("first"));
    }

    // The refusal travels as an int, a column type Qt Test already knows. Failure and refusal are
    // separate results: an "Error:" text fails the card without being a refusal.
    void failure_data()
    {
        QTest::addColumn<QString>("observation");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<int>("refusal");
        const int none = int(CardRefusal::none);
        QTest::newRow("Error colon") << "Error: no such file" << true << none;
        // Leading blanks are skipped and letter case is ignored before the first word is looked
        // at.
        QTest::newRow("blanks then blocked") << "  blocked: by rule" << true << int(CardRefusal::blocked);
        QTest::newRow("DENIED blank") << "DENIED capability token bad" << true << int(CardRefusal::denied);
        QTest::newRow("DENIED colon") << "DENIED: capability token expired" << true << int(CardRefusal::denied);
        // The words after "BLOCKED:" matter. "you declined" makes a refusal of its own, while "you
        // stopped" in the next row stays a plain block.
        QTest::newRow("declined") << "BLOCKED: you declined write_file" << true << int(CardRefusal::declined);
        QTest::newRow("stopped") << "BLOCKED: you stopped this run" << true << int(CardRefusal::blocked);
        // Just the start of the whole text counts. A marker at the start of a later line is
        // ordinary output and leaves the card ok.
        QTest::newRow("declined later in text") << "ok\nBLOCKED: you declined x" << false << none;
        // The keyword has to end where it is expected to, at a blank or a colon in the rows that
        // fail. The extra S makes this ordinary text.
        QTest::newRow("ERRORS") << "ERRORS found" << false << none;
        QTest::newRow("later in text") << "ok\nERROR: x" << false << none;
        // A line break counts among the leading blanks, so the marker is still at the start.
        // Compare the row above, where "ok" comes first.
        QTest::newRow("newline first") << "\nERROR: x" << true << none;
        QTest::newRow("note") << "NOTE: fine" << false << none;
    }
    void failure()
    {
        QFETCH(QString, observation);
        QFETCH(bool, failed);
        QFETCH(int, refusal);
        // The text goes straight into the object rather than through jsonValue, so its line breaks
        // need no escaping.
        QJsonObject obs{{"observation", observation}};
        const QList<LoopEvent> events{ev(LoopKind::action, "{'name':'a'}"), LoopEvent(LoopKind::observe, obs)};
        QCOMPARE(!deriveCards(events).first().ok, failed);
        QCOMPARE(int(deriveCards(events).first().refusal), refusal);
    }

    // A step brought back from the appliance may hold the posted result itself: its
    // text and its "success" are both read, as the live step's text is.
    void restoredResults_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("observation");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<int>("refusal");
        const QString declined = QStringLiteral("BLOCKED: you declined write_file");
        // The observation is itself an object here, and the card must take the inner text, from
        // which the refusal is then read.
        QTest::newRow("result inside") << QJsonObject{{"tool", "write_file"},
                                                      {"observation", QJsonObject{{"observation", declined}, {"success", false}}}}
                                       << declined << true << int(CardRefusal::declined);
        QTest::newRow("text and success") << QJsonObject{{"tool", "write_file"}, {"observation", declined}, {"success", false}}
                                          << declined << true << int(CardRefusal::declined);
        // "nope" alone would not mark a failure. The card fails through "success" being false, and
        // no refusal is set because the text names none.
        QTest::newRow("failed without a word") << QJsonObject{{"tool", "write_file"}, {"observation", "nope"}, {"success", false}}
                                               << "nope" << true << int(CardRefusal::none);
        QTest::newRow("ran") << QJsonObject{{"tool", "write_file"},
                                            {"observation", QJsonObject{{"observation", "wrote 5 lines"}, {"success", true}}}}
                             << "wrote 5 lines" << false << int(CardRefusal::none);
    }
    void restoredResults()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QString, observation);
        QFETCH(bool, failed);
        QFETCH(int, refusal);
        const QList<LoopEvent> events{ev(LoopKind::action, "{'tool':'write_file','args':{'path':'a.md'}}"),
                                      LoopEvent(LoopKind::observe, payload)};
        const RunCard card = deriveCards(events).first();
        QCOMPARE(card.observation, std::optional<QString>(observation));
        QCOMPARE(!card.ok, failed);
        QCOMPARE(int(card.refusal), refusal);
    }

    // Expected lines are written in the form that signs() builds, so "-a|+b" is one removed line
    // followed by one added line.
    void diffLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("lines");
        // Each hunk gives its old lines and then its new ones, and the hunks stay in order. The
        // marker lines themselves never appear.
        QTest::newRow("two hunks")
            << "<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n<<<<<<< SEARCH\nc\n=======\nd\n>>>>>>> REPLACE"
            << "-a|+b|-c|+d";
        // The final line break closes the last marker and adds no empty line.
        QTest::newRow("three replacement lines")
            << "<<<<<<< SEARCH\nold\n=======\nx\ny\nz\n>>>>>>> REPLACE\n" << "-old|+x|+y|+z";
        // Markers of three characters are accepted too, and the end of the text closes a hunk that
        // lacks its last marker.
        QTest::newRow("no replace marker")
            << "<<< SEARCH\nold\n===\nnew1\nnew2" << "-old|+new1|+new2";
        // An empty search part still gives one bare removed line.
        QTest::newRow("empty search") << "<<<<<<< SEARCH\n=======\nnew\n>>>>>>> REPLACE" << "-|+new";
        // Without any marker the text is taken as new content, so each line is an added one. Empty
        // text gives a single empty added line, not an empty list.
        QTest::newRow("whole file") << "line1\nline2" << "+line1|+line2";
        QTest::newRow("empty text") << "" << "+";
    }
    void diffLines()
    {
        QFETCH(QString, text);
        QFETCH(QString, lines);
        QCOMPARE(signs(parseDiffLines(text)), lines);
    }

    // The text has 30000 characters, 29999 letters and a line break. The cut to 24000 drops the
    // break with the tail, which leaves one line of exactly that length; uncut, it would be 29999.
    void diffLinesAreCut()
    {
        const QString text = QString(29999, QLatin1Char('a')) + QLatin1Char('\n');
        const QList<DiffLine> lines = parseDiffLines(text);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().text.size(), 24000);
    }

    void markers_data()
    {
        QTest::addColumn<LoopEvent>("event");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");  // "<none>" for absent
        // A sub-agent event wraps another event, and its inner kind and payload give the same
        // marker as a direct one. Categories are joined by commas, and the place follows after a
        // dot.
        QTest::newRow("subagent secret")
            << LoopEvent(LoopKind::subagent, jsonValue("{'kind':'secret_blocked','payload':{'categories':['email','iban'],'where':'stdout'}}"))
            << "Secret stopped from leaving the box" << "email, iban · stdout";
        QTest::newRow("secret one finding") << ev(LoopKind::secretBlocked, "{'count':1}")
                                            << "Secret stopped from leaving the box" << "1 finding";
        // The fraction is dropped, not rounded: 2.9 gives 2.
        QTest::newRow("secret 2.9 findings") << ev(LoopKind::secretBlocked, "{'count':2.9,'where':'file'}")
                                             << "Secret stopped from leaving the box" << "2 findings · file";
        // The marker still appears with nothing to tell. Its detail is then empty, which differs
        // from the absent detail of the notice rows.
        QTest::newRow("secret nothing") << ev(LoopKind::secretBlocked, "{'count':0,'categories':[]}")
                                        << "Secret stopped from leaving the box" << "";
        // The tool is preferred to the reason, which is used when no tool is given. For
        // break-glass the capability comes before the tool.
        QTest::newRow("policy tool") << ev(LoopKind::policyDenied, "{'reason':'r','tool':'t'}") << "Policy blocked" << "t";
        QTest::newRow("policy reason") << ev(LoopKind::policyDenied, "{'reason':'r'}") << "Policy blocked" << "r";
        QTest::newRow("policy nothing") << ev(LoopKind::policyDenied, "'x'") << "Policy blocked" << "";
        QTest::newRow("breakglass capability") << ev(LoopKind::breakglassDenied, "{'tool':'t','capability':'root'}")
                                               << "Break-glass refused" << "root";
        QTest::newRow("egress") << ev(LoopKind::egressDenied, "{'tool':5}") << "Egress blocked" << "5";
        QTest::newRow("subagent egress") << LoopEvent(LoopKind::subagent, jsonValue("{'kind':'egress_denied','payload':{'reason':'net'}}"))
                                         << "Egress blocked" << "net";
        // The trimmed message becomes the title itself, so there is no detail left to show.
        QTest::newRow("notice") << ev(LoopKind::notice, "{'code':'custom','message':'  Tool paused  '}")
                                << "Tool paused" << "<none>";
        // The amounts are added up over the entries and text counts as nothing: 2 and 1.7 give 3
        // once the fraction is dropped.
        QTest::newRow("sovereignty") << ev(LoopKind::sovereignty, "{'denied_egress':{'a':2,'b':1.7,'c':'x'}}")
                                     << "3 egress blocked" << "<none>";
    }
    void markers()
    {
        QFETCH(LoopEvent, event);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        // As with the cards, the leading event puts the tested one at index 1, so the step check
        // shows a position in the whole list.
        const QList<SecurityMarker> got = securityMarkers({ev(LoopKind::think, "{}"), event});
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().title, title);
        QCOMPARE(got.first().detail.value_or("<none>"), detail);
        QCOMPARE(got.first().step, 1);
    }

    // These events must leave no trace. The first two notices have a message, so it is their code
    // that silences them; the third has another code but only blanks to show.
    void noMarker_data()
    {
        QTest::addColumn<LoopEvent>("event");
        QTest::newRow("status notice") << ev(LoopKind::notice, "{'code':'model_wait','message':'wait'}");
        QTest::newRow("parked notice") << ev(LoopKind::notice, "{'code':'parked_shutdown','message':'x'}");
        QTest::newRow("blank notice") << ev(LoopKind::notice, "{'code':'custom','message':'   '}");
        QTest::newRow("empty egress") << ev(LoopKind::sovereignty, "{'denied_egress':{}}");
        QTest::newRow("egress not an object") << ev(LoopKind::sovereignty, "{'denied_egress':3}");
        QTest::newRow("subagent action") << LoopEvent(LoopKind::subagent, jsonValue("{'kind':'action','payload':{}}"));
        QTest::newRow("say") << ev(LoopKind::say, "{'text':'x'}");
    }
    void noMarker()
    {
        QFETCH(LoopEvent, event);
        QVERIFY(securityMarkers({event}).isEmpty());
    }

    // Empty ids are ignored, and when none are left the batch counts as announced, since there is
    // nothing to wait for.
    void announced_data()
    {
        QTest::addColumn<QString>("actions");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<bool>("announced");
        QTest::newRow("no ids, no events") << "" << QStringList{} << true;
        QTest::newRow("only empty ids") << "" << QStringList{"", ""} << true;
        // One known id is enough: c1 is in no action of the list, but c2 is.
        QTest::newRow("shown") << "[{'id':'c2','name':'x'}]" << QStringList{"c1", "c2"} << true;
        // The test adds a sub-agent action with the id c1 to every row. If such actions announced,
        // this row would turn true.
        QTest::newRow("not shown") << "[{'id':'c3','name':'x'}]" << QStringList{"c1"} << false;
        QTest::newRow("numeric id") << "{'id':7,'name':'x'}" << QStringList{"7"} << true;
    }
    void announced()
    {
        QFETCH(QString, actions);
        QFETCH(QStringList, ids);
        QFETCH(bool, announced);
        QList<LoopEvent> events;
        if (!actions.isEmpty()) events << LoopEvent(LoopKind::action, jsonValue(actions.toUtf8()));
        // Sub-agent actions do not announce.
        events << LoopEvent(LoopKind::subagent, jsonValue("{'kind':'action','payload':{'id':'c1'}}"));
        QCOMPARE(batchAnnounced(events, ids), announced);
    }

    // The overload for a request takes the ids from its calls. The call without an id does not
    // make the batch announced by itself, so c2 decides, while a request without calls passes at
    // once.
    void announcedRequest()
    {
        ClientToolRequest request;
        PendingCall unnamed;
        PendingCall c2;
        c2.id = QStringLiteral("c2");
        request.calls = {unnamed, c2};
        QVERIFY(!batchAnnounced({}, request));
        QVERIFY(batchAnnounced({ev(LoopKind::action, "{'id':'c2','name':'x'}")}, request));
        QVERIFY(batchAnnounced({}, ClientToolRequest()));
    }

    void counts()
    {
        // Of the five entries only a and the nested b count. ask_user, update_plan and the
        // nameless entry do not.
        QCOMPARE(stepCalls(jsonValue("[{'name':'a'},{'name':'ask_user'},{'name':'update_plan'},{},{'function':{'name':'b'}}]")), 2);
        QCOMPARE(stepCalls(jsonValue("null")), 0);
        const QList<LoopEvent> events{
            ev(LoopKind::action, "[{'name':'a'},{'name':'b'}]"),
            LoopEvent(LoopKind::subagent, jsonValue("{'kind':'action','payload':{'name':'c'}}")),
            ev(LoopKind::action, "{'name':'d'}"),
        };
        // Two calls from the list and one single call make 3. The sub-agent's call is left out.
        QCOMPARE(drawnCalls(events), 3);
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The include after it brings in
// the moc output that a Q_OBJECT class defined in a .cpp file depends on.
QTEST_GUILESS_MAIN(TestRunCards)
#include "tst_run_cards.moc"
