#include "present/live_rows.h"

#include <QTest>

using namespace qv;

namespace {
LoopEvent tok(const char *t) { return LoopEvent(LoopKind::token, QString::fromUtf8(t)); }
}  // namespace

class TestLiveRows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void durations_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("1500") << qint64(1500) << "2s";
        QTest::newRow("59500") << qint64(59500) << "1:00";
        QTest::newRow("61000") << qint64(61000) << "1:01";
        QTest::newRow("75000") << qint64(75000) << "1:15";
        QTest::newRow("hour") << qint64(3600000) << "60:00";
    }
    void durations()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(fmtDur(ms), text);
    }

    void thoughtsEqualByCaseAndSpacing()
    {
        QCOMPARE(thoughtIdentity(QStringLiteral("  Check  the\nTests ")), thoughtIdentity(QStringLiteral("check the tests")));
    }

    void answerAfterFinal()
    {
        const QList<LoopEvent> events{tok("Hello"), LoopEvent(LoopKind::finalAnswer, QJsonValue()), tok("Wor"),
                                      tok("ld\nmore")};
        const auto parts = liveAnswerParts(events);
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts[0].start, 2);
        QCOMPARE(parts[0].settled, QStringLiteral("World"));
        QCOMPARE(parts[0].tail, QStringLiteral("more"));
    }

    void sayDiscardsAndPhaseSplits()
    {
        QVERIFY(liveAnswerParts({tok("a"), LoopEvent(LoopKind::say, QStringLiteral("hi"))}).isEmpty());
        const auto parts = liveAnswerParts(
            {tok("one"), LoopEvent(LoopKind::phase, QStringLiteral("image_description")), tok("two")});
        QCOMPARE(parts.size(), 2);
        QVERIFY(!parts[0].imageDescription);
        QVERIFY(parts[1].imageDescription);
        QCOMPARE(parts[1].start, 2);
        QCOMPARE(parts[1].tail, QStringLiteral("two"));
    }
};

QTEST_GUILESS_MAIN(TestLiveRows)
#include "tst_live_rows.moc"
