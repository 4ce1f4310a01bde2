/*
 * Checks how FollowScroll keeps a scroll area at its end: a request first waits as pending, then
 * an animation carries it out, unless a move up of the bar comes between. The tests build a
 * Thread, put a FollowScroll on its area and set the bar's value directly in place of a user.
 * Those that look inside the animation create SteppedAnimations before anything else and drive it
 * frame by frame; the others let the event loop run.
 */
#include "support/stepped_animations.h"
#include "support/wait_bound.h"
#include "ui/run/follow_scroll.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;
using qv::test::SteppedAnimations;

namespace {

// Moves the stepped animations on a frame at a time until the condition holds (or
// a bound of frames far past any animation's length).
template <typename F>
bool stepUntil(SteppedAnimations &animations, F condition)
{
    // The condition is asked before each step, so one that already holds costs no frame. At most
    // 1000 steps of 16 are made, so an animation that never ends fails the test instead of hanging
    // it.
    for (int frame = 0; frame < 1000 && !condition(); ++frame) animations.step(16);
    return condition();
}

// Waits until a scroll asked for has been taken up and any animation it started
// is over: only then can the test tell that nothing moved.
bool settled(const FollowScroll &f)
{
    // qWaitFor runs the event loop between its polls, which is what lets a pending request be
    // taken up; it gives false once the bound has passed.
    return QTest::qWaitFor([&] { return !f.scrollPending() && !f.animating(); }, kWaitBoundMs);
}

struct Thread {
    QScrollArea area;
    QWidget *content = new QWidget;
    Thread()
    {
        content->setMinimumSize(200, 3000);
        // The area takes ownership of the content here and deletes it with itself. With 3000 of
        // content in a window 300 high, the bar's maximum is about 2700.
        area.setWidget(content);
        area.resize(300, 300);
        area.show();
        QCoreApplication::sendPostedEvents();
    }
    QScrollBar *bar() { return area.verticalScrollBar(); }
};

}  // namespace

class TestFollowScroll : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrollsToTheEndWhileFollowing()
    {
        SteppedAnimations animations;
        Thread t;
        FollowScroll f(&t.area);
        QVERIFY(f.following());
        QVERIFY(t.bar()->maximum() > 2000);
        f.scrollToEnd(false);
        QVERIFY(f.scrollPending());
        QCOMPARE(t.bar()->value(), 0);  // not before the next frame
        // The request is taken up in the event loop, which this wait runs; stepping earlier would
        // find no animation to move.
        QTRY_VERIFY_WITH_TIMEOUT(f.animating() && animations.isRunning(), kWaitBoundMs);
        QVERIFY(stepUntil(animations, [&] { return !f.animating(); }));
        QCOMPARE(t.bar()->value(), t.bar()->maximum());
        QVERIFY(f.following());
    }

    void userScrollUpStopsFollowing()
    {
        Thread t;
        FollowScroll f(&t.area);
        QSignalSpy changes(&f, &FollowScroll::followingChanged);
        // The bar starts at 0, so it has to go down before the next value can be a move up.
        t.bar()->setValue(t.bar()->maximum());
        t.bar()->setValue(t.bar()->maximum() - 500);
        QVERIFY(!f.following());
        // Following was on from the start, so the jump to the end announces nothing and only the
        // move up counts.
        QCOMPARE(changes.size(), 1);
        f.scrollToEnd(false);
        QVERIFY(settled(f));
        QCOMPARE(t.bar()->value(), t.bar()->maximum() - 500);
        // Back within 90 of the end: following again without any call.
        t.bar()->setValue(t.bar()->maximum() - 60);
        QVERIFY(f.following());
        QCOMPARE(changes.size(), 2);
    }

    void forcedScrollResumesFollowing()
    {
        Thread t;
        FollowScroll f(&t.area);
        t.bar()->setValue(1000);
        t.bar()->setValue(200);
        QVERIFY(!f.following());
        f.scrollToEnd(true);
        // Following is back at once, before the bar has moved.
        QVERIFY(f.following());
        QTRY_COMPARE_WITH_TIMEOUT(t.bar()->value(), t.bar()->maximum(), kWaitBoundMs);
    }

    void scrollUpBeforeTheFrameCancelsIt()
    {
        Thread t;
        FollowScroll f(&t.area);
        t.bar()->setValue(t.bar()->maximum());
        f.scrollToEnd(false);
        t.bar()->setValue(100);  // the user, before the frame comes
        QVERIFY(settled(f));
        QCOMPARE(t.bar()->value(), 100);
        QVERIFY(!f.following());
    }

    void scrollUpDuringTheAnimationStopsIt()
    {
        SteppedAnimations animations;
        Thread t;
        FollowScroll f(&t.area);
        f.scrollToEnd(false);
        QTRY_VERIFY_WITH_TIMEOUT(f.animating() && animations.isRunning(), kWaitBoundMs);
        // Beyond 50, the later move to at - 40 stays above 0 (51 gives 11), so the bar doesn't
        // clamp it.
        QVERIFY(stepUntil(animations, [&] { return t.bar()->value() > 50; }));
        const int at = t.bar()->value();
        if (t.bar()->maximum() - at < kFollowThreshold) QSKIP("animation ended before the user could move");
        t.bar()->setValue(at - 40);
        QVERIFY(!f.following());
        QVERIFY(!f.animating());
        // Steps past the animation's whole length: one still running would carry the bar away from
        // at - 40.
        animations.step(FollowScroll::kAnimationMs + 50);
        QVERIFY(settled(f));
        QCOMPARE(t.bar()->value(), at - 40);
    }

    void growingContentKeepsFollowing()
    {
        Thread t;
        FollowScroll f(&t.area);
        t.bar()->setValue(t.bar()->maximum());
        t.content->setMinimumSize(200, 6000);
        t.content->resize(200, 6000);
        QCoreApplication::sendPostedEvents();
        // The range grew by 3000 while the value stayed, so the end is far off although the bar
        // never moved up.
        QVERIFY(t.bar()->maximum() - t.bar()->value() > 90);
        QVERIFY(f.following());
        f.scrollToEnd(false);
        QTRY_COMPARE_WITH_TIMEOUT(t.bar()->value(), t.bar()->maximum(), kWaitBoundMs);
    }

    void withoutAScrollingViewNothingHappens()
    {
        // The cast picks the scroll bar constructor, as a bare nullptr would fit the scroll area
        // one too.
        FollowScroll none(static_cast<QScrollBar *>(nullptr));
        QVERIFY(!none.attached());
        none.scrollToEnd(true);
        QVERIFY(settled(none));
        QVERIFY(none.following());

        auto *t = new Thread;
        FollowScroll f(&t->area);
        f.scrollToEnd(false);
        delete t;  // the view goes before the frame
        QVERIFY(settled(f));
        QVERIFY(!f.attached());
    }

    void disposeStopsListening()
    {
        Thread t;
        FollowScroll f(&t.area);
        f.dispose();
        // The same kind of move up ends following in the tests above; after dispose() it changes
        // nothing, and even a forced scroll leaves the bar at 100.
        t.bar()->setValue(1000);
        t.bar()->setValue(100);
        QVERIFY(f.following());
        f.scrollToEnd(true);
        QVERIFY(settled(f));
        QCOMPARE(t.bar()->value(), 100);
    }
};

QTEST_MAIN(TestFollowScroll)
#include "tst_follow_scroll.moc"
