// A restart of the assembled client as a person meets it: earlier turns, one of
// them stopped and run again, and a turn left waiting for its approval when the
// window closed; a turn closed as soon as it was sent; a stop after a notice the
// run stored; the stand-in appliance's demo turn with its failed read, its
// decision and its answer. After the client starts again, the thread shows each
// of them as it stood.

#include "chat/chat_controller.h"
#include "core/api_client.h"
#include "i18n/tr.h"
#include "state/chat_store.h"
#include "support/chat_harness.h"
#include "support/helper_process.h"
#include "support/standin_process.h"
#include "support/ui/client_window.h"
#include "support/wait_bound.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/composer.h"
#include "ui/run/approval_panel.h"
#include "ui/run/output_card.h"
#include "ui/run/run_markers.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/panel_parts.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <functional>

using namespace qv;
using namespace qv::test;

namespace {


QByteArray js(QByteArray text) { return text.replace('\'', '"'); }

QByteArray frame(const char *event, const QByteArray &data)
{
    return "event: " + QByteArray(event) + "\ndata: " + js(data) + "\n\n";
}

// A run's first events: its id and one listing step.
QByteArray stepsOf(const QByteArray &runId)
{
    return frame("meta", "{'run_id':'" + runId + "'}") + frame("action", "{'tool':'list_dir','args':{'path':'.'}}") +
           frame("observe", "'a.txt'");
}

const QByteArray kApproval = "{'answer':'','success':false,'run_id':'r2','pending_approval':{'approval_id':'ap-2',"
                             "'pending':[{'id':'c1','name':'run_shell','arguments':{'command':'make test'}}]}}";

QStringList rows(ClientWindow &client)
{
    ChatPage *page = client.chatPage();
    if (!page) return {};
    page->flush();
    return page->thread()->rowKeys();
}

RunTrace *traceAt(ClientWindow &client, const QString &key)
{
    return client.chatPage() ? qobject_cast<RunTrace *>(client.chatPage()->thread()->rowWidget(key)) : nullptr;
}

QString traceLabel(ClientWindow &client, const QString &key)
{
    RunTrace *trace = traceAt(client, key);
    return trace ? trace->labelText() : QString();
}

// What a trace shows: its label, the user's choices under it while folded, and
// each tool step drawn in it when opened (tool, target, failed or not, result).
struct Shown {
    QString label;
    QString choices;
    QList<QStringList> steps;
};

Shown shownBy(RunTrace *trace)
{
    Shown shown;
    if (!trace) return shown;
    shown.label = trace->labelText();
    trace->setOpen(false);
    if (auto *choices = trace->findChild<QLabel *>(QStringLiteral("trace-choices")); choices && !choices->isHidden())
        shown.choices = choices->text();
    trace->setOpen(true);
    QCoreApplication::processEvents();
    for (OutputCard *c : trace->findChildren<OutputCard *>()) {
        const RunCard &card = c->card();
        // The card's tag, and whether opened it draws a change (a diff) or a text.
        const QString tag = c->showsFailedTag() ? c->failedTagText() : c->showsNoResultTag() ? c->noResultTagText() : QString();
        // What the closed card's header says under its target.
        if (c->isOpen()) c->toggle();
        const QString firstLine = c->firstLineText();
        if (c->canOpen() && !c->isOpen()) c->toggle();
        const QString opened = c->diffView() ? "diff" : c->bodyView() ? "text" : "-";
        shown.steps << QStringList{card.tool, card.target.value_or(QString()), card.ok ? "ran" : "failed",
                                   card.observation.value_or(QString()).trimmed(), tag, opened, firstLine};
    }
    return shown;
}

QString describe(const Shown &s)
{
    QStringList steps;
    for (const QStringList &step : s.steps) steps << step.join(u'|');
    return s.label + " / " + s.choices + " / " + steps.join(u';');
}

using StandIn = test::StandInProcess;

// A confirmation the round asks for (a change in the workspace, in Ask mode) is
// given, so the demo goes on to what it holds the run for.
bool untilShown(ClientWindow &client, const std::function<bool()> &shown, const QString &answer = QStringLiteral("Run"))
{
    return QTest::qWaitFor([&] {
        if (shown()) return true;
        if (QDialog *d = client.openDialog()) client.press(d, answer);
        return false;
    }, kWaitBoundMs);
}

}  // namespace

