/*
 * Checks which listed runs a client takes up again after losing them. A chat is reduced to rows of
 * role and answered flag; awaitingAnswer tells whether its last turn is still open, and
 * pickRunsToRecover matches a run listing against such chats, giving at most one target per
 * conversation. Most picks are compared through toString, which shows the run, conversation, done
 * flag and state; the remaining fields are compared directly in the last test.
 */
#include "core/run_recovery.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

namespace {

using Row = RecoverableChat::Row;
// A chat whose first question was answered and whose second was not. The answered row stands
// before the last user row, so the chat still counts as waiting.
const QList<Row> kWaiting{{"user", false}, {"assistant", true}, {"user", false}};

}  // namespace

class TstRunRecovery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void awaiting_data()
    {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<bool>("expected");
        QTest::newRow("no rows") << QList<Row>{} << false;
        QTest::newRow("no user row") << QList<Row>{{"assistant", true}} << false;
        QTest::newRow("last user unanswered") << kWaiting << true;
        QTest::newRow("answered after") << QList<Row>{{"user", false}, {"assistant", true}} << false;
        // An assistant row closes the turn only when its flag is true; the row below shows that
        // the flag without the assistant role is not enough either.
        QTest::newRow("notice and unanswered replies do not count")
            << QList<Row>{{"user", false}, {"assistant", false}, {"assistant", false}} << true;
        QTest::newRow("answered row of another role") << QList<Row>{{"user", false}, {"system", true}} << true;
    }
    void awaiting()
    {
        QFETCH(QList<Row>, rows);
        QFETCH(bool, expected);
        QCOMPARE(awaitingAnswer(RecoverableRows("c", rows)), expected);
    }

    void pick_data()
    {
        QTest::addColumn<QJsonValue>("listing");
        QTest::addColumn<QStringList>("expected");  // text forms of the targets

        QTest::newRow("not a list") << jsonValue("{'runs':[]}") << QStringList{};
        // Being done does not rule a run out: the chat has no answer yet, so the run is still
        // picked, with listedDone set.
        QTest::newRow("done run of a waiting chat is replayed")
            << jsonValue("[{'run_id':'r1','conversation_id':'c1','done':true,'started_at':5}]")
            << QStringList{"RecoverTarget(r1 → c1, listedDone: true, state: null)"};
        QTest::newRow("answered chat is skipped")
            << jsonValue("[{'run_id':'r2','conversation_id':'c2','state':'interrupted'}]") << QStringList{};
        // Only a strictly later start replaces the run already kept, so on a tie of 3 and 3 the
        // listing order decides and a stays.
        QTest::newRow("equal starts keep the first listed")
            << jsonValue("[{'run_id':'a','conversation_id':'c1','started_at':3},{'run_id':'b','conversation_id':'c1','started_at':3}]")
            << QStringList{"RecoverTarget(a → c1, listedDone: false, state: null)"};
        QTest::newRow("newer start wins; a missing start counts as 0")
            << jsonValue("[{'run_id':'a','conversation_id':'c1'},{'run_id':'b','conversation_id':'c1','started_at':1}]")
            << QStringList{"RecoverTarget(b → c1, listedDone: false, state: null)"};
        // Text is not converted to a number: '9' counts as 0 and loses to 2. Were it parsed, b
        // would win.
        QTest::newRow("text start counts as 0")
            << jsonValue("[{'run_id':'a','conversation_id':'c1','started_at':2},{'run_id':'b','conversation_id':'c1','started_at':'9'}]")
            << QStringList{"RecoverTarget(a → c1, listedDone: false, state: null)"};
        // The second entry has no start, so by start alone the live one with 9 would be kept. The
        // interrupted state in the result shows that the details come from the pending entry of
        // that run.
        QTest::newRow("the pending entry of the same run id gives its details")
            << jsonValue("[{'run_id':'r','conversation_id':'c1','state':'live','started_at':9},"
                 "{'run_id':'r','conversation_id':'c1','state':'interrupted','reason':'shutdown','loop_run_id':'L'}]")
            << QStringList{"RecoverTarget(r → c1, listedDone: false, state: interrupted)"};
        // The busy chat has waiting rows like c1, so only the busy set keeps it out; "nope"
        // matches none of the chats passed in.
        QTest::newRow("busy and unknown conversations are skipped")
            << jsonValue("[{'run_id':'r','conversation_id':'busy'},{'run_id':'s','conversation_id':'nope'}]") << QStringList{};
        QTest::newRow("empty or non-text ids are skipped")
            << jsonValue("[{'run_id':'','conversation_id':'c1'},{'run_id':7,'conversation_id':'c1'},{'run_id':'x','conversation_id':''},5]")
            << QStringList{};
        // A conversation keeps the place of its first run even when a newer one replaces it: r3b
        // (start 4) takes over from r3 (start 0) and still comes before r1.
        QTest::newRow("conversations in the order first kept")
            << jsonValue("[{'run_id':'r3','conversation_id':'c3'},{'run_id':'r1','conversation_id':'c1'},{'run_id':'r3b','conversation_id':'c3','started_at':4}]")
            << QStringList{"RecoverTarget(r3b → c3, listedDone: false, state: null)",
                           "RecoverTarget(r1 → c1, listedDone: false, state: null)"};
    }
    void pick()
    {
        QFETCH(QJsonValue, listing);
        QFETCH(QStringList, expected);
        const RecoverableRows c1("c1", kWaiting);
        const RecoverableRows c2("c2", {{"user", false}, {"assistant", true}});
        const RecoverableRows c3("c3", kWaiting);
        const RecoverableRows busy("busy", kWaiting);
        QStringList got;
        // The chats are passed as pointers to the locals above, which must outlive the call.
        for (const RecoverTarget &t : pickRunsToRecover(listing, {&c1, &c2, &c3, &busy}, {"busy"}))
            got.append(t.toString());
        QCOMPARE(got, expected);
    }

    // A direction the user typed while the run worked is the turn's own: the turn that
    // took it is still the waiting one, and its run is taken up. A later turn of its
    // own never takes a run an earlier turn names.
    void followupBelongsToItsTurn_data()
    {
        QTest::addColumn<bool>("followup");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QStringList>("expected");
        const QString taken = QStringLiteral("RecoverTarget(r1 → c1, listedDone: false, state: null)");
        QTest::newRow("a follow-up taken") << true << false << QStringList{taken};
        QTest::newRow("a later turn of its own") << false << false << QStringList{};
        QTest::newRow("a follow-up, then the answer") << true << true << QStringList{};
    }
    void followupBelongsToItsTurn()
    {
        QFETCH(bool, followup);
        QFETCH(bool, answered);
        QFETCH(QStringList, expected);
        // The first turn names r1 and the second row names no run, so whether r1 may be picked
        // hangs on the second row being a follow-up or a turn of its own.
        QList<Row> rows{{"user", false, QString("r1"), 1000, true}, {"user", false, std::nullopt, 2000, false}};
        rows[1].followup = followup;
        if (answered) rows.append(Row("assistant", true));
        const RecoverableRows c1("c1", rows);
        // The chat waits in both unanswered cases, though only the follow-up yields a target. The
        // later turn therefore loses r1 because of whose run it is, not because the chat looks
        // answered.
        QCOMPARE(awaitingAnswer(c1), !answered);
        QStringList got;
        for (const RecoverTarget &t :
             pickRunsToRecover(jsonValue("[{'run_id':'r1','conversation_id':'c1','started_at':1}]"), {&c1}, {}))
            got.append(t.toString());
        QCOMPARE(got, expected);
    }

    void targetFields()
    {
        const RecoverableRows c1("c1", kWaiting);
        // Unusual values on purpose: an empty reason has to come out as no reason, and 'true'
        // given as text must not count as done.
        const auto targets = pickRunsToRecover(
            jsonValue("[{'run_id':'r','conversation_id':'c1','state':'awaiting_client_tools','reason':'','loop_run_id':'L','done':'true'}]"),
            {&c1}, {});
        // QCOMPARE leaves the test when it fails, so this check also guards the index on the next
        // line.
        QCOMPARE(targets.size(), 1);
        QCOMPARE(targets[0], (RecoverTarget{"r", "c1", false, QString("awaiting_client_tools"), std::nullopt, QString("L")}));
    }
};

QTEST_GUILESS_MAIN(TstRunRecovery)
#include "tst_run_recovery.moc"
