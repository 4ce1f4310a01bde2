// A restart of the assembled client as a person meets it: earlier turns, one of
// them stopped and run again, and a turn left waiting for its approval when the
// window closed; after the client starts again, the thread shows each of them as
// it stood.

#include "state/chat_store.h"
#include "support/chat_harness.h"
#include "support/ui/client_window.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/composer.h"
#include "ui/run/run_markers.h"
#include "ui/shell/main_window.h"

#include <QAbstractButton>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kBoundMs = 20'000;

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

QString traceLabel(ClientWindow &client, const QString &key)
{
    auto *trace = qobject_cast<RunTrace *>(client.chatPage()->thread()->rowWidget(key));
    return trace ? trace->labelText() : QString();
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
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("msg:1")), kBoundMs);
        QVERIFY(client.send(QStringLiteral("show the demo")));
        QAbstractButton *stop = client.chatPage()->composer()->stopButton();
        QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && client.box().openStreams().size() == 1, kBoundMs);
        // The user stops once the client knows the run's id: a stop before that can
        // only close the stream, and the turn keeps no trace of its run.
        QVERIFY(streamKnowsRun(*client.chatPage()->controller(), *client.stores().chats->activeId()));
        QVERIFY(client.click(stop));
        QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/r1/stop").size(), 1, kBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("stopped")), kBoundMs);
        auto *marker = qobject_cast<StoppedMarker *>(client.chatPage()->thread()->rowWidget(QStringLiteral("stopped")));
        QVERIFY(marker && marker->showsButton());
        QVERIFY(client.click(marker->runAgainButton()));
        QTRY_VERIFY_WITH_TIMEOUT(rows(client).contains(QStringLiteral("approval:ap-2")), kBoundMs);
        const QString id = *client.stores().chats->activeId();

        // The window closes while the turn waits; the appliance still lists the run.
        QVERIFY(client.window()->close());
        client.setRuns(js("{'runs':[{'run_id':'r2','conversation_id':'" + id.toUtf8() + "','started_at':3,'done':false},"
                          "{'run_id':'r1','conversation_id':'" + id.toUtf8() + "','started_at':2,'done':true}]}"));
        client.box().on("GET", "/agent/runs/r2/attach", {FakeAnswer::events(stepsOf("r2") + frame("final", kApproval))});
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kBoundMs);
        client.stores().chats->setActive(id);

        const QStringList expected{"msg:0", "kept:r0@1", "msg:1", "msg:2", "kept:r1@3", "kept:r1@3:stop", "msg:3",
                                   "live", "approval:ap-2"};
        QTRY_VERIFY2_WITH_TIMEOUT(rows(client) == expected, qPrintable(rows(client).join(u' ')), kBoundMs);
        QCOMPARE(traceLabel(client, QStringLiteral("kept:r0@1")), QStringLiteral("Worked · 1 step"));
        QCOMPARE(traceLabel(client, QStringLiteral("kept:r1@3")), QStringLiteral("Stopped · 1 step"));
        QCOMPARE(traceLabel(client, QStringLiteral("live")), QStringLiteral("Worked · 1 step"));
        QVERIFY(client.button(QStringLiteral("Approve all")));
    }
};

QTEST_MAIN(TstWindowRestart)
#include "tst_window_restart.moc"
