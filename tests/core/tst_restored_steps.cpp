/*
 * Checks how the steps of stored answers are turned back into loop events. answersToRestore picks
 * the messages whose run still has to be restored, and stepEvents turns one stored answer map into
 * a list of events that ends with a final answer. Both are called directly on literal input, so
 * each test stands alone and shares no state with the others.
 */
#include "core/restored_steps.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

namespace {

ChatMessage message(const QString &role, const std::optional<QString> &runId)
{
    ChatMessage m;
    m.role = role;
    m.runId = runId;
    return m;
}

}  // namespace

class TstRestoredSteps : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers()
    {
        // Only indexes 2 and 4 come back: 0 is a user message, 1 has no run id, 3 has an id from
        // the drawn set and 5 holds a null string. The id r1 yields two entries, so answers are
        // not merged by run.
        const QList<ChatMessage> messages{message("user", QString("r1")), message("assistant", std::nullopt),
                                          message("assistant", QString("r1")), message("assistant", QString("drawn")),
                                          message("assistant", QString("r1")), message("assistant", QString())};
        QCOMPARE(answersToRestore(messages, {"drawn"}), (QList<AnswerToRestore>{{2, "r1"}, {4, "r1"}}));
    }

    void events_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<int>("count");
        QTest::newRow("not a map") << jsonValue("[1]") << 0;
        QTest::newRow("steps not a list") << jsonValue("{'steps':{}}") << 0;
        // Without a usable step there are no events at all, not even the closing final answer.
        QTest::newRow("only other kinds") << jsonValue("{'steps':[{'kind':'think','payload':{}},5]}") << 0;
        // Two steps plus the closing final answer give 3. An observe payload may be a bare string,
        // while an approval payload has to be a map.
        QTest::newRow("two steps and the end") << jsonValue("{'steps':[{'kind':'action','payload':{'tool':'x'}},{'kind':'observe','payload':'ok'}]}") << 3;
        QTest::newRow("a decision and an answer") << jsonValue("{'steps':[{'kind':'approval','payload':{'calls':[]}},{'kind':'question','payload':{'question':'q'}}]}") << 3;
        QTest::newRow("a decision that is not a map") << jsonValue("{'steps':[{'kind':'approval','payload':'no'}]}") << 0;
    }
    void events()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(int, count);
        QCOMPARE(stepEvents(answer).size(), count);
    }

    void eventShapes()
    {
        const auto events = stepEvents(jsonValue("{'steps':[{'kind':'action','agent':'scout','payload':{'tool':'grep'}},"
                                         "{'kind':'observe','agent':'','payload':{'observation':'seen'}}],"
                                         "'run_id':'r9'}"));
        // The named agent wraps its action in a subagent event that keeps the original kind
        // inside; the empty agent name leaves observe at the top level.
        QCOMPARE(events.size(), 3);
        QCOMPARE(events[0].kind(), LoopKind::subagent);
        QCOMPARE(events[0].subagentName(), QString("scout"));
        QCOMPARE(events[0].innerKind(), QString("action"));
        QCOMPARE(events[1].kind(), LoopKind::observe);
        QCOMPARE(events[2].kind(), LoopKind::finalAnswer);
        QCOMPARE(events[2].data().toObject(),
                 jsonValue("{'answer':'','success':true,'stop_reason':'','iterations':0,'run_id':'r9'}").toObject());

        // A missing run_id becomes JSON null in the final answer, unlike a missing stop_reason,
        // which becomes an empty string.
        const auto withoutRun = stepEvents(jsonValue("{'steps':[{'kind':'observe','payload':'x'}],'stop_reason':'done'}"));
        QCOMPARE(withoutRun.last().data().toObject().value("stop_reason"), QJsonValue("done"));
        QCOMPARE(withoutRun.last().data().toObject().value("run_id"), QJsonValue(QJsonValue::Null));
    }

    // The user's decisions and answers come back as the live trace drew them: a
    // rejected call as declined, never as a step that ran.
    void userStepsKeepTheirOutcome()
    {
        const QJsonObject decided = jsonValue("{'approval_id':'ap','calls':[{'name':'run_shell','approved':false}]}").toObject();
        const QJsonObject asked = jsonValue("{'question_id':'q1','question':'Which?','answered':'Table'}").toObject();
        const auto events = stepEvents(QJsonObject{
            {"steps", QJsonArray{jsonValue("{'kind':'action','payload':{'tool':'read_file'}}"),
                                 jsonValue("{'kind':'observe','payload':{'tool':'read_file','observation':'ERROR: no such file'}}"),
                                 QJsonObject{{"kind", "approval"}, {"payload", decided}},
                                 QJsonObject{{"kind", "question"}, {"payload", asked}}}}});
        // Four steps and the final answer make 5. Comparing whole payloads proves that
        // approved=false and the answer text pass through unchanged.
        QCOMPARE(events.size(), 5);
        QCOMPARE(events[2].kind(), LoopKind::approvalGiven);
        QCOMPARE(events[2].data().toObject(), decided);
        QCOMPARE(events[3].kind(), LoopKind::question);
        QCOMPARE(events[3].data().toObject(), asked);
    }
};

QTEST_GUILESS_MAIN(TstRestoredSteps)
#include "tst_restored_steps.moc"
