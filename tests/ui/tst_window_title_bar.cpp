/*
 * Drives a frameless-style title bar, its window buttons and the window's resize edges with
 * synthetic mouse events, and checks a wordmark against theme changes. The title bar and resize
 * tests each build their own shown window through the nested fixture, so no window state leaks
 * between them. Moving and resizing share one press-move-release helper, while results that may
 * arrive after the event returns are polled up to a common time limit.
 */
#include "state/theme_controller.h"
#include "support/wait_bound.h"
#include "ui/shell/brand_wordmark.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_title_bar.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using qv::test::kWaitBoundMs;

class TstWindowTitleBar : public QObject {
    Q_OBJECT

    struct Window {
        // Held by value, so it exists before the constructor body runs and takes the layout and
        // bar down with it. The raw pointers below are only views into that tree.
        MainWindow window;
        WindowTitleBar *bar = nullptr;
        QLabel *leading = nullptr;
        Window()
        {
            auto *col = new QVBoxLayout(&window);
            col->setContentsMargins(0, 0, 0, 0);
            leading = new QLabel(QStringLiteral("brand"));
            bar = new WindowTitleBar(leading, nullptr, &window);
            col->addWidget(bar);
            col->addStretch(1);
            // Other tests rely on this size: the edge checks use fixed points such as (798, 498),
            // which is 2 px in from the right and bottom.
            window.resize(800, 500);
            window.move(100, 100);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
        WinBtn *button(const char *name) { return bar->findChild<WinBtn *>(QString::fromLatin1(name)); }
    };

    // Both start and by are in the coordinates of the pressed widget, by being an offset rather
    // than an end point.
    static void drag(QWidget *from, QPoint start, QPoint by)
    {
        QTest::mousePress(from, Qt::LeftButton, {}, start);
        // Built by hand so that it reads as a move with the left button held: button() is
        // NoButton, as for every Qt move event, while buttons() carries LeftButton.
        QMouseEvent move(QEvent::MouseMove, QPointF(start + by), QPointF(from->mapToGlobal(start + by)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(from, &move);
        QTest::mouseRelease(from, Qt::LeftButton, {}, start + by);
    }

private Q_SLOTS:
    void doubleClickTogglesMaximised()
    {
        Window w;
        QWidget *area = w.bar->findChild<QWidget *>(QStringLiteral("title-drag-area"));
        QVERIFY(area);
        QVERIFY(!w.window.isMaximized());
        QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(area->width() / 2, 20));
        QTRY_VERIFY_WITH_TIMEOUT(w.window.isMaximized(), kWaitBoundMs);
        // The width is read again because the area may have grown with the maximised window.
        QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(area->width() / 2, 20));
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.isMaximized(), kWaitBoundMs);
        // The maximise button does the same.
        QTest::mouseClick(w.button("win-maximise"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.window.isMaximized(), kWaitBoundMs);
        QTest::mouseClick(w.button("win-maximise"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.isMaximized(), kWaitBoundMs);
    }

    // Maximised, the maximise button draws the restore glyph; restored, the square.
    void maximiseButtonShowsRestoreWhenMaximised()
    {
        Window w;
        WinBtn *max = w.button("win-maximise");
        const auto drawn = [max] {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(max, &leave);  // drawn without its hover ground
            return max->grab().toImage();
        };
        // Reference image taken before any state change; the last check needs the restored button
        // to match it pixel for pixel.
        const QImage square = drawn();
        QVERIFY(!max->showsRestore());
        w.window.showMaximized();
        QTRY_VERIFY_WITH_TIMEOUT(w.window.isMaximized(), kWaitBoundMs);
        QVERIFY(max->showsRestore());
        // Comparing pixels as well as the flag catches a button that reports the restore state but
        // paints the old glyph.
        QVERIFY2(drawn() != square, "the maximised window's button still draws the maximise square");
        w.window.showNormal();
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.isMaximized(), kWaitBoundMs);
        QVERIFY(!max->showsRestore());
        QVERIFY(drawn() == square);
    }

