/*
 * Pins down what becomes of follow-up rows as stream frames, the server's list and withdrawal
 * answers come in. Frames are read from loop events and matched to waiting rows by id or client
 * turn id, which yields the turns to store and the rows in their new state. Rows still waiting can
 * be folded into one text for the next turn. The functions take rows and events and return new
 * lists, so the tests share two constant rows and may run in any order.
 */
#include "core/followups.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

namespace {

// Payloads are written with single quotes, which keeps JSON readable inside a C++ string.
LoopEvent followup(const char *data) { return LoopEvent(LoopKind::followup, jsonValue(data)); }

// The stream module's withdrawal answer has these three values.
enum class Answer { withdrawn, read, unknown };

// Both rows start out plainly waiting. withState and withWithdraw give a changed copy, so a case
// can alter a row without touching what the next one sees.
const FollowupRow kA("i1", "ct-a", "first", FollowupState::waiting);
const FollowupRow kB("i2", "ct-b", "second", FollowupState::waiting);

}  // namespace

class TstFollowups : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void frames()
    {
        // An event of another kind gives no frame, while a follow-up whose payload is not an
        // object still gives one, with empty strings and no step.
        QCOMPARE(followupOf(LoopEvent(LoopKind::notice, QJsonObject{})), std::nullopt);
        QCOMPARE(followupOf(LoopEvent(LoopKind::followup, "text")), (FollowupFrame{"", "", "", std::nullopt}));
        QCOMPARE(followupOf(followup("{'id':'i','client_turn_id':'ct','text':'t','step':3}")),
                 (FollowupFrame{"i", "ct", "t", 3}));
        // Fields of the wrong type count as absent: the number 5 does not become an id, and
        // neither the string '2' nor the fraction 1.5 becomes a step.
        QCOMPARE(followupOf(followup("{'id':5,'text':null,'step':'2'}")), (FollowupFrame{"", "", "", std::nullopt}));
        QCOMPARE(followupOf(followup("{'step':1.5}"))->step, std::nullopt);

        // The frame with an empty turn id is one of the three taken, but adds nothing to the set
        // of drawn ids: three frames, two ids.
        const QList<LoopEvent> events{followup("{'client_turn_id':'ct-1'}"), LoopEvent(LoopKind::think, "x"),
                                      followup("{'client_turn_id':''}"), followup("{'client_turn_id':'ct-2'}")};
        QCOMPARE(takenFollowups(events).size(), 3);
        QCOMPARE(drawnInTrace(events), (QSet<QString>{"ct-1", "ct-2"}));
    }

    void take()
    {
        // Two frames of one client turn id store one message; the row is taken.
        auto [out, rows] = takeIntoChat({kA, kB}, {{"", "ct-a", "echo", std::nullopt}, {"", "ct-a", "echo", 1}}, {});
        // The row's text wins over the frame's: both frames say echo, yet first is what gets
        // stored.
        QCOMPARE(out, (QList<TakenTurn>{{"first", "ct-a"}}));
        QCOMPARE(rows, (FollowupRows{kA.withState(FollowupState::taken), kB}));

        // Already in the conversation: nothing stored, but the row is still taken.
        auto [out2, rows2] = takeIntoChat({kA}, {{"i1", "", "", std::nullopt}}, {"ct-a"});
        // The frame carries only the id i1. The turn id ct-a, which is found in the conversation,
        // comes from the matched row.
        QVERIFY(out2.isEmpty());
        QCOMPARE(rows2[0].state, FollowupState::taken);

        // No matching row: the frame's own text and turn id.
        auto [out3, rows3] = takeIntoChat({kA}, {{"zz", "ct-z", "own", std::nullopt}}, {});
        QCOMPARE(out3, (QList<TakenTurn>{{"own", "ct-z"}}));
        QCOMPARE(rows3, FollowupRows{kA});

        // A frame without a client turn id matched by id: stored under the row's turn id and text.
        auto [out4, rows4] = takeIntoChat({kB}, {{"i2", "", "other", std::nullopt}}, {});
        QCOMPARE(out4, (QList<TakenTurn>{{"second", "ct-b"}}));

        // Only waiting rows match; a frame without any id is not stored.
        const FollowupRow next = kA.withState(FollowupState::next);
        auto [out5, rows5] = takeIntoChat({next}, {{"i1", "", "t", std::nullopt}, {"", "", "t", std::nullopt}}, {});
        // The row is in state next, so i1 matches nothing, and without a turn id of its own that
        // frame has nothing to be stored under.
        QVERIFY(out5.isEmpty());
        QCOMPARE(rows5, FollowupRows{next});
    }

    void untaken()
    {
        const QJsonArray server = jsonValue("[{'id':'s1','client_turn_id':'ct-s','text':'  keep me '},"
                                    "{'id':'s2','text':'   '},"
                                    "{'id':'i1','text':'held by id'},"
                                    "{'client_turn_id':'ct-b','text':'held by turn id'},"
                                    "{'id':'s1','text':'duplicate'},"
                                    "{'client_turn_id':'ct-known','text':'known'},"
                                    "{'text':42}]")
                                      .toArray();
        // Two of the seven entries survive. s2 is blank, i1 and ct-b are held by the two rows, the
        // second s1 repeats an entry of the same list, and ct-known is in the conversation. The
        // kept text keeps its outer spaces, and the number 42 becomes text in a row with empty
        // ids.
        const FollowupRows added = untakenNotHeld(server, {kA, kB}, {"ct-known"});
        QCOMPARE(added, (FollowupRows{FollowupRow("s1", "ct-s", "  keep me ", FollowupState::waiting),
                                      FollowupRow("", "", "42", FollowupState::waiting)}));
    }

    void toNext()
    {
        const FollowupRow asking = kA.withWithdraw(FollowupWithdraw::asking);
        const FollowupRow taken = kB.withState(FollowupState::taken);
        // A row being withdrawn and a row already taken leave nothing to fold, so there is no
        // result even though a queued text was given.
        QCOMPARE(untakenToNext({asking, taken}, QString("q")), std::nullopt);

        const FollowupRow padded("i3", "ct-c", "  third \n", FollowupState::waiting);
        const auto folded = untakenToNext({kA, asking, padded}, QString(" queued "));
        QVERIFY(folded);
        // The queued text leads and the rows follow in their order, trimmed and parted by a blank
        // line. Trimming touches the joined text only: the padded row keeps its spaces and line
        // break.
        QCOMPARE(folded->second, QString("queued\n\nfirst\n\nthird"));
        QCOMPARE(folded->first, (FollowupRows{kA.withState(FollowupState::next), asking,
                                              padded.withState(FollowupState::next)}));
        QCOMPARE(untakenToNext({kA, kB}, std::nullopt)->second, QString("first\n\nsecond"));
        // Absent and blank parts are skipped before joining, so they leave no stray blank lines.
        QCOMPARE(asNextTurn({std::nullopt, QString(" "), QString("a"), QString(" b ")}), QString("a\n\nb"));
    }

    void withdraw()
    {
        const FollowupRow asking = kA.withWithdraw(FollowupWithdraw::asking);
        // Withdrawn drops the row, read marks it taken and records the answer, and unknown puts it
        // back to plain waiting, equal to kA again. An id that no row has changes nothing.
        QCOMPARE(afterWithdraw({asking, kB}, "i1", Answer::withdrawn), FollowupRows{kB});
        QCOMPARE(afterWithdraw({asking, kB}, "i1", Answer::read),
                 (FollowupRows{FollowupRow("i1", "ct-a", "first", FollowupState::taken, FollowupWithdraw::read), kB}));
        QCOMPARE(afterWithdraw({asking, kB}, "i1", Answer::unknown), (FollowupRows{kA, kB}));
        QCOMPARE(afterWithdraw({asking, kB}, "nope", Answer::withdrawn), (FollowupRows{asking, kB}));
    }

    void resumed()
    {
        const QJsonArray trace = jsonValue("[{'thought':' one '},{'thought':''},{'thought':'three'}]").toArray();
        const LoopEvent atZero = followup("{'id':'f0','step':0}");
        const LoopEvent atTwo = followup("{'id':'f2','step':2}");
        const LoopEvent noStep = followup("{'id':'fx'}");
        const LoopEvent beyond = followup("{'id':'f9','step':9}");
        const LoopEvent busy(LoopKind::modelBusy, QJsonObject{{"waiting", true}});
        const LoopEvent noticeEvent(LoopKind::notice, QJsonObject{{"message", "n"}});
        // The step 2 frame stands before the step 0 one: from cursor 0 they are sorted into the
        // trace, while from cursor 2 both are due at once and keep this order.
        const QList<LoopEvent> ann{noticeEvent, atTwo, busy, atZero, noStep, beyond};

        const QList<LoopEvent> fromStart = resumedEvents(ann, trace, 0);
        // The middle trace entry has an empty thought and makes no event. Announcements without a
        // step, or with one past the trace, come last in their own order, and the busy event is
        // dropped.
        QCOMPARE(fromStart, (QList<LoopEvent>{atZero, LoopEvent(LoopKind::think, "one"), atTwo,
                                              LoopEvent(LoopKind::think, "three"), noticeEvent, noStep, beyond}));

        // A cursor beyond the trace: no thoughts, every announcement in order.
        QCOMPARE(resumedEvents(ann, trace, 5), (QList<LoopEvent>{noticeEvent, atTwo, atZero, noStep, beyond}));
        // A cursor of 2 places both early follow-ups before the third thought.
        QCOMPARE(resumedEvents(ann, trace, 2),
                 (QList<LoopEvent>{atTwo, atZero, LoopEvent(LoopKind::think, "three"), noticeEvent, noStep, beyond}));
        // A negative cursor counts from 0.
        QCOMPARE(resumedEvents({}, trace, -4).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TstFollowups)
#include "tst_followups.moc"
