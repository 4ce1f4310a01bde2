/*
 * Drives the sidebar against a fixture that stands in for the rest of the application: a chat
 * store, sign-in state, a clock moved by hand, a fake appliance that records requests, and dialogs
 * that answer from a prepared list. Tests change the store or click a widget, then read back rows,
 * menus, store contents and the views the sidebar asked to go to. A dialog's answer has to be
 * queued before the action that opens it. Asynchronous results are awaited with a bounded wait.
 * Language, layout direction and theme are shared by the whole process, so they must be put back
 * after a test changes them.
 */
#include "shell_fixture.h"
#include "i18n/tr.h"
#include "support/wait_bound.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/shell_pages.h"
#include "ui/shell/sidebar.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"
#include "ui/shell/page_scaffold.h"

#include <QApplication>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QImage>
#include <QTest>
#include <QToolButton>

using namespace qv;
using qv::test::kWaitBoundMs;

// One object serves all the tests, with init() and cleanup() run around each. Sidebars are locals
// of the test functions and so are destroyed before cleanup() resets the fixture whose context
// they were built from; a sidebar kept in a member would break that order.
class TstSidebar : public QObject {
    Q_OBJECT
    std::unique_ptr<test::ShellFixture> m_fx;
    // The views the sidebar asked for, in order. The callback just records them and does not
    // switch the sidebar, so a test that needs another view calls setView() itself.
    QList<AppView> m_went;

