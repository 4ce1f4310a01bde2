// The chat controller end to end against the fake appliance on the virtual clock:
// the main road of a turn, where a turn sent to a busy run goes, the final payload
// handling, two conversations side by side, disposal mid-run, the stall watchdog
// and the store probes.

#include "core/stream.h"
#include "core/turn_state.h"
#include "i18n/tr.h"
#include "support/chat_harness.h"
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"

#include <QCoroSignal>

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

// The opening frame of a run. It gives the run id r1, which injecting into a run and stopping it
// both need, and the turn id u-1 that the user's message is stored with. Tests that do either wait
// until the page has read it.
const QByteArray kMeta = sseFrame("meta", "{'run_id':'r1','user_turn_id':'u-1','transcript':'full'}");

// Holds every git call until released, to keep a turn in its starting phase.
struct GitGate {
    // The gate opens once and stays open. A git call made before finish() waits for it, and a
    // later one, such as that of a queued turn started afterwards, passes straight through.
    std::shared_ptr<FeatureLoad> gate = std::make_shared<FeatureLoad>();
    int calls = 0;
};

// The gate is taken by value, so the suspended coroutine owns a share of it and it cannot go away
// during the wait. The call is counted before the wait, which lets a test see that a start has
// reached git while it is still held there. The isFinished test is needed because a signal that
// was already emitted would not wake a coroutine that begins to wait for it later.
QCoro::Task<ProgramOutput> heldGit(std::shared_ptr<GitGate> g)
{
    ++g->calls;
    if (!g->gate->isFinished()) co_await qCoro(g->gate.get(), &FeatureLoad::finished);
    co_return ProgramOutput{true, true, 1, {}};
}

// Scales nothing, but spells out what it was asked for: side 768 and an image ending in "CCC" give
// "thumb:768:CCC". A test keeps a shared pointer to it and can change the outcome between two
// sends, so one page can meet both an accepted and a refused image.
class SizedThumbnails final : public ImageThumbnailer {
public:
    Thumbnail::Outcome outcome = Thumbnail::Outcome::scaled;
    QCoro::Task<Thumbnail> thumbnail(QString dataUrl, int side) override
    {
        co_return Thumbnail{outcome, QStringLiteral("thumb:%1:").arg(side) + dataUrl.right(3)};
    }
};

}  // namespace

// The tests script the fake appliance, open a page, send text with type() and wait for the send
// with finished(). Afterwards they look at the stored messages, the page's run record and the
// requests the appliance received. Waits for events that really travel through the event loop are
// bounded by kWaitBoundMs, while stall times are moved by hand through h->timers.
class TstChatController : public ChatControllerCase {
    Q_OBJECT

private Q_SLOTS:

