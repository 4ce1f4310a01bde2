// The composer while a turn waits, in the assembled client against the fake
// appliance, driven by clicks and by keys sent where the keyboard is: a queued turn
// (behind a working run) or a held one (kept from before the last start) leaves the
// composer taking text and the keyboard in it; a new message is refused with a
// notice and stays; the queued row's own buttons give the keyboard back to the
// composer; and Tab walks the composer and the approval card in the order they are
// drawn.

#include "chat/chat_controller.h"
#include "i18n/tr.h"
#include "state/chat_store.h"
#include "support/chat_harness.h"
#include "support/ui/client_window.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/composer.h"
#include "ui/chat/composer_chips.h"
#include "ui/run/approval_panel.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/copy_button.h"
#include "ui/widgets/panel_parts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTextEdit>

using namespace qv;
using namespace qv::test;

namespace {

QByteArray stepsOf(const QByteArray &runId)
{
    return sseFrame("meta", "{'run_id':'" + runId + "'}") + sseFrame("action", "{'tool':'list_dir','args':{'path':'.'}}") +
           sseFrame("observe", "'a.txt'");
}

const QByteArray kHeld = "{'answer':'','success':false,'run_id':'r3','pending_approval':{'approval_id':'ap-3',"
                         "'pending':[{'id':'c1','name':'run_shell','arguments':{'command':'make test'}}]}}";

// A key pressed and released where the keyboard is now, as a keyboard sends it.
void key(Qt::Key k, const QString &text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus) return;
    QTest::sendKeyEvent(QTest::Press, focus, k, text, modifiers);
    if ((focus = QApplication::focusWidget())) QTest::sendKeyEvent(QTest::Release, focus, k, text, modifiers);
}

void typeText(const QString &text)
{
    for (const QChar c : text) key(c == u' ' ? Qt::Key_Space : Qt::Key(c.toUpper().unicode()), QString(c));
}

bool aMenuIsOpen()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMenu *>(w) && w->isVisible()) return true;
    return false;
}

