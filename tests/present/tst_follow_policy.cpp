/*
 * Feeds single scroll changes to qv::onScroll and checks both parts of the returned state: whether
 * the view still follows, and the remembered offset by which the next call can tell a move up from
 * a move down.
 */
#include "present/follow_policy.h"

#include <QTest>

using namespace qv;

class TestFollowPolicy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void onScroll_data()
    {
        QTest::addColumn<bool>("following");
        QTest::addColumn<int>("last");  // -1: none
        QTest::addColumn<bool>("attached");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("max");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("expectedLast");
        QTest::newRow("at the end") << true << 500 << true << 500 << 500 << true << 500;
        QTest::newRow("scrolled up far") << true << 500 << true << 300 << 500 << false << 300;
        QTest::newRow("scrolled up within 90") << true << 500 << true << 411 << 500 << true << 411;
        // 500 - 410 is 90, which already counts as far; 411 in the row above is 89 away and still
        // counts as near.
        QTest::newRow("exactly 90 away and up") << true << 500 << true << 410 << 500 << false << 410;
        QTest::newRow("back within 90 without a call") << false << 300 << true << 420 << 500 << true << 420;
        QTest::newRow("down while far keeps not following") << false << 100 << true << 200 << 500 << false << 200;
        QTest::newRow("down while far keeps following") << true << 100 << true << 200 << 500 << true << 200;
        QTest::newRow("content grows below") << true << 500 << true << 500 << 900 << true << 500;
        QTest::newRow("first change far away") << true << -1 << true << 0 << 900 << true << 0;
        // Offset 0 is 900 from the end, yet the state comes back unchanged because nothing is
        // attached.
        QTest::newRow("not attached") << true << 500 << false << 0 << 900 << true << 500;
    }
    void onScroll()
    {
        QFETCH(bool, following);
        QFETCH(int, last);
        QFETCH(bool, attached);
        QFETCH(int, offset);
        QFETCH(int, max);
        QFETCH(bool, expected);
        QFETCH(int, expectedLast);
        // Turns the table's -1 into an empty offset; value_or(-1) below maps it back.
        FollowState s{following, last < 0 ? std::nullopt : std::optional<int>(last)};
        // Qualified because the plain name would find this test slot, which takes no arguments.
        const FollowState next = qv::onScroll(s, attached, offset, max);
        QCOMPARE(next.following, expected);
        QCOMPARE(next.lastOffset.value_or(-1), expectedLast);
    }
};

QTEST_GUILESS_MAIN(TestFollowPolicy)
#include "tst_follow_policy.moc"
