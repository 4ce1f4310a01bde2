/*
 * Puts rows of known height under a stacking layout, changes one thing, runs a layout pass and
 * checks both the outcome and its cost. The outcome is the geometry of the visible rows, which
 * verifyStacked works out again from the margin, the gap and the row heights. The cost is the
 * growth of the layout's placements() counter across the pass, so the baseline must be read once
 * the window is exposed and the first pass is over.
 */
#include "ui/run/row_stack.h"

#include <QTest>
#include <QWidget>

using namespace qv;

namespace {

// A row as tall as it is told to be, at any width.
class Row : public QWidget {
public:
    explicit Row(int height) : m_height(height)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The policy flag, the two height-for-width overrides and sizeHint() all lead to m_height,
        // so a layout gets the same height whichever it asks.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setRowHeight(int height)
    {
        m_height = height;
        // Tells the parent's layout that the size hint changed; a new m_height alone gives it no
        // notice.
        updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return m_height; }
    QSize sizeHint() const override { return {100, m_height}; }

private:
    int m_height;
};

constexpr int kMargin = 5;
constexpr int kGap = 4;

// Where each row must stand: one under the other, the hidden ones left out.
void verifyStacked(const QWidget &host, const QList<Row *> &rows)
{
    // With the first heights 20 and 27, the rows start at y = 5, then 5 + 20 + 4 = 29, then 29 +
    // 27 + 4 = 60.
    int y = kMargin;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Row *row = rows.at(i);
        // A hidden row takes neither height nor gap, so the next one moves up into its place.
        if (row->isHidden()) continue;
        const QRect want(kMargin, y, host.width() - 2 * kMargin, row->heightForWidth(0));
        // The first misplaced row ends the walk, but QVERIFY2 returns only from this helper, not
        // from the test that called it.
        QVERIFY2(row->geometry() == want, qPrintable(QStringLiteral("row %1 at %2,%3 %4x%5, not %6,%7 %8x%9")
                                                         .arg(i).arg(row->x()).arg(row->y()).arg(row->width()).arg(row->height())
                                                         .arg(want.x()).arg(want.y()).arg(want.width()).arg(want.height())));
        y += want.height() + kGap;
    }
}

}  // namespace

class TestRowStack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A pass places again only the rows that grew, shrank, came, went or were
    // moved away from their place, and those below them; every row still ends
    // exactly where the stack puts it.
    void onlyChangedRowsArePlacedAgain_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("placed");  // rows placed by the pass after the change
        QTest::newRow("the last row grows") << "grow" << 19 << 1;
        // Rows 10 to 19 are placed: the one that grew and the nine below it.
        QTest::newRow("a middle row grows") << "grow" << 10 << 10;
        QTest::newRow("the first row shrinks") << "shrink" << 0 << 20;
        // The hidden row itself is not placed, only rows 13 to 19; showing it again adds it back,
        // which makes 8.
        QTest::newRow("a middle row is hidden") << "hide" << 12 << 7;
        QTest::newRow("a hidden row is shown again") << "hideShow" << 12 << 8;
        // Its height is unchanged, so the rows below keep their places and only this one is put
        // back.
        QTest::newRow("a row moved by hand") << "move" << 6 << 1;
        QTest::newRow("a row resized by hand") << "resize" << 6 << 1;
        QTest::newRow("a row joins at the end") << "append" << 20 << 1;
        // Old rows 4 to 19 move up, which makes 16.
        QTest::newRow("a row leaves") << "remove" << 3 << 16;
        QTest::newRow("the stack is narrower") << "narrow" << -1 << 20;
        QTest::newRow("nothing changed") << "none" << -1 << 0;
    }
    void onlyChangedRowsArePlacedAgain()
    {
        QFETCH(QString, change);
        QFETCH(int, row);
        QFETCH(int, placed);
        QWidget host;
        auto *stack = new RowStack(&host);
        stack->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        stack->setSpacing(kGap);
        QList<Row *> rows;
        // The heights run 20, 27, 34, 41, 48, 25 and so on, with no two alike among the 20.
        for (int i = 0; i < 20; ++i) rows << new Row(20 + (i * 7) % 30);
        stack->setWidgets({rows.cbegin(), rows.cend()});
        host.resize(400, 1200);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        stack->activate();
        verifyStacked(host, rows);
        if (change == u"hideShow") {
            rows.at(row)->hide();
            stack->activate();
        }
        // Read after the extra hiding pass, so that "hideShow" counts only the placements caused
        // by showing.
        const int before = stack->placements();

        if (change == u"grow") rows.at(row)->setRowHeight(rows.at(row)->height() + 13);
        else if (change == u"shrink") rows.at(row)->setRowHeight(rows.at(row)->height() - 9);
        else if (change == u"hide") rows.at(row)->hide();
        else if (change == u"hideShow") rows.at(row)->show();
        else if (change == u"move") rows.at(row)->move(rows.at(row)->x() + 30, rows.at(row)->y() + 2);
        else if (change == u"resize") rows.at(row)->resize(50, 5);
        else if (change == u"append") {
            rows << new Row(33);
            stack->addWidgetAtEnd(rows.last());
            // A child that joins a window already on screen is not shown by that alone, and
            // verifyStacked would skip it while hidden.
            rows.last()->show();
        } else if (change == u"remove") {
            // Taken out of the list as it is deleted, so verifyStacked never meets a dangling
            // pointer.
            delete rows.takeAt(row);
        } else if (change == u"narrow") {
            host.resize(300, 1200);
        }
        // A pass of the layout, whatever the change asked for.
        stack->invalidate();
        // Activating a layout that is not marked dirty does nothing; after the invalidation even
        // "none" goes through a pass, and its 0 means that no row was placed.
        stack->activate();
        verifyStacked(host, rows);
        QCOMPARE(stack->placements() - before, placed);
    }

    // Rows keep their places across a new order that keeps them: only those that
    // moved are placed again.
    void aNewOrderPlacesOnlyTheRowsThatMoved()
    {
        QWidget host;
        auto *stack = new RowStack(&host);
        stack->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        stack->setSpacing(kGap);
        QList<Row *> rows;
        // Equal heights keep the swap local: rows 5 and 6 trade y = 175 and 209, while row 7 stays
        // at 243, hence 2 placements.
        for (int i = 0; i < 8; ++i) rows << new Row(30);
        stack->setWidgets({rows.cbegin(), rows.cend()});
        host.resize(400, 600);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        stack->activate();
        const int before = stack->placements();
        rows.swapItemsAt(5, 6);
        stack->setWidgets({rows.cbegin(), rows.cend()});
        stack->activate();
        verifyStacked(host, rows);
        QCOMPARE(stack->placements() - before, 2);
    }
};

QTEST_MAIN(TestRowStack)
#include "tst_row_stack.moc"