QString focusName()
{
    QWidget *w = QApplication::focusWidget();
    if (!w) return QStringLiteral("(nothing)");
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// Each press of Tab from where the keyboard is: where it went, until it leaves
// `within` or comes back to where it began.
QList<QWidget *> tabWalk(QWidget *within, int most = 20)
{
    QList<QWidget *> visited;
    QWidget *start = QApplication::focusWidget();
    for (int i = 0; i < most; ++i) {
        key(Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        if (!now || now == start || !within->isAncestorOf(now)) break;
        visited.append(now);
    }
    return visited;
}

QString names(const QList<QWidget *> &widgets)
{
    QStringList out;
    for (QWidget *w : widgets)
        out << QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
    return out.join(QStringLiteral(", "));
}

// Signed in, a run streaming in a new conversation that refuses directions, and a
// turn typed meanwhile waiting in the queue: the conversation's id.
std::optional<QString> aTurnQueued(ClientWindow &client, const FakeAnswer &second)
{
    if (!client.start() || !client.signIn()) return std::nullopt;
    FakeAnswer open = FakeAnswer::events(stepsOf("r3"));
    open.keepOpen = true;
    client.box().on("POST", "/agent/loop/stream", {open, second});
    client.box().on("POST", "/agent/inject", {FakeAnswer::json(409, "{}")});
    if (!client.send(QStringLiteral("show the demo"))) return std::nullopt;
    const QString id = *client.stores().chats->activeId();
    if (!QTest::qWaitFor([&] { return client.box().openStreams().size() == 1; }, kWaitBoundMs)) return std::nullopt;
    if (!streamKnowsRun(*client.chatPage()->controller(), id)) return std::nullopt;
    if (!client.send(QStringLiteral("and then the summary"))) return std::nullopt;
    if (!QTest::qWaitFor([&] { return client.find(QStringLiteral("queued-turn")) != nullptr; }, kWaitBoundMs))
        return std::nullopt;
    return id;
}

}  // namespace

class TstWaitingComposer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        setCurrentLanguage(QStringLiteral("en"));
        ChatController::forgetRecoveredRuns();
    }

    // While a turn waits, queued behind the working run or held from before the last
    // start, a click in the composer and typing land there (no key reaches "+" and
    // opens its menu); Enter sends nothing, says why, and leaves the text. The
    // queued row's own button (Withdraw, or Send on a held row) gives the keyboard
    // back to the composer, not to a control elsewhere in the window.
    void aWaitingTurnLeavesTheComposerTyping_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("notice");
        QTest::newRow("queued behind a working run") << false << "chat_queueFull";
        QTest::newRow("held at the next start") << true << "chat_queueHeld";
    }
    void aWaitingTurnLeavesTheComposerTyping()
    {
        QFETCH(bool, held);
        QFETCH(QString, notice);
        ClientWindow client;
        const std::optional<QString> id = aTurnQueued(
            client, FakeAnswer::events(stepsOf("r4") + sseFrame("final", "{'answer':'The queued answer','success':true,"
                                                                      "'run_id':'r4'}")));
        QVERIFY2(id, qPrintable(client.lastError()));
        if (held) {
            // The run ends on an approval; the window closes; the run is gone at the next start.
            client.box().openStreams().first()->push(sseFrame("final", kHeld));
            client.box().openStreams().first()->finish();
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("approval-send")), kWaitBoundMs);
            QVERIFY(client.window()->close());
            ChatController::forgetRecoveredRuns();
            QVERIFY2(client.restart(), qPrintable(client.lastError()));
            QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
            client.stores().chats->setActive(*id);
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("queued-send")), kWaitBoundMs);
        }
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        Composer *composer = client.chatPage()->composer();
        QTextEdit *input = composer->input();
        const int starts = client.box().requestsTo("/agent/loop/stream").size();

        QVERIFY(client.click(input));
        QTRY_VERIFY2_WITH_TIMEOUT(input->hasFocus(), qPrintable(focusName()), kWaitBoundMs);
        typeText(QStringLiteral("one more thing"));
        QCOMPARE(composer->text(), QStringLiteral("one more thing"));
        QVERIFY(!aMenuIsOpen());
        key(Qt::Key_Return, QStringLiteral("\r"));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage()->notices().contains(qv::tr(notice)), kWaitBoundMs);
        QCOMPARE(composer->text(), QStringLiteral("one more thing"));
        QVERIFY2(input->hasFocus(), qPrintable(focusName()));
        QVERIFY(!aMenuIsOpen());
        QCOMPARE(client.chatPage()->controller()->activeRun()->queued->text, QStringLiteral("and then the summary"));
        QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), starts);
        typeText(QStringLiteral(" too"));
        QCOMPARE(composer->text(), QStringLiteral("one more thing too"));

        // The row's button, then the keyboard is where the next words are typed.
        QWidget *button = held ? client.find(QStringLiteral("queued-send"))
                               : client.find(QStringLiteral("queued-turn"))->findChildren<QAbstractButton *>().last();
        QVERIFY(client.click(button));
        if (held) QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/loop/stream").size(), starts + 1, kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!client.find(QStringLiteral("queued-turn")), kWaitBoundMs);
        QTRY_VERIFY2_WITH_TIMEOUT(input->hasFocus(), qPrintable(focusName()), kWaitBoundMs);
        typeText(QStringLiteral("!"));
        QCOMPARE(composer->text(), QStringLiteral("one more thing too!"));
    }

    // Tab from the composer's text goes through its toolbar as drawn: "+", the
    // microphone when shown, the mode, model and workspace chips, then Send.
    void tabWalksTheComposerAsDrawn()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        ChatPage *page = client.chatPage();
        page->flush();
        Composer *composer = page->composer();
        QVERIFY(client.click(composer->input()));
        QTRY_VERIFY_WITH_TIMEOUT(composer->input()->hasFocus(), kWaitBoundMs);
        QList<QWidget *> expected{composer->plusButton()};
        for (QAbstractButton *b : composer->micSlot()->findChildren<QAbstractButton *>())
            if (b->isVisibleTo(composer) && (b->focusPolicy() & Qt::TabFocus)) expected << b;
        ComposerControls *chips = page->composerControls();
        expected << chips->mode() << chips->model() << chips->workspace();
        if (chips->resources()->isVisibleTo(composer)) expected << chips->resources();
        expected << composer->sendButton();
        const QList<QWidget *> walked = tabWalk(composer);
        QVERIFY2(walked == expected, qPrintable(names(walked) + QStringLiteral("\nexpected: ") + names(expected)));
    }

    // In the approval card Tab goes as drawn: Approve all, the call's Reject and
    // Approve, then the footer's buttons; after Reject chosen by keyboard, Tab
    // reaches Send, and Space there sends the decision.
    void tabWalksTheApprovalCardAsDrawn()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        client.box().on("POST", "/agent/loop/stream", {FakeAnswer::events(stepsOf("r3") + sseFrame("final", kHeld))});
        client.box().on("POST", "/agent/approve",
                        {FakeAnswer::json(200, sq("{'answer':'Not run.','success':true,'run_id':'r3'}"))});
        QVERIFY(client.send(QStringLiteral("run the tests")));
        QTRY_VERIFY_WITH_TIMEOUT(client.find<ApprovalPanel>(QString()), kWaitBoundMs);
        auto *panel = client.find<ApprovalPanel>(QString());
        QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible() && panel->rows().size() == 1, kWaitBoundMs);
        ApprovalCallRow *row = panel->rows().first();
        panel->approveAllButton()->setFocus(Qt::TabFocusReason);
        QVERIFY(panel->approveAllButton()->hasFocus());
        // As drawn: the row's label part, its two choices, what stands under it, the footer.
        QList<QWidget *> expected;
        if (row->expandToggle()->isVisibleTo(panel)) expected << row->expandToggle();
        expected << row->rejectChoice() << row->approveChoice();
        if (row->copyButton()->isVisibleTo(panel)) expected << row->copyButton();
        if (panel->alwaysButton()->isVisibleTo(panel)) expected << panel->alwaysButton();
        const QList<QWidget *> walked = tabWalk(panel);
        // Send takes no keyboard before every call is decided.
        QVERIFY2(walked == expected, qPrintable(names(walked) + QStringLiteral("\nexpected: ") + names(expected)));

        row->rejectChoice()->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space, QStringLiteral(" "));
        QTRY_VERIFY_WITH_TIMEOUT(panel->sendButton()->isEnabled(), kWaitBoundMs);
        // From Reject on: Approve, the row's and the footer's buttons, then Send.
        expected = expected.mid(expected.indexOf(row->rejectChoice()) + 1);
        expected << panel->sendButton();
        QList<QWidget *> after;
        for (int i = 0; i < 10 && QApplication::focusWidget() != panel->sendButton(); ++i) {
            key(Qt::Key_Tab);
            after << QApplication::focusWidget();
        }
        QVERIFY2(after == expected, qPrintable(names(after) + QStringLiteral("\nexpected: ") + names(expected)));
        key(Qt::Key_Space, QStringLiteral(" "));
        QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/approve").size(), 1, kWaitBoundMs);
        QVERIFY(client.box().requestsTo("/agent/approve").first().body.contains(R"("c1":false)"));
    }
};

QTEST_MAIN(TstWaitingComposer)
#include "tst_waiting_composer.moc"
