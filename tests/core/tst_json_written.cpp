// JSON as it was written: member and entry texts found in the text a value was
// parsed from, and arguments that keep the written form of their numbers.

#include "core/json_util.h"
#include "core/json_written.h"
#include "core/models.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

QJsonObject parsed(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }
// JSON text written with single quotes where JSON has double quotes.
QByteArray j(QByteArray text) { return text.replace('\'', '"'); }

}  // namespace

class TstJsonWritten : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The member's text is the one the parsed object's lookup sees.
    void memberText_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("text");  // "<none>" when there is none
        QTest::newRow("number") << j("{'a':5.0}") << "a" << QByteArray("5.0");
        QTest::newRow("blanks around") << QByteArray(" {\n \"a\" :\t1e3 ,\"b\":2}\n") << "a" << QByteArray("1e3");
        QTest::newRow("after nested values")
            << QByteArray("{\"x\":{\"a\":1,\"s\":\"}\\\"{[\"},\"l\":[1,[2,{\"a\":3}]],\"a\":-2.50}") << "a"
            << QByteArray("-2.50");
        QTest::newRow("object value") << j("{'args':{'limit':10.0,'p':'a,b'},'z':1}") << "args"
                                      << j("{'limit':10.0,'p':'a,b'}");
        QTest::newRow("escaped key") << j("{'\\u006cimit':7.0}") << "limit" << QByteArray("7.0");
        QTest::newRow("key written twice") << j("{'a':1,'b':2,'a':3.0}") << "a" << QByteArray("3.0");
        QTest::newRow("missing") << j("{'b':1}") << "a" << QByteArray("<none>");
        QTest::newRow("empty object") << QByteArray("{}") << "a" << QByteArray("<none>");
        QTest::newRow("a list") << j("[{'a':1}]") << "a" << QByteArray("<none>");
        QTest::newRow("cut") << j("{'a':5.0") << "a" << QByteArray("<none>");
    }
    void memberText()
    {
        QFETCH(QByteArray, object);
        QFETCH(QString, key);
        QFETCH(QByteArray, text);
        const auto found = json::memberText(object, key);
        QCOMPARE(found ? found->toByteArray() : QByteArray("<none>"), text);
        if (found) QCOMPARE(*json::parseAny(found->toByteArray()), parsed(object).value(key));
    }

    void entryTexts()
    {
        const QByteArray list = j("[ {'a':[1,2]} , 'x,]' ,3.0,[]]");
        const QList<QByteArrayView> entries = json::entryTexts(list);
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries.at(0).toByteArray(), j("{'a':[1,2]}"));
        QCOMPARE(entries.at(1).toByteArray(), j("'x,]'"));
        QCOMPARE(entries.at(2).toByteArray(), QByteArray("3.0"));
        QCOMPARE(entries.at(3).toByteArray(), QByteArray("[]"));
        QVERIFY(json::entryTexts("[]").isEmpty());
        QVERIFY(json::entryTexts(j("{'a':1}")).isEmpty());
        QVERIFY(json::entryTexts("[1,2").isEmpty());
    }

    // Numbers written with a fraction keep that form; everything else stays as parsed.
    void writtenNumbers()
    {
        const QByteArray text = j("{'offset':5.0,'limit':3,'port':9876.0,'big':1e3,'half':2.5,'name':'7.0','o':{'n':1.0}}");
        const QJsonObject written = json::withWrittenNumbers(parsed(text), text);
        QCOMPARE(written.value("offset"), QJsonValue("5.0"));
        QCOMPARE(written.value("port"), QJsonValue("9876.0"));
        QCOMPARE(written.value("big"), QJsonValue("1e3"));
        QCOMPARE(written.value("limit"), QJsonValue(3));
        QCOMPARE(written.value("half"), QJsonValue(2.5));
        QCOMPARE(written.value("name"), QJsonValue("7.0"));
        QCOMPARE(written.value("o"), QJsonValue(QJsonObject{{"n", 1}}));
        // Without the text, or with a text that does not hold the object, nothing changes.
        QCOMPARE(json::withWrittenNumbers(parsed(text), {}), parsed(text));
        QCOMPARE(json::withWrittenNumbers(QJsonObject{{"offset", 4}}, text), (QJsonObject{{"offset", 4}}));
    }

    // A payload read from its text keeps each call's arguments as written, on
    // both roads of a call (a client tool request and a pending approval).
    void payloadCallsKeepTheirText()
    {
        const QByteArray text = j("{'answer':'','success':false,\n"
                                  " 'pending_client_tools':{'request_id':'rq','calls':[\n"
                                  "  {'id':'c1','name':'read_file','arguments':{'path':'a','offset':2.0}},\n"
                                  "  {'id':'c2','name':'git_log','arguments':{'limit':10}}]},\n"
                                  " 'pending_approval':{'approval_id':'ap','pending':[\n"
                                  "  {'id':'s','name':'run_shell','arguments':{'command':'make','timeout':90.0}}]}}");
        const FinalPayload p = FinalPayload::fromJson(parsed(text), text);
        QVERIFY(p.pendingClientTools && p.pendingApproval);
        const QList<PendingCall> &calls = p.pendingClientTools->calls;
        QCOMPARE(calls.at(0).arguments.value("offset"), QJsonValue(2));
        QCOMPARE(calls.at(0).writtenArguments().value("offset"), QJsonValue("2.0"));
        QCOMPARE(calls.at(1).writtenArguments().value("limit"), QJsonValue(10));
        QCOMPARE(p.pendingApproval->pending.at(0).writtenArguments().value("timeout"), QJsonValue("90.0"));
        // Read without its text, a call has only the parsed values.
        const FinalPayload bare = FinalPayload::fromJson(parsed(text));
        QCOMPARE(bare.pendingClientTools->calls.at(0).writtenArguments().value("offset"), QJsonValue(2));
    }
};

QTEST_GUILESS_MAIN(TstJsonWritten)
#include "tst_json_written.moc"
