#include "present/kept_turns.h"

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

    // A stopped turn's marker follows the turn's last message whatever its role;
    // its trace goes before a stored answer or notice; the marked message's run id
    // is the turn's. The last turn's mark stays with the current turn.
    void storedStopsBelongToTheTurn_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("after");
        QTest::newRow("stopped at its prompt") << "user" << 1;
        QTest::newRow("stopped after a notice it stored") << "assistant" << 1;
    }
    void storedStopsBelongToTheTurn()
    {
        QFETCH(QString, role);
        QFETCH(int, after);
        QList<ChatMessage> messages{msg("user", "go")};
        if (role == QLatin1String("assistant")) messages.append(msg("assistant", "a notice"));
        messages.last().stopped = true;
        messages.last().runId = QStringLiteral("r1");
        messages.append(msg("user", "again"));
        messages.last().stopped = true;
        const QList<KeptTurn> turns = storedStops(messages);
        QCOMPARE(turns.size(), 1);
        QCOMPARE(turns[0].end, TurnEnd::stopped);
        QCOMPARE(turns[0].runId, std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(turns[0].after, after);
        QCOMPARE(turns[0].markAfter, std::optional<int>(int(messages.size()) - 1));
        QVERIFY(endsStopped(messages));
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
