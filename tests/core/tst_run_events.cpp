/*
 * Checks how a run event is built from a name and JSON data and what can be read back from it, and
 * which turn ids are accepted. Qt Test runs a slot once for each row its matching _data slot adds,
 * so a new case is usually a new row. The event tests build the same event by several routes
 * (decoded data, raw frame bytes read later, raw bytes read at once) and require equal results.
 */
#include "core/run_events.h"
#include "core/server_transcript.h"
#include "core/sse_frames.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using namespace qv;

// Lets a LoopKind travel in a QVariant, which addColumn and QFETCH need. The macro has to stay at
// global scope and ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(qv::LoopKind)

class TestRunEvents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kindFromName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<LoopKind>("kind");
        QTest::newRow("blanks around") << "  think \n" << LoopKind::think;
        // Matching is case-sensitive although surrounding blanks are trimmed, so "Think" falls
        // back to message while "  think \n" is still think.
        QTest::newRow("capital") << "Think" << LoopKind::message;
        QTest::newRow("final") << "final" << LoopKind::finalAnswer;
        // approvalGiven is a real kind, yet its own spelling arriving as an event name must not
        // produce it; it ends as message, like an unknown name.
        QTest::newRow("own name of a client kind") << "approvalGiven" << LoopKind::message;
        QTest::newRow("snake case") << "policy_denied" << LoopKind::policyDenied;
        QTest::newRow("model busy") << "model_busy" << LoopKind::modelBusy;
        QTest::newRow("subagent") << "subagent:scout" << LoopKind::subagent;
        QTest::newRow("default name") << "message" << LoopKind::message;
        QTest::newRow("unknown") << "whatever" << LoopKind::message;
        QTest::newRow("empty") << "" << LoopKind::message;
    }
    void kindFromName()
    {
        QFETCH(QString, name);
        QFETCH(LoopKind, kind);
        QCOMPARE(loopKindFromEvent(name), kind);
    }

    void declarationOrder()
    {
        // Pins the numeric values, so the order of the enumerators counts. A kind inserted between
        // think and approvalRequired would move 13 to 14 and fail here; add kinds with these
        // numbers in mind.
        QCOMPARE(int(LoopKind::think), 0);
        QCOMPARE(int(LoopKind::approvalRequired), 13);
        QCOMPARE(int(LoopKind::approvalGiven), 19);
        QCOMPARE(int(LoopKind::message), 23);
        QCOMPARE(loopKindName(LoopKind::breakglassDenied), QString("breakglassDenied"));
    }

    void subagentEvents()
    {
        const QJsonObject data{{"kind", "token"}, {"name", "old"}};
        // The leading blank is trimmed before the prefix is recognised. The name after the colon
        // wins over the "name" member in the data: "scout" replaces "old" in the event only.
        const LoopEvent e = loopEventFrom(" subagent:scout", data);
        QCOMPARE(e.kind(), LoopKind::subagent);
        QCOMPARE(e.subagentName(), QString("scout"));
        QCOMPARE(e.innerKind(), QString("token"));
        QCOMPARE(data.value("name").toString(), QString("old"));  // caller's object untouched

        const LoopEvent fromText = loopEventFrom("subagent:x", QJsonValue("hello"));
        // Data that is no object cannot carry the name, so it gives way to a fresh object: "hello"
        // is dropped and only {"name": "x"} remains.
        QCOMPARE(fromText.data().toObject(), (QJsonObject{{"name", "x"}}));
        QCOMPARE(loopEventFrom("subagent:", QJsonValue()).subagentName(), QString());
    }

    // An event read from a stream frame keeps its data text until asked; what it
    // gives then is what reading the frame at once gives, and so does the event
    // whose data was read when it was made.
    void wireEvents_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("data");
        // The text mixes a two-byte and a four-byte UTF-8 sequence; the latter becomes a surrogate
        // pair in a QString, so a reading that works byte by byte would differ here.
        QTest::newRow("token text") << QByteArray("token") << QByteArray("\"\xD9\x85\xF0\x9F\x98\x80\"");
        QTest::newRow("object") << QByteArray("think") << QByteArray("{\"text\":\"hm\",\"ms\":5}");
        // The JSON breaks off in the middle. The row fixes no particular fallback, only that the
        // late reading and the immediate one agree on it.
        QTest::newRow("not json") << QByteArray("say") << QByteArray("{\"a\":");
        QTest::newRow("list") << QByteArray("action") << QByteArray(" [{\"name\":\"grep\"}]");
        QTest::newRow("unknown name") << QByteArray("whatever") << QByteArray("3");
        QTest::newRow("client kind name") << QByteArray("approvalGiven") << QByteArray("{}");
        QTest::newRow("sub-agent object") << QByteArray("subagent:scout") << QByteArray("{\"kind\":\"token\",\"name\":\"old\"}");
        QTest::newRow("sub-agent text") << QByteArray("subagent:\xD9\x85") << QByteArray("hello");
        QTest::newRow("sub-agent without a name") << QByteArray("subagent:") << QByteArray("null");
        QTest::newRow("name beyond ascii") << QByteArray("\xD9\x85") << QByteArray("1");
    }
    void wireEvents()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, data);
        // The reference event: name decoded and data parsed up front. The other two are made from
        // the raw bytes and measured against it.
        const LoopEvent now = loopEventFrom(QString::fromUtf8(name), readFrameData(data));
        const LoopEvent later = loopEventFromWire(name, data);
        QCOMPARE(later.kind(), now.kind());
        // Copied before anything has asked for the data, so the first reading happens through the
        // copy. Calling later.data() earlier would stop this from testing a reading that passes
        // from one copy to the other.
        const LoopEvent copy = later;  // copies share the one reading
        QCOMPARE(copy.data(), now.data());
        // Compares addresses, not values: data() has to return a reference into storage both
        // events share, and two equal but separate parses would fail.
        QCOMPARE(&later.data(), &copy.data());
        QCOMPARE(later.text(), now.text());
        QCOMPARE(later.subagentName(), now.subagentName());
        QVERIFY(later == now);
        // Read at once on a reading thread: the same event.
        const LoopEvent read = loopEventRead(name, data);
        QCOMPARE(read.kind(), now.kind());
        QCOMPARE(read.data(), now.data());
        QCOMPARE(read.subagentName(), now.subagentName());
        QVERIFY(read == now);
    }

    void text_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<QString>("text");
        QTest::newRow("text") << QJsonValue("hi") << "hi";
        // A null member counts as absent, so the search goes on from "thought" to "observation"
        // instead of ending with empty text.
        QTest::newRow("null thought skipped") << QJsonValue(QJsonObject{{"thought", QJsonValue::Null}, {"observation", "seen"}}) << "seen";
        QTest::newRow("number text") << QJsonValue(QJsonObject{{"text", 3}}) << "3";
        QTest::newRow("none present") << QJsonValue(QJsonObject{{"other", 1}}) << "";
        QTest::newRow("list") << QJsonValue(QJsonArray{1, 2}) << "";
        QTest::newRow("null") << QJsonValue() << "";
        QTest::newRow("bare number") << QJsonValue(42) << "42";
        QTest::newRow("bool") << QJsonValue(true) << "true";
        QTest::newRow("error member") << QJsonValue(QJsonObject{{"error", "boom"}}) << "boom";
    }
    void text()
    {
        QFETCH(QJsonValue, data);
        QFETCH(QString, text);
        // The kind is say for each row, so the expected text depends on the shape of the data
        // alone.
        QCOMPARE(LoopEvent(LoopKind::say, data).text(), text);
    }

    void accessors()
    {
        auto ev = [](QJsonValue d) { return LoopEvent(LoopKind::action, d); };
        // An id of blanks only counts as no id, whereas the number 17 below is accepted and turned
        // into text.
        QVERIFY(!ev(QJsonObject{{"error_id", "  "}}).errorId());
        QCOMPARE(*ev(QJsonObject{{"error_id", 17}}).errorId(), QString("17"));
        // For a list, the tool name comes from the function object inside its first element; the
        // empty list below gives none.
        QCOMPARE(*ev(QJsonArray{QJsonObject{{"function", QJsonObject{{"name", "read_file"}}}}}).toolName(), QString("read_file"));
        QVERIFY(!ev(QJsonArray{}).toolName());
        QVERIFY(!ev(QJsonObject{{"tool", 5}, {"name", "x"}}).toolName());  // stops at the first present value
        QCOMPARE(*ev(QJsonObject{{"tool", QJsonValue::Null}, {"name", "x"}}).toolName(), QString("x"));
        // The fraction is cut off, not rounded: 1500.9 gives 1500, where rounding would give 1501.
        // Text such as "1500" is not converted and counts as 0.
        QCOMPARE(ev(QJsonObject{{"ms", 1500.9}}).thinkMs(), 1500);
        QCOMPARE(ev(QJsonObject{{"ms", "1500"}}).thinkMs(), 0);
        QCOMPARE(ev(QJsonValue("x")).thinkMs(), 0);
    }

    void clientTurnIds()
    {
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString id = mintClientTurnId();
            // \z matches only at the very end, while $ would also accept a line feed after the
            // last digit. A minted id is thus exactly 19 characters: "ct-" and 16 lowercase hex
            // digits.
            QVERIFY2(QRegularExpression("\\Act-[0-9a-f]{16}\\z").match(id).hasMatch(), qPrintable(id));
            QVERIFY(isTurnId(id));
            seen.insert(id);
        }
        // A set drops duplicates, so one repeated id among the 50 would leave 49 here.
        QCOMPARE(seen.size(), 50);
    }

    void turnIdValidity_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("valid");
        QTest::newRow("one letter") << QJsonValue("a") << true;
        // The limit is inclusive: 1 + 127 characters make 128 and pass, 1 + 128 make 129 and fail.
        QTest::newRow("128") << QJsonValue(QString("a") + QString(127, 'b')) << true;
        QTest::newRow("129") << QJsonValue(QString("a") + QString(128, 'b')) << false;
        QTest::newRow("punctuation") << QJsonValue("t1_a.b:c-d") << true;
        // Dash and underscore are allowed inside an id, as the row above shows, but not as its
        // first character.
        QTest::newRow("leading dash") << QJsonValue("-a") << false;
        QTest::newRow("leading underscore") << QJsonValue("_a") << false;
        QTest::newRow("trailing line feed") << QJsonValue("abc\n") << false;
        QTest::newRow("inner space") << QJsonValue("a b") << false;
        QTest::newRow("non-ASCII letter") << QJsonValue("aé") << false;
        QTest::newRow("empty") << QJsonValue("") << false;
        // A JSON value that is not a string is refused, not converted to text first.
        QTest::newRow("number") << QJsonValue(7) << false;
        QTest::newRow("null") << QJsonValue() << false;
    }
    void turnIdValidity()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, valid);
        QCOMPARE(isTurnId(value), valid);
    }
};

QTEST_GUILESS_MAIN(TestRunEvents)
#include "tst_run_events.moc"