    // Follows one turn from the composer to the stored answer. The blanks around the typed text
    // are trimmed before it is stored, and the fields of the final payload must end up on the
    // assistant's message. The later checks look at the record that stays behind and at the
    // request that was sent.
    void typedTurnStreamsToItsStoredAnswer()
    {
        h->fake.on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(kMeta + sseFrame("token", "'Hel'") + sseFrame("token", "'lo'") +
                                       finalFrame("'answer':'Hello','success':true,'run_id':'r1','verdict':'verified',"
                                                  "'model_used':'m-1','confidence':0.9,'assistant_turn_id':'a-1'"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        QVERIFY(finished(type(*page, QStringLiteral("  say hello  "))));

        const auto stored = h->chats.byId(chat.id);
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:say hello", "a:Hello"}));
        QCOMPARE(stored->messages.at(0).userTurnId, std::optional<QString>("u-1"));
        const ChatMessage &answer = stored->messages.at(1);
        QCOMPARE(answer.verdict, std::optional<QString>("verified"));
        QCOMPARE(answer.modelUsed, std::optional<QString>("m-1"));
        QCOMPARE(answer.runId, std::optional<QString>("r1"));
        QCOMPARE(answer.confidence, std::optional<double>(0.9));
        QCOMPARE(stored->status, std::optional<QString>("done"));
        QCOMPARE(page->state().input, QString());

        const ChatRun *run = page->runFor(chat.id);
        QVERIFY(run);
        QCOMPARE(run->runId, std::optional<QString>("r1"));
        QVERIFY(run->over());
        QCOMPARE(run->ended(), std::optional<TurnEnd>(TurnEnd::worked));
        QVERIFY(!run->watchdog);
        // Two tokens and the final answer make three events. The meta frame sets the run id and
        // adds no event of its own.
        QCOMPARE(run->events.size(), 3);
        QCOMPARE(run->events.last().kind(), LoopKind::finalAnswer);

        const QList<FakeRequest> starts = h->fake.requestsTo("/agent/loop/stream");
        QCOMPARE(starts.size(), 1);
        const QJsonObject body = jsonBody(starts.first());
        QCOMPARE(body.value("client_os").toString(), QStringLiteral("linux"));
        QCOMPARE(body.value("approval_mode").toString(), QStringLiteral("ask"));
        QCOMPARE(body.value("client_machine_tools").toArray().size(), 18);
        QCOMPARE(body.value("client_tool_schemas").toArray().first().toObject().value("name").toString(),
                 QStringLiteral("net_command"));
        const QJsonObject context = body.value("context").toObject();
        QCOMPARE(context.value("cwd").toString(), QStringLiteral("/home/tester"));
        QCOMPARE(context.value("conversation_id").toString(), chat.id);
        QCOMPARE(context.value("turn_origin").toString(), QStringLiteral("typed"));
        QCOMPARE(context.value("cap_enforcement").toBool(), true);
        // The acknowledgement may go out after the send has ended, so it is waited for and not
        // expected at once. It names a-1, the assistant turn id from the final payload.
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/turns/ack").size() == 1; }, kWaitBoundMs));
        QCOMPARE(jsonBody(h->fake.requestsTo("/agent/turns/ack").first()).value("assistant_turn_id").toString(),
                 QStringLiteral("a-1"));
    }

    // The context goes out with its members in the order the appliance reads them,
    // the capabilities last; with no project key or rules those two are left out.
    void contextMembersGoOutInOrder_data()
    {
        QTest::addColumn<bool>("project");
        QTest::newRow("with project key and rules") << true;
        QTest::newRow("without") << false;
    }
    void contextMembersGoOutInOrder()
    {
        QFETCH(bool, project);
        QV_SKIP_WITHOUT_NON_TEMP_FOLDER();
        QTemporaryDir ws(nonTempFolder() + QStringLiteral("/ctx-XXXXXX"));
        QVERIFY(ws.isValid());
        if (project) QVERIFY(writeFile(ws.filePath(QStringLiteral("AGENTS.md")), "Use tabs."));
        // Stands in for git. The first query is answered with the git directory and the top folder
        // on two lines; the second gets the remote address only if it names that same directory.
        // Other calls, and in the row without a project every call, end with 1 and no output,
        // which leaves nothing to build a project key from.
        h->machine.run = [project](QString, QStringList args, int) -> QCoro::Task<ProgramOutput> {
            if (project && args.contains(QStringLiteral("--show-toplevel")))
                co_return ProgramOutput{true, true, 0, "/work/repo/.git\n/work/repo\n"};
            if (project && args.contains(QStringLiteral("remote.origin.url")) &&
                args.contains(QStringLiteral("--git-dir=/work/repo/.git")))
                co_return ProgramOutput{true, true, 0, "https://example.org/Team/Repo.git\n"};
            co_return ProgramOutput{true, true, 1, {}};
        };
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(finalFrame("'answer':'ok','success':true"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        h->chats.setWorkspace(chat.id, ws.path());
        QVERIFY(finished(type(*page, QStringLiteral("go"))));

        // The order is read from the raw bytes, because QJsonObject keeps its keys sorted and
        // would hide the order in which they were sent.
        const QByteArray raw = h->fake.requestsTo("/agent/loop/stream").value(0).body;
        const qsizetype at = raw.indexOf("\"context\":{");
        QVERIFY(at >= 0);
        // The 10 characters of "context": with its quotes and colon are skipped, so the text
        // searched begins at the opening brace.
        const QByteArray context = raw.mid(at + 10);
        QStringList keys{"cwd", "cap_enforcement", "conversation_id", "turn_origin"};
        if (project) keys << "project_key" << "project_rules";
        keys << "client_caps";
        // One comparison catches two faults. A key that is missing gives -1, which is not greater
        // than last even for the first key, and a key that comes too early gives a position below
        // that of the key before it.
        qsizetype last = -1;
        for (const QString &key : keys) {
            const qsizetype found = context.indexOf("\"" + key.toUtf8() + "\":");
            QVERIFY2(found > last, qPrintable(key + QStringLiteral(" out of order in ") + QString::fromUtf8(context)));
            last = found;
        }
        const QJsonObject parsed = jsonBody(h->fake.requestsTo("/agent/loop/stream").first()).value("context").toObject();
        // The loop above finds the expected members but would not notice an extra one. The size
        // does: 5 members without a project and 7 with one, so an empty project_rules that was
        // sent along would fail here.
        QCOMPARE(parsed.size(), keys.size());
        if (project) {
            QVERIFY(parsed.value("project_key").toString().startsWith(QStringLiteral("git:")));
            QCOMPARE(parsed.value("project_rules").toString(), QStringLiteral("Use tabs."));
        }
    }

    void planModeAndEmptyText()
    {
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(finalFrame("'answer':'ok','success':true"))});
        auto page = h->page();
        page->setMode(QStringLiteral("plan"));
        // Blanks alone count as no text. Nothing is sent, and no conversation is created for them
        // either, which is why this test does not make one beforehand.
        QVERIFY(finished(type(*page, QStringLiteral("   "))));
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);
        QVERIFY(h->chats.chats().isEmpty());
        QVERIFY(finished(type(*page, QStringLiteral("fix it"))));
        const QJsonObject body = jsonBody(h->fake.requestsTo("/agent/loop/stream").first());
        // Plan mode does not reach the appliance as an approval mode: the request still says
        // "ask", and the mode travels as an instruction in front of the user's text, parted from
        // it by an empty line. The preference does keep the word "plan".
        QCOMPARE(body.value("approval_mode").toString(), QStringLiteral("ask"));
        QVERIFY(body.value("message").toString().startsWith(QStringLiteral("[mode: plan] Before doing anything")));
        QVERIFY(body.value("message").toString().endsWith(QStringLiteral("\n\nfix it")));
        QCOMPARE(h->prefs.getString("chat_mode"), std::optional<QString>("plan"));
    }

    void finalPayloads_data()
    {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("held");  // approval, question, tools or none
        const QString noAnswer = qv::tr("run_no_answer");
        // Two blanks count as no answer, so the stored message is the fixed sentence. The stop
        // reason is trimmed before it fills {why}: " limit " becomes " · limit", and a reason made
        // of blanks in the next row leaves {why} empty.
        QTest::newRow("blank answer with reason")
            << finalFrame("'answer':'  ','success':true,'stop_reason':' limit '")
            << QStringList{"u:go", "a:" + QString(noAnswer).replace("{why}", " · limit")} << "done" << "none";
        QTest::newRow("blank answer without reason")
            << finalFrame("'answer':'','success':true,'stop_reason':' '")
            << QStringList{"u:go", "a:" + QString(noAnswer).replace("{why}", "")} << "done" << "none";
        // Tokens alone are not an answer. A stream that ends without a final payload is stored as
        // an error, and the streamed "x" does not become the message.
        QTest::newRow("no final, no error")
            << sseFrame("token", "'x'") << QStringList{"u:go", "a:⚠️ The run ended unexpectedly."} << "error" << "none";
        // The errors are collected one per line. The blank one in the middle adds no line, and the
        // id that came with the first frame is put at the end, after an empty line.
        QTest::newRow("errors and their id")
            << sseFrame("error", "{'error':'boom','error_id':'E-7'}") + sseFrame("error", "{'error':' '}") +
                   sseFrame("error", "{'error':'again'}")
            << QStringList{"u:go", "a:⚠️ boom\nagain\n\n`E-7`"} << "error" << "none";
        QTest::newRow("approval with calls")
            << finalFrame("'answer':'','success':true,'pending_approval':{'approval_id':'ap1','pending':[{'id':'c1','name':'write_file','arguments':{}}]}")
            << QStringList{"u:go"} << "running" << "approval";
        // With no calls listed there is nothing for the user to decide. Holding the turn for this
        // approval would leave the conversation waiting without end, so the payload is taken as a
        // plain answer.
        QTest::newRow("approval without calls is an answer")
            << finalFrame("'answer':'fine','success':true,'pending_approval':{'approval_id':'ap1','pending':[]}")
            << QStringList{"u:go", "a:fine"} << "done" << "none";
        // The question q1 arrives twice, as a frame of its own and inside the final payload, so
        // this row can show whether it is added to the events a second time.
        QTest::newRow("question")
            << sseFrame("question", "{'question_id':'q1','question':'which?'}") +
                   finalFrame("'answer':'','success':true,'pending_question':{'request_id':'rq','question_id':'q1','question':'which?',"
                              "'options':[{'label':'a'},{'label':'b'}]}")
            << QStringList{"u:go"} << "running" << "question";
        // The call c1 was already drawn from its action frame when the final payload names it
        // again. The host's log is expected to say "announced" for it.
        QTest::newRow("client tools the stream drew")
            << sseFrame("action", "{'id':'c1','name':'read_file','arguments':{}}") + finalFrame("'answer':'','success':true,'pending_client_tools':{'request_id':'t1','calls':[{'id':'c1','name':'read_file','arguments':{}}]}")
            << QStringList{"u:go"} << "running" << "tools";
    }

    void finalPayloads()
    {
        QFETCH(QByteArray, frames);
        QFETCH(QStringList, messages);
        QFETCH(QString, status);
        QFETCH(QString, held);
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(frames)});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        QVERIFY(finished(type(*page, QStringLiteral("go"))));
        QCOMPARE(messageLines(h->chats, chat.id), messages);
        QCOMPARE(h->chats.byId(chat.id)->status, std::optional<QString>(status));
        const ChatRun *run = page->runFor(chat.id);
        // The loop has ended in each row, also where the turn still waits for the user or for
        // client tools. What a waiting turn needs is kept in the record, and the stored status
        // stays "running" until it goes on.
        QVERIFY(!run->loop);
        QCOMPARE(run->pendingApproval.has_value(), held == "approval");
        QCOMPARE(run->pendingQuestion.has_value(), held == "question");
        QCOMPARE(h->hostLog.contains(QStringLiteral("tools %1 t1 announced").arg(chat.id)), held == "tools");
        QCOMPARE(run->failed, status == "error");
        if (held == "question") {
            const auto questions = std::count_if(run->events.cbegin(), run->events.cend(),
                                                 [](const LoopEvent &e) { return e.kind() == LoopKind::question; });
            QCOMPARE(questions, 1);  // asked again: not added twice
        }
    }

    void eventsIntoTheRecordAndTheConversation()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto sent = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        QVERIFY(stream);
        stream->push(sseFrame("model_busy", "{'waiting':true,'waited_s':12}"));
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id)->waitingForModel(); }, kWaitBoundMs));
        // The code decides where a notice goes. "model_wait" opens the ride-out view and leaves no
        // message, while "tip" becomes an assistant message with its blanks trimmed. Both count as
        // events, so the size is 2 afterwards: the model_busy frame before them added none.
        stream->push(sseFrame("notice", "{'message':' Model is warming ','code':'model_wait'}") +
                     sseFrame("notice", "{'message':' Heads up ','code':'tip'}"));
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id)->events.size() == 2; }, kWaitBoundMs));
        QVERIFY(page->runFor(chat.id)->rideOutView &&
                std::holds_alternative<RideOutModelWait>(*page->runFor(chat.id)->rideOutView));
        stream->push(sseFrame("sovereignty", "{'egressed':false}") + sseFrame("token", "'a'"));
        // The sovereignty frame and the token bring the count from 2 to 4. With them the wait for
        // the model is over, so the ride-out view must be gone.
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id)->events.size() == 4; }, kWaitBoundMs));
        QVERIFY(!page->runFor(chat.id)->rideOutView);
        QCOMPARE(h->sovereignty.egressed(), std::optional<bool>(false));
        stream->push(finalFrame("'answer':'done','success':true"));
        stream->finish();
        QVERIFY(finished(sent));
        // "Heads up" stands before the answer because it was stored when its notice arrived, not
        // at the end of the turn.
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:go", "a:Heads up", "a:done"}));
        for (const LoopEvent &e : page->runFor(chat.id)->events) QVERIFY(e.kind() != LoopKind::modelBusy);
        QVERIFY(!page->runFor(chat.id)->modelWait);
    }

    void injectIntoTheWorkingRun()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        h->fake.on("POST", "/agent/inject", {FakeAnswer::json(200, sq("{'ok':true,'id':'f1'}"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto first = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        // Injecting needs the run id, so the second text is sent only after the meta frame has
        // been read. Sent earlier it would take the queue place instead.
        QVERIFY(streamKnowsRun(*page, chat.id));
        QVERIFY(finished(type(*page, QStringLiteral("also this"))));
        const QJsonObject inject = jsonBody(h->fake.requestsTo("/agent/inject").first());
        QCOMPARE(inject.value("run_id").toString(), QStringLiteral("r1"));
        QCOMPARE(inject.value("message").toString(), QStringLiteral("also this"));
        const ChatRun *run = page->runFor(chat.id);
        QCOMPARE(run->followups.size(), 1);
        // The appliance has accepted the text, but the run has not read it yet. The state turns to
        // taken only with the followup frame.
        QCOMPARE(run->followups.first().state, FollowupState::waiting);
        QCOMPARE(page->state().input, QString());
        // The client chooses this id and sends it with the text, and the followup frame brings it
        // back. The test copies it from the request into the frame, as the appliance would, so
        // that the page can tie the frame to the text it sent.
        const QString turnId = inject.value("client_turn_id").toString();
        QVERIFY(run->injectedTurnIds.contains(turnId));
        // The run reads it, twice over: one user message.
        stream->push(sseFrame("followup", "{'id':'f1','client_turn_id':'" + turnId.toUtf8() + "','text':'also this'}"));
        stream->push(sseFrame("followup", "{'id':'f1','client_turn_id':'" + turnId.toUtf8() + "','text':'also this'}"));
        stream->push(finalFrame("'answer':'both done','success':true"));
        stream->finish();
        QVERIFY(finished(first));
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:go", "u:also this", "a:both done"}));
        QCOMPARE(run->followups.first().state, FollowupState::taken);
        // The text went into the run that was already working, so there is still one start.
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 1);
    }

    void refusedInjectQueuesAndTheQueueDrainsAtTheEnd()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta), FakeAnswer::events(finalFrame("'answer':'second','success':true"))});
        // The refusal comes as ok:false in an answer with status 200, so the status alone does not
        // tell. The text is not dropped: it takes the queue place and goes out when the run has
        // ended.
        h->fake.on("POST", "/agent/inject", {FakeAnswer::json(200, sq("{'ok':false}"))});
        auto page = h->page();
        QStringList notices;
        connect(page.get(), &ChatController::notice, this, [&](const QString &t) { notices.append(t); });
        const Conversation chat = h->chats.newChat();
        auto first = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        QVERIFY(streamKnowsRun(*page, chat.id));
        QVERIFY(finished(type(*page, QStringLiteral("later"))));
        ChatRun *run = page->runFor(chat.id);
        QVERIFY(run->queued);
        QCOMPARE(run->queued->text, QStringLiteral("later"));
        QVERIFY(run->holdsChat());
        // The queue has one place. The third text must not push out "later", so the user gets a
        // notice and finds the text in the composer again, and no second run is started for it.
        QVERIFY(finished(type(*page, QStringLiteral("and more"))));
        QCOMPARE(notices, QStringList{qv::tr("chat_queueFull")});
        QCOMPARE(page->state().input, QStringLiteral("and more"));  // kept for the user
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 1);
        stream->push(finalFrame("'answer':'first','success':true"));
        stream->finish();
        QVERIFY(finished(first));
        // The queued turn starts after the first one has ended, and finished(first) does not cover
        // it. The test therefore waits for all four messages: two of the first turn and two of the
        // drained one.
        QVERIFY(QTest::qWaitFor([&] { return messageLines(h->chats, chat.id).size() == 4; }, kWaitBoundMs));
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:go", "a:first", "u:later", "a:second"}));
        const QJsonObject second = jsonBody(h->fake.requestsTo("/agent/loop/stream").at(1));
        // A turn that came from the queue tells the appliance so: its origin is "waiting", where a
        // turn sent straight from the composer says "typed".
        QCOMPARE(second.value("context").toObject().value("turn_origin").toString(), QStringLiteral("waiting"));
        QVERIFY(!run->queued);
    }

    void attachmentsWaitForTheRunAndASecondOneIsRefused()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta), FakeAnswer::events(finalFrame("'answer':'read it','success':true"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto first = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id)->loop != nullptr; }, kWaitBoundMs));
        // A turn with a file is not injected into the working run. It takes the queue place
        // together with its file, and the composer's list of files is emptied.
        page->setAttachments({}, {QJsonObject{{"name", "notes.txt"}, {"text", "NOTES"}}});
        QVERIFY(finished(type(*page, QStringLiteral("with a file"))));
        ChatRun *run = page->runFor(chat.id);
        QVERIFY(run->queued);
        QCOMPARE(run->queued->attached(), 1);
        QVERIFY(page->state().docs.isEmpty());
        // The place is taken by the first file's turn, so this one is refused. Its text stays in
        // the composer, and the queued turn must be unchanged.
        page->setAttachments({}, {QJsonObject{{"name", "b.txt"}}});
        QVERIFY(finished(type(*page, QStringLiteral("another"))));
        QCOMPARE(page->state().input, QStringLiteral("another"));
        QCOMPARE(run->queued->text, QStringLiteral("with a file"));
        QCOMPARE(h->fake.requestsTo("/agent/inject").size(), 0);
        stream->push(finalFrame("'answer':'first','success':true"));
        stream->finish();
        QVERIFY(finished(first));
        QVERIFY(QTest::qWaitFor([&] { return messageLines(h->chats, chat.id).size() == 4; }, kWaitBoundMs));
        // The stored message shows the file by name on a line of its own. The file's text goes
        // into the request and does not show in the conversation.
        QCOMPARE(messageLines(h->chats, chat.id).at(2), QStringLiteral("u:with a file\n📎 notes.txt"));
        QVERIFY(jsonBody(h->fake.requestsTo("/agent/loop/stream").at(1)).value("message").toString().contains("NOTES"));
    }

    void typedTextAnswersTheWaitingQuestion()
    {
        h->fake.on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(finalFrame("'answer':'','success':true,'pending_question':{'request_id':'rq','question_id':'q1',"
                                                  "'question':'which?','options':[{'label':'a'},{'label':'b'}]}"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        QVERIFY(finished(type(*page, QStringLiteral("go"))));
        // The run waits for an answer to q1, so the typed text is handed to the host as that
        // answer, trimmed to "the second". It neither starts a turn nor appears as a new request.
        QVERIFY(finished(type(*page, QStringLiteral(" the second "))));
        QVERIFY(QTest::qWaitFor([&] { return h->hostLog.contains(QStringLiteral("answer %1 q1 the second").arg(chat.id)); }, kWaitBoundMs));
        QCOMPARE(page->state().input, QString());
        // Sets the state of an answer that is still on its way. A further text must not be sent as
        // a second answer to the same question, so it stays in the composer and the host's log
        // keeps a single entry.
        page->runFor(chat.id)->answering = true;
        QVERIFY(finished(type(*page, QStringLiteral("again"))));
        QCOMPARE(page->state().input, QStringLiteral("again"));
        QCOMPARE(h->hostLog.filter("answer").size(), 1);
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 1);
    }

    void aTurnSentWhileStartingNeverStartsASecondRun()
    {
        auto git = std::make_shared<GitGate>();
        h->machine.run = [git](QString, QStringList, int) { return heldGit(git); };
        h->fake.on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(kMeta + finalFrame("'answer':'one','success':true")),
                    FakeAnswer::events(finalFrame("'answer':'two','success':true"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto first = type(*page, QStringLiteral("one"));
        // Git is asked while the turn is starting, before the stream is opened. One held call
        // therefore keeps the record in its starting phase for as long as the test needs it.
        QVERIFY(QTest::qWaitFor([&] { return git->calls == 1; }, kWaitBoundMs));
        QVERIFY(page->runFor(chat.id)->starting);
        QVERIFY(page->anyRunWorking());
        // The conversation must count as held from here on, although no stream exists yet.
        // Otherwise it could be deleted while its turn is being prepared.
        QVERIFY(h->chats.runHolds(chat.id));
        QVERIFY(finished(type(*page, QStringLiteral("two"))));
        QVERIFY(page->runFor(chat.id)->queued);  // no run id yet: held as the queued turn
        QCOMPARE(h->fake.requestsTo("/agent/inject").size(), 0);
        // With the gate open the first start goes on to its stream. The second turn's own git
        // calls find the gate finished and are not held up.
        git->gate->finish();
        QVERIFY(finished(first));
        QVERIFY(QTest::qWaitFor([&] { return messageLines(h->chats, chat.id).size() == 4; }, kWaitBoundMs));
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:one", "a:one", "u:two", "a:two"}));
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 2);
    }

    void defaultWorkspace_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("expected");  // empty: none
        QTest::newRow("home") << "/home/a" << "C:\\Users\\a" << "/p" << "/home/a";
        QTest::newRow("profile when no home") << "" << "/users/b" << "/p" << "/users/b";
        // A root folder is not taken as the default workspace. HOME is "/" here and USERPROFILE is
        // not set, so the choice falls to the platform's home, "/home/p".
        QTest::newRow("root home skipped") << "/" << "" << "/home/p" << "/home/p";
        QTest::newRow("nothing known") << "" << "" << "" << "";
        QTest::newRow("only roots") << "/" << "/" << "" << "";
    }

    void defaultWorkspace()
    {
        QFETCH(QString, home);
        QFETCH(QString, profile);
        QFETCH(QString, platform);
        QFETCH(QString, expected);
        // An empty cell in the table stands for "not set", so it becomes nullopt. The same
        // conversion serves the two variables, the platform's home and the expected folder.
        auto value = [](const QString &v) { return v.isEmpty() ? std::nullopt : std::optional<QString>(v); };
        h->machine.env = [=](const QString &name) {
            return value(name == "HOME" ? home : name == "USERPROFILE" ? profile : QString());
        };
        h->machine.platformHome = [=] { return value(platform); };
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(finalFrame("'answer':'ok','success':true"))});
        auto page = h->page();
        QCOMPARE(page->defaultWorkspace(), value(expected));
        QStringList notices;
        connect(page.get(), &ChatController::notice, this, [&](const QString &t) { notices.append(t); });
        const Conversation chat = h->chats.newChat();
        QVERIFY(finished(type(*page, QStringLiteral("hi"))));
        // With no folder to work in, the turn is refused before anything is sent or stored. The
        // user gets the notice and keeps the text, and can send it again once a workspace is
        // chosen.
        if (expected.isEmpty()) {
            QCOMPARE(notices, QStringList{qv::tr("workspace_needed")});
            QCOMPARE(page->state().input, QStringLiteral("hi"));
            QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);
            QVERIFY(h->chats.byId(chat.id)->messages.isEmpty());
        } else {
            QCOMPARE(jsonBody(h->fake.requestsTo("/agent/loop/stream").first()).value("context").toObject().value("cwd").toString(), expected);
        }
    }

    void aRootWorkspaceIsConfirmedAtEachStart()
    {
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(finalFrame("'answer':'ok','success':true"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        h->chats.setWorkspace(chat.id, QStringLiteral("/"));
        h->prompts->confirms = {false};
        QVERIFY(finished(type(*page, QStringLiteral("everything"))));
        QCOMPARE(h->prompts->asked, QStringList{"confirm:confirm_root_workspace"});
        QCOMPARE(page->state().input, QStringLiteral("everything"));
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);
        // A declined start must take back the starting mark. If it stayed set, the conversation
        // would count as busy and the next send would be queued behind a run that does not exist.
        QVERIFY(!page->runFor(chat.id)->starting);
        h->prompts->confirms = {true};
        QVERIFY(finished(type(*page, QStringLiteral("everything"))));
        QVERIFY(finished(type(*page, QStringLiteral("again"))));
        // One refusal and two consents make three prompts. A consent holds for a single start:
        // "again" goes to the same conversation with the same folder and asks once more.
        QCOMPARE(h->prompts->asked.size(), 3);
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 2);
        QCOMPARE(jsonBody(h->fake.requestsTo("/agent/loop/stream").first()).value("context").toObject().value("cwd").toString(), QStringLiteral("/"));
    }

    // A queued turn whose start is refused when it is drained (its image is refused)
    // is not lost: back in the composer with its image when its conversation is on
    // screen, as a typed turn stays there; back in its queue place otherwise.
    void refusedDrainedTurnIsKept_data()
    {
        QTest::addColumn<bool>("onScreen");
        QTest::newRow("conversation on screen") << true;
        QTest::newRow("conversation in the background") << false;
    }
    void refusedDrainedTurnIsKept()
    {
        QFETCH(bool, onScreen);
        auto thumbs = std::make_shared<SizedThumbnails>();
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        h->answer("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, sq("{'enabled_features':['multimodal.image_analysis']}"))});
        h->thumbnails = thumbs;
        auto page = h->page();
        // The page learns from the feature list whether images may be analysed, and that answer
        // comes after the page was made. Without this wait the image might be attached while the
        // feature still counts as off.
        QVERIFY(QTest::qWaitFor([&] { return page->state().imageAnalysis; }, kWaitBoundMs));
        QStringList notices;
        connect(page.get(), &ChatController::notice, this, [&](const QString &t) { notices.append(t); });
        const Conversation chat = h->chats.newChat();
        auto first = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id)->loop != nullptr; }, kWaitBoundMs));
        const QString image = QStringLiteral("data:image/png;base64,AAAABBBBCCC");
        page->setAttachments({image}, {});
        QVERIFY(finished(type(*page, QStringLiteral("look at this"))));
        ChatRun *run = page->runFor(chat.id);
        QVERIFY(run->queued);
        QCOMPARE(page->state().input, QString());
        // Another conversation comes to the screen while the run works. The composer then belongs
        // to that one, and the refused turn must not be put into it.
        if (!onScreen) h->chats.setActive(h->chats.newChat().id);

        // The refusal is switched on only now, with the turn already in the queue. It therefore
        // meets the start of the drained turn and not the moment the user sent it.
        thumbs->outcome = Thumbnail::Outcome::refused;
        stream->push(finalFrame("'answer':'first','success':true"));
        stream->finish();
        QVERIFY(finished(first));
        QVERIFY(QTest::qWaitFor([&] { return notices.contains(qv::tr("image_refused")); }, kWaitBoundMs));
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:go", "a:first"}));
        // The image is refused before the request is made, so the drained turn never reached the
        // appliance and its text was not stored either.
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 1);
        if (onScreen) {
            QVERIFY(!run->queued);
            QCOMPARE(page->state().input, QStringLiteral("look at this"));
            QCOMPARE(page->state().images, QStringList{image});
        } else {
            QVERIFY(run->queued);
            // The whole turn is compared: the conversation, the text and the full image. Were the
            // image lost here, a later drain would send the text alone.
            QCOMPARE(*run->queued, QueuedTurn(chat.id, QStringLiteral("look at this"), {image}));
            QCOMPARE(page->state().input, QString());
        }
    }

    void imagesAreThumbnailedOrRefused()
    {
        auto thumbs = std::make_shared<SizedThumbnails>();
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(finalFrame("'answer':'seen','success':true"))});
        h->answer("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, sq("{'enabled_features':['multimodal.image_analysis']}"))});
        h->thumbnails = thumbs;
        auto page = h->page();
        QVERIFY(QTest::qWaitFor([&] { return page->state().imageAnalysis; }, kWaitBoundMs));
        const Conversation chat = h->chats.newChat();
        const QString full = QStringLiteral("data:image/png;base64,AAAABBBBCCC");
        QStringList notices;
        connect(page.get(), &ChatController::notice, this, [&](const QString &t) { notices.append(t); });
        thumbs->outcome = Thumbnail::Outcome::refused;
        page->setAttachments({full}, {});
        QVERIFY(finished(type(*page, QStringLiteral("look"))));
        QCOMPARE(notices, QStringList{qv::tr("image_refused")});
        QCOMPARE(page->state().input, QStringLiteral("look"));
        QCOMPARE(page->state().images, QStringList{full});
        // The image is looked at before the user's message is stored, so a refusal leaves the
        // conversation empty and not with a message that has no answer.
        QVERIFY(h->chats.byId(chat.id)->messages.isEmpty());
        thumbs->outcome = Thumbnail::Outcome::scaled;
        // setAttachments is not called again. The image that the refusal left in the composer goes
        // out with this send.
        QVERIFY(finished(type(*page, QStringLiteral("look"))));
        // The history keeps the small copy with a side of 768, and the appliance gets the full
        // image. "CCC" shows that the copy was made from this very image.
        QCOMPARE(h->chats.byId(chat.id)->messages.first().images, std::optional<QStringList>(QStringList{"thumb:768:CCC"}));
        QCOMPARE(jsonBody(h->fake.requestsTo("/agent/loop/stream").first()).value("images").toArray().first().toString(), full);
        QVERIFY(page->state().images.isEmpty());
    }

    void twoConversationsRunSideBySide()
    {
        // The answers are handed out in the order of the requests, so the first stream, with run
        // id ra, belongs to conversation a and the second, with rb, to b.
        h->fake.on("POST", "/agent/loop/stream",
                   {openEvents(sseFrame("meta", "{'run_id':'ra'}")), openEvents(sseFrame("meta", "{'run_id':'rb'}"))});
        auto page = h->page();
        const Conversation a = h->chats.newChat();
        auto sentA = type(*page, QStringLiteral("first"));
        FakeStream *streamA = streamAt(0);
        const Conversation b = h->chats.newChat();  // now active
        auto sentB = type(*page, QStringLiteral("second"));
        FakeStream *streamB = streamAt(1);
        QVERIFY(streamA && streamB);
        // The frames are pushed in turns, b, a, b, while b is on screen. Each must land in the
        // record of its own conversation: two events for b and one for a.
        streamB->push(sseFrame("token", "'b1'"));
        streamA->push(sseFrame("token", "'a1'"));
        streamB->push(sseFrame("token", "'b2'"));
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(b.id)->events.size() == 2 && page->runFor(a.id)->events.size() == 1; }, kWaitBoundMs));
        streamA->push(finalFrame("'answer':'A','success':true,'run_id':'ra'"));
        streamA->finish();
        QVERIFY(finished(sentA));
        // The end of one run must not end the other: b still works after a has stored its answer.
        QVERIFY(page->runFor(b.id)->working());
        streamB->push(finalFrame("'answer':'B','success':true,'run_id':'rb'"));
        streamB->finish();
        QVERIFY(finished(sentB));
        QCOMPARE(messageLines(h->chats, a.id), QStringList({"u:first", "a:A"}));
        QCOMPARE(messageLines(h->chats, b.id), QStringList({"u:second", "a:B"}));
        QCOMPARE(page->runFor(a.id)->runId, std::optional<QString>("ra"));
        QCOMPARE(page->runFor(b.id)->runId, std::optional<QString>("rb"));
        QCOMPARE(page->runFor(a.id)->events.first().text(), QStringLiteral("a1"));
    }

    void disposedMidRunStopsTheRunAndWritesNothing()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        h->fake.on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto sent = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        // The stop request carries the run id in its path, so the page has to know r1 before it is
        // disposed.
        QVERIFY(streamKnowsRun(*page, chat.id));
        page->dispose();
        // After disposal neither the store nor the sign-in part may call back into this page, and
        // none of its timers may still run.
        QVERIFY(!h->chats.runProbe);
        QVERIFY(!h->auth.runInFlight);
        QCOMPARE(h->timers.running(), 0);
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/runs/r1/stop").size() == 1; }, kWaitBoundMs));
        // Disposal may already have closed the stream. If it has not, a final answer that comes
        // late must not be stored.
        if (stream->isOpen()) stream->push(finalFrame("'answer':'late','success':true"));
        QVERIFY(QTest::qWaitFor([&] { return sent->done; }, kWaitBoundMs));
        // A late write would come through the event loop. This short wait gives it the time to
        // show before the messages are compared.
        QTest::qWait(50);
        QCOMPARE(messageLines(h->chats, chat.id), QStringList{"u:go"});
        page.reset();
    }

    // A burst of events read at once redraws the conversation and follows the end once
    // a pass of the event loop, not once an event.
    void eventsReadTogetherRedrawOnce()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto sent = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        QVERIFY(streamKnowsRun(*page, chat.id));
        const ChatRun *run = page->runFor(chat.id);
        // Lets through the redraws that are still pending from the start of the turn, so that the
        // counters connected below see those of the burst alone.
        QCoreApplication::processEvents();
        const qsizetype before = run->events.size();
        QList<qsizetype> seenAtRedraw;
        int scrolls = 0;
        connect(page.get(), &ChatController::runChanged, this, [&](const QString &id) {
            if (id == chat.id) seenAtRedraw << run->events.size();
        });
        // A forced scroll counts 100 and a plain one 1. The comparison with the number of redraws
        // further down therefore fails if even one scroll of the burst is forced.
        connect(page.get(), &ChatController::scrollRequested, this, [&](bool force) { scrolls += force ? 100 : 1; });
        QByteArray burst;
        for (int i = 0; i < 40; ++i) burst += sseFrame("token", "'w" + QByteArray::number(i) + " '");
        stream->push(burst);
        // Waiting for the 40 events alone would not do: they are in the record before the redraw,
        // which comes in a later pass of the event loop.
        QVERIFY(QTest::qWaitFor([&] { return run->events.size() == before + 40 && !seenAtRedraw.isEmpty(); }, kWaitBoundMs));
        QCoreApplication::processEvents();
        // The intake may hand the burst over in a piece or two, never event by event.
        QVERIFY2(seenAtRedraw.size() <= 2, qPrintable(QString::number(seenAtRedraw.size())));
        // The last redraw must have seen the whole burst. Fewer redraws are of no use if the end
        // of the text is missing from the screen.
        QCOMPARE(seenAtRedraw.last(), before + 40);
        QCOMPARE(scrolls, int(seenAtRedraw.size()));
        stream->push(finalFrame("'answer':'done','success':true"));
        stream->finish();
        QVERIFY(finished(sent));
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:go", "a:done"}));
    }

    void stallWatchdog()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        auto sent = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        QVERIFY(streamKnowsRun(*page, chat.id));
        ChatRun *run = page->runFor(chat.id);
        int redraws = 0;
        // The comparison adds 1 for this conversation and 0 for another one.
        connect(page.get(), &ChatController::runChanged, this, [&](const QString &id) { redraws += id == chat.id; });
        // No sign of life for 145 s is still accepted, and 5 s more reach the 150 s at which the
        // run counts as stalled. The stall is drawn once.
        h->timers.advance(145'000);
        QVERIFY(!run->stalled);
        h->timers.advance(5'000);
        QVERIFY(run->stalled);
        QCOMPARE(redraws, 1);
        // A heartbeat brings it back; long client tools never stall it.
        stream->push(sseFrame("ping", "{}"));
        QVERIFY(QTest::qWaitFor([&] { return !run->stalled; }, kWaitBoundMs));
        QCOMPARE(redraws, 2);
        // While client tools run, the appliance has nothing to send, so even 600 s of silence are
        // no stall. When the mark is taken away, silence counts again and 150 s are enough.
        run->toolsRunning = true;
        h->timers.advance(600'000);
        QVERIFY(!run->stalled);
        run->toolsRunning = false;
        h->timers.advance(150'000);
        QVERIFY(run->stalled);
        // Starting twice keeps one timer.
        const int timers = h->timers.running();
        // The second start must replace the first timer, not add one, or two watchdogs would work
        // on the same record. It also begins afresh, which clears the stall found just before.
        run->startWatchdog([] { return true; }, [] {});
        QCOMPARE(h->timers.running(), timers);
        QVERIFY(!run->stalled);
        stream->push(finalFrame("'answer':'ok','success':true"));
        stream->finish();
        QVERIFY(finished(sent));
        // Timer and last beat go with the end of the run, so a finished run cannot be reported as
        // stalled later.
        QVERIFY(!run->watchdog);
        QVERIFY(!run->lastBeat);
    }

    void storeProbes()
    {
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta)});
        auto first = h->page();
        const Conversation chat = h->chats.newChat();
        QVERIFY(!h->chats.runHolds(chat.id));
        QVERIFY(!first->runFor(chat.id));  // asking never creates
        auto sent = type(*first, QStringLiteral("go"));
        QVERIFY(QTest::qWaitFor([&] { return first->runFor(chat.id) && first->runFor(chat.id)->loop; }, kWaitBoundMs));
        QVERIFY(h->chats.runHolds(chat.id));
        // The store asks the page's probe before it deletes, so a conversation whose run is
        // working is refused.
        QVERIFY(!h->chats.deleteChat(chat.id));
        QVERIFY((*h->auth.runInFlight)());
        // A second page installs its own probes; the first one's tear-down leaves them.
        auto second = h->page();
        // The first page is disposed after the second has put in its own probes. It may take out
        // only what it installed itself; clearing them blindly would leave the second page's runs
        // unprotected.
        first->dispose();
        QVERIFY(h->chats.runProbe);
        QVERIFY(h->auth.runInFlight);
        // The second page has no run for this conversation, so the answer is now no. It shows that
        // the probe in place is the second page's.
        QVERIFY(!h->chats.runHolds(chat.id));
        QVERIFY(!(*h->auth.runInFlight)());
        QVERIFY(QTest::qWaitFor([&] { return sent->done; }, kWaitBoundMs));
        second->dispose();
        QVERIFY(!h->chats.runProbe);
    }

    void recordStates()
    {
        ChatRun run(h->clock.clock, h->timers);
        // A fresh record counts as over and as ended well, so a conversation that never ran does
        // not look busy.
        QVERIFY(run.over());
        QCOMPARE(run.ended(), std::optional<TurnEnd>(TurnEnd::worked));
        // A queued turn holds the conversation although no run is working, because it is still to
        // be sent.
        run.queued = QueuedTurn("c", "t");
        QVERIFY(run.holdsChat());
        QVERIFY(run.over());
        run.queued.reset();
        run.pendingApproval = PendingApproval();
        // A turn that waits for an approval has not ended, so it has no outcome yet.
        QVERIFY(!run.ended());
        run.pendingApproval.reset();
        run.starting = true;
        // Starting counts as busy, which stops a second start, but not as working, since no loop
        // is running yet.
        QVERIFY(run.busy() && !run.working() && run.over());
        run.starting = false;
        // Of the five values one is not set and one is empty, and both are skipped. r1 comes twice
        // and is listed once, so r1 and L1 remain in the order they came.
        run.learn({std::nullopt, QString(), QString("r1"), QString("r1"), QString("L1")});
        QCOMPARE(run.learnedRunIds, QStringList({"r1", "L1"}));
        FinalPayload payload;
        run.turnRunId = "keep";
        // The payload names no run. Pausing must then keep the run id already known, which the
        // continuation of the turn depends on.
        run.paused(payload);
        QCOMPARE(run.turnRunId, std::optional<QString>("keep"));
        // Not idle: the turn's events stay with the run, the marks are cleared all the
        // same; once idle the events go (the record keeps what the turn showed).
        run.turnStartCount = 1;
        run.events.append(LoopEvent(LoopKind::token, "x"));
        run.answering = true;
        run.failed = true;
        run.recording = true;
        run.settleTurn();
        QCOMPARE(run.events.size(), 1);
        QVERIFY(!run.failed && !run.recording);
        run.answering = false;
        run.settleTurn();
        QVERIFY(run.events.isEmpty());
        // Each new turn gets a stamp that differs from the one before it, so work begun for an
        // earlier turn can be told from the current one.
        const auto a = run.turnStamp;
        run.newTurn();
        const auto b = run.turnStamp;
        run.newTurn();
        QVERIFY(a != b && b != run.turnStamp);
    }

    // A direction the run took while it worked belongs to the turn: its stored record
    // names it and stays on the turn's own message, and the next start (over the
    // history read back) takes the run up again with the approval it waits for, its
    // steps drawn once.
    void aTurnKeepsItsFollowupAcrossARestart()
    {
        const QByteArray steps = sseFrame("action", "{'tool':'list_dir','args':{'path':'.'}}") + sseFrame("observe", "'a.txt'");
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta + steps)});
        h->fake.on("POST", "/agent/inject", {FakeAnswer::json(200, sq("{'ok':true,'id':'f1'}"))});
        h->reopenHistory();
        const Conversation chat = h->chats.newChat();
        QString turnId;
        {
            // The page lives in this block and is destroyed at its end with the stream still open.
            // The turn is thus cut off in the middle of its run, as when the window is closed.
            auto page = h->page();
            auto first = type(*page, QStringLiteral("go"));
            FakeStream *stream = streamAt(0);
            QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id)->events.size() >= 2; }, kWaitBoundMs));
            QVERIFY(finished(type(*page, QStringLiteral("also this"))));
            turnId = jsonBody(h->fake.requestsTo("/agent/inject").first()).value("client_turn_id").toString();
            stream->push(sseFrame("followup", "{'id':'f1','client_turn_id':'" + turnId.toUtf8() + "','text':'also this'}"));
            QVERIFY(QTest::qWaitFor([&] { return messageLines(h->chats, chat.id).size() == 2; }, kWaitBoundMs));
        }  // the window closes while the run works
        // The history is read again from where it is kept, so the checks below see what was stored
        // and not what the first page had in memory.
        h->reopenHistory();
        QList<ChatMessage> messages = h->chats.byId(chat.id)->messages;
        // The followup is a user message too, but it belongs to the turn that "go" began. Only the
        // first message carries a record, and that record names the followup by its turn id.
        QVERIFY(messages.at(0).turn && !messages.at(1).turn);
        QCOMPARE(messages.at(0).turn->followups, QStringList{turnId});
        QCOMPARE(messages.at(0).turn->state, TurnState::sent);
        QCOMPARE(messages.at(0).turn->runId, std::optional<QString>("r1"));

        // The listed run has the stored run id, names this conversation and is not done. With that
        // the new page can attach to it instead of starting the turn anew.
        h->answer("GET", "/agent/runs",
                  {FakeAnswer::json(200, sq("{'runs':[{'run_id':'r1','conversation_id':'" + chat.id.toUtf8() +
                                            "','started_at':1,'done':false}]}"))});
        // The attached stream sends the action and the observation a second time, and the record
        // already holds both. The count of observe events at the end must therefore be 1 and not
        // 2.
        h->fake.on("GET", "/agent/runs/r1/attach",
                   {FakeAnswer::events(kMeta + steps +
                                       finalFrame("'answer':'','success':false,'run_id':'r1','pending_approval':{'approval_id':"
                                                  "'ap-1','pending':[{'id':'c1','name':'run_shell','arguments':{'command':'make'}}]}"))});
        auto again = h->page();
        again->afterFirstFrame();
        QVERIFY(QTest::qWaitFor([&] { return again->runFor(chat.id) && again->runFor(chat.id)->pendingApproval; },
                                kWaitBoundMs));
        messages = h->chats.byId(chat.id)->messages;
        QCOMPARE(messageLines(h->chats, chat.id), (QStringList{"u:go", "u:also this"}));
        QVERIFY(messages.at(0).turn && !messages.at(1).turn);
        QCOMPARE(messages.at(0).turn->state, TurnState::approval);
        const QList<LoopEvent> &events = again->runFor(chat.id)->events.list();
        QCOMPARE(std::count_if(events.cbegin(), events.cend(), [](const LoopEvent &e) { return e.kind() == LoopKind::observe; }),
                 1);
    }

    // A stored trace never loses a step when the turn is written again: a step this
    // client does not draw (one a later version kept) stays in the record when start-up
    // settles the turn on its end line.
    void aSettledTurnKeepsEveryStoredStep()
    {
        const Conversation chat = h->chats.newChat();
        h->chats.addMessageTo(chat.id, "user", "run the demo", std::nullopt, QStringLiteral("t-1"));
        TurnRecord record;
        record.state = TurnState::sent;
        record.runId = QStringLiteral("r1");
        record.steps = QJsonArray{
            QJsonObject{{"kind", "action"}, {"data", QJsonObject{{"tool", "list_dir"}, {"args", QJsonObject{{"path", "."}}}}}},
            QJsonObject{{"kind", "observe"}, {"data", "a.txt"}},
            QJsonObject{{"kind", "plan_note"}, {"data", "kept by a later version"}}};
        // The record hangs on message 0, the user's text, which is where start-up looks for a turn
        // that was left in the state sent.
        h->chats.setTurn(chat.id, 0, record);
        auto page = h->page();
        page->afterFirstFrame();
        // afterFirstFrame only sets the settling going, so the test waits until the record says
        // that the turn has ended.
        QVERIFY(QTest::qWaitFor([&] { return h->chats.byId(chat.id)->messages.at(0).turn->ended(); }, kWaitBoundMs));
        const TurnRecord kept = *h->chats.byId(chat.id)->messages.at(0).turn;
        QCOMPARE(kept.state, TurnState::unreached);
        // The arrays are compared whole, so the step that is not drawn must still be there,
        // unchanged and in its place.
        QCOMPARE(kept.steps, record.steps);
    }

    // A run taken up again replays what the appliance still holds of it: the trace shown
    // before keeps every step (the user's decisions too), and what the replay adds
    // comes after it once.
    void aReplayNeverTakesAStepAway_data()
    {
        QTest::addColumn<QByteArray>("replay");
        QTest::addColumn<QJsonArray>("shown");
        const QByteArray action = sseFrame("action", "{'tool':'list_dir','args':{'path':'.'}}");
        const QByteArray observe = sseFrame("observe", "'a.txt'");
        const QJsonArray asReplayed{
            QJsonObject{{"kind", "action"}, {"data", QJsonObject{{"tool", "list_dir"}, {"args", QJsonObject{{"path", "."}}}}}},
            QJsonObject{{"kind", "observe"}, {"data", "a.txt"}}};
        QTest::newRow("the whole run") << QByteArray(kMeta + action + observe) << asReplayed;
        // The observation is missing from this replay, and in the next row the action is missing
        // as well. The stored steps must stand in for what the appliance no longer sends.
        QTest::newRow("part of it") << QByteArray(kMeta + action) << asReplayed;
        QTest::newRow("nothing of it") << QByteArray(kMeta) << asReplayed;
        // The steps this client ran itself, as it showed them: the appliance words the
        // same call and its outcome otherwise (its own summary of the observation).
        const QJsonArray asRunHere{
            QJsonObject{{"kind", "action"},
                        {"data", QJsonObject{{"tool", "list_dir"}, {"name", "list_dir"}, {"arguments", QJsonObject{{"path", "."}}}}}},
            QJsonObject{{"kind", "observe"}, {"data", QJsonObject{{"tool", "list_dir"}, {"observation", "a.txt\nb.txt"}}}}};
        QTest::newRow("the whole run, run here")
            << QByteArray(kMeta + action +
                          sseFrame("observe", "{'tool':'list_dir','observation':'a.txt (2 entries)','success':true}"))
            << asRunHere;
    }
    void aReplayNeverTakesAStepAway()
    {
        QFETCH(QByteArray, replay);
        QFETCH(QJsonArray, shown);
        const Conversation chat = h->chats.newChat();
        h->chats.addMessageTo(chat.id, "user", "run the demo", std::nullopt, QStringLiteral("t-1"));
        TurnRecord record;
        record.state = TurnState::declined;
        record.runId = QStringLiteral("r1");
        // The third step is the user's own decision, here a refusal of run_shell. None of the
        // replays contains it, so it survives only if the stored trace is kept as it is.
        record.steps = QJsonArray{
            shown.at(0), shown.at(1),
            QJsonObject{{"kind", "approvalGiven"},
                        {"data", QJsonObject{{"approval_id", "ap-1"},
                                             {"calls", QJsonArray{QJsonObject{{"name", "run_shell"}, {"approved", false}}}}}}}};
        h->chats.setTurn(chat.id, 0, record);
        h->answer("GET", "/agent/runs",
                  {FakeAnswer::json(200, sq("{'runs':[{'run_id':'r1','conversation_id':'" + chat.id.toUtf8() +
                                            "','started_at':1,'done':false}]}"))});
        // After the replayed part come a new thought and a final payload with a question. These
        // are the additions that must follow the stored steps.
        h->fake.on("GET", "/agent/runs/r1/attach",
                   {FakeAnswer::events(replay + sseFrame("think", "'which one?'") +
                                       finalFrame("'answer':'','success':false,'run_id':'r1','pending_question':{"
                                                  "'request_id':'rq-1','question_id':'q-1','question':'Which one?',"
                                                  "'options':[{'label':'A'},{'label':'B'}]}"))});
        auto page = h->page();
        page->afterFirstFrame();
        QVERIFY(QTest::qWaitFor([&] { return page->runFor(chat.id) && page->runFor(chat.id)->pendingQuestion; },
                                kWaitBoundMs));
        QStringList kinds;
        for (const LoopEvent &e : page->runFor(chat.id)->events) kinds.append(loopKindName(e.kind()));
        // The first three kinds come from the stored trace, in its order. The thought and the
        // final answer are new, and the question is added from the final payload. All four rows
        // must end with the same list, however much was replayed.
        QCOMPARE(kinds.join(u' '), QStringLiteral("action observe approvalGiven think finalAnswer question"));
        const TurnRecord kept = *h->chats.byId(chat.id)->messages.at(0).turn;
        QCOMPARE(kept.state, TurnState::question);
        // The record written back holds the same six steps as the events. Comparing the third one
        // shows that the decision kept its place and its content.
        QCOMPARE(kept.steps.size(), 6);
        QCOMPARE(kept.steps.at(2), record.steps.at(2));
    }
};

QTEST_GUILESS_MAIN(TstChatController)
#include "tst_chat_controller.moc"
