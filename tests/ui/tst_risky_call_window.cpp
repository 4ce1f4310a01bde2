// The risky call's confirmation in the assembled client, as a person meets it: the
// real window, the real question and the real title bar, against the fake appliance.
// Only the user who has seen the question answers it: keys that come in the first
// moment after it appears answer nothing, and a key answers Run only after the
// keyboard was moved onto Run on purpose; what is typed on meanwhile lands in the
// composer. The question stays over the window when the window moves, and using the
// window's own frame (its title bar, the bar's buttons, its edges) answers nothing.
// Questions of two conversations come one at a time, each naming its conversation,
// and each answer acts on its own conversation's call only.

#include "chat/chat_controller.h"
#include "chat/round_host.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "state/chat_store.h"
#include "support/appliance_scenario.h"
#include "support/cap_signer.h"
#include "support/ui/client_window.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_dialogs.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/composer.h"
#include "ui/shell/main_window.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTextEdit>
#include <QWindow>

using namespace qv;
using namespace qv::test;

namespace {

// The system's clock with its monotonic time held still: it moves only when the
// test moves it on. Sleeps and the wall time are the system's, so the rest of the
// client waits as it always does.
class HeldClock final : public Clock {
public:
    explicit HeldClock(Clock &system) : m_system(system), m_start(system.monotonicMs()) {}
    qint64 monotonicMs() const override { return m_start + m_moved; }
    qint64 wallMs() const override { return m_system.wallMs(); }
    QCoro::Task<void> sleep(qint64 ms) override { co_await m_system.sleep(ms); }
    QCoro::Task<void> sleepOrCut(qint64 ms, std::shared_ptr<SleepCut> cut) override
    {
        co_await m_system.sleepOrCut(ms, std::move(cut));
    }
    void advance(qint64 ms) { m_moved += ms; }
    qint64 moved() const { return m_moved; }

private:
    Clock &m_system;
    qint64 m_start;
    qint64 m_moved = 0;
};

// One for the whole run: tasks still asleep when a test ends read it afterwards.
HeldClock &heldClock()
{
    static HeldClock held(qv::clock());
    return held;
}

// The client over the held clock, in Ask mode in a conversation with a workspace,
// with a turn sent whose round asks to write one file: the question is on screen
// and has the keyboard.
class AskedClient {
public:
    AskedClient() = default;
    ~AskedClient()
    {
        m_scenario.reset();
        m_client.reset();
    }

    // False with the reason in why() when the question does not come.
    bool ask()
    {
        m_client = std::make_unique<ClientWindow>();
        ClientWindow &c = *m_client;
        if (!c.start() || !c.signIn()) return fail(c.lastError());
        ChatStore *chats = c.stores().chats;
        const QString id = chats->newChat().id;
        chats->setWorkspace(id, c.workspace());
        m_signer = std::make_unique<CapSigner>(qv::clock());
        m_scenario = std::make_unique<ApplianceScenario>(c.box(), *m_signer);
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("notes.txt")},
                               {QStringLiteral("content"), QStringLiteral("written")}};
        m_scenario
            ->streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                QStringLiteral("rq-1"),
                {m_scenario->call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("write_file"), args)}))})
            .expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), m_runs}}}},
                              ApplianceScenario::finalPayload(QStringLiteral("Asked once.")));
        if (!c.send(QStringLiteral("write the demo notes"))) return fail(QStringLiteral("the turn was not sent"));
        m_dialog = c.waitForDialog();
        if (!m_dialog) return fail(QStringLiteral("no question came"));
        const QString question = qv::tr(QStringLiteral("run_tool_q"), {{QStringLiteral("tool"), QStringLiteral("write_file")}});
        if (!c.withText(question, m_dialog)) return fail(QStringLiteral("the dialog does not ask its question"));
        // The moment begins when the question takes the keyboard.
        if (!QTest::qWaitForWindowActive(m_dialog.data(), kWaitBoundMs)) return fail(QStringLiteral("the question never took the keyboard"));
        QCoreApplication::processEvents();
        m_shownAt = m_held.moved();
        return true;
    }

    // The answer the appliance is to receive (the default: declined).
    void expectRun() { m_runs = true; }

    ClientWindow &client() { return *m_client; }
    QDialog *dialog() const { return m_dialog; }
    bool open() const { return m_dialog && m_dialog->isVisible(); }
    bool written() const { return QFile::exists(m_client->workspace() + QStringLiteral("/notes.txt")); }
    QString composerText() const { return m_client->chatPage()->composer()->text(); }
    // Moves the held clock to `ms` after the question appeared.
    void at(qint64 ms) { m_held.advance(m_shownAt + ms - m_held.moved()); }
    // A key pressed and released where the keyboard is now, as a keyboard sends it.
    static void key(Qt::Key k, const QString &text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *focus = QApplication::focusWidget();
        if (!focus) return;
        QTest::sendKeyEvent(QTest::Press, focus, k, text, modifiers);
        if ((focus = QApplication::focusWidget())) QTest::sendKeyEvent(QTest::Release, focus, k, text, modifiers);
    }
    static void typeText(const QString &text)
    {
        for (const QChar c : text) key(c == u' ' ? Qt::Key_Space : Qt::Key(c.toUpper().unicode()), QString(c));
    }
    // The round's result reached the appliance and its answer is shown.
    bool finished()
    {
        const bool done = QTest::qWaitFor(
            [&] {
                const auto chat = m_client->stores().chats->active();
                return chat && !chat->messages.isEmpty() && chat->messages.constLast().content == QStringLiteral("Asked once.");
            },
            kWaitBoundMs);
        return done && m_scenario->problems().isEmpty() && m_scenario->stepsLeft() == 0;
    }
    QString problems() const { return m_scenario ? m_scenario->problems().join(u'\n') : QString(); }
    QString why() const { return m_why; }

