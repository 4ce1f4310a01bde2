// The one-time completion under the run stream and the MCP bridge: waiters come
// back from the event loop, never inside finish(), and a waiter that comes late
// does not wait.

#include "core/one_shot.h"
#include "support/coro_test.h"

#include <QCoroTask>
#include <QTest>

#include <memory>

using namespace qv;

namespace {

QCoro::Task<void> waitOn(std::shared_ptr<OneShot> shot, int *resumed)
{
    co_await shot->wait();
    ++*resumed;
}

}  // namespace

class TstOneShot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void waitersResumeFromTheLoop()
    {
        auto shot = std::make_shared<OneShot>();
        int resumed = 0;
        QCoro::Task<void> first = waitOn(shot, &resumed);
        QCoro::Task<void> second = waitOn(shot, &resumed);
        QCOMPARE(resumed, 0);
        shot->finish();
        shot->finish();
        QCOMPARE(resumed, 0);  // not inside finish()
        QVERIFY(shot->isDone());
        test::run(std::move(first));
        test::run(std::move(second));
        QCOMPARE(resumed, 2);

        // After completion a waiter goes on at once.
        QCoro::Task<void> late = waitOn(shot, &resumed);
        QCOMPARE(resumed, 3);
        test::run(std::move(late));
    }
};

QTEST_GUILESS_MAIN(TstOneShot)
#include "tst_one_shot.moc"
