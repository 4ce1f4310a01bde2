/*
 * Tests the JSON helpers: parsing a text that holds one value of whatever kind, strict readers
 * that throw on a wrong type, lenient readers that fall back instead, and a writer that keeps
 * insertion order. Qt Test runs the private slots as tests, and a slot ending in _data first fills
 * the table whose rows the slot of the same name fetches one at a time.
 */
#include "core/json_util.h"

#include <QTest>

using namespace qv;

class TestJsonUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parseAny_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("form");
        QTest::newRow("number") << QByteArray("42") << true << "42";
        // Whole doubles print without fraction or exponent, so 3.0 gives 3 and 1e3 gives 1000.
        QTest::newRow("whole float") << QByteArray("3.0") << true << "3";
        QTest::newRow("exponent") << QByteArray("1e3") << true << "1000";
        QTest::newRow("fraction") << QByteArray("2.5") << true << "2.5";
        QTest::newRow("text") << QByteArray("\"hi\"") << true << "hi";
        QTest::newRow("null") << QByteArray("null") << true << "null";
        QTest::newRow("true") << QByteArray(" true ") << true << "true";
        // The expected text has its keys sorted: b is written first but a comes out first.
        QTest::newRow("object") << QByteArray("{\"b\":1,\"a\":[true]}") << true << "{\"a\":[true],\"b\":1}";
        // This would be valid between list brackets, so accepting bare values must not let it
        // through.
        QTest::newRow("two values") << QByteArray("1,2") << false << "";
        QTest::newRow("empty") << QByteArray("") << false << "";
        QTest::newRow("garbage") << QByteArray("<html>") << false << "";
        QTest::newRow("cut") << QByteArray("{\"a\":") << false << "";
    }
    void parseAny()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(QString, form);
        const auto v = json::parseAny(text);
        // Compared before the dereference below, since the optional is empty for a refused text.
        QCOMPARE(v.has_value(), ok);
        if (ok) QCOMPARE(json::textForm(*v), form);
        else QVERIFY_THROWS_EXCEPTION(json::JsonFormatError, json::parseAnyOrThrow(text));
    }

    void strictReaders()
    {
        const QJsonObject o{{"s", "x"}, {"n", 3.0}, {"f", 2.5}, {"b", true}, {"z", QJsonValue::Null}, {"l", QJsonArray{1, "a"}}};
        QCOMPARE(json::strictStr(o, "s"), QString("x"));
        QCOMPARE(json::strictStr(o, "z", "d"), QString("d"));       // null is absent
        QCOMPARE(json::strictStr(o, "missing", "d"), QString("d"));
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, json::strictStr(o, "n"));
        // A double with a whole value passes as an integer; 2.5 in the next check throws.
        QCOMPARE(json::strictInt(o, "n"), 3);
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, json::strictInt(o, "f"));
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, json::strictBool(o, "s"));
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, json::strictObjectList(o, "l"));
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, json::strictOptObject(o, "l"));
    }

    void lenientReaders()
    {
        const QJsonObject o{{"s", ""}, {"t", "  "}, {"n", 7}, {"b", "true"}, {"l", QJsonArray{1, "a", QJsonObject{{"k", 1}}}}};
        QVERIFY(!json::nonEmptyStr(o, "s"));
        QVERIFY(!json::nonBlankStr(o, "t"));
        QCOMPARE(json::anyText(o, "n"), QString("7"));
        QVERIFY(!json::flag(o, "b"));  // the text "true" is not true
        // Entries of another kind are skipped, not refused: of 1, "a" and an object, one text and
        // one object remain.
        QCOMPARE(json::textEntries(o, "l"), QStringList{"a"});
        QCOMPARE(json::objectEntries(o, "l").size(), 1);
        // The member exists but is a text, so the given default is returned.
        QCOMPARE(json::integer(o, "s", -1), -1);
    }

    void orderedWriterKeepsOrder()
    {
        json::OrderedObject inner;
        inner.insert("z", 1).insert("a", "x\"y");
        json::OrderedObject o;
        // Inserting second again replaces its value and keeps its first place, so it is written
        // before first, with false.
        o.insert("second", true).insert("first", inner).insert("second", false);
        QCOMPARE(o.toJson(), QByteArray("{\"second\":false,\"first\":{\"z\":1,\"a\":\"x\\\"y\"}}"));
    }
};

QTEST_GUILESS_MAIN(TestJsonUtil)
#include "tst_json_util.moc"
