// Sleeps that can be cut, on the system clock and on the tests' virtual clock: a
// cut sleep ends at the next turn of the event loop (never inside cut()), a sleep
// cut before it began ends at once, and an uncut one runs its whole time.

#include "core/detach.h"
#include "platform/clock.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QTest>
#include <QTimer>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

// Sleeps on the clock and raises the flag when the sleep is over.
QCoro::Task<void> sleepThenMark(Clock &clock, qint64 ms, std::shared_ptr<SleepCut> cut, std::shared_ptr<bool> over)
{
    co_await clock.sleepOrCut(ms, std::move(cut));
    *over = true;
}

}  // namespace

class TstClock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void systemSleepEndsOnceCut()
    {
        auto cut = std::make_shared<SleepCut>();
        auto over = std::make_shared<bool>(false);
        detach(sleepThenMark(qv::clock(), 60'000, cut, over));
        QTest::qWait(20);
        QVERIFY(!*over);
        cut->cut();
        QVERIFY2(!*over, "the sleeper ran inside cut()");
        // Well before the sleep's own time.
        QTRY_VERIFY_WITH_TIMEOUT(*over, kWaitBoundMs);
        QVERIFY(cut->isCut());
    }

    void systemSleepCutBeforeItBeginsEndsAtOnce()
    {
        auto cut = std::make_shared<SleepCut>();
        cut->cut();
        auto over = std::make_shared<bool>(false);
        detach(sleepThenMark(qv::clock(), 60'000, cut, over));
        QVERIFY(*over);
    }

    void systemSleepUncutRunsItsTime()
    {
        auto cut = std::make_shared<SleepCut>();
        auto over = std::make_shared<bool>(false);
        // A timer due before the sleep's end has fired by the time the sleeper
        // runs, however late both come.
        bool earlierTimerFired = false;
        bool firedFirst = false;
        QTimer::singleShot(60, [&earlierTimerFired] { earlierTimerFired = true; });
        auto sleeper = [](std::shared_ptr<SleepCut> c, std::shared_ptr<bool> o, bool *seen, bool *first) -> QCoro::Task<void> {
            co_await qv::clock().sleepOrCut(80, std::move(c));
            *first = *seen;
            *o = true;
        };
        detach(sleeper(cut, over, &earlierTimerFired, &firedFirst));
        QTRY_VERIFY_WITH_TIMEOUT(*over, kWaitBoundMs);
        QVERIFY(firedFirst);
        cut->cut();  // after the sleep: nothing to end
    }

    void virtualSleepMovesTimeUnlessCutFirst()
    {
        test::VirtualClock clock;
        auto over = std::make_shared<bool>(false);
        detach(sleepThenMark(clock, 5'000, std::make_shared<SleepCut>(), over));
        QTRY_VERIFY_WITH_TIMEOUT(*over, kWaitBoundMs);
        QCOMPARE(clock.monotonicMs(), 5'000);

        auto cut = std::make_shared<SleepCut>();
        cut->cut();
        *over = false;
        detach(sleepThenMark(clock, 7'000, cut, over));
        QVERIFY(*over);
        QCOMPARE(clock.monotonicMs(), 5'000);
        QCOMPARE(clock.sleeps(), (QList<qint64>{5'000, 7'000}));
    }
};

QTEST_MAIN(TstClock)
#include "tst_clock.moc"
