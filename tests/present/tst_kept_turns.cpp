#include "present/kept_turns.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QTest>

using namespace qv;

namespace {

ChatMessage msg(const QString &role, const QString &content = QStringLiteral("x"))
{
    ChatMessage m;
    m.role = role;
    m.content = content;
    return m;
}

KeptTurn kept(int after, int tag)
{
    KeptTurn t;
    t.after = after;
    t.resumedSteps = tag;
    return t;
}

}  // namespace

class TestKeptTurns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void after_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<int>("after");
        QTest::newRow("empty") << QList<ChatMessage>{} << 0;
        QTest::newRow("user, assistant") << QList<ChatMessage>{msg("user"), msg("assistant")} << 1;
        QTest::newRow("user") << QList<ChatMessage>{msg("user")} << 1;
        QTest::newRow("assistant alone") << QList<ChatMessage>{msg("assistant")} << 0;
        QTest::newRow("ends with a system notice")
            << QList<ChatMessage>{msg("user"), msg("assistant"), msg("system")} << 3;
    }
    void after()
    {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(int, after);
        QCOMPARE(keptAfter(messages), after);
    }

    void runAgain_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<std::optional<QString>>("prompt");
        QTest::addColumn<std::optional<QString>>("sent");
        using S = std::optional<QString>;
        const QList<ChatMessage> talk{msg("user", "first"), msg("assistant", "a"), msg("user", "  fix it  ")};
        QTest::newRow("prompt kept as typed") << talk << S(" go on ") << S(" go on ");
        QTest::newRow("blank prompt: newest user message") << talk << S("   ") << S("  fix it  ");
        QTest::newRow("no prompt: newest user message") << talk << S() << S("  fix it  ");
        QTest::newRow("newest user message blank, older one not")
            << QList<ChatMessage>{msg("user", "older"), msg("assistant", "a"), msg("user", " \n ")} << S() << S();
        QTest::newRow("assistant after the newest user message")
            << QList<ChatMessage>{msg("user", "ask"), msg("assistant", "a")} << S("") << S("ask");
        QTest::newRow("no user message") << QList<ChatMessage>{msg("assistant", "a")} << S() << S();
        QTest::newRow("nothing at all") << QList<ChatMessage>{} << S() << S();
    }
    void runAgain()
    {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(std::optional<QString>, prompt);
        QFETCH(std::optional<QString>, sent);
        QCOMPARE(runAgainPrompt(messages, prompt), sent);
    }

    void turnEnd()
    {
        QCOMPARE(turnEndFor(true, true), TurnEnd::stopped);
        QCOMPARE(turnEndFor(false, true), TurnEnd::failed);
        QCOMPARE(turnEndFor(false, false), TurnEnd::worked);
        QCOMPARE(int(TurnEnd::worked), 0);
        QCOMPARE(int(TurnEnd::stopped), 1);
        QCOMPARE(int(TurnEnd::failed), 2);
    }

    // The stop marks of an older history ("stopped" on the message a turn ended on,
    // with the stopped run's id) are read into the turn's record: the marker follows
    // the turn's last message whatever its role, its trace goes before a stored
    // answer or notice, the marked message's run id is the turn's, and the last
    // turn's mark stays with the current turn. They are never written again.
    void olderStopMarksBecomeRecords_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("after");
        QTest::newRow("stopped at its prompt") << "user" << 1;
        QTest::newRow("stopped after a notice it stored") << "assistant" << 1;
    }
    void olderStopMarksBecomeRecords()
    {
        QFETCH(QString, role);
        QFETCH(int, after);
        QJsonArray stored{QJsonObject{{"role", "user"}, {"content", "go"}, {"at", 1}}};
        if (role == QLatin1String("assistant"))
            stored.append(QJsonObject{{"role", "assistant"}, {"content", "a notice"}, {"at", 2}, {"notice", true}});
        QJsonObject marked = stored.last().toObject();
        marked.insert("stopped", true);
        marked.insert("run_id", "r1");
        stored.replace(stored.size() - 1, marked);
        stored.append(QJsonObject{{"role", "user"}, {"content", "again"}, {"at", 3}, {"stopped", true}});
        const Conversation c = Conversation::fromJson(QJsonObject{{"id", "c"}, {"messages", stored}});
        const QList<ChatMessage> &messages = c.messages;
        QVERIFY(messages.at(0).turn && messages.last().turn);
        QCOMPARE(messages.at(0).turn->state, TurnState::stopped);
        const QList<KeptTurn> turns = recordedTurns(messages);
        QCOMPARE(turns.size(), 1);
        QCOMPARE(turns[0].end, TurnEnd::stopped);
        QCOMPARE(turns[0].runId, std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(turns[0].after, after);
        QCOMPARE(turns[0].markAfter, std::optional<int>(int(messages.size()) - 1));
        QVERIFY(endsStopped(messages));
        QVERIFY(!endsUnreached(messages));
        for (const QJsonValue &m : c.toJson().value("messages").toArray()) {
            QVERIFY(!m.toObject().contains("stopped"));
            QVERIFY(!m.toObject().contains("unreached"));
        }
        // Read again, the history keeps what it had.
        QCOMPARE(Conversation::fromJson(c.toJson()), c);
    }

    // A direction the turn took while its run worked is its own: the turn's trace
    // goes after it, and a new turn begins only at a message that is no follow-up.
    void followupsStayInTheirTurn()
    {
        QList<ChatMessage> messages{msg("user", "go"), msg("user", "also this"), msg("assistant", "done"),
                                    msg("user", "next")};
        messages[0].clientTurnId = QStringLiteral("t1");
        messages[1].clientTurnId = QStringLiteral("f1");
        messages[3].clientTurnId = QStringLiteral("t2");
        TurnRecord record;
        record.state = TurnState::answered;
        record.steps = QJsonArray{QJsonObject{{"kind", "think"}, {"data", "hm"}}};
        record.followups = QStringList{QStringLiteral("f1")};
        messages[0].turn = record;
        TurnRecord next;
        next.state = TurnState::answered;
        next.steps = record.steps;
        messages[3].turn = next;
        messages.append(msg("assistant", "ok"));
        const QList<KeptTurn> turns = recordedTurns(messages);
        QCOMPARE(turns.size(), 2);
        QCOMPARE(turns[0].after, 2);  // after the follow-up, before the answer
        QCOMPARE(turns[1].after, 4);
    }

    // How an earlier turn is drawn from its record: its end, its stopped marker, its
    // end line (failed when its task could not be continued), and a turn with
    // nothing to show draws nothing. The turn after it is the conversation's last.
    void earlierTurnsAsTheirRecordsEnded_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("withSteps");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<int>("drawnEnd");
        QTest::addColumn<int>("line");  // the end line's reason, -1: none
        QTest::addColumn<bool>("marked");
        QTest::newRow("answered") << "answered" << "" << true << true << int(TurnEnd::worked) << -1 << false;
        QTest::newRow("answered, no steps") << "answered" << "" << false << false << 0 << -1 << false;
        QTest::newRow("failed") << "failed" << "" << true << true << int(TurnEnd::failed) << -1 << false;
        QTest::newRow("left") << "left" << "" << true << true << int(TurnEnd::left) << -1 << false;
        QTest::newRow("stopped, no steps") << "stopped" << "" << false << true << int(TurnEnd::stopped) << -1 << true;
        QTest::newRow("could not be continued")
            << "unreached" << "lost" << true << true << int(TurnEnd::failed) << int(GiveUp::lost) << false;
        QTest::newRow("never reached the server, no steps")
            << "unreached" << "never_sent" << false << true << int(TurnEnd::worked) << int(GiveUp::neverSent) << false;
    }
    void earlierTurnsAsTheirRecordsEnded()
    {
        QFETCH(QString, state);
        QFETCH(QString, end);
        QFETCH(bool, withSteps);
        QFETCH(bool, drawn);
        QFETCH(int, drawnEnd);
        QFETCH(int, line);
        QFETCH(bool, marked);
        QList<ChatMessage> messages{msg("user", "go"), msg("user", "go"), msg("assistant", "done")};
        TurnRecord record;
        record.state = *turnStateNamed(state);
        if (!end.isEmpty()) record.end = end;
        if (withSteps) record.steps = QJsonArray{QJsonObject{{"kind", "think"}, {"data", "hm"}}};
        messages[0].turn = record;
        TurnRecord last;
        last.state = TurnState::answered;
        messages[1].turn = last;
        const QList<KeptTurn> turns = recordedTurns(messages);
        QCOMPARE(turns.size(), drawn ? 1 : 0);
        if (!drawn) return;
        QCOMPARE(turns[0].after, 1);
        QCOMPARE(int(turns[0].end), drawnEnd);
        QCOMPARE(turns[0].endLine ? int(*turns[0].endLine) : -1, line);
        QCOMPARE(turns[0].markAfter.has_value(), marked);
        // The turn its run draws live is left to the run.
        QVERIFY(recordedTurns(messages, 0).isEmpty());
    }

    void insertKeepsOrder()
    {
        QList<KeptTurn> turns;
        insertKeptTurn(turns, kept(3, 1));
        insertKeptTurn(turns, kept(1, 2));
        insertKeptTurn(turns, kept(3, 3));
        insertKeptTurn(turns, kept(2, 4));
        QList<int> tags;
        for (const KeptTurn &t : turns) tags.append(t.resumedSteps);
        QCOMPARE(tags, (QList<int>{2, 4, 1, 3}));
    }
};

QTEST_MAIN(TestKeptTurns)
#include "tst_kept_turns.moc"
