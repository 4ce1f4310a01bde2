/*
 * Checks how a page lays out its body, scrolls and closes, and how a card fills its title row, by
 * building the real widgets and reading their geometry and children. The layout tests wait until
 * the page is exposed before they measure, because sizes are not settled earlier. Fixed-height
 * blocks serve as content, so expected positions and scroll ranges can be worked out by hand. Each
 * test builds its own widgets and shares no state with the others.
 */
#include "support/wait_bound.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/qv_theme.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

// The block comes back without a parent, so the caller must hand it on; here each one goes to
// addChild.
QWidget *block(int height)
{
    auto *w = new QWidget;
    w->setFixedHeight(height);
    return w;
}

}  // namespace

class TstPageScaffold : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void columnWidth_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("columnWidth");
        QTest::newRow("wide window keeps 680") << 1200 << 680;
        QTest::newRow("narrow window keeps its side space") << 500 << -1;
        // The page beside the sidebar in a window of the least width.
        QTest::newRow("just narrower than the column") << 690 << -1;
        // 680 plus 20 px at either side needs 720, so 740 leaves 20 px for a scroll bar that takes
        // width from the viewport.
        QTest::newRow("the column and its side space fit") << 740 << 680;
    }
    void columnWidth()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, columnWidth);
        PageScaffold page(QStringLiteral("Settings"), [] {});
        auto *child = block(100);
        page.addChild(child);
        page.resize(windowWidth, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(page.header()->width(), windowWidth);
        QCOMPARE(page.header()->height(), 52);
        const int viewport = page.scrollArea()->viewport()->width();
        // -1: the body's width less 20 px at either side.
        QCOMPARE(child->width(), columnWidth < 0 ? viewport - 40 : columnWidth);
        QVERIFY(viewport - child->width() >= 40);
        // Centred across the body's width.
        const QPoint left = child->mapTo(page.scrollArea()->viewport(), QPoint(0, 0));
        // One pixel of tolerance covers an odd remainder: with 511 px left over, the halves are
        // 255 and 256.
        QVERIFY(qAbs(left.x() - (viewport - child->width()) / 2) <= 1);
        QCOMPARE(left.y(), 20);
    }

    void tallContentScrollsWithThumbShown()
    {
        PageScaffold page(QStringLiteral("Users"), [] {});
        page.resize(800, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QScrollBar *bar = page.scrollArea()->verticalScrollBar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->maximum(), 0);
        // Content added after the page is shown still makes it scroll.
        for (int i = 0; i < 8; ++i) page.addChild(block(120));
        // New children are laid out as events run, so the range is polled. The content comes to 20
        // + 960 + 24 = 1004 px, well over the 400 px page.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, kWaitBoundMs);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), 0);
        // 20 px above and 24 px below the content.
        QCOMPARE(bar->maximum() + page.scrollArea()->viewport()->height(), 20 + 8 * 120 + 24);
    }

    void closeButtonRunsOnClose()
    {
        int closed = 0;
        // The callback holds a reference to the counter, which is declared first so that it
        // outlives the page.
        PageScaffold page(QStringLiteral("Empty"), [&closed] { ++closed; });
        page.resize(700, 300);
        page.show();
        auto *close = page.findChild<QToolButton *>(QStringLiteral("page-close"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(closed, 1);
        QCOMPARE(page.header()->title(), QStringLiteral("Empty"));
    }

    void cardTitleRow()
    {
        auto *trailing = new QToolButton;
        SettingsCard withTrailing(QStringLiteral("Server status"), trailing);
        SettingsCard plain(QStringLiteral("Account"));
        QCOMPARE(withTrailing.trailing(), trailing);
        // As the button's parent, the card also deletes it, so the test must not.
        QCOMPARE(trailing->parentWidget(), &withTrailing);
        QVERIFY(!plain.trailing());
        // The plain card's title row holds only its title.
        QCOMPARE(plain.findChildren<QToolButton *>().size(), 0);
        // Counted before the field is added, since findChildren looks through all descendants.
        QCOMPARE(plain.findChildren<QLabel *>().size(), 1);
        auto *field = new FieldLabel(QStringLiteral("Email"));
        plain.addChild(field);
        QCOMPARE(field->textFormat(), Qt::PlainText);
        QCOMPARE(field->contentsMargins().bottom(), 6);
    }
};

QTEST_MAIN(TstPageScaffold)
#include "tst_page_scaffold.moc"