class TstWindowRestart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void interruptedAndEarlierTurnsShowAfterARestart()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        FakeAnswer stopped = FakeAnswer::events(stepsOf("r1"));
        stopped.keepOpen = true;
        client.box().on("POST", "/agent/loop/stream",
                        {FakeAnswer::events(stepsOf("r0") +
                                            frame("final", "{'answer':'The first answer','success':true,'run_id':'r0'}")),
                         stopped, FakeAnswer::events(stepsOf("r2") + frame("final", kApproval))});
        client.box().on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        const QByteArray steps = "{'steps':[{'kind':'action','payload':{'tool':'list_dir','args':{'path':'.'}}},"
                                 "{'kind':'observe','payload':'a.txt'}]}";
        client.box().on("GET", "/agent/runs/r0/steps", {FakeAnswer::json(200, js(steps))});
        client.box().on("GET", "/agent/runs/r1/steps", {FakeAnswer::json(200, js(steps))});

        // An answered turn; a turn stopped by the user and run again, which then
        // waits for an approval.
        QVERIFY(client.send(QStringLiteral("hello")));
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("msg:1")), kWaitBoundMs);
        QVERIFY(client.send(QStringLiteral("show the demo")));
        QAbstractButton *stop = client.chatPage()->composer()->stopButton();
        QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && client.box().openStreams().size() == 1, kWaitBoundMs);
        // The user stops once the client knows the run's id: a stop before that can
        // only close the stream, and the turn keeps no trace of its run.
        QVERIFY(streamKnowsRun(*client.chatPage()->controller(), *client.stores().chats->activeId()));
        QVERIFY(client.click(stop));
        QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/r1/stop").size(), 1, kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
        auto *marker = qobject_cast<StoppedMarker *>(client.chatPage()->thread()->rowWidget(QStringLiteral("stopped")));
        QVERIFY(marker && marker->showsButton());
        QVERIFY(client.click(marker->runAgainButton()));
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("approval:ap-2")), kWaitBoundMs);
        const QString id = *client.stores().chats->activeId();

        // The window closes while the turn waits; the appliance still lists the run.
        QVERIFY(client.window()->close());
        client.setRuns(js("{'runs':[{'run_id':'r2','conversation_id':'" + id.toUtf8() + "','started_at':3,'done':false},"
                          "{'run_id':'r1','conversation_id':'" + id.toUtf8() + "','started_at':2,'done':true}]}"));
        client.box().on("GET", "/agent/runs/r2/attach", {FakeAnswer::events(stepsOf("r2") + frame("final", kApproval))});
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);

        const QStringList expected{"msg:0", "kept:r0@1", "msg:1", "msg:2", "kept:r1@3", "kept:r1@3:stop", "msg:3",
                                   "live", "approval:ap-2"};
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == expected, qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(traceLabel(client, QStringLiteral("kept:r0@1")), QStringLiteral("Worked · 1 step"));
        QCOMPARE(traceLabel(client, QStringLiteral("kept:r1@3")), QStringLiteral("Stopped · 1 step"));
        QCOMPARE(traceLabel(client, QStringLiteral("live")), QStringLiteral("Waiting for your approval · 1 step"));
        QVERIFY(client.button(QStringLiteral("Approve all")));
    }

    // The window closed at once after a send: the client stops the run as it ends.
    // After the next start the turn shows what its run became: stopped, with its
    // Run again, and the history keeps the stop for the start after; or failed,
    // said once, not again at the next start.
    void aTurnClosedAtOnceComesBackAsItsRunEnded_data()
    {
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("stopped") << QByteArray("stopped") << "Stopped · 0 steps" << QStringList{"msg:0", "live", "stopped"};
        QTest::newRow("failed") << QByteArray("model_error") << "Failed · 0 steps" << QStringList{"msg:0", "live", "msg:1"};
    }
    void aTurnClosedAtOnceComesBackAsItsRunEnded()
    {
        QFETCH(QByteArray, reason);
        QFETCH(QString, label);
        QFETCH(QStringList, shown);
        const bool stopped = reason == "stopped";
        // Each row its own run: a run is taken up at most once in a process.
        const QByteArray run = stopped ? "r5" : "r6";
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QByteArray begun = frame("meta", "{'run_id':'" + run + "'}") + frame("think", "'Reading the request.'");
        FakeAnswer open = FakeAnswer::events(begun);
        open.keepOpen = true;
        client.box().on("POST", "/agent/loop/stream", {open});
        client.box().on("POST", "/agent/runs/" + run + "/stop", {FakeAnswer::json(200, "{}")});
        client.box().on("GET", "/agent/runs/" + run + "/steps", {FakeAnswer::json(200, js("{'run_id':'" + run + "','steps':[]}"))});
        QVERIFY(client.send(QStringLiteral("hello")));
        QTRY_VERIFY_WITH_TIMEOUT(client.box().openStreams().size() == 1 &&
                                     streamKnowsRun(*client.chatPage()->controller(), *client.stores().chats->activeId()),
                                 kWaitBoundMs);
        const QString id = *client.stores().chats->activeId();

        QVERIFY(client.window()->close());
        client.stop();
        QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/" + run + "/stop").size(), 1, kWaitBoundMs);
        client.setRuns(js("{'runs':[{'run_id':'" + run + "','conversation_id':'" + id.toUtf8() + "','started_at':5,'done':true}]}"));
        client.box().on("GET", "/agent/runs/" + run + "/attach",
                        {FakeAnswer::events(begun + frame("final", "{'answer':'','success':false,'stop_reason':'" + reason +
                                                                   "','run_id':'" + run + "'}"))});
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == shown, qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(traceLabel(client, QStringLiteral("live")), label);
        if (stopped) {
            auto *marker = qobject_cast<StoppedMarker *>(client.chatPage()->thread()->rowWidget(QStringLiteral("stopped")));
            QVERIFY(marker && marker->showsButton());
        }
        const QList<ChatMessage> messages = client.stores().chats->byId(id)->messages;
        QCOMPARE(messages.size(), stopped ? 1 : 2);

        // The next start, as a new process: no run was taken up yet.
        ChatController::forgetRecoveredRuns();
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        if (stopped) {
            QTRY_VERIFY2_WITH_TIMEOUT(rows(client).endsWith(QStringLiteral("stopped")), qPrintable(rows(client).join(u' ')),
                                      kWaitBoundMs);
            QCOMPARE(client.box().requestsTo("/agent/runs/" + run + "/attach").size(), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/" + run + "/attach").size(), 2, kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(traceLabel(client, QStringLiteral("live")), label, kWaitBoundMs);
            QCOMPARE(client.stores().chats->byId(id)->messages, messages);
        }
    }

    // A stop after the run stored a notice: the stop belongs to the turn. After a
    // restart the thread is as it was (trace, notice, Stopped), and once a later
    // turn follows, the stopped turn keeps its steps and its marker after the notice.
    void aStopAfterANoticeKeepsTheTurn()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        FakeAnswer noticed = FakeAnswer::events(stepsOf("r7") + frame("notice", "{'message':'The workspace is large.'}"));
        noticed.keepOpen = true;
        client.box().on("POST", "/agent/loop/stream",
                        {noticed, FakeAnswer::events(stepsOf("r8") +
                                                     frame("final", "{'answer':'The later answer','success':true,'run_id':'r8',"
                                                                          "'model_used':'test-local'}"))});
        client.box().on("POST", "/agent/runs/r7/stop", {FakeAnswer::json(200, "{}")});
        const QByteArray steps = "{'steps':[{'kind':'action','payload':{'tool':'list_dir','args':{'path':'.'}}},"
                                 "{'kind':'observe','payload':{'tool':'list_dir','observation':'a.txt'}}]}";
        client.box().on("GET", "/agent/runs/r7/steps", {FakeAnswer::json(200, js(steps))});
        client.box().on("GET", "/agent/runs/r8/steps", {FakeAnswer::json(200, js(steps))});

        QVERIFY(client.send(QStringLiteral("look around")));
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("msg:1")) &&
                                     streamKnowsRun(*client.chatPage()->controller(), *client.stores().chats->activeId()),
                                 kWaitBoundMs);
        QVERIFY(client.click(client.chatPage()->composer()->stopButton()));
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
        const QStringList live = rows(client);
        QCOMPARE(live, (QStringList{"msg:0", "live", "msg:1", "stopped"}));
        const QString label = traceLabel(client, QStringLiteral("live"));
        QCOMPARE(label, QStringLiteral("Stopped · 1 step"));
        const QString id = *client.stores().chats->activeId();

        QVERIFY(client.window()->close());
        client.setRuns(js("{'runs':[{'run_id':'r7','conversation_id':'" + id.toUtf8() + "','started_at':7,'done':true}]}"));
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == live, qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(traceLabel(client, QStringLiteral("live")), label);

        // A later turn, and another start: the stopped turn is drawn where it stood.
        QVERIFY(client.send(QStringLiteral("go on")));
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client).contains(QStringLiteral("msg:3")), qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QVERIFY(client.window()->close());
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        const QStringList expected{"msg:0", "kept:r7@1", "msg:1", "kept:r7@1:stop", "msg:2", "kept:r8@3", "msg:3"};
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == expected, qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(traceLabel(client, QStringLiteral("kept:r7@1")), label);
    }

    // A turn typed while a run works waits in the queue. The window closes while the
    // run waits for its approval; after the next start the turn is queued again:
    // when the run is taken up again it goes once that run ends; when nothing is
    // taken up it stays the user's, with Send, and goes when they press it.
    void aQueuedTurnOutlivesARestart_data()
    {
        QTest::addColumn<bool>("recovered");
        QTest::newRow("run taken up again") << true;
        QTest::newRow("run gone") << false;
    }
    void aQueuedTurnOutlivesARestart()
    {
        QFETCH(bool, recovered);
        ChatController::forgetRecoveredRuns();
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QByteArray held = "{'answer':'','success':false,'run_id':'r3','pending_approval':{'approval_id':'ap-3',"
                                "'pending':[{'id':'c1','name':'run_shell','arguments':{'command':'make test'}}]}}";
        FakeAnswer open = FakeAnswer::events(stepsOf("r3"));
        open.keepOpen = true;
        client.box().on("POST", "/agent/loop/stream",
                        {open, FakeAnswer::events(stepsOf("r4") + frame("final", "{'answer':'The queued answer',"
                                                                                 "'success':true,'run_id':'r4'}"))});
        client.box().on("POST", "/agent/inject", {FakeAnswer::json(409, "{}")});
        QVERIFY(client.send(QStringLiteral("show the demo")));
        const QString id = *client.stores().chats->activeId();
        QTRY_VERIFY_WITH_TIMEOUT(client.box().openStreams().size() == 1 &&
                                     streamKnowsRun(*client.chatPage()->controller(), id),
                                 kWaitBoundMs);
        QVERIFY(client.send(QStringLiteral("and then the summary")));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("queued-turn")), kWaitBoundMs);
        client.box().openStreams().first()->push(frame("final", held));
        client.box().openStreams().first()->finish();
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("approval:ap-3")), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("queued-turn")), kWaitBoundMs);

        QVERIFY(client.window()->close());
        if (recovered) {
            client.setRuns(js("{'runs':[{'run_id':'r3','conversation_id':'" + id.toUtf8() + "','started_at':3,'done':false}]}"));
            client.box().on("GET", "/agent/runs/r3/attach", {FakeAnswer::events(stepsOf("r3") + frame("final", held))});
            client.box().on("POST", "/agent/approve",
                            {FakeAnswer::json(200, js("{'answer':'Tests pass.','success':true,'run_id':'r3'}"))});
        }
        ChatController::forgetRecoveredRuns();
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("queued-turn")), kWaitBoundMs);
        const auto shownState = [&] {
            QWidget *w = client.find(QStringLiteral("queued-state"));
            return w ? client.shownTexts(w->parentWidget()).join(u'|') : QString();
        };
        if (recovered) {
            QTRY_VERIFY_WITH_TIMEOUT(client.button(QStringLiteral("Approve all")), kWaitBoundMs);
            QTRY_VERIFY2_WITH_TIMEOUT(shownState().contains(QStringLiteral("Waits for this answer to finish — then runs")),
                                      qPrintable(shownState()), kWaitBoundMs);
            QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), 1);
            auto *panel = client.find<ApprovalPanel>(QString());
            QVERIFY(panel && client.click(panel->rows().first()->approveChoice()));
            QVERIFY(client.click(panel->sendButton()));
            QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/approve").size(), 1, kWaitBoundMs);
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(client.find(QStringLiteral("queued-send")), qPrintable(shownState()), kWaitBoundMs);
            QVERIFY2(shownState().contains(QStringLiteral("Not sent yet")), qPrintable(shownState()));
            QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), 1);
            QVERIFY(client.click(client.find(QStringLiteral("queued-send"))));
        }
        // It goes once, as the user's message, and the history no longer keeps it queued.
        QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/loop/stream").size(), 2, kWaitBoundMs);
        QVERIFY(client.box().requestsTo("/agent/loop/stream").last().body.contains("and then the summary"));
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id)->messages.last().content == QStringLiteral("The queued answer"),
                                 kWaitBoundMs);
        QVERIFY(!client.stores().chats->byId(id)->queued);
        QTRY_VERIFY_WITH_TIMEOUT(!client.find(QStringLiteral("queued-turn")), kWaitBoundMs);
        QVERIFY(client.stores().chats->byId(id)->messages.size() >= 3);
        QVERIFY2(client.stores().chats->byId(id)->messages.at(client.stores().chats->byId(id)->messages.size() - 2).content ==
                     QStringLiteral("and then the summary"),
                 "the queued turn is the user's message before its answer");
        QVERIFY(client.window()->close());
        ChatController::forgetRecoveredRuns();
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).size() >= 3, kWaitBoundMs);
        QCOMPARE(client.find(QStringLiteral("queued-turn")), nullptr);
        QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), 2);
    }

    // The stand-in's demo turn closed while it streams: the client stops its run as
    // it ends. Its trace says "Stopped" after this start, the next and the one after.
    void aStoppedTurnKeepsItsTraceAcrossRestarts()
    {
        StandIn standIn;
        ClientWindow client;
        QString id;
        signInToTheStandIn(standIn, client, &id);
        if (QTest::currentTestFailed()) return;
        QVERIFY(client.send(QStringLiteral("show the demo")));
        QTRY_VERIFY_WITH_TIMEOUT(streamKnowsRun(*client.chatPage()->controller(), id) &&
                                     rows(client).contains(QStringLiteral("live")),
                                 kWaitBoundMs);
        QStringList first;
        QString label;
        for (int start = 1; start <= 3; ++start) {
            QVERIFY(client.window()->close());
            ChatController::forgetRecoveredRuns();
            QVERIFY2(client.restart(), qPrintable(client.lastError()));
            QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
            client.stores().chats->setActive(id);
            if (start == 1) {
                QTRY_VERIFY2_WITH_TIMEOUT(rows(client).endsWith(QStringLiteral("stopped")) &&
                                              traceLabel(client, QStringLiteral("live")).startsWith(QStringLiteral("Stopped · ")),
                                          qPrintable(rows(client).join(u' ')), kWaitBoundMs);
                first = rows(client);
                label = traceLabel(client, QStringLiteral("live"));
                continue;
            }
            QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == first && traceLabel(client, QStringLiteral("live")) == label,
                                      qPrintable(QString::number(start) + u' ' + rows(client).join(u' ') + u' ' +
                                                 traceLabel(client, QStringLiteral("live"))),
                                      kWaitBoundMs);
        }
    }

    // The stand-in appliance's demo turn, its approval rejected or approved and its
    // question answered: while held the trace says so; once answered the user's
    // choices stay in sight; after a restart the trace is the live one step by
    // step (label, count, each step's outcome, the failed read still failed) and a
    // rejected command is never drawn as a step that ran. A write the user denied
    // on this machine reads as declined, live and after the restart alike, and
    // shows what was said of it, never its content as a change that was made.
    void theDemoTraceIsTheSameAfterARestart_data()
    {
        QTest::addColumn<bool>("approve");
        QTest::addColumn<bool>("denyWrite");
        QTest::newRow("rejected") << false << false;
        QTest::newRow("approved") << true << false;
        QTest::newRow("write denied") << false << true;
    }
    void theDemoTraceIsTheSameAfterARestart()
    {
        QFETCH(bool, approve);
        QFETCH(bool, denyWrite);
        StandIn standIn;
        ClientWindow client;
        QString id;
        signInToTheStandIn(standIn, client, &id);
        if (QTest::currentTestFailed()) return;
        ChatStore *chats = client.stores().chats;

        QVERIFY(client.send(QStringLiteral("show the demo")));
        QVERIFY2(untilShown(client, [&] { return client.find<ApprovalPanel>(QString()) != nullptr; },
                            denyWrite ? QStringLiteral("Deny") : QStringLiteral("Run")),
                 qPrintable(rows(client).join(u' ')));
        QVERIFY2(traceLabel(client, QStringLiteral("live")).startsWith(QStringLiteral("Waiting for your approval")),
                 qPrintable(traceLabel(client, QStringLiteral("live"))));
        auto *panel = client.find<ApprovalPanel>(QString());
        QVERIFY(client.click(approve ? panel->rows().first()->approveChoice() : panel->rows().first()->rejectChoice()));
        QVERIFY(client.click(panel->sendButton()));
        QVERIFY(untilShown(client, [&] { return client.find(QStringLiteral("question-option:Table")) != nullptr; }));
        QVERIFY2(traceLabel(client, QStringLiteral("live")).startsWith(QStringLiteral("Waiting for your answer")),
                 qPrintable(traceLabel(client, QStringLiteral("live"))));
        QVERIFY(client.click(client.find(QStringLiteral("question-option:Table"))));
        QVERIFY(client.click(client.find(QStringLiteral("question-send"))));
        QTRY_VERIFY_WITH_TIMEOUT(chats->byId(id)->messages.size() == 2 && !client.chatPage()->controller()->runFor(id)->working(),
                                 kWaitBoundMs);
        const std::optional<QString> runId = chats->byId(id)->messages.at(1).runId;
        QVERIFY(runId);
        QTRY_VERIFY_WITH_TIMEOUT(rows(client) == (QStringList{"msg:0", "live", "msg:1"}), kWaitBoundMs);
        const Shown live = shownBy(traceAt(client, QStringLiteral("live")));
        const QString decided = approve ? QStringLiteral("You approved: run_shell") : QStringLiteral("You declined: run_shell");
        QCOMPARE(live.choices, decided + QStringLiteral("\nYou answered: Table"));
        QVERIFY2(live.label.startsWith(QStringLiteral("Worked · ")), qPrintable(live.label));
        const auto failedRead = [](const Shown &s) {
            return std::any_of(s.steps.cbegin(), s.steps.cend(),
                               [](const QStringList &step) { return step.at(0) == "read_file" && step.at(2) == "failed"; });
        };
        QVERIFY2(failedRead(live), qPrintable(describe(live)));
        const auto write = [](const Shown &s) {
            for (const QStringList &step : s.steps)
                if (step.at(0) == "write_file") return step;
            return QStringList();
        };
        const QStringList wrote = write(live);
        QVERIFY2(!wrote.isEmpty(), qPrintable(describe(live)));
        if (denyWrite) {
            QCOMPARE(wrote.mid(2), (QStringList{"failed", "BLOCKED: you declined write_file", "DECLINED", "text",
                                                "BLOCKED: you declined write_file"}));
        } else {
            QCOMPARE(wrote.at(2), QStringLiteral("ran"));
            QCOMPARE(wrote.at(5), QStringLiteral("diff"));
        }

        // The files the turn wrote, as the artifact panel counts them.
        const auto filesShown = [&] {
            auto *panel = client.chatPage()->findChild<ArtifactPanel *>();
            if (!panel) return QString();
            client.chatPage()->flush();
            return panel->badgeText() + u'|' + panel->tabText(ArtifactPanel::files);
        };
        const QString files = filesShown();
        QCOMPARE(files, denyWrite ? QStringLiteral("1|Files 1") : QStringLiteral("2|Files 2"));

        QVERIFY(client.window()->close());
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_COMPARE_WITH_TIMEOUT(filesShown(), files, kWaitBoundMs);
        const QString kept = QStringLiteral("kept:") + *runId + QStringLiteral("@1");
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == (QStringList{"msg:0", kept, "msg:1"}), qPrintable(rows(client).join(u' ')),
                                  kWaitBoundMs);
        const Shown restored = shownBy(traceAt(client, kept));
        QCOMPARE(describe(restored), describe(live));
        for (const QStringList &step : restored.steps) QVERIFY2(step.at(0) != "run_shell", qPrintable(describe(restored)));
    }

    // The stand-in taken down and brought back, as an appliance that stops and
    // starts again: a turn sent meanwhile says that the server is being reached,
    // is not drawn as thinking, and goes on to its answer once the server is back.
    void aTurnWaitsForTheStandInToComeBack()
    {
        StandIn standIn;
        ClientWindow client;
        signInToTheStandIn(standIn, client);
        if (QTest::currentTestFailed()) return;
        QVERIFY(standIn.down());
        QVERIFY(client.send(QStringLiteral("hello while it is down")));
        const auto line = [&]() -> RideOutLine * {
            return client.chatPage() ? qobject_cast<RideOutLine *>(client.chatPage()->thread()->rowWidget(QStringLiteral("ride-out")))
                                     : nullptr;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(line(), qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(line()->text(), qv::tr(QStringLiteral("ride_out_reconnecting")));
        QVERIFY2(!rows(client).contains(QStringLiteral("live")), qPrintable(rows(client).join(u' ')));

        QVERIFY(standIn.up());
        const QString id = *client.stores().chats->activeId();
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id)->messages.size() == 2, kWaitBoundMs);
        QVERIFY(client.stores().chats->byId(id)->messages.at(1).content.contains(QStringLiteral("hello while it is down")));
        QTRY_VERIFY2_WITH_TIMEOUT(!line(), qPrintable(rows(client).join(u' ')), kWaitBoundMs);
    }

    // A turn typed while the appliance was down never reached it: after a restart it
    // does not take over the run of the turn before it (which still waits for its
    // approval); it says it never reached the server, with Run again, and the earlier
    // turn keeps its own trace, shown once.
    void aTurnThatNeverReachedTheServerKeepsOffTheEarlierRun()
    {
        ChatController::forgetRecoveredRuns();
        StandIn standIn;
        ClientWindow client;
        QString id;
        signInToTheStandIn(standIn, client, &id);
        if (QTest::currentTestFailed()) return;
        ChatStore *chats = client.stores().chats;
        QVERIFY(client.send(QStringLiteral("third demo closed while streaming")));
        QVERIFY2(untilShown(client, [&] { return client.find<ApprovalPanel>(QString()) != nullptr; }, QStringLiteral("Deny")),
                 qPrintable(rows(client).join(u' ')));
        QTRY_VERIFY_WITH_TIMEOUT(chats->byId(id)->messages.first().turn &&
                                     chats->byId(id)->messages.first().turn->runId,
                                 kWaitBoundMs);
        const QString third = *chats->byId(id)->messages.first().turn->runId;

        QVERIFY(standIn.down());
        QVERIFY(client.send(QStringLiteral("fourth typed while down")));
        const auto line = [&]() -> RideOutLine * {
            return client.chatPage() ? qobject_cast<RideOutLine *>(client.chatPage()->thread()->rowWidget(QStringLiteral("ride-out")))
                                     : nullptr;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(line() && line()->text() == qv::tr(QStringLiteral("ride_out_reconnecting")),
                                  qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);
        QVERIFY(client.window()->close());
        QVERIFY(standIn.up());

        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        const auto where = [&] { return rows(client).join(u' ') + u' ' + (line() ? line()->text() : QString()); };
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client).endsWith(QStringLiteral("ride-out")) && line() &&
                                      line()->text() == qv::tr(QStringLiteral("backend_unreachable")),
                                  qPrintable(where()), kWaitBoundMs);
        QVERIFY2(line()->showsRunAgain() && line()->runAgainButton()->isEnabled(), qPrintable(where()));
        const QStringList shown = rows(client);
        const qsizetype fourth = shown.indexOf(QStringLiteral("msg:1"));
        QVERIFY2(fourth > 0, qPrintable(where()));
        // Nothing of the earlier run under the fourth turn: no trace, no approval.
        for (const QString &row : shown.mid(fourth + 1))
            QVERIFY2(row == QStringLiteral("ride-out"), qPrintable(where()));
        // The earlier turn's trace, once, before the fourth turn.
        const qsizetype traces = std::count_if(shown.cbegin(), shown.cend(), [](const QString &row) {
            return row == QStringLiteral("live") || row.startsWith(QStringLiteral("kept:"));
        });
        QCOMPARE(traces, 1);
        QVERIFY2(shown.indexOf(QStringLiteral("kept:") + third + QStringLiteral("@1")) == 1, qPrintable(where()));
        QVERIFY(client.window()->close());
    }

    // Every turn that had no end when the client went is settled at the next start by
    // one rule: the run is taken up where the appliance lists it; otherwise the turn
    // says it could not be continued, with Run again, and keeps the trace it showed.
    // The interruptions that stop the turn (Stop) end it at once; a new turn typed
    // over a held one keeps the held one's trace. A direction the run took while it
    // worked ("follow-up") stays its turn's own, and a run the appliance replays only
    // in part keeps the steps shown before, each once; a call the user declined before
    // the run asked its question stays declined in the trace. Rows left out: a new turn typed
    // while a run streams, starts or rides out is queued (the "queued" rows), and one
    // typed while a question waits answers the question.
    void aTurnWithoutAnEndIsSettledByOneRule_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("interruption");
        QTest::addColumn<QString>("shown");  // "lost", "stopped", "kept", "approval", "question"
        QTest::addColumn<int>("steps");      // the steps of the trace shown after the start
        const QStringList states{"sent", "streaming", "follow-up", "approval", "question", "riding out", "queued"};
        for (const QString &state : states) {
            for (const char *interruption : {"close", "appliance reset", "appliance down", "sign-out"}) {
                const int steps = state == "sent" || state == "riding out" ? 0 : 1;
                QTest::newRow(qPrintable(state + " / " + interruption)) << state << QString(interruption) << "lost" << steps;
            }
            // Stop is offered while the turn works, a ride-out included. (Not while a card
            // waits for the user, whose card answers it; and Stop with a queued turn
            // sends that turn: the queue is not interrupted.)
            if (state != "queued" && state != "approval" && state != "question")
                QTest::newRow(qPrintable(state + " / stop")) << state << "stop" << "stopped" << -1;
            // The appliance still lists the run: it is taken up. A run the close stopped
            // comes back stopped (and a queued turn behind it waits for Send); one that
            // waits for the user shows its card again. A turn that never reached the
            // appliance, or has no run id yet, has no run to list.
            if (state == "sent" || state == "riding out") continue;
            const QString taken = state == "approval" || state == "question" ? state : QStringLiteral("stopped");
            QTest::newRow(qPrintable(state + " / close, run listed")) << state << "close, run listed" << taken << -1;
            // The appliance replays only part of the run when it is taken up again.
            QTest::newRow(qPrintable(state + " / close, partial replay")) << state << "close, partial replay" << taken << -1;
        }
        QTest::newRow("approval / a new turn typed") << "approval" << "new turn" << "kept" << 1;
        // The user declined the call and the run asked its question: the decline stays.
        QTest::newRow("declined, then a question / close") << "declined" << "close" << "lost" << 1;
        QTest::newRow("declined, then a question / close, run listed") << "declined" << "close, run listed" << "question" << -1;
        QTest::newRow("declined, then a question / close, partial replay")
            << "declined" << "close, partial replay" << "question" << -1;
    }
    void aTurnWithoutAnEndIsSettledByOneRule()
    {
        QFETCH(QString, state);
        QFETCH(QString, interruption);
        QFETCH(QString, shown);
        QFETCH(int, steps);
        ChatController::forgetRecoveredRuns();
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QByteArray run = "rt";
        FakeAnswer open = FakeAnswer::events(state == "sent" ? QByteArray() : stepsOf(run));
        open.keepOpen = true;
        FakeAnswer answered = FakeAnswer::events(stepsOf("rn") + frame("final", "{'answer':'Later.','success':true,'run_id':'rn'}"));
        const QByteArray asked = frame("final", "{'answer':'','success':false,'run_id':'" + run +
                                                     "','pending_question':{'request_id':'q-1','question_id':'qq',"
                                                     "'question':'Which one?','options':[{'label':'Left'},{'label':'Right'}]}}");
        if (state == "approval" || state == "declined") {
            open = FakeAnswer::events(stepsOf(run) + frame("final", kApproval));
            client.box().on("POST", "/agent/approve",
                            {FakeAnswer::json(200, js("{'answer':'','success':false,'run_id':'" + run +
                                                      "','pending_question':{'request_id':'q-1','question_id':'qq',"
                                                      "'question':'Which one?','options':[{'label':'Left'},{'label':'Right'}]}}"))});
        } else if (state == "question") {
            open = FakeAnswer::events(stepsOf(run) +
                                      frame("final", "{'answer':'','success':false,'run_id':'" + run +
                                                         "','pending_question':{'request_id':'q-1','question_id':'qq',"
                                                         "'question':'Which one?','options':[{'label':'Left'},{'label':'Right'}]}}"));
        }
        client.box().on("POST", "/agent/loop/stream", {open, answered});
        client.box().on("POST", "/agent/runs/" + run + "/stop", {FakeAnswer::json(200, "{}")});
        client.box().on("POST", "/agent/inject",
                        {state == "follow-up" ? FakeAnswer::json(200, "{\"ok\":true,\"id\":\"f1\"}") : FakeAnswer::json(409, "{}")});
        if (state == "riding out") client.box().refuse();
        QVERIFY(client.send(QStringLiteral("do the task")));
        const QString id = *client.stores().chats->activeId();
        ChatController *controller = client.chatPage()->controller();
        if (state == "riding out") {
            QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("ride-out")), kWaitBoundMs);
        } else if (state == "sent") {
            QTRY_COMPARE_WITH_TIMEOUT(client.box().openStreams().size(), 1, kWaitBoundMs);
        } else if (state == "approval") {
            QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("approval:ap-2")), kWaitBoundMs);
        } else if (state == "question") {
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("question-option:Left")), kWaitBoundMs);
        } else if (state == "declined") {
            QTRY_VERIFY_WITH_TIMEOUT(client.find<ApprovalPanel>(QString()), kWaitBoundMs);
            auto *panel = client.find<ApprovalPanel>(QString());
            QVERIFY(client.click(panel->rows().first()->rejectChoice()));
            QVERIFY(client.click(panel->sendButton()));
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("question-option:Left")), kWaitBoundMs);
        } else {
            // The run's step has come in (and is drawn in the live trace).
            const auto stepIn = [&] {
                const ChatRun *r = controller->runFor(id);
                return r && std::any_of(r->events.cbegin(), r->events.cend(),
                                        [](const LoopEvent &e) { return e.kind() == LoopKind::observe; });
            };
            QTRY_VERIFY_WITH_TIMEOUT(client.box().openStreams().size() == 1 && streamKnowsRun(*controller, id) && stepIn() &&
                                         rows(client).contains(QStringLiteral("live")),
                                     kWaitBoundMs);
        }
        if (state == "queued") {
            QVERIFY(client.send(QStringLiteral("and then the summary")));
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("queued-turn")), kWaitBoundMs);
        } else if (state == "follow-up") {
            // A direction typed while the run works is injected, and the run takes it.
            QVERIFY(client.send(QStringLiteral("also this")));
            QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/inject").size(), 1, kWaitBoundMs);
            const QByteArray turnId =
                jsonBody(client.box().requestsTo("/agent/inject").first()).value("client_turn_id").toString().toUtf8();
            client.box().openStreams().first()->push(
                frame("followup", "{'id':'f1','client_turn_id':'" + turnId + "','text':'also this'}"));
            QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id)->messages.size() == 2 &&
                                         client.stores().chats->byId(id)->messages.at(0).turn &&
                                         !client.stores().chats->byId(id)->messages.at(0).turn->followups.isEmpty(),
                                     kWaitBoundMs);
        }
        if (interruption == "stop") {
            QAbstractButton *stop = client.chatPage()->composer()->stopButton();
            QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible(), kWaitBoundMs);
            QVERIFY(client.click(stop));
            QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
        } else if (interruption == "new turn") {
            QVERIFY(client.send(QStringLiteral("something else")));
            QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id)->messages.last().content == QStringLiteral("Later."),
                                     kWaitBoundMs);
            QTRY_VERIFY2_WITH_TIMEOUT(rows(client).contains(QStringLiteral("kept:r2@1")), qPrintable(rows(client).join(u' ')),
                                      kWaitBoundMs);
        } else if (interruption == "appliance down") {
            client.box().refuse();
        } else if (interruption == "sign-out") {
            QVERIFY(client.click(client.find(QStringLiteral("sign-out"))));
            QTRY_VERIFY_WITH_TIMEOUT(!client.chatPage(), kWaitBoundMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);

        QVERIFY(client.window()->close());
        // The appliance lists no run of this conversation: reset, or the run went with it.
        if (interruption == "appliance reset") {
            client.setRuns(js("{'runs':[{'run_id':'other','conversation_id':'elsewhere','started_at':1,'done':true}]}"));
        } else if (interruption == "close, run listed" || interruption == "close, partial replay") {
            const bool held = state == "approval" || state == "question" || state == "declined";
            client.setRuns(js("{'runs':[{'run_id':'" + run + "','conversation_id':'" + id.toUtf8() + "','started_at':4,'done':" +
                              (held ? "false" : "true") + "}]}"));
            QByteArray end = state == "declined" ? stepsOf(run) + asked
                             : held              ? open.body
                                  : stepsOf(run) + frame("final", "{'answer':'','success':false,'stop_reason':'stopped',"
                                                                  "'run_id':'" + run + "'}");
            if (interruption == "close, partial replay") end.replace(frame("observe", "'a.txt'"), QByteArray());
            client.box().on("GET", "/agent/runs/" + run + "/attach", {FakeAnswer::events(end), FakeAnswer::events(end)});
        } else {
            client.setRuns(js("{'runs':[]}"));
        }
        if (interruption == "appliance down" || state == "riding out") QVERIFY(client.box().start());
        for (int start = 1; start <= 2; ++start) {
            ChatController::forgetRecoveredRuns();
            QVERIFY2(client.restart(), qPrintable(client.lastError()));
            if (start == 1 && interruption == "sign-out") QVERIFY2(client.signIn(), qPrintable(client.lastError()));
            QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
            QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id), kWaitBoundMs);
            client.stores().chats->setActive(id);
            const QString where = QString::number(start) + u' ' + rows(client).join(u' ');
            if (shown == "lost") {
                const auto line = [&] {
                    return qobject_cast<RideOutLine *>(client.chatPage()->thread()->rowWidget(QStringLiteral("ride-out")));
                };
                // A turn that never reached the appliance (no run of it known) says so.
                const QString said = qv::tr(state == "sent" || state == "riding out" ? QStringLiteral("backend_unreachable")
                                                                                     : QStringLiteral("ride_out_lost"));
                QTRY_VERIFY2_WITH_TIMEOUT(rows(client).endsWith(QStringLiteral("ride-out")) && line() && line()->text() == said,
                                          qPrintable(where + u' ' + (line() ? line()->text() : QString())), kWaitBoundMs);
                QVERIFY2(line()->showsRunAgain() && line()->runAgainButton()->isEnabled(), qPrintable(where));
                if (steps > 0)
                    QCOMPARE(traceLabel(client, QStringLiteral("live")), QStringLiteral("Failed · 1 step"));
                else
                    QVERIFY2(!rows(client).contains(QStringLiteral("live")), qPrintable(where));
            } else if (shown == "stopped") {
                QTRY_VERIFY2_WITH_TIMEOUT(rows(client).endsWith(QStringLiteral("stopped")), qPrintable(where), kWaitBoundMs);
            } else if (shown == "approval") {
                QTRY_VERIFY2_WITH_TIMEOUT(rows(client).endsWith(QStringLiteral("approval:ap-2")), qPrintable(where), kWaitBoundMs);
            } else if (shown == "question") {
                QTRY_VERIFY2_WITH_TIMEOUT(client.find(QStringLiteral("question-option:Left")), qPrintable(where), kWaitBoundMs);
            } else {
                const QStringList expected{"msg:0", "kept:r2@1", "msg:1", "kept:rn@2", "msg:2"};
                QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == expected, qPrintable(where), kWaitBoundMs);
                // The turn whose approval the new turn dropped says so.
                QCOMPARE(traceLabel(client, QStringLiteral("kept:r2@1")),
                         QStringLiteral("Left unanswered for a new message · 1 step"));
            }
            if (state == "declined") {
                // The user's decision stays in the trace's header.
                RunTrace *trace = nullptr;
                QTRY_VERIFY2_WITH_TIMEOUT((trace = traceAt(client, QStringLiteral("live"))) &&
                                              shownBy(trace).choices.contains(QStringLiteral("You declined: run_shell")),
                                          qPrintable(where + u' ' + (trace ? shownBy(trace).choices : QString())), kWaitBoundMs);
            }
            if (interruption.startsWith(QStringLiteral("close, "))) {
                // The stored trace keeps each step it showed once, however much of the
                // run the appliance replayed.
                QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);
                const std::optional<TurnRecord> &record = client.stores().chats->byId(id)->messages.at(0).turn;
                QVERIFY2(record, qPrintable(where));
                QStringList kinds;
                for (const QJsonValue &step : record->steps) {
                    const QString kind = step.toObject().value(QStringLiteral("kind")).toString();
                    if (kind == QLatin1String("action") || kind == QLatin1String("observe")) kinds << kind;
                }
                QCOMPARE(kinds, (QStringList{"action", "observe"}));
            }
            if (state == "queued") {
                // Its run did not end with an answer: the queued turn waits for Send.
                QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("queued-send")), kWaitBoundMs);
            }
            // Nothing was sent again (a turn that rode out never reached the appliance).
            const int sent = state == "riding out" ? 0 : interruption == "new turn" ? 2 : 1;
            QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), sent);
            QVERIFY(client.window()->close());
        }
    }

    // Run again after a restart, on a turn that was stopped or that could not be
    // continued: the first copy of the message keeps the turn it had (its trace, its
    // marker or its end line), the copy gets its own turn, and the next start draws
    // both from their records the same way.
    void runAgainAfterARestartKeepsTheFirstTurn_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("stopped") << "stopped";
        QTest::newRow("could not be continued") << "lost";
    }
    void runAgainAfterARestartKeepsTheFirstTurn()
    {
        QFETCH(QString, end);
        ChatController::forgetRecoveredRuns();
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        FakeAnswer open = FakeAnswer::events(stepsOf("rt"));
        open.keepOpen = true;
        FakeAnswer answered = FakeAnswer::events(stepsOf("rn") + frame("final", "{'answer':'Later.','success':true,'run_id':'rn'}"));
        client.box().on("POST", "/agent/loop/stream", {open, answered});
        client.box().on("POST", "/agent/runs/rt/stop", {FakeAnswer::json(200, "{}")});
        QVERIFY(client.send(QStringLiteral("do the task")));
        const QString id = *client.stores().chats->activeId();
        ChatController *controller = client.chatPage()->controller();
        const auto stepIn = [&] {
            const ChatRun *r = controller->runFor(id);
            return r && std::any_of(r->events.cbegin(), r->events.cend(),
                                    [](const LoopEvent &e) { return e.kind() == LoopKind::observe; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(client.box().openStreams().size() == 1 && streamKnowsRun(*controller, id) && stepIn() &&
                                     rows(client).contains(QStringLiteral("live")),
                                 kWaitBoundMs);
        if (end == "stopped") {
            QAbstractButton *stop = client.chatPage()->composer()->stopButton();
            QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible(), kWaitBoundMs);
            QVERIFY(client.click(stop));
            QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);
        QVERIFY(client.window()->close());
        client.setRuns(js("{'runs':[]}"));
        ChatController::forgetRecoveredRuns();
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id), kWaitBoundMs);
        client.stores().chats->setActive(id);
        const QString label = end == "stopped" ? QStringLiteral("Stopped · 1 step") : QStringLiteral("Failed · 1 step");
        OutlinedButton *again = nullptr;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                ChatThread *thread = client.chatPage()->thread();
                rows(client);
                if (auto *marker = qobject_cast<StoppedMarker *>(thread->rowWidget(QStringLiteral("stopped"))))
                    again = marker->showsButton() ? marker->runAgainButton() : nullptr;
                else if (auto *line = qobject_cast<RideOutLine *>(thread->rowWidget(QStringLiteral("ride-out"))))
                    again = line->showsRunAgain() ? line->runAgainButton() : nullptr;
                return again && traceLabel(client, QStringLiteral("live")) == label;
            }(),
            qPrintable(rows(client).join(u' ') + u' ' + traceLabel(client, QStringLiteral("live"))), kWaitBoundMs);
        QVERIFY(client.click(again));
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id)->messages.size() == 3 &&
                                     client.stores().chats->byId(id)->messages.last().content == QStringLiteral("Later."),
                                 kWaitBoundMs);
        const QString first = QStringLiteral("kept:rt@1");
        const QStringList kept = end == "stopped" ? QStringList{first, first + QStringLiteral(":stop")}
                                                  : QStringList{first, first + QStringLiteral(":end")};
        const QStringList live = QStringList{"msg:0"} + kept + QStringList{"msg:1", "live", "msg:2"};
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == live, qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(traceLabel(client, first), label);
        if (end == "lost") {
            auto *line = qobject_cast<RideOutLine *>(client.chatPage()->thread()->rowWidget(first + QStringLiteral(":end")));
            QVERIFY(line);
            QCOMPARE(line->text(), qv::tr(QStringLiteral("ride_out_lost")));
            QVERIFY(!line->showsRunAgain());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);

        QVERIFY(client.window()->close());
        ChatController::forgetRecoveredRuns();
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id), kWaitBoundMs);
        client.stores().chats->setActive(id);
        const QStringList restored = QStringList{"msg:0"} + kept + QStringList{"msg:1", "kept:rn@2", "msg:2"};
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == restored, qPrintable(rows(client).join(u' ')), kWaitBoundMs);
        QCOMPARE(traceLabel(client, first), label);
        QCOMPARE(traceLabel(client, QStringLiteral("kept:rn@2")), QStringLiteral("Worked · 1 step"));
        QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), 2);
        QVERIFY(client.window()->close());
    }

    // A sign-out and a sign-in in one window draw each conversation from its records
    // as a start does and take up its open turns by the same rule: a run that still
    // waits for the user's approval or answer shows its card again, with the trace it
    // showed. So does the next start, over the same folders.
    void aSignInSettlesAsAStartDoes_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("approval") << "approval";
        QTest::newRow("question") << "question";
    }
    void aSignInSettlesAsAStartDoes()
    {
        QFETCH(QString, state);
        ChatController::forgetRecoveredRuns();
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QByteArray run = state == "approval" ? "r2" : "rq";
        const QByteArray held =
            state == "approval"
                ? stepsOf(run) + frame("final", kApproval)
                : stepsOf(run) + frame("final", "{'answer':'','success':false,'run_id':'rq','pending_question':{'request_id':"
                                                "'q-1','question_id':'qq','question':'Which one?','options':[{'label':"
                                                "'Left'},{'label':'Right'}]}}");
        client.box().on("POST", "/agent/loop/stream", {FakeAnswer::events(held)});
        QVERIFY(client.send(QStringLiteral("do the task")));
        const QString id = *client.stores().chats->activeId();
        const auto cardShown = [&] {
            return state == "approval" ? rows(client).endsWith(QStringLiteral("approval:ap-2"))
                                       : client.find(QStringLiteral("question-option:Left")) != nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(cardShown(), kWaitBoundMs);
        client.setRuns(js("{'runs':[{'run_id':'" + run + "','conversation_id':'" + id.toUtf8() +
                          "','started_at':4,'done':false}]}"));
        client.box().on("GET", "/agent/runs/" + run + "/attach",
                        {FakeAnswer::events(held), FakeAnswer::events(held), FakeAnswer::events(held)});
        const QString label = state == "approval" ? QStringLiteral("Waiting for your approval · 1 step")
                                                  : QStringLiteral("Waiting for your answer · 1 step");
        for (const char *how : {"sign-in", "restart"}) {
            if (QByteArray(how) == "sign-in") {
                QVERIFY(client.click(client.find(QStringLiteral("sign-out"))));
                QTRY_VERIFY_WITH_TIMEOUT(!client.chatPage(), kWaitBoundMs);
                QVERIFY2(client.signIn(), qPrintable(client.lastError()));
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);
                QVERIFY(client.window()->close());
                ChatController::forgetRecoveredRuns();
                QVERIFY2(client.restart(), qPrintable(client.lastError()));
                QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
            }
            QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id), kWaitBoundMs);
            client.stores().chats->setActive(id);
            QTRY_VERIFY2_WITH_TIMEOUT(cardShown(), qPrintable(QString::fromLatin1(how) + u' ' + rows(client).join(u' ')),
                                      kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(traceLabel(client, QStringLiteral("live")), label, kWaitBoundMs);
            // Nothing was sent again.
            QCOMPARE(client.box().requestsTo("/agent/loop/stream").size(), 1);
        }
        QVERIFY(client.window()->close());
    }

    // A trace once shown stays with its conversation: the appliance that no longer
    // keeps the run's steps does not take it away, at this start or a later one.
    void aTraceStaysWhenTheApplianceForgetsTheRun()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        client.box().on("POST", "/agent/loop/stream",
                        {FakeAnswer::events(stepsOf("r9") + frame("final", "{'answer':'Listed.','success':true,'run_id':'r9'}"))});
        client.box().on("GET", "/agent/runs/r9/steps", {FakeAnswer::json(404, "{}")});
        QVERIFY(client.send(QStringLiteral("list it")));
        const QString id = *client.stores().chats->activeId();
        QTRY_VERIFY_WITH_TIMEOUT(rows(client) == (QStringList{"msg:0", "live", "msg:1"}), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(traceLabel(client, QStringLiteral("live")), QStringLiteral("Worked · 1 step"), kWaitBoundMs);
        // The live trace has drawn its step's card.
        QTRY_COMPARE_WITH_TIMEOUT(shownBy(traceAt(client, QStringLiteral("live"))).steps.size(), 1, kWaitBoundMs);
        const Shown live = shownBy(traceAt(client, QStringLiteral("live")));
        for (int start = 1; start <= 2; ++start) {
            QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);
            QVERIFY(client.window()->close());
            QVERIFY2(client.restart(), qPrintable(client.lastError()));
            QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
            client.stores().chats->setActive(id);
            QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == (QStringList{"msg:0", "kept:r9@1", "msg:1"}),
                                      qPrintable(rows(client).join(u' ')), kWaitBoundMs);
            QCOMPARE(describe(shownBy(traceAt(client, QStringLiteral("kept:r9@1")))), describe(live));
        }
    }

private:
    // The client started on the stand-in appliance and signed in to it; with
    // `workspaceChat`, a new chat in the client's workspace, its id given there.
    void signInToTheStandIn(StandIn &standIn, ClientWindow &client, QString *workspaceChat = nullptr)
    {
        const QString base = standIn.base();
        QVERIFY2(!base.isEmpty(), "the stand-in appliance did not start");
        client.prefs().setString(QStringLiteral("qv_backend"), base);
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        if (!workspaceChat) return;
        ChatStore *chats = client.stores().chats;
        *workspaceChat = chats->newChat().id;
        chats->setWorkspace(*workspaceChat, client.workspace());
    }
};

QTEST_MAIN(TstWindowRestart)
#include "tst_window_restart.moc"
