/*
 * Checks on a real, shown window how the shell moves between the chat and its other pages. Tests
 * register countingPage() factories, move about with go(), a page's close callback or a click on
 * the wordmark, then read back the view, the page and the viewChanged count. The chat page lives
 * on, hidden, under the others, while another page is made when its view opens and destroyed when
 * that view is left. QPointer tells the two lifetimes apart, since it turns null when its object
 * is destroyed.
 */
#include "state/app_context.h"
#include "state/chat_store.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_page.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/brand_wordmark.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

// A page that counts how often it was made and closes through its onClose.
struct PageLog {
    int made = 0;
    std::function<void()> close;
};

// The factory holds log by reference, so log must still exist whenever the shell calls it. A call
// counts one more page and replaces close with the new page's callback, so log.close() speaks for
// the page made last.
PageFactory countingPage(PageLog &log, const QString &name)
{
    return [&log, name](std::function<void()> onClose, QWidget *parent) -> QWidget * {
        ++log.made;
        log.close = std::move(onClose);
        auto *page = new QLabel(name, parent);
        page->setObjectName(name);
        return page;
    };
}

}  // namespace

class TstAppShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void viewNames()
    {
        QCOMPARE(appViewText(AppView::chat), QStringLiteral("AppView.chat"));
        QCOMPARE(appViewText(AppView::users), QStringLiteral("AppView.users"));
    }

    void chatPageLivesUnderPagesThatAreMadeAfreshEachVisit()
    {
        ChatStore chats;
        AppContext context;
        context.chats = &chats;
        AppShell shell(context);
        shell.resize(1200, 800);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        QCOMPARE(shell.view(), AppView::chat);
        QCOMPARE(shell.sidebarSlot()->width(), AppShell::kSidebarWidth);
        QPointer<ChatPage> chat = shell.chatPage();
        QVERIFY(chat && chat->isVisible());

        PageLog calendar, settings;
        shell.setPageFactory(AppView::calendar, countingPage(calendar, QStringLiteral("calendar")));
        shell.setPageFactory(AppView::settings, countingPage(settings, QStringLiteral("settings")));

        shell.go(AppView::calendar);
        QPointer<QWidget> first = shell.page();
        QVERIFY(first && first->isVisible());
        QVERIFY(!chat->isVisible());
        // geometry() is in the parent's coordinates, so equality with rect(), which starts at 0,0,
        // means the page fills the body from corner to corner.
        QCOMPARE(first->geometry(), shell.body()->rect());

        shell.go(AppView::settings);
        QTRY_VERIFY_WITH_TIMEOUT(!first, kWaitBoundMs);  // dropped with its state
        shell.go(AppView::calendar);
        QCOMPARE(calendar.made, 2);  // loaded afresh on the second visit
        QCOMPARE(settings.made, 1);

        // This runs the second calendar page's callback, since making that page overwrote the
        // first one.
        calendar.close();
        QCOMPARE(shell.view(), AppView::chat);
        QVERIFY(!shell.page());
        QCOMPARE(shell.chatPage(), chat.data());  // the same page, never remade
        QVERIFY(chat->isVisible());
    }

    // Tapping the tile of the page already shown keeps that page and what is set on it.
    void theShownViewIsNotMadeAgain()
    {
        AppShell shell{AppContext{}};
        shell.resize(1000, 700);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        PageLog scheduled;
        shell.setPageFactory(AppView::scheduled, countingPage(scheduled, QStringLiteral("scheduled")));
        shell.go(AppView::scheduled);
        QPointer<QWidget> page = shell.page();
        page->setProperty("filter", QStringLiteral("all"));  // state the user gave it
        // Made after the first go(), so the count starts at 0 and reaches 1 only through the later
        // switch to the chat.
        QSignalSpy changes(&shell, &AppShell::viewChanged);
        shell.go(AppView::scheduled);
        // Posted events run first, so a page swap queued for later would show in the checks below.
        QApplication::processEvents();
        QCOMPARE(scheduled.made, 1);
        QVERIFY(page);
        QCOMPARE(shell.page(), page.data());
        QVERIFY(page->isVisible());
        QCOMPARE(page->property("filter").toString(), QStringLiteral("all"));
        QCOMPARE(changes.count(), 0);
        // Another view still drops it.
        shell.go(AppView::chat);
        QTRY_VERIFY_WITH_TIMEOUT(!page, kWaitBoundMs);
        QCOMPARE(changes.count(), 1);
    }

    void wordmarkReturnsToTheChat()
    {
        AppShell shell{AppContext{}};
        shell.resize(1000, 700);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        PageLog users;
        shell.setPageFactory(AppView::users, countingPage(users, QStringLiteral("users")));
        auto *mark = shell.findChild<BrandWordmark *>();
        QVERIFY(mark);
        QSignalSpy changes(&shell, &AppShell::viewChanged);
        QTest::mouseClick(mark, Qt::LeftButton);
        QCOMPARE(changes.count(), 0);  // already on the chat: nothing changes
        shell.go(AppView::users);
        QTest::mouseClick(mark, Qt::LeftButton);
        QCOMPARE(shell.view(), AppView::chat);
        QVERIFY(shell.chatPage()->isVisible());
    }

    void sidebarFillsItsPlace()
    {
        AppShell shell{AppContext{}};
        shell.resize(1000, 700);
        shell.show();
        // Made without a parent; setSidebar() puts it under the slot, whose Qt ownership then
        // deletes it.
        auto *side = new QLabel(QStringLiteral("side"));
        shell.setSidebar(side);
        QCOMPARE(side->parentWidget(), shell.sidebarSlot());
        // The height settles in a layout pass of the event loop, so the check retries within the
        // bound.
        QTRY_COMPARE_WITH_TIMEOUT(side->height(), shell.sidebarSlot()->height(), kWaitBoundMs);
    }
};

QTEST_MAIN(TstAppShell)
#include "tst_app_shell.moc"