private:
    bool fail(const QString &why)
    {
        m_why = why;
        return false;
    }

    HeldClock &m_held = heldClock();
    std::unique_ptr<ClientWindow> m_client;
    std::unique_ptr<CapSigner> m_signer;
    std::unique_ptr<ApplianceScenario> m_scenario;
    QPointer<QDialog> m_dialog;
    qint64 m_shownAt = 0;
    bool m_runs = false;
    QString m_why;
};

Qt::Key keyNamed(const QString &name)
{
    if (name == u"space") return Qt::Key_Space;
    if (name == u"tab") return Qt::Key_Tab;
    if (name == u"enter") return Qt::Key_Return;
    if (name == u"escape") return Qt::Key_Escape;
    if (name == u"right") return Qt::Key_Right;
    return Qt::Key_unknown;
}

QPoint centreOf(const QWidget *w) { return w->mapToGlobal(w->rect().center()); }

// The risky-call questions on screen.
QList<QDialog *> questionsShown()
{
    QList<QDialog *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible() && d->property("qv_question").toString() == QLatin1String("confirm_tool"))
            shown << d;
    return shown;
}

// The line of a question that names the conversation asking it.
QString askedBy(QDialog *d)
{
    auto *origin = d ? d->findChild<QLabel *>(QStringLiteral("dialog-origin")) : nullptr;
    return origin ? origin->text() : QString();
}

}  // namespace

class TstRiskyCallWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setClock(&heldClock()); }
    void cleanupTestCase() { setClock(nullptr); }
    void init() { setCurrentLanguage(QStringLiteral("en")); }

    // Keys that reach the question in its first moment, or before the keyboard was
    // moved onto a button, answer nothing: the question stays, the file is not
    // written, and a space typed on lands in the composer. Each step is a time
    // after the question appeared and a key.
    void keysTheUserDidNotAimAnswerNothing_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("typedOn");  // what the composer shows afterwards
        QTest::newRow("space at once") << QStringList{"0 space"} << " ";
        QTest::newRow("space at 300 ms") << QStringList{"300 space"} << " ";
        QTest::newRow("tab then space at once") << QStringList{"0 tab", "0 space"} << " ";
        QTest::newRow("tab then space at 150 and 300 ms") << QStringList{"150 tab", "300 space"} << " ";
        QTest::newRow("tab, tab then space at once") << QStringList{"0 tab", "0 tab", "0 space"} << " ";
        QTest::newRow("enter at once") << QStringList{"0 enter"} << "";
        QTest::newRow("enter at 300 ms") << QStringList{"300 enter"} << "";
        QTest::newRow("tab then enter at once") << QStringList{"0 tab", "0 enter"} << "";
        QTest::newRow("escape at 300 ms") << QStringList{"300 escape"} << "";
        QTest::newRow("tab in the moment, space after it") << QStringList{"300 tab", "600 space"} << " ";
        QTest::newRow("space and enter after the moment, keyboard not moved")
            << QStringList{"600 space", "600 enter"} << " ";
    }
    void keysTheUserDidNotAimAnswerNothing()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, typedOn);
        AskedClient asked;
        QVERIFY2(asked.ask(), qPrintable(asked.why()));
        for (const QString &step : std::as_const(steps)) {
            asked.at(step.section(u' ', 0, 0).toLongLong());
            const Qt::Key k = keyNamed(step.section(u' ', 1));
            AskedClient::key(k, k == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QVERIFY2(asked.open(), qPrintable(QStringLiteral("answered by ") + step));
        }
        QCoreApplication::processEvents();
        QVERIFY(asked.open());
        QVERIFY(!asked.written());
        QCOMPARE(asked.composerText(), typedOn);
        // The user answers with the pointer: declined, and the round goes on.
        QVERIFY(asked.client().press(asked.dialog(), qv::tr(QStringLiteral("deny"))));
        QVERIFY2(asked.finished(), qPrintable(asked.problems()));
        QVERIFY(!asked.written());
    }

    // After the moment, the keyboard moved onto Run on purpose (Tab to Deny, Tab to
    // Run, or an arrow from Deny) and Space or Enter runs the call.
    void aDeliberateMoveToRunThenAKeyRuns_data()
    {
        QTest::addColumn<QStringList>("moves");
        QTest::addColumn<QString>("answer");
        QTest::newRow("tab, tab, space") << QStringList{"tab", "tab"} << "space";
        QTest::newRow("tab, arrow, space") << QStringList{"tab", "right"} << "space";
        QTest::newRow("tab, tab, enter") << QStringList{"tab", "tab"} << "enter";
        QTest::newRow("tab, arrow, keypad enter") << QStringList{"tab", "right"} << "keypad enter";
    }
    void aDeliberateMoveToRunThenAKeyRuns()
    {
        QFETCH(QStringList, moves);
        QFETCH(QString, answer);
        AskedClient asked;
        asked.expectRun();
        QVERIFY2(asked.ask(), qPrintable(asked.why()));
        asked.at(DialogPrompts::kKeyHoldMs);
        for (const QString &m : std::as_const(moves)) AskedClient::key(keyNamed(m));
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("dialog-accept"));
        QVERIFY(asked.open());
        if (answer == u"space")
            AskedClient::key(Qt::Key_Space, QStringLiteral(" "));
        else
            AskedClient::key(answer == u"enter" ? Qt::Key_Return : Qt::Key_Enter, QString(),
                             answer == u"enter" ? Qt::NoModifier : Qt::KeypadModifier);
        QVERIFY(asked.client().waitClosed(asked.dialog()));
        QVERIFY2(asked.finished(), qPrintable(asked.problems()));
        QVERIFY(asked.written());
        QCOMPARE(asked.composerText(), QString());
    }

    // Run chosen with the keyboard, then the user went to another window and came
    // back: the keyboard is on neither answer again, and typing on answers nothing.
    void comingBackIsNotAChoiceOfRun()
    {
        AskedClient asked;
        QVERIFY2(asked.ask(), qPrintable(asked.why()));
        asked.at(DialogPrompts::kKeyHoldMs);
        AskedClient::key(Qt::Key_Tab);
        AskedClient::key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("dialog-accept"));
        MainWindow *window = asked.client().window();
        window->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow() || asked.dialog()->isActiveWindow(), kWaitBoundMs);
        asked.dialog()->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(asked.dialog()->isActiveWindow(), kWaitBoundMs);
        QCoreApplication::processEvents();
        asked.at(10 * DialogPrompts::kKeyHoldMs);
        QVERIFY(QApplication::focusWidget());
        QVERIFY(QApplication::focusWidget()->objectName() != QStringLiteral("dialog-accept"));
        AskedClient::typeText(QStringLiteral("ok go"));
        QCoreApplication::processEvents();
        QVERIFY(asked.open());
        QVERIFY(!asked.written());
        QCOMPARE(asked.composerText(), QStringLiteral("ok go"));
        QVERIFY(asked.client().press(asked.dialog(), qv::tr(QStringLiteral("deny"))));
        QVERIFY2(asked.finished(), qPrintable(asked.problems()));
        QVERIFY(!asked.written());
    }

    // Words typed on while the question arrives, and after it, land in the
    // composer; Deny with the keyboard (Tab, Space) declines after the moment.
    void typingGoesOnIntoTheComposer()
    {
        AskedClient asked;
        QVERIFY2(asked.ask(), qPrintable(asked.why()));
        AskedClient::typeText(QStringLiteral("keep "));
        asked.at(250);
        AskedClient::typeText(QStringLiteral("typing"));
        asked.at(2000);
        AskedClient::typeText(QStringLiteral(" on"));
        AskedClient::key(Qt::Key_Backspace);
        QVERIFY(asked.open());
        QCOMPARE(asked.composerText(), QStringLiteral("keep typing o"));
        AskedClient::key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("dialog-reject"));
        AskedClient::key(Qt::Key_Space, QStringLiteral(" "));
        QVERIFY(asked.client().waitClosed(asked.dialog()));
        QVERIFY2(asked.finished(), qPrintable(asked.problems()));
        QVERIFY(!asked.written());
        QCOMPARE(asked.composerText(), QStringLiteral("keep typing o"));
    }

    // The question stands over the middle of the window: moved with it by the same
    // offset, centred again when the window is resized.
    void theQuestionFollowsTheWindow()
    {
        AskedClient asked;
        QVERIFY2(asked.ask(), qPrintable(asked.why()));
        MainWindow *window = asked.client().window();
        QDialog *d = asked.dialog();
        QTRY_COMPARE_WITH_TIMEOUT(centreOf(d), window->geometry().center(), kWaitBoundMs);
        const QPoint before = d->pos();
        window->move(window->pos() + QPoint(37, 23));
        QTRY_COMPARE_WITH_TIMEOUT(d->pos(), before + QPoint(37, 23), kWaitBoundMs);
        window->resize(window->size() + QSize(120, 60));
        QTRY_COMPARE_WITH_TIMEOUT(d->geometry().center(), window->geometry().center(), kWaitBoundMs);
        QVERIFY(asked.open());
        QVERIFY(asked.client().press(d, qv::tr(QStringLiteral("deny"))));
        QVERIFY2(asked.finished(), qPrintable(asked.problems()));
    }

    // Presses on the window's own frame are no answer: the title bar (dragged, the
    // window moves and the question with it), each of its buttons, an edge of the
    // window. A click on the content still declines (the whole-window test).
    void theWindowsFrameIsNoAnswer_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QPoint>("drag");    // the pointer's way from press to release
        QTest::newRow("title bar, dragged") << "title-drag-area" << QPoint(60, 40);
        QTest::newRow("title bar, pressed") << "title-drag-area" << QPoint();
        QTest::newRow("minimise button, slid off") << "win-minimise" << QPoint(-200, 0);
        QTest::newRow("maximise button, clicked") << "win-maximise" << QPoint();
        QTest::newRow("close button, slid off") << "win-close" << QPoint(-200, 0);
        QTest::newRow("left edge") << "edge" << QPoint();
    }
    void theWindowsFrameIsNoAnswer()
    {
        QFETCH(QString, target);
        QFETCH(QPoint, drag);
        AskedClient asked;
        QVERIFY2(asked.ask(), qPrintable(asked.why()));
        MainWindow *window = asked.client().window();
        QWindow *handle = window->windowHandle();
        QVERIFY(handle);
        QPoint at;
        if (target == u"edge") {
            at = QPoint(2, window->height() / 2);
        } else {
            QWidget *w = asked.client().find(target);
            QVERIFY2(w, qPrintable(target));
            at = w->mapTo(window, QPoint(w->width() / 2, w->height() / 2));
            if (target == u"title-drag-area") at.setX(w->mapTo(window, QPoint(w->width() - 30, 0)).x());
        }
        QVERIFY(!window->edgesAt(at) || target == u"edge");
        const QPoint windowBefore = window->pos();
        const QPoint dialogBefore = asked.dialog()->pos();
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        QVERIFY(asked.open());
        if (!drag.isNull()) {
            // In steps, as a pointer moves; the window moves by hand here (no system move).
            for (int i = 1; i <= 4; ++i) QTest::mouseMove(handle, at + drag * i / 4);
        }
        QTest::mouseRelease(handle, Qt::LeftButton, {}, at + drag);
        QCoreApplication::processEvents();
        QVERIFY2(asked.open(), "the frame answered the question");
        if (target == u"title-drag-area" && !drag.isNull()) {
            QTRY_VERIFY_WITH_TIMEOUT(window->pos() != windowBefore, kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(asked.dialog()->pos() - dialogBefore, window->pos() - windowBefore, kWaitBoundMs);
        }
        if (target == u"win-maximise") {
            QTRY_VERIFY_WITH_TIMEOUT(window->isMaximized(), kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(asked.dialog()->geometry().center(), window->geometry().center(), kWaitBoundMs);
            window->showNormal();
        }
        QVERIFY(asked.open());
        QVERIFY(window->isVisible());
        QVERIFY(!asked.written());
        // The keyboard goes back to the question once the window is active again.
        window->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(asked.dialog()->isActiveWindow(), kWaitBoundMs);
        QVERIFY(asked.client().press(asked.dialog(), qv::tr(QStringLiteral("deny"))));
        QVERIFY2(asked.finished(), qPrintable(asked.problems()));
        QVERIFY(!asked.written());
    }

    // Two conversations' calls ask at once: one question is on screen, naming the
    // conversation that asks it (the first, while the second is the one shown);
    // the second's comes once the first is answered, naming the second. Deny on the
    // first declines the first conversation's call only; Run on the second writes
    // the second's file only.
    void oneQuestionAtATimeNamingItsConversation()
    {
        ClientWindow c;
        QVERIFY2(c.start() && c.signIn(), qPrintable(c.lastError()));
        ChatStore *chats = c.stores().chats;
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(c.box(), signer);
        const auto write = [&](const char *rq, const char *file) {
            return ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                QString::fromLatin1(rq),
                {scenario.call(QString::fromLatin1(rq), QStringLiteral("c1"), QStringLiteral("write_file"),
                               {{QStringLiteral("path"), QString::fromLatin1(file)},
                                {QStringLiteral("content"), QStringLiteral("written")}})}));
        };
        FakeAnswer open = FakeAnswer::events(QByteArray());
        open.keepOpen = true;
        scenario.answerRunStart(open)
            .answerRunStart(open)
            .expectToolResult(QStringLiteral("rq-a"), {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), false}}}},
                              ApplianceScenario::finalPayload(QStringLiteral("First done.")))
            .expectToolResult(QStringLiteral("rq-b"), {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), true}}}},
                              ApplianceScenario::finalPayload(QStringLiteral("Second done.")));
        const QString first = chats->newChat().id;
        chats->setWorkspace(first, c.workspace());
        QVERIFY(c.send(QStringLiteral("write the first notes")));
        QTRY_COMPARE_WITH_TIMEOUT(c.box().openStreams().size(), 1, kWaitBoundMs);
        const QString second = chats->newChat().id;
        chats->setWorkspace(second, c.workspace());
        QVERIFY(c.send(QStringLiteral("write the second notes")));
        QTRY_COMPARE_WITH_TIMEOUT(c.box().openStreams().size(), 2, kWaitBoundMs);
        const QList<FakeStream *> streams = c.box().openStreams();
        // The first conversation's call asks first; then the second's comes.
        streams[0]->push(write("rq-a", "first.txt"));
        streams[0]->finish();
        QTRY_COMPARE_WITH_TIMEOUT(questionsShown().size(), 1, kWaitBoundMs);
        streams[1]->push(write("rq-b", "second.txt"));
        streams[1]->finish();

        auto *host = dynamic_cast<RoundHost *>(&c.chatPage()->controller()->roundHost());
        QVERIFY(host);
        QTRY_VERIFY_WITH_TIMEOUT(host->questionsAsked() == 2 || questionsShown().size() > 1, kWaitBoundMs);
        QCOMPARE(questionsShown().size(), 1);
        QDialog *asked = questionsShown().first();
        const QString firstTitle = chats->byId(first)->title;
        const QString secondTitle = chats->byId(second)->title;
        QVERIFY(firstTitle != secondTitle);
        QVERIFY2(askedBy(asked).contains(firstTitle), qPrintable(askedBy(asked)));
        QCOMPARE(chats->activeId(), std::optional<QString>(second));

        // Held weakly: once the first question is gone, the next one may be made at
        // the very address it had.
        const QPointer<QDialog> firstAsked(asked);
        QVERIFY(c.press(asked, qv::tr(QStringLiteral("deny"))));
        QVERIFY(c.waitClosed(asked));
        QTRY_VERIFY_WITH_TIMEOUT(!questionsShown().isEmpty() && questionsShown().first() != firstAsked.data(), kWaitBoundMs);
        QCOMPARE(questionsShown().size(), 1);
        QDialog *next = questionsShown().first();
        QVERIFY2(askedBy(next).contains(secondTitle), qPrintable(askedBy(next)));
        QVERIFY(c.press(next, qv::tr(QStringLiteral("run"))));
        QVERIFY(c.waitClosed(next));

        const auto answered = [&](const QString &id, const QString &text) {
            const auto chat = chats->byId(id);
            return chat && !chat->messages.isEmpty() && chat->messages.constLast().content == text;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(first, QStringLiteral("First done.")), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(answered(second, QStringLiteral("Second done.")), kWaitBoundMs);
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
        QCOMPARE(scenario.stepsLeft(), 0);
        QVERIFY(!QFile::exists(c.workspace() + QStringLiteral("/first.txt")));
        QVERIFY(QFile::exists(c.workspace() + QStringLiteral("/second.txt")));
        QVERIFY(questionsShown().isEmpty());
        QCOMPARE(host->questionsAsked(), 0);
    }
};

QTEST_MAIN(TstRiskyCallWindow)
#include "tst_risky_call_window.moc"