    void draggingMovesTheWindow_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("moves");
        QTest::newRow("empty part") << QStringLiteral("empty") << true;
        QTest::newRow("gap before the leading element") << QStringLiteral("gap") << true;
        QTest::newRow("window button") << QStringLiteral("button") << false;
    }
    void draggingMovesTheWindow()
    {
        QFETCH(QString, from);
        QFETCH(bool, moves);
        Window w;
        QWidget *area = w.bar->findChild<QWidget *>(QStringLiteral("title-drag-area"));
        const QPoint before = w.window.pos();
        const QPoint by(60, 40);
        // The area's x positions are 30 px from its right end and 9 px from its left; y 20 is
        // halfway down the 40 px bar.
        if (from == QLatin1String("empty"))
            drag(area, QPoint(area->width() - 30, 20), by);
        else if (from == QLatin1String("gap"))
            drag(area, QPoint(9, 20), by);
        else
            drag(w.button("win-minimise"), QPoint(20, 20), by);
        // A move is polled for, e.g. (100, 100) becoming (160, 140). The button row compares at
        // once, against the position read before the drag.
        if (moves)
            QTRY_COMPARE_WITH_TIMEOUT(w.window.pos(), before + by, kWaitBoundMs);
        else
            QCOMPARE(w.window.pos(), before);
    }

    void closeButtonColours()
    {
        Window w;
        WinBtn *close = w.button("win-close");
        WinBtn *min = w.button("win-minimise");
        QCOMPARE(close->currentBackground(), QColor(Qt::transparent));
        QCOMPARE(close->currentIconColour(), toQColor(AppTheme::qv().muted));
        // Hover is simulated by sending the event straight to the button, so the real cursor
        // position doesn't matter. The same event serves both buttons.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(close, &enter);
        QCOMPARE(close->currentBackground(), QColor(0xE8, 0x11, 0x23));
        QCOMPARE(close->currentIconColour(), QColor(Qt::white));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(close, &leave);
        QCOMPARE(close->currentBackground(), QColor(Qt::transparent));
        QApplication::sendEvent(min, &enter);
        QCOMPARE(min->currentBackground(), toQColor(AppTheme::qv().fill));
        QCOMPARE(min->currentIconColour(), toQColor(AppTheme::qv().muted));
        QCOMPARE(close->size(), QSize(46, 40));
        QCOMPARE(w.bar->height(), 40);
        // Comes last because a successful click hides the window.
        QTest::mouseClick(close, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.isVisible(), kWaitBoundMs);
    }

    void edgesResize()
    {
        Window w;
        QCOMPARE(w.window.edgesAt(QPoint(2, 200)), Qt::Edges(Qt::LeftEdge));
        QCOMPARE(w.window.edgesAt(QPoint(798, 498)), Qt::Edges(Qt::RightEdge | Qt::BottomEdge));
        QCOMPARE(w.window.edgesAt(QPoint(400, 250)), Qt::Edges());
        const QSize before = w.window.size();
        // Offscreen there is no system resize: the window is resized by hand.
        QWidget *body = w.window.childAt(QPoint(400, 497)) ? w.window.childAt(QPoint(400, 497)) : &w.window;
        // The point is 3 px above the bottom edge of a 500 px window. It is mapped because drag()
        // expects coordinates local to whichever widget receives the press, a child there or the
        // window itself.
        const QPoint inBody = body->mapFrom(&w.window, QPoint(400, 497));
        drag(body, inBody, QPoint(0, 50));
        QTRY_COMPARE_WITH_TIMEOUT(w.window.size(), before + QSize(0, 50), kWaitBoundMs);
    }

    void wordmarkFollowsTheTheme()
    {
        ThemeController controller(ThemeMode::Light);
        ThemeBinder binder(&controller);
        BrandWordmark mark(40);
        QVERIFY(!mark.drawsWhite());
        QCOMPARE(mark.sizeHint().height(), 46);
        // Checked straight after without polling, so the new mode must reach the wordmark before
        // setMode() returns.
        controller.setMode(ThemeMode::Dark);
        QVERIFY(mark.drawsWhite());
    }
};

QTEST_MAIN(TstWindowTitleBar)
#include "tst_window_title_bar.moc"
