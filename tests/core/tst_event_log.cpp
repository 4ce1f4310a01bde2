// The shared event log of a run and the cursor its readers keep.

#include "core/event_log.h"

#include <QJsonObject>
#include <QTest>

using namespace qv;

namespace {

LoopEvent token(const QString &text) { return LoopEvent(LoopKind::token, text); }

QStringList texts(const EventLog &log)
{
    QStringList out;
    for (const LoopEvent &e : log) out << e.text();
    return out;
}

}  // namespace

class TstEventLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A copy is the same log: what the run appends, every holder holds, in the same
    // storage (nothing is copied to share it or to grow it).
    void holdersShareTheEvents()
    {
        EventLog run;
        run.append(token("a"));
        const EventLog view = run;
        for (int i = 0; i < 1000; ++i) run << token(QString::number(i));
        QCOMPARE(view.size(), 1001);
        QVERIFY(view.sameLog(run));
        QCOMPARE(&view.at(500), &run.at(500));
        QCOMPARE(view.last().text(), QStringLiteral("999"));
        QVERIFY(view.at(7).sameEvent(run.at(7)));
    }

    // Anything but growth gives the holder that makes it a log of its own: the other
    // holders keep the events as they read them.
    void otherChangesLeaveOtherHoldersAlone_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("clear") << "clear" << QStringList();
        QTest::newRow("remove") << "remove" << QStringList{"a", "c"};
        QTest::newRow("replace") << "replace" << QStringList{"a", "B", "c"};
    }
    void otherChangesLeaveOtherHoldersAlone()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, after);
        EventLog run{token("a"), token("b"), token("c")};
        const EventLog view = run;
        if (change == "clear") run.clear();
        if (change == "remove") run.removeAt(1);
        if (change == "replace") run.replace(1, token("B"));
        QCOMPARE(texts(run), after);
        QCOMPARE(texts(view), (QStringList{"a", "b", "c"}));
        QVERIFY(!view.sameLog(run));
        // The log goes on growing apart from the old one.
        run.append(token("d"));
        QCOMPARE(view.size(), 3);
        QCOMPARE(run.last().text(), QStringLiteral("d"));
    }

    // A log held by nobody else changes in place; a list it was made of stays the caller's.
    void aLoneLogAndItsList()
    {
        QList<LoopEvent> list{token("a"), token("b")};
        EventLog log(list);
        log.append(token("c"));
        log.removeAt(0);
        QCOMPARE(list.size(), 2);
        QCOMPARE(texts(log), (QStringList{"b", "c"}));
        const QList<LoopEvent> kept = log.toList();
        log.clear();
        QVERIFY(log.isEmpty());
        QCOMPARE(kept.size(), 2);
    }

    // A reader reads on from where it stopped while the log only grew, and reads again
    // from the start once the log it is given no longer begins with what it read.
    void cursorReadsOnOrAgain()
    {
        EventLog run{token("a"), token("b")};
        EventCursor cursor;
        QVERIFY(cursor.carriesOn(run));
        cursor.readAll(run);
        QCOMPARE(cursor.count(), 2);
        run.append(token("c"));
        QVERIFY(cursor.carriesOn(run));

        // The same events in another log (a list handed on): still carried on.
        const EventLog copied(run.toList());
        QVERIFY(cursor.carriesOn(copied));
        // Equal events are not the same events.
        QVERIFY(!cursor.carriesOn(EventLog{token("a"), token("b")}));
        // Shorter than what was read.
        QVERIFY(!cursor.carriesOn(EventLog{run.at(0)}));

        // The run's log is changed (a preview's event taken back, a question marked).
        const EventLog before = run;
        run.replace(1, token("B"));
        QVERIFY(!cursor.carriesOn(run));
        QVERIFY(cursor.carriesOn(before));
        run = before;
        run.removeAt(0);
        QVERIFY(!cursor.carriesOn(run));
        run.clear();
        QVERIFY(!cursor.carriesOn(run));

        cursor.reset();
        QCOMPARE(cursor.count(), 0);
        QVERIFY(cursor.carriesOn(run));
    }
};

QTEST_GUILESS_MAIN(TstEventLog)
#include "tst_event_log.moc"
