#include "core/json_util.h"
#include "tools/canonical.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

using namespace qv;

namespace {

QJsonValue parsed(const char *text)
{
    auto v = json::parseAny(QByteArray(text));
    if (!v) qFatal("test JSON does not parse: %s", text);
    return *v;
}

QString units(std::initializer_list<char16_t> list)
{
    QString s;
    for (char16_t u : list) s.append(QChar(u));
    return s;
}

}  // namespace

class TestCanonical : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Values parsed from JSON text, encoded canonically.
    void encodesParsed_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("member order") << QByteArray(R"({"b":[1,true,null],"a":"x"})") << QByteArray(R"({"a":"x","b":[1,true,null]})");
        QTest::newRow("member order reversed") << QByteArray(R"({"a":"x","b":[1,true,null]})") << QByteArray(R"({"a":"x","b":[1,true,null]})");
        QTest::newRow("spaces dropped") << QByteArray(" { \"k\" : [ 1 , 2 ] , \"j\" : { } } ") << QByteArray(R"({"j":{},"k":[1,2]})");
        QTest::newRow("empty map") << QByteArray("{}") << QByteArray("{}");
        QTest::newRow("empty list") << QByteArray("[]") << QByteArray("[]");
        QTest::newRow("empty text") << QByteArray(R"("")") << QByteArray(R"("")");
        QTest::newRow("scalars") << QByteArray("[null,true,false,0,-7,123456789]") << QByteArray("[null,true,false,0,-7,123456789]");
        QTest::newRow("whole float") << QByteArray("2.0") << QByteArray("2");
        QTest::newRow("exponent") << QByteArray("1e3") << QByteArray("1000");
        QTest::newRow("negative zero") << QByteArray("-0.0") << QByteArray("0");
        QTest::newRow("negative whole float") << QByteArray("-42.000") << QByteArray("-42");
        QTest::newRow("integer beyond 2^53 kept exact") << QByteArray("9007199254740993") << QByteArray("9007199254740993");
        QTest::newRow("int64 extremes") << QByteArray("[9223372036854775807,-9223372036854775808]") << QByteArray("[9223372036854775807,-9223372036854775808]");
        QTest::newRow("whole float beyond int64") << QByteArray("1e20") << QByteArray("100000000000000000000");
        QTest::newRow("key order by case") << QByteArray(R"({"a":1,"B":2,"aa":3,"é":4})") << QByteArray(R"({"B":2,"a":1,"aa":3,"\u00e9":4})");
        QTest::newRow("prefix key first") << QByteArray(R"({"ab":1,"a":2,"":3})") << QByteArray(R"({"":3,"a":2,"ab":1})");
        // U+FF61 sorts before U+1F600 by code point, although its UTF-16 unit sorts after the surrogates.
        QTest::newRow("code point order above U+FFFF") << QByteArray("{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}")
                                                         << QByteArray(R"({"\uff61":2,"\ud83d\ude00":1})");
        QTest::newRow("nested maps sorted") << QByteArray(R"({"z":{"y":1,"x":[{"d":1,"c":2}]}})") << QByteArray(R"({"z":{"x":[{"c":2,"d":1}],"y":1}})");
        QTest::newRow("control escapes") << QByteArray(R"("a\tb\fc\u000bd\ne\rf\bg\u0001")") << QByteArray(R"("a\tb\fc\u000bd\ne\rf\bg\u0001")");
        // (Not a raw literal: moc misreads a backslash before a quote inside one.)
        QTest::newRow("quote and backslash") << QByteArray("\"say \\\"hi\\\" \\\\ there\"") << QByteArray("\"say \\\"hi\\\" \\\\ there\"");
        QTest::newRow("slash unchanged") << QByteArray(R"("a\/b/c")") << QByteArray(R"("a/b/c")");
        QTest::newRow("delete escaped") << QByteArray("\"\x7f\"") << QByteArray(R"("\u007f")");
        QTest::newRow("accent") << QByteArray("\"caf\xC3\xA9\"") << QByteArray(R"("caf\u00e9")");
        QTest::newRow("arabic") << QByteArray("\"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\"") << QByteArray(R"("\u0633\u0644\u0627\u0645")");
        QTest::newRow("emoji as pair") << QByteArray("\"\xF0\x9F\x98\x80\"") << QByteArray(R"("\ud83d\ude00")");
        QTest::newRow("upper-case escapes read") << QByteArray(R"("\u00C9")") << QByteArray(R"("\u00c9")");
        QTest::newRow("BMP top") << QByteArray("\"\xEF\xBF\xBF\"") << QByteArray(R"("\uffff")");
        // Qt's parser keeps escaped unpaired surrogates as they are (checked), so they arrive as themselves.
        QTest::newRow("escaped lone high surrogate") << QByteArray(R"("x\ud800")") << QByteArray(R"("x\ud800")");
        QTest::newRow("escaped lone low surrogate") << QByteArray(R"("\udc00y")") << QByteArray(R"("\udc00y")");
        QTest::newRow("escaped reversed pair") << QByteArray(R"("\ude00\ud83d")") << QByteArray(R"("\ude00\ud83d")");
        QTest::newRow("escaped pair") << QByteArray(R"("\ud83d\ude00")") << QByteArray(R"("\ud83d\ude00")");
        QTest::newRow("escaped surrogate key") << QByteArray(R"({"\ud800":1,"\uffff":2})") << QByteArray(R"({"\ud800":1,"\uffff":2})");
    }
    void encodesParsed()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(canonicalBytes(parsed(input.constData())), expected);
    }

    // Values built in memory, where the parser cannot stand in the way.
    void encodesBuilt()
    {
        // A lone high surrogate at the very end of a text.
        QCOMPARE(canonicalBytes(QJsonValue(units({u'a', 0xD83D}))), QByteArray(R"("a\ud83d")"));
        // A high surrogate followed by something that is not a low one.
        QCOMPARE(canonicalBytes(QJsonValue(units({0xD83D, u'b'}))), QByteArray(R"("\ud83db")"));
        // Lone surrogate keys sort as their own code points: U+D800 < U+E000 < U+10000.
        QJsonObject o;
        o.insert(units({0xD800, 0xDC00}), 1);  // U+10000
        o.insert(units({0xE000}), 2);
        o.insert(units({0xDC00}), 3);          // lone low surrogate U+DC00
        o.insert(units({0xD800}), 4);          // lone high surrogate U+D800
        QCOMPARE(canonicalBytes(o), QByteArray(R"({"\ud800":4,"\udc00":3,"\ue000":2,"\ud800\udc00":1})"));
        QCOMPARE(canonicalBytes(QJsonValue(-0.0)), QByteArray("0"));
        QCOMPARE(canonicalBytes(QJsonValue(qint64(-9007199254740993))), QByteArray("-9007199254740993"));
    }

    // Qt's reader keeps a key twice when one spelling is escaped and the other is
    // not (and then a lookup finds only one of them): the canonical text still
    // holds each key once, with the value the client reads for it, and reads back
    // to itself.
    void keyTwiceFromTheReader_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("two keys, both spellings") << QByteArray("{\"\\ud83d\\ude00\":1,\"\\uff61\":2,\"\xF0\x9F\x98\x80\":3,\"\xEF\xBD\xA1\":4}");
        QTest::newRow("with plain keys") << QByteArray("{\"a\":0,\"\\u00e9\":1,\"\\uff61\":2,\"\xC3\xA9\":3,\"\xEF\xBD\xA1\":4,\"z\":5}");
    }
    void keyTwiceFromTheReader()
    {
        QFETCH(QByteArray, input);
        const QJsonObject o = parsed(input.constData()).toObject();
        QJsonObject asRead;
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) asRead.insert(it.key(), o.value(it.key()));
        const QByteArray out = canonicalBytes(o);
        QCOMPARE(out, canonicalBytes(asRead));
        QCOMPARE(canonicalBytes(parsed(out.constData())), out);
        // Nested, too.
        QCOMPARE(canonicalBytes(QJsonArray{QJsonObject{{QStringLiteral("m"), o}}}),
                 "[{\"m\":" + canonicalBytes(asRead) + "}]");
    }

    void compareByCodePointOrders()
    {
        QVERIFY(compareByCodePoint(QStringLiteral("\uFF61"), units({0xD83D, 0xDE00})) < 0);
        QVERIFY(compareByCodePoint(units({0xD83D, 0xDE00}), QStringLiteral("\uFF61")) > 0);
        QVERIFY(compareByCodePoint(QStringLiteral("a"), QStringLiteral("aa")) < 0);
        QVERIFY(compareByCodePoint(QStringLiteral("B"), QStringLiteral("a")) < 0);
        QCOMPARE(compareByCodePoint(QStringLiteral("same"), QStringLiteral("same")), 0);
        QCOMPARE(compareByCodePoint(QString(), QString()), 0);
        // A lone low surrogate (U+DC00) sorts after a lone high one and before U+E000 and any pair.
        QVERIFY(compareByCodePoint(units({0xDC00}), units({0xD800})) > 0);
        QVERIFY(compareByCodePoint(units({0xDC00}), units({0xE000})) < 0);
        QVERIFY(compareByCodePoint(units({0xDC00}), units({0xD83D, 0xDE00})) < 0);
    }

    void refuses_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fraction") << parsed("2.5") << "float leaf not allowed";
        QTest::newRow("deep fraction") << parsed(R"({"a":[1,{"b":[0.1]}],"c":"ok"})") << "float leaf not allowed";
        QTest::newRow("fraction after good members") << parsed(R"([1,2,3,"x",-0.5])") << "float leaf not allowed";
        QTest::newRow("tiny fraction") << QJsonValue(1e-300) << "float leaf not allowed";
        QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << "float leaf not allowed";
        QTest::newRow("not a number") << QJsonValue(std::nan("")) << "float leaf not allowed";
        QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << "unsupported type undefined";
    }
    void refuses()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, reason);
        try {
            const QByteArray out = canonicalBytes(value);
            QFAIL(qPrintable(QStringLiteral("encoded as ") + QString::fromUtf8(out)));
        } catch (const CanonicalError &e) {
            QCOMPARE(e.message(), reason);
        }
        QVERIFY_THROWS_EXCEPTION(CanonicalError, argsHash(value));
    }

    void outputIsPrintableAscii()
    {
        QString all;
        for (char16_t u = 0; u < 0x800; ++u) all.append(QChar(u));
        all.append(units({0xD83D, 0xDE00, 0xDFFF, 0xD800}));
        const QByteArray out = canonicalBytes(QJsonObject{{all, all}});
        for (char c : out) QVERIFY2(c >= 0x20 && c <= 0x7E, qPrintable(QString::number(int(c))));
        // And it reads back as the same text.
        const QJsonObject back = QJsonDocument::fromJson(out).object();
        QCOMPARE(back.value(all).toString(), all);
    }

    void argsHashKnownAnswers()
    {
        QCOMPARE(argsHash(QJsonObject{}), QStringLiteral("sha256:") + QString::fromLatin1(QCryptographicHash::hash("{}", QCryptographicHash::Sha256).toHex()));
        QCOMPARE(argsHash(QJsonObject{}), QStringLiteral("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
        // The hash does not depend on member order or on 2.0 against 2.
        QCOMPARE(argsHash(parsed(R"({"path":"a.txt","n":2.0})")), argsHash(parsed(R"({"n":2,"path":"a.txt"})")));
        QVERIFY(argsHash(parsed(R"({"n":3})")) != argsHash(parsed(R"({"n":2})")));
    }

    // The token of the committed signature vectors: its canonical bytes were
    // written by an independent encoder when the vectors were made.
    void fixtureTokenBytes()
    {
        QFile tokenFile(QStringLiteral(QV_TEST_DATA_DIR "/cap/token.json"));
        QFile bytesFile(QStringLiteral(QV_TEST_DATA_DIR "/cap/token.canonical"));
        QVERIFY(tokenFile.open(QIODevice::ReadOnly));
        QVERIFY(bytesFile.open(QIODevice::ReadOnly));
        QCOMPARE(canonicalBytes(QJsonDocument::fromJson(tokenFile.readAll()).object()), bytesFile.readAll());
    }
};

QTEST_GUILESS_MAIN(TestCanonical)
#include "tst_canonical.moc"