    // The sidebar is shown at its real width and 700 high, so that clicks, grabs and visibility
    // checks work on laid-out widgets. The callback captures this test object, which outlives the
    // sidebar.
    std::unique_ptr<Sidebar> makeSidebar(AppView view = AppView::chat)
    {
        auto bar = std::make_unique<Sidebar>(m_fx->context(), view, [this](AppView v) { m_went.append(v); }, m_fx->dialogs);
        bar->resize(Sidebar::kWidth, 700);
        bar->show();
        return bar;
    }
    // A conversation with a title and workspace, made `ageS` seconds before now.
    QString chat(const QString &title, std::optional<QString> workspace = std::nullopt)
    {
        const Conversation c = m_fx->chats->newChat();
        m_fx->chats->renameChat(c.id, title);
        if (workspace) m_fx->chats->setWorkspace(c.id, workspace);
        // The clock moves on by one second after the chat is made, so two chats never share a time
        // and their order in the list is definite, newest first.
        m_fx->vclock().advance(1000);
        return c.id;
    }
    // Titles in the order shown, running through the sections from top to bottom.
    static QStringList titles(RecentChats *recent)
    {
        QStringList out;
        for (ChatRow *r : recent->rows()) out.append(r->title());
        return out;
    }

private Q_SLOTS:
    // A failed check here makes Qt Test skip the test function, so no test runs on a fixture that
    // did not start. The recorded views are cleared because the test object is reused.
    void init()
    {
        m_fx = std::make_unique<test::ShellFixture>();
        QVERIFY(m_fx->start());
        m_went.clear();
    }
    void cleanup()
    {
        // Runs after a failed test too, which is why tests may change the language and layout
        // direction and return early without restoring them.
        m_fx.reset();
        setCurrentLanguage(QStringLiteral("en"));
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void emptyTextsAndSearch()
    {
        // The sidebar is built before the chats exist, so the rows found below also show that the
        // list follows the store.
        auto bar = makeSidebar();
        RecentChats *recent = bar->recentChats();
        QCOMPARE(recent->emptyText(), QStringLiteral("No chats yet"));
        // A query of nothing but spaces counts as no query: the text stays "No chats yet" and does
        // not turn into "No matches".
        recent->searchField()->setText(QStringLiteral("   "));
        QCOMPARE(recent->emptyText(), QStringLiteral("No chats yet"));
        chat(QStringLiteral("API design"));
        chat(QStringLiteral("Lunch"));
        chat(QStringLiteral("rapid prototyping"));
        // The match ignores case and may lie inside a word: "aPi" is found in "API design" and in
        // "rapid". "Lunch" drops out, and the newer of the two matches comes first.
        recent->searchField()->setText(QStringLiteral("aPi"));
        QCOMPARE(titles(recent), (QStringList{"rapid prototyping", "API design"}));
        recent->searchField()->setText(QStringLiteral("zzz"));
        QCOMPARE(recent->emptyText(), QStringLiteral("No matches"));
        QVERIFY(recent->rows().isEmpty());
        // The query is kept as typed.
        QCOMPARE(recent->query(), QStringLiteral("zzz"));
    }

    void sectionsRowsAndActive()
    {
        auto bar = makeSidebar();
        RecentChats *recent = bar->recentChats();
        const QString a = chat(QStringLiteral("one"));
        chat(QStringLiteral("two"), QStringLiteral("C:\\work\\proj\\"));
        const QString c = chat(QStringLiteral("three"));
        QCOMPARE(recent->sectionLabels(), (QStringList{"CHATS", "PROJ"}));
        m_fx->chats->togglePin(a);
        QCOMPARE(recent->sectionLabels(), (QStringList{"PINNED", "CHATS", "PROJ"}));
        // Pinned rows come first, then chats without a workspace, then the project. This is why
        // the oldest chat, "one", now leads, and "two" stands last although it is newer than
        // "one".
        QCOMPARE(titles(recent), (QStringList{"one", "three", "two"}));
        // The last made chat is active; no row is active while a page is shown.
        QVERIFY(recent->rowFor(c)->active());
        // Changing the view must take the mark off the row without changing which chat is active
        // in the store, since returning to the chat view brings it back.
        bar->setView(AppView::settings);
        QVERIFY(!recent->rowFor(c)->active());
        bar->setView(AppView::chat);
        // Opening a row makes it active and returns to the chat.
        QTest::mouseClick(recent->rowFor(a), Qt::LeftButton, {}, QPoint(40, 20));
        QCOMPARE(m_fx->chats->activeId(), std::optional<QString>(a));
        // Exactly one entry: the click asked for the chat view, while the setView() calls above
        // did not report themselves as navigation.
        QCOMPARE(m_went, QList<AppView>{AppView::chat});
        QVERIFY(recent->rowFor(a)->active());
        QVERIFY(recent->rowFor(a)->pinned());
        // The pin toggle flips the pinned flag.
        QTest::mouseClick(recent->rowFor(a)->pinButton(), Qt::LeftButton);
        QVERIFY(!m_fx->chats->byId(a)->pinned);
        QCOMPARE(recent->sectionLabels(), (QStringList{"CHATS", "PROJ"}));
    }

    void statusDotAndSubtitle()
    {
        auto bar = makeSidebar();
        const QString id = chat(QStringLiteral("t"));
        ChatRow *row = bar->recentChats()->rowFor(id);
        // The chat is one second old by now, which still reads as "now". Without a message there
        // is no model part in the subtitle.
        QCOMPARE(row->subtitle(), QStringLiteral("now"));
        m_fx->chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("hi"));
        // An assistant message that carries no model name is said to have none reported, instead
        // of leaving the part out. The row is looked up again after the store changes, because the
        // list may have replaced it.
        QCOMPARE(bar->recentChats()->rowFor(id)->subtitle(), QStringLiteral("now · model not reported"));
        MessageAssurance a;
        a.modelUsed = QStringLiteral("Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf");
        m_fx->chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("again"), a);
        m_fx->chats->setStatus(id, QStringLiteral("running"));
        row = bar->recentChats()->rowFor(id);
        // The file name is shortened for display: both the ".gguf" ending and the "-Q4_K_M" part
        // before it are dropped.
        QCOMPARE(row->subtitle(), QStringLiteral("now · Qwen2.5-Coder-7B-Instruct"));
        QCOMPARE(row->status(), std::optional<QString>(QStringLiteral("running")));
        // The age follows the clock at the next redraw.
        m_fx->vclock().advance(3 * 3600 * 1000);
        bar->recentChats()->searchField()->setText(QStringLiteral("t"));
        QVERIFY(bar->recentChats()->rowFor(id)->subtitle().startsWith(QStringLiteral("3h · ")));
    }

    void deleteOnlyWhenNoRunHolds()
    {
        auto bar = makeSidebar();
        m_fx->box.onPrefix("DELETE", "/api/conversations/", {test::FakeAnswer::empty(204)});
        const QString held = chat(QStringLiteral("held one"));
        const QString free = chat(QStringLiteral("free/one"));
        // The probe shares this string instead of holding a copy of the id, so the test can move
        // the run to another chat later without installing a new probe.
        auto holding = std::make_shared<QString>(held);
        m_fx->chats->runProbe = std::make_shared<const std::function<bool(const QString &)>>(
            [holding](const QString &id) { return id == *holding; });

        // The menu is built while the run holds this chat. Its entries are addressed by position
        // in these tests: 0 is rename, 1 is delete.
        QMenu *menu = bar->recentChats()->rowFor(held)->openMenu();
        QList<QAction *> items = menu->actions();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->data().toString(), QStringLiteral("rename"));
        QVERIFY(!items[1]->isEnabled());
        QCOMPARE(items[1]->toolTip(), qv::tr(QStringLiteral("delete_refused_running")));
        menu->close();
        menu = bar->recentChats()->rowFor(free)->openMenu();
        // The probe names the other chat, so a run elsewhere does not block deleting this one.
        QVERIFY(menu->actions()[1]->isEnabled());

        // A run takes the conversation after the menu opened: the delete is refused.
        QSignalSpy notices(bar.get(), &Sidebar::notice);
        *holding = free;
        m_fx->dialogs->confirms = {true};
        menu->actions()[1]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, kWaitBoundMs);
        QCOMPARE(notices[0][0].toString(), qv::tr(QStringLiteral("delete_refused_running")));
        QVERIFY(m_fx->chats->byId(free));
        QCOMPARE(m_fx->dialogs->asked.last().title, QStringLiteral("Delete \"free/one\"?"));
        QVERIFY(m_fx->dialogs->asked.last().destructive);

        // Free again: the confirmed delete removes it here and on the appliance.
        *holding = held;
        m_fx->dialogs->confirms = {true};
        bar->recentChats()->rowFor(free)->openMenu()->actions()[1]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->chats->byId(free), kWaitBoundMs);
        // The chat leaves the local store without the test having seen the request, so the request
        // is awaited on its own before its path is read.
        QVERIFY(test::run(m_fx->box.waitForRequests(1)));
        // The id is percent-encoded as a single path segment, so any reserved character in it
        // cannot split the path.
        QCOMPARE(m_fx->box.requests().first().path, QByteArray("/api/conversations/") + QUrl::toPercentEncoding(free));
        // The active conversation fell to the first remaining one.
        QCOMPARE(m_fx->chats->activeId(), std::optional<QString>(held));

        // Cancelled: nothing happens.
        m_fx->chats->runProbe.reset();
        m_fx->dialogs->confirms = {false};
        bar->recentChats()->rowFor(held)->openMenu()->actions()[1]->trigger();
        // Three questions in all: the refused delete, the confirmed one and this one. Waiting for
        // the third makes sure the cancelled answer was really requested; the short wait after it
        // leaves time for a wrong delete to happen.
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->dialogs->asked.size(), 3, kWaitBoundMs);
        QTest::qWait(20);
        QVERIFY(m_fx->chats->byId(held));
    }

    // In the signed-in window the refused delete shows in the window's notice
    // place, also while a page lies over the chat.
    void aRefusedDeleteShowsInTheWindow()
    {
        AppShell shell(m_fx->context());
        furnishShell(&shell, m_fx->context(), m_fx->dialogs);
        // A blank widget is enough for the page: the test is about what lies over it, not about
        // its contents.
        shell.setPageFactory(AppView::users, [](std::function<void()>, QWidget *parent) { return new QWidget(parent); });
        shell.resize(1100, 700);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        auto *bar = shell.findChild<Sidebar *>();
        QVERIFY(bar);
        const QString id = chat(QStringLiteral("busy"));
        QCOMPARE(shell.notice(), QString());
        shell.go(AppView::users);
        // Opened before the probe is installed, so the delete entry is enabled. With the probe
        // already in place the entry would be disabled and triggering it would do nothing.
        QMenu *menu = bar->recentChats()->rowFor(id)->openMenu();
        m_fx->chats->runProbe = std::make_shared<const std::function<bool(const QString &)>>(
            [id](const QString &chat) { return chat == id; });
        m_fx->dialogs->confirms = {true};
        menu->actions()[1]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(shell.notice(), qv::tr(QStringLiteral("delete_refused_running")), kWaitBoundMs);
        auto *notice = shell.findChild<PageNotice *>();
        QVERIFY(notice && notice->isVisible());
        // The notice must lie wholly within the area of the page, which means that it covers part
        // of the page and could be hidden behind it. The stacking check below builds on this.
        QVERIFY(shell.page()->geometry().contains(notice->geometry()));
        shell.go(AppView::chat);
        shell.go(AppView::users);  // a page made while the notice shows stays under it
        // childAt() gives the topmost widget at the point, which may be a label inside the notice
        // and not the notice itself, so a descendant is accepted as well.
        QWidget *top = shell.body()->childAt(notice->geometry().center());
        QVERIFY(top == notice || notice->isAncestorOf(top));
        QVERIFY(m_fx->chats->byId(id));
        m_fx->chats->runProbe.reset();
    }

    // Right to left, texts stand at the start (right) side beside their icons: a
    // short title next to the row's right edge, the account's name clear of the
    // avatar; a left-to-right title keeps its ellipsis at its own end.
    void rightToLeftTextsStandAtTheStartSide()
    {
        const QString id = chat(QStringLiteral("Notes"));
        QApplication::setLayoutDirection(Qt::RightToLeft);  // painters take the application's direction
        auto bar = makeSidebar();
        QTest::qWait(20);
        ChatRow *row = bar->recentChats()->rowFor(id);
        QVERIFY(row);
        const QImage shot = row->grab().toImage();
        // The background is sampled in the middle of the row, near the height of the title. This
        // depends on a title as short as "Notes" not reaching that far.
        const QColor ground = shot.pixelColor(shot.width() / 2, 15);
        // Looks for text in the columns from up to but not including to, over the heights 8 to 23.
        // A pixel counts when its lightness differs from the background by more than 40 of 255, so
        // faint smoothing is ignored.
        const auto inked = [&](int from, int to) {
            for (int x = from; x < to; ++x)
                for (int y = 8; y < 24; ++y) {
                    const QColor c = shot.pixelColor(x, y);
                    if (std::abs(c.lightness() - ground.lightness()) > 40) return true;
                }
            return false;
        };
        // Nothing may be drawn in the left half beyond the first 60 pixels, while the right half
        // must hold ink: together they show that the title stands at the right.
        QVERIFY(!inked(60, shot.width() / 2));
        QVERIFY(inked(shot.width() / 2, shot.width() - 10));

        auto *tile = bar->findChild<QWidget *>(QStringLiteral("account-tile"));
        auto *name = bar->findChild<QWidget *>(QStringLiteral("account-name"));
        QVERIFY(tile && name);
        // The avatar's side of the tile takes 14 + 32 pixels. In a tile 240 wide, for example, the
        // name would have to end before 240 - 46 = 194.
        QVERIFY2(name->geometry().right() < tile->width() - 14 - 32, "the name runs under the avatar");
        QApplication::setLayoutDirection(Qt::LeftToRight);
        // The same sidebar is turned round while shown, so the name must now clear the same 46
        // pixels at the left. The new layout may arrive later, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(name->geometry().left() > 14 + 32, kWaitBoundMs);
    }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("trimmed") << "  Budget  " << "Budget";
        // A name of nothing but spaces is treated as no name, so the chat never ends up with an
        // empty title.
        QTest::newRow("spaces only keep the title") << "    " << "Old";
    }
    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        auto bar = makeSidebar();
        const QString id = chat(QStringLiteral("Old"));
        m_fx->dialogs->renames = {typed};
        bar->recentChats()->rowFor(id)->openMenu()->actions()[0]->trigger();
        // The recorded call carries the old title, which shows what the dialog was opened with.
        // Waiting for it first makes sure the prepared answer was asked for before the stored
        // title is compared.
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->dialogs->calls, QStringList{QStringLiteral("rename:Old")}, kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->chats->byId(id)->title, stored, kWaitBoundMs);
    }

    void newChatButton()
    {
        // Started on another view, so that the return to the chat view can be seen as a
        // navigation.
        auto bar = makeSidebar(AppView::calendar);
        auto *button = bar->findChild<QPushButton *>(QStringLiteral("new-chat"));
        QCOMPARE(button->text(), QStringLiteral("New chat"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(m_fx->chats->chats().size(), 1);
        QCOMPARE(m_fx->chats->chats().first().title, QStringLiteral("New chat"));
        QCOMPARE(m_fx->chats->activeId(), std::optional<QString>(m_fx->chats->chats().first().id));
        QCOMPARE(m_went, QList<AppView>{AppView::chat});
    }

    // Pressing New chat again opens the blank chat it made, wherever it stands: the
    // list keeps one empty "New chat" row.
    void newChatPressedAgainKeepsOneEmptyRow()
    {
        auto bar = makeSidebar();
        auto *button = bar->findChild<QPushButton *>(QStringLiteral("new-chat"));
        const QString used = chat(QStringLiteral("Plans"));
        // The message makes this chat a used one, so it cannot be taken for the blank chat that
        // the button reuses.
        m_fx->chats->addMessageTo(used, QStringLiteral("user"), QStringLiteral("plan the trip"));
        m_fx->vclock().advance(1000);
        QTest::mouseClick(button, Qt::LeftButton);
        const std::optional<QString> blank = m_fx->chats->activeId();
        m_fx->vclock().advance(1000);
        // Another chat is made active, so the presses below have to find the blank chat again and
        // not merely stay on it.
        m_fx->chats->setActive(used);
        for (int press = 0; press < 3; ++press) {
            QTest::mouseClick(button, Qt::LeftButton);
            m_fx->vclock().advance(1000);
        }
        // Four presses in all leave two rows, and the active id is still that of the chat made by
        // the first press.
        QCOMPARE(titles(bar->recentChats()), (QStringList{"New chat", "Plans"}));
        QCOMPARE(m_fx->chats->activeId(), blank);
        QVERIFY(bar->recentChats()->rowFor(*blank)->active());
    }

    // The New chat button and the search field keep their sizes in logical pixels,
    // fractions too, across a live theme switch (a style sheet's fractional px is dropped).
    void fontSizesKeptAcrossAThemeSwitch()
    {
        auto bar = makeSidebar();
        bar->show();
        auto *button = bar->findChild<QPushButton *>(QStringLiteral("new-chat"));
        QLineEdit *search = bar->recentChats()->searchField();
        // Light, dark and light again, so the sizes are checked after a switch in both directions
        // and not just as first built.
        for (bool dark : {false, true, false}) {
            AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
            QCOMPARE(fontPixels(button->font()), 13.5);
            QCOMPARE(button->font().weight(), QFont::DemiBold);
            QCOMPARE(fontPixels(search->font()), 13.0);
            // QFontInfo tells the size of the font actually in use, while the check above reads
            // the size that was requested.
            QCOMPARE(QFontInfo(search->font()).pixelSize(), 13);
        }
    }

    // The list's scroll bar follows a live switch of theme, both ways: a sidebar
    // switched looks as one made in the theme it was switched to.
    void listScrollBarFollowsALiveThemeSwitch_data()
    {
        QTest::addColumn<bool>("toLight");
        QTest::newRow("dark to light") << true;
        QTest::newRow("light to dark") << false;
    }
    void listScrollBarFollowsALiveThemeSwitch()
    {
        QFETCH(bool, toLight);
        // Forty rows are far more than fit into a sidebar 700 pixels high, so the scroll bar is
        // shown and can be grabbed.
        for (int i = 0; i < 40; ++i) chat(QStringLiteral("Chat %1").arg(i));
        const auto bar = [](Sidebar &sidebar) -> QScrollBar * {
            auto *scroll = sidebar.recentChats()->findChild<QScrollArea *>();
            return scroll ? scroll->verticalScrollBar() : nullptr;
        };
        AppTheme::instance().apply(toLight ? buildDarkTheme() : buildLightTheme(), false);
        // Built under the old theme and switched while shown; the second sidebar is built after
        // the switch. Both show the same chats at the same size, so their scroll bars have equal
        // geometry and can differ only in how they are painted.
        auto switched = makeSidebar();
        QVERIFY(QTest::qWaitForWindowExposed(switched.get()));
        AppTheme::instance().apply(toLight ? buildLightTheme() : buildDarkTheme(), false);
        auto fresh = makeSidebar();
        QVERIFY(QTest::qWaitForWindowExposed(fresh.get()));
        QVERIFY(bar(*switched) && bar(*switched)->isVisible());
        QVERIFY2(bar(*switched)->grab().toImage() == bar(*fresh)->grab().toImage(),
                 "the list's scroll bar kept the other theme's colours");
        // cleanup() does not touch the theme, so the test returns to the light one itself.
        AppTheme::instance().apply(buildLightTheme(), false);
    }

    // A chat not yet named shows the default title in the user's language, and
    // follows a language switch; the stored title is left as it is.
    void untitledChatInTheUsersLanguage()
    {
        auto bar = makeSidebar();
        // Made directly in the store, because chat() would give it a title and the default one
        // would be gone.
        const QString id = m_fx->chats->newChat().id;
        chat(QStringLiteral("Budget"));
        // As the window does on a switch: the language, then the event to the views.
        const auto switchTo = [&](const QString &code) {
            setCurrentLanguage(code);
            QEvent change(QEvent::LanguageChange);
            // sendEvent() delivers the event before it returns, so the titles can be read at once,
            // and it leaves ownership with the caller, which lets the event live on the stack.
            QCoreApplication::sendEvent(bar.get(), &change);
        };
        switchTo(QStringLiteral("ar"));
        QCOMPARE(bar->recentChats()->rowFor(id)->title(), QStringLiteral("محادثة جديدة"));
        QCOMPARE(m_fx->chats->byId(id)->title, QStringLiteral("New chat"));
        switchTo(QStringLiteral("en"));
        QCOMPARE(bar->recentChats()->rowFor(id)->title(), QStringLiteral("New chat"));
    }

    // In Arabic the default title is the Arabic one everywhere it shows: search
    // finds it by those words, the Rename dialog holds them, and saving them as they
    // are keeps the default (which then still follows the language).
    void untitledChatSearchedAndRenamedInTheUsersLanguage()
    {
        setCurrentLanguage(QStringLiteral("ar"));
        auto bar = makeSidebar();
        const QString id = m_fx->chats->newChat().id;
        chat(QStringLiteral("Budget"));
        const QString arabic = QStringLiteral("محادثة جديدة");
        RecentChats *recent = bar->recentChats();
        // One word of the Arabic title is enough to find the chat. The stored title is the English
        // default, so the search has to work on the title as shown.
        recent->searchField()->setText(QStringLiteral("جديدة"));
        QCOMPARE(titles(recent), QStringList{arabic});
        recent->searchField()->setText(QStringLiteral("new chat"));
        // The English words must find nothing, although they are exactly what the store holds: a
        // match would be on text the user cannot see.
        QVERIFY(recent->rows().isEmpty());
        recent->searchField()->clear();

        m_fx->dialogs->renames = {arabic};
        recent->rowFor(id)->openMenu()->actions()[0]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->dialogs->calls, QStringList{QStringLiteral("rename:") + arabic}, kWaitBoundMs);
        // The dialog answered with the Arabic default, yet the store keeps the English one. Had
        // the Arabic words been stored, the title would count as chosen by the user and stop
        // following the language.
        QCOMPARE(m_fx->chats->byId(id)->title, QStringLiteral("New chat"));
        // A text other than the default is a real name and is stored as typed.
        m_fx->dialogs->renames = {QStringLiteral("الميزانية")};
        recent->rowFor(id)->openMenu()->actions()[0]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->chats->byId(id)->title, QStringLiteral("الميزانية"), kWaitBoundMs);
    }

    void tilesByRole_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("users");
        QTest::newRow("user") << "user" << false;
        QTest::newRow("auditor") << "auditor" << false;
        QTest::newRow("admin") << "admin" << true;
        QTest::newRow("super_admin") << "super_admin" << true;
    }
    void tilesByRole()
    {
        QFETCH(QString, role);
        QFETCH(bool, users);
        // The role is given when the fixture starts, so the one made by init() is replaced. This
        // has to happen before the sidebar is built, since that takes its context from the
        // fixture.
        m_fx = std::make_unique<test::ShellFixture>();
        QVERIFY(m_fx->start(QStringLiteral("lina"), role));
        auto bar = makeSidebar(AppView::settings);
        // The order is part of the check, and the users tile comes last for the roles that have
        // it.
        QList<AppView> expected{AppView::scheduled, AppView::calendar, AppView::settings};
        if (users) expected.append(AppView::users);
        QCOMPARE(bar->tiles(), expected);
        auto *tile = bar->findChild<QAbstractButton *>(QStringLiteral("tile-calendar"));
        QTest::mouseClick(tile, Qt::LeftButton);
        QCOMPARE(m_went, QList<AppView>{AppView::calendar});
        QCOMPARE(bar->findChild<QLabel *>(QStringLiteral("account-name"))->text(), QStringLiteral("lina"));
        QCOMPARE(bar->findChild<QLabel *>(QStringLiteral("account-role"))->text(), roleLabel(role));
    }

    // Under the pointer, an unselected tile keeps no background; the selected one has its fill.
    void hoverGivesNoTileBackground()
    {
        m_fx = std::make_unique<test::ShellFixture>();
        QVERIFY(m_fx->start(QStringLiteral("lina"), QStringLiteral("user")));
        auto bar = makeSidebar(AppView::settings);
        auto *calendar = bar->findChild<QAbstractButton *>(QStringLiteral("tile-calendar"));
        auto *settings = bar->findChild<QAbstractButton *>(QStringLiteral("tile-settings"));
        QTRY_VERIFY_WITH_TIMEOUT(calendar->isVisible() && calendar->width() > 40, kWaitBoundMs);
        // Samples a point near the left edge at half height, scaled from logical to device pixels
        // because the grabbed image is in the latter.
        const auto pixel = [](QWidget *w) {
            const QImage image = w->grab().toImage();
            return image.pixelColor(QPoint(12, w->height() / 2) * image.devicePixelRatio());
        };
        const QColor resting = pixel(calendar);
        // Sets by hand the attribute that underMouse() reads, so the hover state does not depend
        // on where the real pointer is.
        calendar->setAttribute(Qt::WA_UnderMouse, true);
        QVERIFY(calendar->underMouse());
        QCOMPARE(pixel(calendar), resting);
        calendar->setAttribute(Qt::WA_UnderMouse, false);
        // This also shows that the sampled point lies where a fill is drawn; otherwise the equal
        // colours above would say nothing about hovering.
        QVERIFY(pixel(settings) != resting);  // the selected tile is filled
    }

    void signOutAtOnce()
    {
        auto bar = makeSidebar();
        // Watched from before the click, so that a signal sent during it is counted as well.
        QSignalSpy ending(m_fx->auth, &AuthStore::signingOut);
        auto *out = bar->findChild<QToolButton *>(QStringLiteral("sign-out"));
        QCOMPARE(out->toolTip(), QStringLiteral("Log out"));
        QTest::mouseClick(out, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->auth->isAuthed(), kWaitBoundMs);
        QCOMPARE(ending.size(), 1);
        // Signing out must also remove the stored token, not just change the state in memory. The
        // next check shows that no dialog was opened on the way.
        QVERIFY(!m_fx->secrets.contains(AuthStore::kTokenSecret));
        QVERIFY(m_fx->dialogs->calls.isEmpty());
    }
};

QTEST_MAIN(TstSidebar)
#include "tst_sidebar.moc"
