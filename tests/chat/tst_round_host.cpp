// The round host end to end: client tool rounds under signed capability tokens
// against the fake appliance on the virtual clock, through the chat controller's
// own roads (a run's final payload asks for tools, the host runs and posts them).

#include "chat/chat_controller.h"
#include "chat/round_host.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "platform/folder_lock.h"
#include "present/run_status.h"
#include "support/coro_test.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/appliance_scenario.h"
#include "support/cap_signer.h"
#include "support/chat_fakes.h"
#include "support/fake_appliance.h"
#include "support/fake_cli.h"
#include "support/json_literal.h"
#include "support/shell_home.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "tools/call_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

using Results = ApplianceScenario::Results;


// A file that cannot be opened reads as "<missing>", so a comparison tells an absent file from an
// empty one.
QString readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// The text is read as UTF-8 because some expected observations hold dashes outside ASCII.
QJsonObject result(const char *observation, bool success)
{
    return QJsonObject{{QStringLiteral("observation"), QString::fromUtf8(observation)}, {QStringLiteral("success"), success}};
}
// Names success alone. The scenario accepts a result that carries more, so the observation is
// checked apart where it matters.
QJsonObject ok() { return QJsonObject{{QStringLiteral("success"), true}}; }
// Turns the single-quoted shorthand into real JSON. A literal that is no object comes out as "{}".
QByteArray jsonText(const QByteArray &literal) { return QJsonDocument(jsonValue(literal).toObject()).toJson(QJsonDocument::Compact); }
// In roundPostAnswers() a local variable rideOutKey hides the function of that name, so the call
// goes through this wrapper.
std::optional<QString> rideOutKey_(const std::optional<RideOutView> &view) { return rideOutKey(view); }

// Scripted prompts with a hook that runs when a confirmation is asked.
class HookedPrompts final : public ChatPrompts {
public:
    // The hook runs before the scripted answer is taken, that is, while the question is still
    // open. Tests use that moment to stop the run or to try the workspace lock.
    QCoro::Task<bool> confirm(ConfirmAsk ask) override
    {
        if (onConfirm) onConfirm(ask);
        co_return co_await script.confirm(std::move(ask));
    }
    QCoro::Task<std::optional<QString>> chooseFolder(FolderAsk ask) override { return script.chooseFolder(ask); }
    QCoro::Task<std::optional<QString>> password(QString prompt) override { return script.password(prompt); }
    void offer(OfferAsk ask, std::function<void()> action) override { script.offer(std::move(ask), std::move(action)); }

    // Open to the tests, which fill in the answers beforehand and read afterwards what was asked.
    ScriptedPrompts script;
    std::function<void(const ConfirmAsk &)> onConfirm;
};

}  // namespace

// Test columns are kept in QVariant, which needs the type declared. FakeAnswer is a column below,
// both alone and in a list.
Q_DECLARE_METATYPE(qv::test::FakeAnswer)

class TstRoundHost : public QObject {
    Q_OBJECT

    OwnShellHome m_home;  // the rounds' shells read no profile of this machine
    // Made first and deleted last: the timers, the signer, the MCP store and the journal all take
    // this clock by reference.
    ScopedVirtualClock *m_clock = nullptr;
    FakeAppliance *m_fake = nullptr;
    // Owned by the test though the page holds it in a shared pointer, so it must be deleted after
    // the page.
    FakeTimers *m_timers = nullptr;
    std::shared_ptr<HookedPrompts> m_prompts;
    ApiClient m_api;
    std::unique_ptr<MemoryPreferenceStore> m_prefs;
    std::unique_ptr<MemoryCredentialStore> m_secrets;
    ChatStore *m_chats = nullptr;
    AuthStore *m_auth = nullptr;
    SovereigntyStore *m_sov = nullptr;
    McpStore *m_mcp = nullptr;
    CapSigner *m_signer = nullptr;
    ApplianceScenario *m_scenario = nullptr;
    QTemporaryDir *m_ws = nullptr;
    // Handed to the page when the page is built. A test that wants its own journal has to set it
    // before its first call of page().
    std::shared_ptr<CallJournal> m_journal;
    // Built by the first call of page(), not in init(), so that a test can exchange the journal or
    // the MCP store first.
    std::unique_ptr<ChatController> m_page;
    // The conversation which run(), lastMessage() and the send helpers work on. A test that moves
    // to another conversation sets this anew.
    QString m_chat;
    int m_expired = 0;

    // Builds the controller on first use and returns the same one after that. What the context
    // points to is fixed at that moment, so a later exchange of a member does not reach it.
    ChatController &page()
    {
        if (!m_page) {
            AppContext context;
            context.api = &m_api;
            context.clock = &m_clock->clock;
            context.chats = m_chats;
            context.auth = m_auth;
            context.sovereignty = m_sov;
            context.preferences = m_prefs.get();
            context.credentials = m_secrets.get();
            context.mcp = m_mcp;
            context.journal = m_journal;
            ChatPorts ports;
            // The deleter does nothing because cleanup() deletes the timers itself; a normal one
            // would free them twice.
            ports.timers = std::shared_ptr<TimerPort>(m_timers, [](TimerPort *) {});
            ports.prompts = m_prompts;
            m_page = std::make_unique<ChatController>(context, ports);
            m_page->start();
        }
        return *m_page;
    }
    // Looks the run up by m_chat at each call, so after a change of conversation it gives the
    // other run.
    ChatRun &run() { return page().ensureRun(m_chat); }
    QString ws(const QString &name) const { return m_ws->filePath(name); }
    // A failed check in here leaves this helper but not the test that called it. The folder of the
    // file must exist, since opening a file does not create it.
    void writeWs(const QString &name, const QByteArray &bytes)
    {
        QFile f(ws(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // A run whose stream ends with the payload; sends a turn and waits until the
    // chain of rounds and what it led to are over.
    bool sendAndSettle(const QJsonObject &firstPayload)
    {
        // A stream of one frame: the run goes straight to its final payload, with no step drawn
        // before it.
        m_scenario->streamFrames({ApplianceScenario::finalFrame(firstPayload)});
        return sendAndWait();
    }
    bool sendAndWait()
    {
        page().setComposerText(QStringLiteral("do it"));
        bool sent = false;
        // The lambda captures nothing and takes pointers as parameters, because a coroutine keeps
        // its parameters in its own frame while captures would go with the temporary lambda.
        detach([](ChatController *c, bool *flag) -> QCoro::Task<void> {
            co_await c->send();
            *flag = true;
        }(&page(), &sent));
        // The end of send() alone is not enough. The run must be over and no round may be running,
        // since a round's answer can hand over the next one.
        return QTest::qWaitFor([&] { return sent && run().over() && !run().toolsRunning; }, kWaitBoundMs);
    }
    // Gives a call with its signed token. The token covers the request id, the call id, the tool
    // and the arguments, so changing one of them afterwards breaks it.
    QJsonObject call(const char *rq, const char *id, const char *tool, const QByteArray &args)
    {
        return m_scenario->call(rq, id, tool, jsonValue(args).toObject());
    }
    // Empty when the conversation is gone or has no message, so a comparison fails instead of
    // reading past the end.
    QString lastMessage() const
    {
        const auto c = m_chats->byId(m_chat);
        return c && !c->messages.isEmpty() ? c->messages.last().content : QString();
    }
    // Reads m_page directly because page() is not const. The page and its run must therefore exist
    // before this is called.
    QStringList observations() const
    {
        QStringList out;
        for (const LoopEvent &e : m_page->runFor(m_chat)->events)
            if (e.kind() == LoopKind::observe) out << e.text();
        return out;
    }
    // Answers the route this way ahead of the scenario's own (the first route wins).
    void overrideRoute(const QByteArray &method, const QByteArray &path, FakeAnswer answer)
    {
        // All routes go first, because the first one wins, and the acknowledgement has to be added
        // again. The scenario is built anew behind them, so steps expected before this call are
        // lost.
        m_fake->clearRoutes();
        m_fake->on(method, path, {answer});
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::json(200, "{}")});
        delete m_scenario;
        m_scenario = new ApplianceScenario(*m_fake, *m_signer);
    }
    // Both halves are needed: no problems means that the posts which came were right, and no steps
    // left means that none is missing.
    void expectClean()
    {
        QVERIFY2(m_scenario->problems().isEmpty(), qPrintable(m_scenario->problems().join('\n')));
        QCOMPARE(m_scenario->stepsLeft(), 0);
    }

private Q_SLOTS:
    void init()
    {
        // The first step, since the timers, the stores and the signer below are built on this
        // clock.
        m_clock = new ScopedVirtualClock;
        m_prefs = std::make_unique<MemoryPreferenceStore>();
        m_secrets = std::make_unique<MemoryCredentialStore>();
        // These set process-wide pointers, which cleanup() has to clear again before the objects
        // behind them go.
        setPreferences(m_prefs.get());
        setCredentials(m_secrets.get());
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        pointClientAt(*m_fake, &m_expired);
        m_timers = new FakeTimers(m_clock->clock);
        m_prompts = std::make_shared<HookedPrompts>();
        m_chats = new ChatStore(this);
        m_auth = new AuthStore(this);
        m_sov = new SovereigntyStore(this);
        m_mcp = new McpStore(m_clock->clock, this);
        m_signer = new CapSigner(m_clock->clock);
        m_scenario = new ApplianceScenario(*m_fake, *m_signer);
        m_ws = new QTemporaryDir;
        // Without a file the journal keeps its records in memory. Tests about the disk replace it
        // by one with a path.
        m_journal = std::make_shared<CallJournal>(m_clock->clock);
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::json(200, "{}")});
        // The memory of recovered runs belongs to the class and not to one controller, so what the
        // test before left in it has to go.
        ChatController::forgetRecoveredRuns();
        m_chat = m_chats->newChat().id;
        // The temporary folder is where relative tool paths lead, so "out.txt" in a call is
        // ws("out.txt") in a check.
        m_chats->setWorkspace(m_chat, m_ws->path());
    }

    void cleanup()
    {
        // The page goes first, because it holds bare pointers to the stores, the timers and the
        // clock that are deleted after it.
        m_page.reset();
        delete m_scenario;
        delete m_signer;
        delete m_mcp;
        delete m_chats;
        delete m_auth;
        delete m_sov;
        delete m_fake;
        delete m_timers;
        delete m_ws;
        m_journal.reset();
        resetClient();
        // Cleared before the two stores are freed below, so the process-wide pointers do not
        // outlive them.
        setPreferences(nullptr);
        setCredentials(nullptr);
        m_prefs.reset();
        m_secrets.reset();
        // Last, since objects deleted above still refer to it.
        delete m_clock;
    }

    // A signed round of a read, a write and a search runs here, is posted in call
    // order, lists the written file, and the next round follows from the answer.
    void signedRoundRunsAndPosts()
    {
        writeWs("notes.txt", "hello world\n");
        // One answer, for the one call that asks. A read or a search that also asked would show up
        // in the list of questions below.
        m_prompts->script.confirms = {true};
        // Built ahead of the first round because it is the answer to that round's post.
        const QJsonObject second = ApplianceScenario::clientTools(
            "rq-2", {call("rq-2", "c4", "read_file", "{'path':'out.txt'}")});
        // The post of rq-1 is answered with a second round, and the post of rq-2 with the final
        // payload. The chain ends when a payload asks for no more tools.
        m_scenario->expectToolResult("rq-1", {{"c1", ok()}, {"c2", ok()}, {"c3", ok()}}, second)
            .expectToolResult("rq-2", {{"c4", ok()}}, ApplianceScenario::finalPayload("all done"));
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools(
            "rq-1", {call("rq-1", "c1", "read_file", "{'path':'notes.txt'}"),
                     call("rq-1", "c2", "write_file", "{'path':'out.txt','content':'new text'}"),
                     call("rq-1", "c3", "search_files", "{'query':'hello'}")})));
        expectClean();
        QCOMPARE(readText(ws("out.txt")), QStringLiteral("new text"));
        QCOMPARE(lastMessage(), QStringLiteral("all done"));
        // Only the write asked (ask mode); the read and search did not.
        QCOMPARE(m_prompts->script.asked, QStringList{"confirm:confirm_tool"});
        QCOMPARE(m_prompts->script.confirmAsks.first().details.value("tool").toString(), QStringLiteral("write_file"));

        const QList<QJsonObject> posted = m_scenario->toolResultBodies();
        // The results are an object keyed by call id, so each is looked up by its id.
        const QJsonObject first = posted.first().value("results").toObject();
        QVERIFY(first.value("c1").toObject().value("observation").toString().contains("hello world"));
        QVERIFY(first.value("c3").toObject().value("observation").toString().contains("notes.txt"));
        // c4 reads the file that c2 wrote in the round before, so its text proves that the rounds
        // ran one after the other.
        QVERIFY(posted.at(1).value("results").toObject().value("c4").toObject().value("observation").toString().contains(
            "new text"));
        // The mode and the folder go along with each post, so that the appliance builds the next
        // round on the same terms.
        QCOMPARE(posted.first().value("approval_mode").toString(), QStringLiteral("ask"));
        QCOMPARE(posted.first().value("context").toObject().value("cwd").toString(), m_ws->path());

        const QList<QJsonObject> files = page().state().files.value(m_chat);
        // One entry for four calls: the files that were just read or searched are not listed.
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().value("path").toString(), QStringLiteral("out.txt"));
        QCOMPARE(files.first().value("preview").toString(), QStringLiteral("new text"));
        // The stream drew none of the calls: each is drawn as it runs, in both rounds.
        int actions = 0;
        for (const LoopEvent &e : run().events) actions += e.kind() == LoopKind::action;
        // Three calls of rq-1 and one of rq-2.
        QCOMPARE(actions, 4);
        QCOMPARE(observations().size(), 4);
        QVERIFY(!run().toolsRunning);
        QVERIFY(run().lastRound);
        // The run keeps the newest round, not the first.
        QCOMPARE(run().lastRound->requestId, QStringLiteral("rq-2"));
    }

    // The calls of a round are the turn's steps: drawn (once) whether or not the
    // stream drew them before it handed them over, so the trace of the finished
    // round counts them.
    void roundCallsCountAsSteps_data()
    {
        QTest::addColumn<bool>("streamDrewThem");
        QTest::newRow("handed over undrawn") << false;
        QTest::newRow("drawn by the stream") << true;
    }
    void roundCallsCountAsSteps()
    {
        QFETCH(bool, streamDrewThem);
        writeWs("notes.txt", "hello\n");
        const QList<QJsonObject> calls{call("rq-1", "c1", "read_file", "{'path':'notes.txt'}"),
                                       call("rq-1", "c2", "list_dir", "{'path':'.'}")};
        m_scenario->expectToolResult("rq-1", {{"c1", ok()}, {"c2", ok()}}, ApplianceScenario::finalPayload("done"));
        QList<QByteArray> frames;
        if (streamDrewThem) {
            // The stream draws both calls in a single action frame, so they make one event in the
            // trace and not two.
            QJsonArray drawn;
            for (const QJsonObject &c : calls)
                drawn.append(QJsonObject{{"id", c.value("id")}, {"name", c.value("name")}, {"arguments", c.value("arguments")}});
            frames << ApplianceScenario::frame("action", drawn);
        }
        // The final frame hands over the same calls in both rows. What differs is whether they
        // were drawn before it.
        frames << ApplianceScenario::finalFrame(ApplianceScenario::clientTools("rq-1", calls));
        m_scenario->streamFrames(frames);
        QVERIFY(sendAndWait());
        expectClean();
        int actions = 0;
        for (const LoopEvent &e : run().events) actions += e.kind() == LoopKind::action;
        // One event holding two calls when the stream drew them, or one event for each call when
        // the host draws them as they run.
        QCOMPARE(actions, streamDrewThem ? 1 : 2);
        // Steps are counted by call and not by event, so both rows come to two.
        QCOMPARE(runSteps(run().events.list()) + int(run().resumedStepCount), 2);
        QCOMPARE(lastMessage(), QStringLiteral("done"));
    }

    // When the round's results reach the appliance, the records of its calls are
    // on the disk: the outcomes of the calls that ran, the intents of the ones that
    // change something.
    void outcomesOnDiskBeforeThePost()
    {
        const QString journalFile = m_ws->filePath("journal/call-journal.jsonl");
        // Set before the first call of page(), which passes the journal on.
        m_journal = std::make_shared<CallJournal>(m_clock->clock, journalFile);
        // What the file holds is read in before the first call asks the journal anything.
        QCoro::waitFor(m_journal->load());
        writeWs("notes.txt", "hello\n");
        page().setMode(QStringLiteral("auto"));
        // Starts empty so that the hook below can tell the first post from later ones and keeps
        // the values of that first one.
        std::optional<bool> syncedAtPost;
        int doneAtPost = -1;
        // The signal comes when the fake has logged the request, before the client has an answer,
        // so the hook sees the disk as it was at the time of the post.
        QObject::connect(m_fake, &FakeAppliance::requestLogged, this, [&] {
            if (m_fake->requests().last().path != "/agent/tool_result" || syncedAtPost) return;
            syncedAtPost = m_journal->synced();
            QFile f(journalFile);
            // The lines are counted in the raw file, not asked of the journal, so text that is
            // still in memory is not counted. A file that cannot be opened gives -1, which differs
            // from a file with no outcome.
            doneAtPost = f.open(QIODevice::ReadOnly) ? int(f.readAll().count("{\"t\":\"done\"")) : -1;
        });
        m_scenario->expectToolResult("rq-1", {{"c1", ok()}, {"c2", ok()}}, ApplianceScenario::finalPayload("done"));
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools(
            "rq-1", {call("rq-1", "c1", "read_file", "{'path':'notes.txt'}"),
                     call("rq-1", "c2", "write_file", "{'path':'out.txt','content':'new'}")})));
        expectClean();
        QCOMPARE(syncedAtPost, std::optional<bool>(true));
        // One outcome for the read and one for the write, both written before the post left.
        QCOMPARE(doneAtPost, 2);
        // An intent and an outcome for each of the two calls.
        QCOMPARE(m_journal->records().size(), 4);
    }

    // Every failed check gives its DENIED result, and the call does not run.
    void refusedCallsDoNotRun_data()
    {
        // The name of a variant decides below which part of a correct call is spoiled.
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("observation");  // empty: the call runs
        // The opening that refusals of a token share; the cause follows it.
        const QString denied = QStringLiteral("DENIED: capability token ");
        QTest::newRow("good") << "good" << "";
        QTest::newRow("malformed") << "nosig" << denied + "malformed";
        QTest::newRow("bad signature") << "otherkey" << denied + "bad_signature";
        QTest::newRow("arguments changed") << "args" << denied + "args_mismatch";
        QTest::newRow("expired") << "expired" << denied + "expired";
        // This row and the next give the appliance the same words. The trace tells them apart,
        // with a line that names both keys.
        QTest::newRow("pinned key differs") << "pinned" << denied + kBoxKeyUnavailable;
        QTest::newRow("no box key") << "nokey" << denied + kBoxKeyUnavailable;
        QTest::newRow("unsigned server") << "unsigned" << denied + "server is unsigned";
        // A flag that is missing counts like one that is false.
        QTest::newRow("no signing flag") << "noflag" << denied + "server is unsigned";
        QTest::newRow("unsigned server, development allowance") << "unsigned-dev" << "";
        QTest::newRow("enforcement off") << "off" << "";
    }
    void refusedCallsDoNotRun()
    {
        QFETCH(QString, variant);
        QFETCH(QString, observation);
        // Auto mode asks nothing for a write, so when the file is not written the token was the
        // cause and not a declined question.
        page().setMode(QStringLiteral("auto"));
        const QJsonObject args = jsonValue("{'path':'out.txt','content':'x'}").toObject();
        // Begins as a correct call. Each variant then changes one thing, so that no other check
        // can be the one that fails.
        QJsonObject c = m_scenario->call("rq-1", "c1", "write_file", args);
        QJsonObject extra;
        if (variant == u"nosig") c.remove("cap_sig");
        // The token stays as it was and is signed by a different key, so nothing but the signature
        // is wrong.
        if (variant == u"otherkey") c.insert("cap_sig", signCanonical("key2049.pem", c.value("cap")));
        // The token was made for the content "x" and the call now says "y"; the signature over the
        // token still fits.
        if (variant == u"args") c.insert("arguments", jsonValue("{'path':'out.txt','content':'y'}"));
        if (variant == u"expired") {
            // The last argument of -10 makes a token that has already run out. It is signed anew
            // below, so the signature holds and only the time is wrong.
            const QJsonObject token = m_signer->token("rq-1", "c1", "write_file", args, -10);
            c.insert("cap", token);
            c.insert("cap_sig", m_signer->sign(token));
        }
        if (variant == u"pinned") m_sov->setPinnedKeyId("box-other");
        // This builds the scenario anew, so it has to come before the expectation set below. The
        // call made above is a value and stays usable.
        if (variant == u"nokey") overrideRoute("GET", "/agent/box_pubkey", FakeAnswer::json(500, "{}"));
        if (variant == u"off") m_sov->setEnforceCap(false);
        if (variant == u"unsigned-dev") m_sov->setAllowUnsignedDev(true);
        QJsonObject payload = ApplianceScenario::clientTools("rq-1", {c});
        // The test on the beginning takes in "unsigned" and "unsigned-dev" together; they differ
        // only in the allowance set above.
        if (variant.startsWith(u"unsigned") || variant == u"noflag") {
            QJsonObject tools = payload.value("pending_client_tools").toObject();
            if (variant == u"noflag")
                tools.remove("cap_signing");
            else
                tools.insert("cap_signing", false);
            // The JSON objects are copies, so the changed part has to be put back into the
            // payload.
            payload.insert("pending_client_tools", tools);
        }
        const QJsonObject expected = observation.isEmpty() ? ok() : QJsonObject{{"observation", observation}, {"success", false}};
        m_scenario->expectToolResult("rq-1", {{"c1", expected}}, ApplianceScenario::finalPayload("done"));
        QVERIFY(sendAndSettle(payload));
        expectClean();
        QCOMPARE(QFileInfo::exists(ws("out.txt")), observation.isEmpty());
        if (!observation.isEmpty()) QVERIFY(observations().contains(observation));
        if (variant == u"pinned")
            QVERIFY(observations().contains("box key_id box-test-1 != pinned box-other — refusing"));
        // The box key is fetched just where a token is to be verified. A server that does not
        // sign, or enforcement switched off, leaves no reason to ask for it.
        const bool keyAsked = !variant.startsWith(u"unsigned") && variant != u"noflag" && variant != u"off";
        QCOMPARE(m_fake->requestsTo("/agent/box_pubkey").size(), keyAsked ? 1 : 0);
        // The list of changed files is empty exactly when a refusal was expected.
        QVERIFY(page().state().files.value(m_chat).isEmpty() == !observation.isEmpty());
    }

    // A token handed over again is refused as replayed, not run a second time;
    // pinning a key while the key is cached refuses the next round too.
    void replayedTokenAndLaterPin()
    {
        page().setMode(QStringLiteral("auto"));
        // One signed call used twice. Signing it again would give a token of its own, and the
        // second round would not be a replay.
        const QJsonObject once = call("rq-1", "c1", "write_file", "{'path':'a.txt','content':'1'}");
        QJsonObject again = ApplianceScenario::clientTools("rq-1", {once});
        const QJsonObject third = ApplianceScenario::clientTools("rq-3", {call("rq-3", "c3", "read_file", "{'path':'a.txt'}")});
        // The first post is answered with the same call again, the post of its refusal with a
        // third round, and the refusal of that one with the end.
        m_scenario->expectToolResult("rq-1", {{"c1", ok()}}, again)
            .expectToolResult("rq-1", {{"c1", result("DENIED: capability token replayed_nonce", false)}}, third)
            .expectToolResult("rq-3", {{"c3", result("DENIED: capability token box public key unavailable — cannot verify", false)}},
                              ApplianceScenario::finalPayload("done"));
        // The pin is set from inside the run, at the second post, because the third round has to
        // meet a key that is already cached and a pin that came later.
        QObject::connect(m_fake, &FakeAppliance::requestLogged, this, [this] {
            // Pinned after the second round was answered: the cached key no longer fits.
            if (m_fake->requestsTo("/agent/tool_result").size() == 2) m_sov->setPinnedKeyId("box-new");
        });
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools("rq-1", {once})));
        expectClean();
        // One fetch for three rounds: the third was refused by comparing the cached key with the
        // new pin.
        QCOMPARE(m_fake->requestsTo("/agent/box_pubkey").size(), 1);
        QVERIFY(observations().contains("box key_id box-test-1 != pinned box-new — refusing"));
        // Only the first call left its nonce. The replay was already known, and the third round
        // was refused for its key.
        QCOMPARE(page().state().seenNonces.size(), 1);
    }

    // Risky calls ask in ask and plan mode, and in auto mode only when the request asks.
    void confirmation_data()
    {
        // "requestMode" is the mode the appliance puts on the round, empty for none; "asked" is
        // whether a question is expected.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("requestMode");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("asked");
        QTest::newRow("ask, declined") << "ask" << "" << false << true;
        QTest::newRow("ask, accepted") << "ask" << "" << true << true;
        QTest::newRow("plan, declined") << "plan" << "" << false << true;
        // The scripted answer of false goes unused here: nothing is asked, so the call runs.
        QTest::newRow("auto, not asked") << "auto" << "" << false << false;
        QTest::newRow("auto, request asks, accepted") << "auto" << "ask" << true << true;
        QTest::newRow("auto, request asks, declined") << "auto" << "ask" << false << true;
    }
    void confirmation()
    {
        QFETCH(QString, mode);
        QFETCH(QString, requestMode);
        QFETCH(bool, answer);
        QFETCH(bool, asked);
        page().setMode(mode);
        m_prompts->script.confirms = {answer};
        // A call runs when nobody was asked or when the user agreed.
        const bool runs = !asked || answer;
        QJsonObject extra;
        // The command leaves a file, so the disk shows whether it ran.
        QJsonObject payload = ApplianceScenario::clientTools(
            "rq-1", {call("rq-1", "c1", "run_shell", "{'command':'echo hi > shell.txt'}")});
        if (!requestMode.isEmpty()) {
            QJsonObject tools = payload.value("pending_client_tools").toObject();
            // The mode on the request can only make the page stricter here: "ask" on the round
            // brings the question back in auto mode.
            tools.insert("approval_mode", requestMode);
            payload.insert("pending_client_tools", tools);
        }
        m_scenario->expectToolResult(
            "rq-1", {{"c1", runs ? ok() : result("BLOCKED: you declined run_shell", false)}},
            ApplianceScenario::finalPayload("done"));
        QVERIFY(sendAndSettle(payload));
        expectClean();
        QCOMPARE(QFileInfo::exists(ws("shell.txt")), runs);
        QCOMPARE(m_prompts->script.asked, asked ? QStringList{"confirm:confirm_tool"} : QStringList{});
        if (asked) {
            const ConfirmAsk &ask = m_prompts->script.confirmAsks.first();
            // The question has to show both the command and the folder it runs in, since the user
            // decides by them.
            QVERIFY2(ask.text.contains("echo hi > shell.txt") && ask.text.contains(m_ws->path()), qPrintable(ask.text));
        }
        // A declined call's step says so, in the words the appliance was told.
        QCOMPARE(observations().size(), 1);
        if (!runs) QCOMPARE(observations().first(), QStringLiteral("BLOCKED: you declined run_shell"));
        // A run leaves an intent and an outcome. A declined call leaves nothing, so the intent is
        // written after the answer and not before the question.
        QCOMPARE(m_journal->records().size(), runs ? 2 : 0);
    }

    // A git change in Ask mode is asked as the program run it is: the question names
    // the hooks git will run (one committed, one the last commit lacks, marked), the
    // workspace stays locked from the question until git has ended, and what ran is
    // what was named. Declined, nothing ran and the workspace is free again.
    void gitChangeAsksWithItsHooks_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("accepted") << true;
        QTest::newRow("declined") << false;
    }
    void gitChangeAsksWithItsHooks()
    {
        QFETCH(bool, answer);
        // Git takes the name for its commits from these variables and skips the system's settings,
        // so the commits work on a machine where git was never set up.
        qputenv("GIT_AUTHOR_NAME", "Test Author");
        qputenv("GIT_AUTHOR_EMAIL", "author@example.invalid");
        qputenv("GIT_COMMITTER_NAME", "Test Author");
        qputenv("GIT_COMMITTER_EMAIL", "author@example.invalid");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        const QString repo = m_ws->path();
        // True only when git ended within 30 seconds and reported success.
        const auto git = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(repo);
            p.start(QStringLiteral("git"), args);
            return p.waitForFinished(30000) && p.exitCode() == 0;
        };
        // Next to the workspace and not inside it, so that "git add -A" does not pick the file up.
        const QString marker = m_ws->path() + QStringLiteral("-ran");
        // Writes a hook that appends its own name to the marker file, so the file shows which
        // hooks ran and in what order. Git needs the execute permission to run it.
        const auto hook = [&](const char *name) {
            const QString path = ws(QStringLiteral(".githooks/") + QLatin1String(name));
            writeWs(QStringLiteral(".githooks/") + QLatin1String(name),
                    QStringLiteral("#!/bin/sh\necho %1 >> '%2'\n").arg(QLatin1String(name), marker).toUtf8());
            return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        QVERIFY(git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}));
        // The folder has to be there before hook() writes into it.
        QVERIFY(QDir().mkpath(ws(QStringLiteral(".githooks"))));
        // Written before the first commit and therefore part of it; "post-commit" below comes
        // after that commit and is the one the question has to mark.
        QVERIFY(hook("pre-commit"));
        writeWs(QStringLiteral("a.txt"), "one\n");
        QVERIFY(git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")}));
        QVERIFY(git({QStringLiteral("add"), QStringLiteral("-A")}));
        // "--no-verify" skips the pre-commit hook, so the marker file does not exist yet when the
        // call under test begins.
        QVERIFY(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--no-verify"), QStringLiteral("-m"), QStringLiteral("first")}));
        QVERIFY(hook("post-commit"));
        // A change the agent's commit can take up.
        writeWs(QStringLiteral("b.txt"), "two\n");

        page().setMode(QStringLiteral("ask"));
        m_prompts->script.confirms = {answer};
        bool lockedWhileAsked = false;
        // Tries to take the workspace's write lock while the question is open. Busy means that the
        // host already holds it, so the hooks named cannot be exchanged before git runs.
        m_prompts->onConfirm = [&](const ConfirmAsk &) { lockedWhileAsked = takeWriteLocks(repo, {}).busy; };
        m_scenario->expectToolResult(
            "rq-1", {{"c1", answer ? ok() : result("BLOCKED: you declined git_commit", false)}},
            ApplianceScenario::finalPayload("done"));
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools("rq-1", {call("rq-1", "c1", "git_commit", "{'message':'agent'}")})));
        expectClean();
        QCOMPARE(m_prompts->script.asked, QStringList{"confirm:confirm_tool"});
        const ConfirmAsk &ask = m_prompts->script.confirmAsks.first();
        const QString preCommit = QDir::toNativeSeparators(QStringLiteral(".githooks/pre-commit"));
        const QString postCommit = QDir::toNativeSeparators(QStringLiteral(".githooks/post-commit"));
        const QString caption = qv::tr(QStringLiteral("confirm_hook")) + QStringLiteral(": ");
        // The line break straight after the path shows that the committed hook carries no mark.
        QVERIFY2(ask.text.contains(caption + preCommit + u'\n'), qPrintable(ask.text));
        // The hook that the last commit lacks is named with the remark that it is not committed.
        QVERIFY2(ask.text.contains(caption + qv::tr(QStringLiteral("confirm_hook_not_committed"), {{QStringLiteral("path"), postCommit}})),
                 qPrintable(ask.text));
        QCOMPARE(ask.details.value("hooks").toArray().size(), 2);
        QVERIFY2(lockedWhileAsked, "the workspace was open to writes while the question was asked");
        // Both names in the order git runs the hooks: before the commit and after it. When
        // declined, the file was not even created.
        QCOMPARE(readText(marker), answer ? QStringLiteral("pre-commit\npost-commit\n") : QStringLiteral("<missing>"));
        // Holds for both rows, so the lock is given back after a refusal as well as after a
        // commit.
        QVERIFY2(!takeWriteLocks(repo, {}).busy, "the workspace stayed locked after the call");
    }

    // Two conversations whose rounds carry the same request and call ids and the
    // same arguments (an appliance that numbers its rounds afresh): the second one's
    // write is its own call, asked about in Ask mode and run in its own workspace,
    // never answered with the first one's result.
    void sameIdsInAnotherConversationRunAgain_data()
    {
        // Whether the second conversation gets the call marked as handed over again.
        QTest::addColumn<bool>("redelivery");
        QTest::newRow("first delivery") << false;
        QTest::newRow("handed over again") << true;
    }
    void sameIdsInAnotherConversationRunAgain()
    {
        QFETCH(bool, redelivery);
        page().setMode(QStringLiteral("ask"));
        // Two answers are ready, but the row with the redelivered call uses just the first.
        m_prompts->script.confirms = {true, true};
        // A function and not a value, so the call is signed afresh for each conversation. The same
        // token twice would be refused as replayed before the ids came into play.
        const auto round = [this] {
            return ApplianceScenario::clientTools(
                "rq-1", {call("rq-1", "c1", "write_file", "{'path':'notes.md','content':'the notes'}")});
        };
        m_scenario->expectToolResult("rq-1", {{"c1", ok()}}, ApplianceScenario::finalPayload("first done"));
        QVERIFY(sendAndSettle(round()));
        QCOMPARE(readText(ws("notes.md")), QStringLiteral("the notes"));
        QCOMPARE(m_journal->records().size(), 2);

        // A folder of its own, so a write that landed in the first workspace, or a result taken
        // over from it, would be noticed.
        QTemporaryDir second;
        // From here on the helpers work on the second conversation.
        m_chat = m_chats->newChat().id;
        m_chats->setWorkspace(m_chat, second.path());
        QJsonObject payload = round();
        // Each level of the payload is a copy, so the mark goes into the call and then the call,
        // the list and the object are put back one inside the other.
        if (redelivery) {
            QJsonObject tools = payload.value("pending_client_tools").toObject();
            QJsonArray calls = tools.value("calls").toArray();
            QJsonObject first = calls.first().toObject();
            first.insert("redelivery", true);
            calls.replace(0, first);
            tools.insert("calls", calls);
            payload.insert("pending_client_tools", tools);
        }
        // Handed over again, a call this conversation has no record of is not run
        // blindly; a first delivery asks and runs.
        const QJsonObject expected = redelivery ? QJsonObject{{"observation", QStringLiteral(
                                                                  "NOT RUN AGAIN — the appliance handed this call back after a "
                                                                  "restart, and this machine has no record of running it (its "
                                                                  "record is kept for an hour). It may have run: check its effect "
                                                                  "before asking for it again")},
                                                              {"success", false}}
                                                : ok();
        m_scenario->expectToolResult("rq-1", {{"c1", expected}}, ApplianceScenario::finalPayload("second done"));
        QVERIFY(sendAndSettle(payload));
        expectClean();
        QCOMPARE(lastMessage(), QStringLiteral("second done"));
        // Only the first conversation's write was asked about when the second one's call was not
        // run.
        QCOMPARE(m_prompts->script.asked.size(), redelivery ? 1 : 2);
        QCOMPARE(QFileInfo::exists(QDir(second.path()).filePath("notes.md")), !redelivery);
        if (!redelivery) QCOMPARE(readText(QDir(second.path()).filePath("notes.md")), QStringLiteral("the notes"));
        // Two records for each write that ran. The call that was refused adds none.
        QCOMPARE(m_journal->records().size(), redelivery ? 2 : 4);
    }

    // A page closed while its round's command still runs: the command is stopped
    // with it, and the round ends without writing anything more into what the page
    // was handed (the call journal and its clock, gone with the page here).
    void roundOutlivesItsPage()
    {
        // A clock apart from the test's own, so that it can be destroyed together with the page. A
        // journal entry written after that would read a clock that is gone.
        auto journalClock = std::make_unique<VirtualClock>();
        m_journal = std::make_shared<CallJournal>(*journalClock);
        page().setMode(QStringLiteral("auto"));
        // The shell writes its process id to "started" and then waits for a file "go" which the
        // test does not create; "ended" would appear if it got past the loop.
        const QJsonObject payload = ApplianceScenario::clientTools(
            "rq-1", {call("rq-1", "c1", "run_shell",
                          "{'command':'echo $$ > started; while [ ! -e go ]; do sleep 0.05; done; touch ended'}")});
        const ClientToolRequest request = ClientToolRequest::fromJson(payload.value("pending_client_tools").toObject());
        // Called on the host directly and not through a stream, so that the test holds the task of
        // the round and can wait for it after the page has gone.
        QCoro::Task<void> round = page().roundHost().runClientTools(m_chat, request, 0, false);
        // The command is surely running once its process id can be read, and the page must not be
        // closed before that.
        QTRY_VERIFY_WITH_TIMEOUT(qv::test::pidFromFile(ws("started")) > 0, kWaitBoundMs);
        const qint64 shell = qv::test::pidFromFile(ws("started"));
        QCOMPARE(m_journal->records().size(), 1);  // the intent, before the command ran

        // The page goes before the journal's clock. The journal object itself stays, held by
        // m_journal, so its records can still be counted.
        m_page.reset();
        journalClock.reset();
        // Shared with the coroutine, so the flag is still there for it however long the round
        // takes.
        auto ended = std::make_shared<bool>(false);
        // The task is moved in as a parameter and so lives in the coroutine's own frame until it
        // has ended.
        detach([](QCoro::Task<void> task, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
            co_await std::move(task);
            *flag = true;
        }(std::move(round), ended));
        // Nothing lets the command end of its own: only the page's end stops it.
        QTRY_VERIFY_WITH_TIMEOUT(*ended, kWaitBoundMs);
        // The end of the task does not prove the end of the process, so the shell is looked up by
        // its id.
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(shell), kWaitBoundMs);
        // The loop was cut off; it did not run through to its last command.
        QVERIFY(!QFileInfo::exists(ws("ended")));
        // Still the intent alone: no outcome was written once the page had gone.
        QCOMPARE(m_journal->records().size(), 1);
        // A round whose page is closed posts nothing.
        QVERIFY(m_fake->requestsTo("/agent/tool_result").isEmpty());
    }

    // Outside paths widen the confinement without a question only when a verified
    // token signs them too; a list added beside a signed token, or one that differs
    // from the signed list, is asked about with the paths listed.
    void outsidePaths_data()
    {
        // With enforcement off the token is not verified, so even a matching list in it counts for
        // nothing and the user is asked.
        QTest::addColumn<bool>("enforce");
        QTest::addColumn<QString>("signedList");  // "same", "none", "other": the token's own list
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("reads");
        QTest::newRow("token signs the paths") << true << "same" << false << false << true;
        QTest::newRow("paths beside the token, user refuses") << true << "none" << false << true << false;
        QTest::newRow("paths beside the token, user agrees") << true << "none" << true << true << true;
        // The signature is good but covers another folder, so the list beside the token still has
        // to be asked about.
        QTest::newRow("token signs other paths") << true << "other" << false << true << false;
        QTest::newRow("unverified, user agrees") << false << "same" << true << true << true;
        QTest::newRow("unverified, user refuses") << false << "same" << false << true << false;
    }
    void outsidePaths()
    {
        QFETCH(bool, enforce);
        QFETCH(QString, signedList);
        QFETCH(bool, answer);
        QFETCH(bool, asked);
        QFETCH(bool, reads);
        // A folder outside the workspace, which read_file may not enter without leave.
        QTemporaryDir outside;
        {
            // The block closes the file, and so writes it out, before the tool reads it.
            QFile f(outside.filePath("secret.txt"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("outside text");
        }
        m_sov->setEnforceCap(enforce);
        page().setMode(QStringLiteral("auto"));
        // Unused where no question is expected. The first row has false here and still reads,
        // which proves that the user's word was not needed.
        m_prompts->script.confirms = {answer};
        const QJsonObject args{{"path", outside.filePath("secret.txt")}};
        // The token made here holds no outside list, which is what the row "none" needs; the other
        // rows replace it.
        QJsonObject c = m_scenario->call("rq-1", "c1", "read_file", args);
        if (signedList != u"none") {
            QJsonObject token = m_signer->token("rq-1", "c1", "read_file", args);
            // Put into the token before it is signed, so the signature covers the list.
            token.insert("outside_approved", QJsonArray{signedList == u"same" ? outside.path() : QStringLiteral("/srv/other")});
            c.insert("cap", token);
            c.insert("cap_sig", m_signer->sign(token));
        }
        // The list beside the token is the same in all rows. Only what the token says about it
        // changes.
        c.insert("outside_approved", QJsonArray{outside.path()});
        QJsonObject expected = reads ? ok() : result("BLOCKED: you declined read_file", false);
        m_scenario->expectToolResult("rq-1", {{"c1", expected}}, ApplianceScenario::finalPayload("done"));
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools("rq-1", {c})));
        expectClean();
        QCOMPARE(m_prompts->script.asked, asked ? QStringList{"confirm:confirm_tool"} : QStringList{});
        // The user has to see which folder would be opened, so the question carries the path.
        if (asked)
            QVERIFY(m_prompts->script.confirmAsks.first().details.value("outside").toArray().contains(outside.path()));
        const QString seen = m_scenario->toolResultBodies().first().value("results").toObject().value("c1").toObject().value(
            "observation").toString();
        // Checked on what was posted: the file's text reaches the appliance exactly where the read
        // was allowed.
        QCOMPARE(seen.contains("outside text"), reads);
    }

    // A number the appliance wrote with a fraction (2.0) is not a whole number for
    // the tools, on both roads a call comes by (the stream's final payload and a
    // round post's answer), although the parser reads it as 2: read_file then
    // takes its default offset and reads from the first line.
    void numbersKeepTheirWrittenForm()
    {
        writeWs("lines.txt", "first line\nsecond line\nthird line\n");
        // Works on the finished text, since writing a JSON number 2.0 through Qt gives plain 2. It
        // counts on the compact form, which has no blank after the colon.
        const auto withFraction = [](QByteArray text) {
            return text.replace("\"offset\":2", "\"offset\":2.0").replace("\"offset\":3", "\"offset\":3.0");
        };
        const QJsonObject second =
            ApplianceScenario::clientTools("rq-2", {call("rq-2", "c2", "read_file", "{'path':'lines.txt','offset':3}")});
        // The changed text is given as a raw answer, because a scenario payload would be written
        // anew and lose the fraction.
        m_scenario->expectToolResult("rq-1", {{"c1", ok()}},
                                     FakeAnswer::json(200, withFraction(QJsonDocument(second).toJson(QJsonDocument::Compact))))
            .expectToolResult("rq-2", {{"c2", ok()}}, ApplianceScenario::finalPayload("done"));
        const QJsonObject first =
            ApplianceScenario::clientTools("rq-1", {call("rq-1", "c1", "read_file", "{'path':'lines.txt','offset':2}")});
        // The other road: the same change made in the text of the stream's final frame.
        m_scenario->streamFrames({withFraction(ApplianceScenario::finalFrame(first))});
        QVERIFY(sendAndWait());
        expectClean();
        const QList<QJsonObject> posted = m_scenario->toolResultBodies();
        QCOMPARE(posted.size(), 2);
        for (int i = 0; i < 2; ++i) {
            // Each post holds one result, so the first entry is the one wanted, whatever its id.
            const QString seen = posted.at(i).value("results").toObject().constBegin()->toObject().value("observation").toString();
            // An offset taken as 2 or 3 would begin further down. "first line" in the text shows
            // that the read began at the top.
            QVERIFY2(seen.contains("first line") && seen.contains("third line"), qPrintable(seen));
        }
        QCOMPARE(lastMessage(), QStringLiteral("done"));
    }

    // Stop while the first call waits for its confirmation: that call still runs
    // (it was under way), the rest are blocked, and the round is still posted.
    void stopBetweenCalls()
    {
        // One answer for the first write. The second write is blocked before it can ask.
        m_prompts->script.confirms = {true};
        // The stop is started from inside the open question and left to run by itself, since the
        // hook cannot wait for it.
        m_prompts->onConfirm = [this](const ConfirmAsk &) { detach(page().stop()); };
        // Even the read is blocked: after a stop the kind of call makes no difference. All three
        // ids still get a result, so the appliance is left with no open call.
        m_scenario->expectToolResult("rq-1",
                                     {{"c1", ok()},
                                      {"c2", result("BLOCKED: you stopped this run", false)},
                                      {"c3", result("BLOCKED: you stopped this run", false)}},
                                     ApplianceScenario::finalPayload("never shown"));
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools(
            "rq-1", {call("rq-1", "c1", "write_file", "{'path':'a.txt','content':'1'}"),
                     call("rq-1", "c2", "write_file", "{'path':'b.txt','content':'2'}"),
                     call("rq-1", "c3", "read_file", "{'path':'a.txt'}")})));
        expectClean();
        QVERIFY(QFileInfo::exists(ws("a.txt")));
        // The second write left nothing on the disk, so the block came before the tool and not
        // just in the report.
        QVERIFY(!QFileInfo::exists(ws("b.txt")));
        // The answer to a post made after the stop is not stored as a message.
        QVERIFY(lastMessage() != QStringLiteral("never shown"));
        QVERIFY(run().stopRequested);
        // A stop during a round must not leave the run being ridden out.
        QVERIFY(!run().ridingOut);
    }

    // "mcp_connect" asks the user even in auto mode, showing the command; a server
    // the user refuses stays unsaved and unstarted; one accepted starts, and its tool
    // is called in the next round (the npm memory server).
    void mcpConnectAskedEvenInAuto_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("refused") << false;
        QTest::newRow("accepted, then its tool called") << true;
    }
    void mcpConnectAskedEvenInAuto()
    {
        QFETCH(bool, answer);
        const QString script = QFileInfo(QStringLiteral(QV_TEST_DATA_DIR "/../support/npm/node_modules/@modelcontextprotocol/"
                                                        "server-memory/dist/index.js"))
                                   .absoluteFilePath();
        // Only the accepting row starts the server, so the refusing row also runs where node or
        // the package is absent.
        if (answer && (QStandardPaths::findExecutable("node").isEmpty() || !QFileInfo::exists(script)))
            QSKIP("the npm memory server is not installed: run scripts/install-npm-deps.sh");
        // A real server answers in real time: the MCP store runs on the system clock
        // here (the process clock too).
        setClock(nullptr);
        // Exchanged before the first call of page(), which takes the pointer over for good.
        delete m_mcp;
        m_mcp = new McpStore(qv::clock(), this);
        // Signs by the virtual clock, the one the page gets in its context, although the MCP store
        // now runs on real time.
        const CapSigner signer(m_clock->clock);
        // The server keeps its memory in this test's folder (its child inherits the variable).
        qputenv("MEMORY_FILE_PATH", ws("memory.jsonl").toLocal8Bit());
        // Runs on each way out, also when a failed check returns early, so the variable does not
        // reach later tests.
        const auto unset = qScopeGuard([] { qunsetenv("MEMORY_FILE_PATH"); });
        page().setMode(QStringLiteral("auto"));
        m_prompts->script.confirms = {answer};
        // The command and its arguments are what the question has to show to the user.
        const QJsonObject connect{{"command", "node"}, {"args", QJsonArray{script}}, {"name", "memory"}};
        const QJsonObject entity{{"name", "Quorvane"}, {"entityType", "program"}, {"observations", QJsonArray{"speaks MCP"}}};
        // Accepted, the connection is followed by a round that calls the new server's tool by its
        // name with "mcp_memory_" in front; refused, the run ends after one round.
        if (answer) {
            m_scenario->expectToolResult("rq-1", {{"c1", ok()}},
                                         ApplianceScenario::clientTools(
                                             "rq-2", {signer.signedCall("rq-2", "c2", "mcp_memory_create_entities",
                                                                        QJsonObject{{"entities", QJsonArray{entity}}})}))
                .expectToolResult("rq-2", {{"c2", ok()}}, ApplianceScenario::finalPayload("remembered"));
        } else {
            m_scenario->expectToolResult(
                "rq-1", {{"c1", result("BLOCKED: the user declined to connect the MCP server \"memory\".", false)}},
                ApplianceScenario::finalPayload("done"));
        }
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools("rq-1", {signer.signedCall("rq-1", "c1", "mcp_connect", connect)})));
        expectClean();
        // One question for both rounds: connecting asks even in auto mode, and the server's own
        // tool then runs without asking.
        QCOMPARE(m_prompts->script.asked, QStringList{"confirm:confirm_mcp_connect"});
        const ConfirmAsk &ask = m_prompts->script.confirmAsks.first();
        QVERIFY2(ask.text.contains("node " + script), qPrintable(ask.text));
        // A server that was refused is not kept in the settings either.
        QCOMPARE(m_mcp->configs().size(), answer ? 1 : 0);
        if (answer) {
            QVERIFY(m_mcp->configs().first().enabled);
            // Index 1 is the post of the second round, where c2 is the call of the server's tool.
            const QString created = m_scenario->toolResultBodies().at(1).value("results").toObject().value("c2").toObject().value(
                "observation").toString();
            QVERIFY2(created.contains("Quorvane"), qPrintable(created));
            // The next round's schemas carry the server's tools.
            QVERIFY(QJsonDocument(m_scenario->toolResultBodies().at(1)).toJson().contains("mcp_memory_read_graph"));
        }
    }

    // A client that stopped between a call's intent and its outcome: the call
    // handed over again is answered "outcome unknown" and not run a second time.
    void crashBetweenIntentAndOutcome()
    {
        const QString journalFile = m_ws->filePath("journal/call-journal.jsonl");
        // Makes the folder for the journal file before the child is started with that path.
        QDir().mkpath(QFileInfo(journalFile).path());
        // The same text goes to the child and into the call handed over again, so both describe
        // one and the same call.
        const QByteArray args = R"({"path":"out.txt","content":"twice?"})";
        // A real process, because the journal has to be left as a sudden end leaves it, with
        // nothing tidied up.
        QProcess child;
        child.start(QStringLiteral(QV_TEST_BIN_DIR "/journal_crash_child"),
                    {journalFile, m_chat, "rq-1", "c1", "write_file", QString::fromUtf8(args)});
        QVERIFY(child.waitForStarted());
        // The child reports when it has come to running the call. Killed earlier, it might not
        // have written the intent.
        QVERIFY(QTest::qWaitFor([&] { return child.readAllStandardOutput().contains("running"); }, kWaitBoundMs));
        // kill() gives the child no chance to write an outcome.
        child.kill();
        QVERIFY(child.waitForFinished());

        // Read from the file the child left, as a client does that starts again: one record, an
        // intent without an outcome.
        m_journal = std::make_shared<CallJournal>(m_clock->clock, journalFile);
        QCoro::waitFor(m_journal->load());
        QCOMPARE(m_journal->records().size(), 1);
        page().setMode(QStringLiteral("auto"));
        QJsonObject again = m_scenario->call("rq-1", "c1", "write_file", QJsonDocument::fromJson(args).object());
        // The mark tells the client that this call was given out before and may already have run.
        again.insert("redelivery", true);
        // Just the failure is expected here; the wording is checked below by its beginning.
        m_scenario->expectToolResult("rq-1", {{"c1", QJsonObject{{"success", false}}}}, ApplianceScenario::finalPayload("done"));
        QVERIFY(sendAndSettle(ApplianceScenario::clientTools("rq-1", {again})));
        expectClean();
        const QString posted = m_scenario->toolResultBodies().first().value("results").toObject().value("c1").toObject().value(
            "observation").toString();
        QVERIFY2(posted.startsWith(QStringLiteral("OUTCOME UNKNOWN — ")), qPrintable(posted));
        // The child did not write the file and the second delivery did not either, so the call was
        // not run on the chance that it had failed.
        QVERIFY(!QFileInfo::exists(ws("out.txt")));
        QCOMPARE(m_journal->records().size(), 1);  // nothing recorded or run anew
    }

    // How the round post is answered: waited out, ridden out, or reported.
    void roundPostAnswers_data()
    {
        QTest::addColumn<QList<FakeAnswer>>("answers");
        // How often the results are posted in all, the first try included.
        QTest::addColumn<int>("posts");
        QTest::addColumn<QString>("message");  // the conversation's last message
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("rideOutKey");  // a line the ride-out showed, empty: no ride-out
        // The payload that ends the run in each row that recovers.
        const FakeAnswer done = FakeAnswer::json(200, jsonText("{'answer':'done','success':true,'stop_reason':'done'}"));
        const FakeAnswer drop = FakeAnswer::faulty(FakeAnswer::Fault::drop);
        // The appliance names how long to wait; the next row gives no time and is repeated all the
        // same.
        QTest::newRow("409, then the answer")
            << QList<FakeAnswer>{FakeAnswer::json(409, "{}").retryAfter("1"), done} << 2 << "done" << "done" << "";
        QTest::newRow("425, then the answer")
            << QList<FakeAnswer>{FakeAnswer::json(425, "{}"), done} << 2 << "done" << "done" << "";
        // The post's waits for the appliance show on the ride-out line, as a send's do.
        QTest::newRow("outage, then recovery") << QList<FakeAnswer>{drop, drop, FakeAnswer::json(502, "{}"), done} << 4
                                               << "done" << "done" << "ride_out_restarting";
        // The ride-out finds r1 in the run list still waiting for the results of rq-1, so the same
        // round is posted a second time and gets its answer.
        QTest::newRow("parked, ridden out")
            << QList<FakeAnswer>{FakeAnswer::json(503, jsonText("{'parked':true,'reason':'restarting','run_id':'r1'}")),
                                 done}
            << 2 << "done" << "done" << "ride_out_restarting";
        // A 404 does not settle the matter by itself: the run list still names the round, so it is
        // posted again.
        QTest::newRow("404, ridden out") << QList<FakeAnswer>{FakeAnswer::json(404, "{}"), done} << 2 << "done" << "done"
                                         << "ride_out_restarting";
        // An error of this kind is not repeated. It becomes a message in the conversation, which
        // then stands as failed.
        QTest::newRow("500, reported")
            << QList<FakeAnswer>{FakeAnswer::json(500, jsonText("{'detail':'boom'}"))} << 1
            << "⚠️ Local tool execution failed: ApiException(500): boom" << "error" << "";
    }
    void roundPostAnswers()
    {
        QFETCH(QList<FakeAnswer>, answers);
        QFETCH(int, posts);
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QString, rideOutKey);
        // Auto mode, so that no question comes between the stream and the post.
        page().setMode(QStringLiteral("auto"));
        // The routes of this test only; the post takes the answers in order.
        m_fake->clearRoutes();
        m_fake->on("POST", "/agent/tool_result", answers);
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::json(200, "{}")});
        m_fake->on("GET", "/agent/box_pubkey", {FakeAnswer::json(200, QJsonDocument(m_signer->boxKeyAnswer()).toJson())});
        // Lists the run as waiting for exactly this round. The two ridden-out rows depend on the
        // state and the request id given here.
        m_fake->on("GET", "/agent/runs",
                   {FakeAnswer::json(200, jsonText("{'runs':[{'run_id':'r1','state':'awaiting_client_tools','request_id':'rq-1'}]}"))});
        m_fake->on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(ApplianceScenario::frame("meta", jsonValue("{'run_id':'r1'}")) +
                                       ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                                           "rq-1", {call("rq-1", "c1", "read_file", "{'path':'.'}")})))});
        // The line is gone again when the run is over, so its keys are collected at each change
        // while the run goes on.
        QStringList shown;
        connect(&page(), &ChatController::runChanged, this, [&](const QString &) {
            if (const auto key = rideOutKey_(run().rideOutView)) shown.append(*key);
        });
        QVERIFY(sendAndWait());
        QCOMPARE(m_fake->requestsTo("/agent/tool_result").size(), posts);
        QCOMPARE(lastMessage(), message);
        QCOMPARE(m_chats->byId(m_chat)->status, std::optional<QString>(status));
        if (rideOutKey.isEmpty())
            QVERIFY2(shown.isEmpty(), qPrintable(shown.join(',')));
        else
            QVERIFY2(shown.contains(rideOutKey), qPrintable(shown.join(',')));
        QVERIFY(!run().ridingOut);
        QVERIFY(!run().toolsRunning);
    }

    // Routes of a test that scripts the appliance itself (no scenario).
    void ownRoutes()
    {
        // Also takes away the routes of m_scenario, which from then on just signs calls. The
        // acknowledgement and the box key are added again because rounds still need them.
        m_fake->clearRoutes();
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::json(200, "{}")});
        m_fake->on("GET", "/agent/box_pubkey", {FakeAnswer::json(200, QJsonDocument(m_signer->boxKeyAnswer()).toJson())});
    }
    // Puts the meta frame in front, so the run has its id r1 before the given frames are read.
    void streamThen(const QByteArray &frames)
    {
        m_fake->on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(ApplianceScenario::frame("meta", jsonValue("{'run_id':'r1'}")) + frames)});
    }
    // The same end as in sendAndWait(), for tests that did not keep the flag of the send.
    bool settled() { return QTest::qWaitFor([&] { return run().over() && !run().toolsRunning; }, kWaitBoundMs); }
    // Sends a turn whose run ends held (an approval or a question waits).
    bool sendAndHold()
    {
        page().setComposerText(QStringLiteral("do it"));
        bool sent = false;
        detach([](ChatController *c, bool *flag) -> QCoro::Task<void> {
            co_await c->send();
            *flag = true;
        }(&page(), &sent));
        // A held run has stopped working while a card waits for the user, so the card is part of
        // the condition and not just the end of the send.
        return QTest::qWaitFor([&] { return sent && !run().working() && (run().pendingApproval || run().pendingQuestion); },
                               kWaitBoundMs);
    }

    // Approval: the card leaves at once with the decisions in the trace, the
    // decisions and always-list are posted, and the run goes on from the answer
    // (here a client tool round, then the end).
    void approvalAnswered()
    {
        ownRoutes();
        // Two calls wait: the first has an id and the second has none, so its decision can only be
        // given by its name.
        const QJsonObject held = ApplianceScenario::finalPayload(
            "", QJsonObject{{"pending_approval",
                             jsonValue("{'approval_id':'ap-1','pending':[{'id':'c1','name':'write_file','arguments':{'path':'a.txt','content':'x'}},"
                                       "{'name':'run_shell','arguments':{'command':'ls'}}]}")}});
        streamThen(ApplianceScenario::finalFrame(held));
        QVERIFY(sendAndHold());
        QVERIFY(run().pendingApproval);

        // Filled by the handler below, because what the card and the trace look like during the
        // post cannot be seen afterwards.
        bool cardGoneWhilePosting = false;
        QJsonArray givenCalls;
        // Runs while the client waits for the answer, which makes it the place to look at the run
        // in between.
        m_fake->on("POST", "/agent/approve", [&](const FakeRequest &) {
            cardGoneWhilePosting = !run().pendingApproval && run().approving;
            // The list is checked for being empty first, since last() may not be called on an
            // empty one.
            if (!run().events.isEmpty() && run().events.last().kind() == LoopKind::approvalGiven)
                givenCalls = run().events.last().data().toObject().value("calls").toArray();
            // The answer asks for a client tool round, so an approval goes on along the same road
            // as a stream's final payload.
            return FakeAnswer::json(200, QJsonDocument(ApplianceScenario::clientTools(
                                                           "rq-9", {call("rq-9", "c9", "read_file", "{'path':'.'}")}))
                                             .toJson());
        });
        m_fake->on("POST", "/agent/tool_result", {FakeAnswer::json(200, jsonText("{'answer':'approved and done','success':true}"))});
        // Keyed as the calls are known: "c1" by its id and "run_shell" by its name for want of
        // one.
        QMap<QString, bool> decisions{{"c1", true}, {"run_shell", false}};
        test::run(page().submitApproval(m_chat, decisions, {"c1"}));
        QVERIFY(settled());
        QVERIFY(cardGoneWhilePosting);
        // The trace names the tools, while the post below uses the keys; for the first call these
        // are "write_file" and "c1".
        QCOMPARE(givenCalls, jsonValue("[{'name':'write_file','approved':true},{'name':'run_shell','approved':false}]").toArray());
        const QJsonObject body = QJsonDocument::fromJson(m_fake->requestsTo("/agent/approve").first().body).object();
        QCOMPARE(body.value("approval_id").toString(), QStringLiteral("ap-1"));
        QCOMPARE(body.value("approvals").toObject(), jsonValue("{'c1':true,'run_shell':false}").toObject());
        // The calls to be allowed from now on go in a list of their own, beside the decisions.
        QCOMPARE(body.value("always").toArray(), QJsonArray{"c1"});
        QCOMPARE(body.value("context").toObject().value("cwd").toString(), m_ws->path());
        // The round handed over by the approval was really run and posted.
        QCOMPARE(m_fake->requestsTo("/agent/tool_result").size(), 1);
        QCOMPARE(lastMessage(), QStringLiteral("approved and done"));
        QVERIFY(!run().approving);
        QVERIFY(!run().pendingApproval);
    }

    // A post that fails puts the card back with the user's choices, or, when the
    // approval is gone, says so in the conversation.
    void approvalFails_data()
    {
        // After a failure either the card comes back, with or without an error on it, or a message
        // in the conversation takes its place.
        QTest::addColumn<QList<FakeAnswer>>("answers");
        QTest::addColumn<bool>("cardBack");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("awayLine");
        QTest::newRow("500") << QList<FakeAnswer>{FakeAnswer::json(500, jsonText("{'detail':'boom'}"))} << true
                             << "⚠️ Approval failed: boom" << "" << false;
        // The approval no longer exists on the appliance, so a card put back could not be
        // answered; the user is told in the conversation instead.
        QTest::newRow("404") << QList<FakeAnswer>{FakeAnswer::json(404, jsonText("{'detail':'no such approval'}"))} << false
                             << "" << "⚠️ Approval failed: no such approval" << false;
        // The connection broke, which says nothing about the approval. The card returns without an
        // error and the line below it tells that the appliance is away.
        QTest::newRow("away") << QList<FakeAnswer>{FakeAnswer::faulty(FakeAnswer::Fault::drop)} << true << "" << ""
                              << true;
    }
    void approvalFails()
    {
        QFETCH(QList<FakeAnswer>, answers);
        QFETCH(bool, cardBack);
        QFETCH(QString, error);
        QFETCH(QString, message);
        QFETCH(bool, awayLine);
        ownRoutes();
        streamThen(ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(
            "", QJsonObject{{"pending_approval",
                             jsonValue("{'approval_id':'ap-1','pending':[{'id':'c1','name':'run_shell','arguments':{'command':'ls'}}]}")}})));
        QVERIFY(sendAndHold());
        // Taken before the decisions enter the trace, to show later that a failed post takes them
        // out again.
        const qsizetype eventsBefore = run().events.size();
        m_fake->on("POST", "/agent/approve", answers);
        test::run(page().submitApproval(m_chat, {{"c1", true}}, {"c1"}));
        QCOMPARE(run().pendingApproval.has_value(), cardBack);
        QVERIFY(!run().approving);
        if (cardBack) {
            using Decisions = QMap<QString, bool>;
            // Built outside the check because the preprocessor would split the macro's argument at
            // the comma between the braces.
            const Decisions kept{{"c1", true}};
            QVERIFY(run().keptDecisions && *run().keptDecisions == kept);
            // The choices are kept with the run, so the user need not make them again on the
            // returned card.
            QCOMPARE(run().keptAlways, std::optional<QStringList>(QStringList{"c1"}));
            QCOMPARE(run().approvalError.value_or(QString()), error);
            QCOMPARE(run().events.size(), eventsBefore);  // the decisions left the trace again
        }
        // Compares two truth values, so it also fails when the line shows in a row that does not
        // expect it.
        QCOMPARE(awayLine, run().rideOutView.has_value() && std::holds_alternative<RideOutApprovalAway>(*run().rideOutView));
        if (!message.isEmpty()) QCOMPARE(lastMessage(), message);
    }

    // Questions: picks, typed text (which wins over picks), the answered mark, and
    // the card back on failure or gone for good on 404.
    void questionAnswered_data()
    {
        // "mark" is the text the trace shows as answered, and "error" is the text on the returned
        // card.
        QTest::addColumn<QStringList>("picked");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<QString>("mark");     // the answered mark; empty: none
        QTest::addColumn<bool>("cardBack");
        QTest::addColumn<QString>("error");
        const FakeAnswer ok = FakeAnswer::json(200, jsonText("{'answer':'thanks','success':true}"));
        QTest::newRow("picked") << QStringList{"A"} << "" << ok << "A" << false << "";
        QTest::newRow("typed") << QStringList{} << "my own" << ok << "my own" << false << "";
        // The pick "B" is given as well, but neither the post nor the mark may carry it.
        QTest::newRow("typed wins over picks") << QStringList{"B"} << "mine" << ok << "mine" << false << "";
        // The mark is taken back together with the failed post, so the question stands open again.
        QTest::newRow("failed: back") << QStringList{"A"} << "" << FakeAnswer::json(500, jsonText("{'detail':'nope'}")) << ""
                                      << true << "nope";
        // A question that is gone keeps its mark and does not come back, since there is nothing
        // left to answer.
        QTest::newRow("gone") << QStringList{"A"} << "" << FakeAnswer::json(404, jsonText("{'detail':'gone'}")) << "A"
                              << false << "";
    }
    void questionAnswered()
    {
        QFETCH(QStringList, picked);
        QFETCH(QString, typed);
        QFETCH(FakeAnswer, answer);
        QFETCH(QString, mark);
        QFETCH(bool, cardBack);
        QFETCH(QString, error);
        ownRoutes();
        // Used twice: the question frame puts it into the trace, where the mark is set, and the
        // final payload makes the run hold for it.
        const QJsonValue question =
            jsonValue("{'request_id':'rq-q','question_id':'q1','question':'Which?','options':[{'label':'A'},{'label':'B'}]}");
        streamThen(ApplianceScenario::frame("question", question) +
                   ApplianceScenario::finalFrame(ApplianceScenario::finalPayload("", QJsonObject{{"pending_question", question}})));
        QVERIFY(sendAndHold());
        QVERIFY(run().pendingQuestion);
        QStringList notices;
        connect(&page(), &ChatController::notice, this, [&](const QString &t) { notices << t; });
        m_fake->on("POST", "/agent/answer", {answer});
        QuestionReply reply;
        if (!typed.isEmpty())
            reply.other = typed;
        else
            reply.choice = picked;
        // For the row with both: the reply then holds the text and the picks, and the post has to
        // choose the text.
        if (!typed.isEmpty() && !picked.isEmpty()) reply.choice = picked;
        test::run(page().answerQuestion(m_chat, *run().pendingQuestion, reply));
        const QJsonObject body = QJsonDocument::fromJson(m_fake->requestsTo("/agent/answer").first().body).object();
        QCOMPARE(body.value("question_id").toString(), QStringLiteral("q1"));
        // Exactly one of the two fields may be in the body, so the absence of the other is checked
        // too.
        if (typed.isEmpty()) {
            QCOMPARE(body.value("choice").toArray(), QJsonArray::fromStringList(picked));
            QVERIFY(!body.contains("other"));
        } else {
            QCOMPARE(body.value("other").toString(), typed);
            QVERIFY(!body.contains("choice"));
        }
        QString shownMark;
        // Reads the mark from the question's event in the trace; without a mark the value reads as
        // an empty text.
        for (const LoopEvent &e : run().events)
            if (e.kind() == LoopKind::question) shownMark = e.data().toObject().value("answered").toString();
        QCOMPARE(shownMark, mark);
        QCOMPARE(run().pendingQuestion.has_value(), cardBack);
        QVERIFY(!run().answering);
        QCOMPARE(run().questionError.value_or(QString()), error);
        // The whole reply is kept, so the returned card shows what the user had chosen.
        if (cardBack) QCOMPARE(run().keptReply, std::optional<QuestionReply>(reply));
        if (answer.status == 200) QCOMPARE(lastMessage(), QStringLiteral("thanks"));
        // A question that is gone leaves nothing to wait for: a notice says so and the
        // conversation counts as done, not as failed.
        if (answer.status == 404) {
            QVERIFY(notices.contains(qv::tr(QStringLiteral("question_gone"))));
            QCOMPARE(m_chats->byId(m_chat)->status, std::optional<QString>("done"));
        }
    }

    // A cut stream is ridden out: the appliance stays away a while, then lists the
    // run as resumable; it is resumed, followed, and its answer settles the turn.
    void rideOutToResumeAndSettle()
    {
        ownRoutes();
        // The stream names its run and then breaks without a final frame. Without that id there
        // would be no run to look for in the list.
        FakeAnswer cut = FakeAnswer::events(ApplianceScenario::frame("meta", jsonValue("{'run_id':'r1'}")));
        cut.cutAfterPieces = true;
        cut.streamed = true;
        m_fake->on("POST", "/agent/loop/stream", {cut});
        const FakeAnswer drop = FakeAnswer::faulty(FakeAnswer::Fault::drop);
        // Two dropped connections come first, then a list in which the run is interrupted but can
        // be resumed, so the ride-out has to repeat its question.
        m_fake->on("GET", "/agent/runs",
                   {drop, drop, FakeAnswer::json(200, jsonText("{'runs':[{'run_id':'r1','state':'interrupted','resumable':true}]}"))});
        m_fake->on("POST", "/agent/runs/r1/resume", {FakeAnswer::json(202, jsonText("{'run_id':'r1'}"))});
        // After the resume the run is followed on this stream, whose final payload ends the turn
        // in place of the broken one.
        m_fake->on("GET", "/agent/runs/r1/attach",
                   {FakeAnswer::events(ApplianceScenario::frame("think", jsonValue("{'text':'again'}")) +
                                       ApplianceScenario::finalFrame(ApplianceScenario::finalPayload("back again")))});
        // Keeps a key only when it differs from the one before, because the signal also comes for
        // changes that leave the line as it was.
        QStringList shown;
        connect(&page(), &ChatController::runChanged, this, [&](const QString &) {
            const auto key = rideOutKey_(run().rideOutView);
            if (key && (shown.isEmpty() || shown.last() != *key)) shown.append(*key);
        });
        QVERIFY(sendAndWait());
        QCOMPARE(lastMessage(), QStringLiteral("back again"));
        QVERIFY2(shown.contains("ride_out_reconnecting"), qPrintable(shown.join(',')));
        // One resume although the list was asked for several times.
        QCOMPARE(m_fake->requestsTo("/agent/runs/r1/resume").size(), 1);
        QVERIFY(!run().ridingOut);
        QCOMPARE(m_chats->byId(m_chat)->status, std::optional<QString>("done"));
    }

    // A newer ride-out takes over from one still waiting; the older one ends
    // without touching the record.
    void rideOutSuperseded()
    {
        ownRoutes();
        m_fake->on("GET", "/agent/runs", {FakeAnswer::json(200, jsonText("{'runs':[{'run_id':'r1','done':false}]}"))});
        m_fake->on("GET", "/agent/runs/r1/attach",
                   {FakeAnswer::events(ApplianceScenario::finalFrame(ApplianceScenario::finalPayload("once")))});
        // Gives the run its id by hand, since no stream is sent in this test.
        run().learn({QStringLiteral("r1")});
        // A first step that waits 2,000 ms on the virtual clock, long enough for the second
        // ride-out to begin before the first goes on.
        const Decision start{RideOutState::fresh(run().learnedTarget(), retryNow(), false), WaitStep{2'000}};
        // The task begins at once and runs to its first wait, so the generation read below already
        // belongs to it.
        auto older = page().roundHost().rideOutAndSettle(m_chat, start);
        const qint64 olderGeneration = run().rideOutGeneration;
        auto newer = page().roundHost().rideOutAndSettle(m_chat, start);
        // Each ride-out raises the number. By it the older one finds, after its wait, that another
        // has taken its place.
        QCOMPARE(run().rideOutGeneration, olderGeneration + 1);
        test::run(std::move(newer));
        // The older task is awaited as well: it has to end by itself and not hang.
        test::run(std::move(older));
        QCOMPARE(m_fake->requestsTo("/agent/runs/r1/attach").size(), 1);
        const auto c = m_chats->byId(m_chat);
        // One message from two ride-outs, so the answer was stored once.
        QCOMPARE(c->messages.size(), 1);
        QCOMPARE(lastMessage(), QStringLiteral("once"));
        QVERIFY(!run().ridingOut);
    }

    // Stop at each await of a ride-out: it goes no further and leaves nothing behind.
    void rideOutStoppedAtEachAwait_data()
    {
        // The point at which the stop comes; the list beside it names the requests that have gone
        // out by then, in order.
        QTest::addColumn<QString>("at");
        QTest::addColumn<QStringList>("requests");  // what reached the appliance
        // The stop comes before the first question to the appliance, so nothing has been sent.
        QTest::newRow("while waiting") << "wait" << QStringList{};
        QTest::newRow("during the listing") << "listing" << QStringList{"GET /agent/runs"};
        QTest::newRow("during the resume") << "resume" << QStringList{"GET /agent/runs", "POST /agent/runs/r1/resume"};
        QTest::newRow("during the attach")
            << "attach" << QStringList{"GET /agent/runs", "POST /agent/runs/r1/resume", "GET /agent/runs/r1/attach"};
    }
    void rideOutStoppedAtEachAwait()
    {
        QFETCH(QString, at);
        QFETCH(QStringList, requests);
        ownRoutes();
        // stop() takes no conversation, so the one under test is made the active one.
        m_chats->setActive(m_chat);
        // Makes a handler that starts the stop when its point is the chosen one and still gives
        // its normal answer. The answer then reaches a ride-out that has been stopped meanwhile
        // and must not act on it.
        auto stopAt = [this, at](const QString &point, FakeAnswer answer) -> FakeHandler {
            return [this, at, point, answer](const FakeRequest &) {
                if (at == point) detach(page().stop());
                return answer;
            };
        };
        m_fake->on("GET", "/agent/runs",
                   stopAt("listing", FakeAnswer::json(200, jsonText("{'runs':[{'run_id':'r1','state':'interrupted','resumable':true}]}"))));
        m_fake->on("POST", "/agent/runs/r1/resume", stopAt("resume", FakeAnswer::json(202, "{}")));
        m_fake->on("GET", "/agent/runs/r1/attach",
                   stopAt("attach", FakeAnswer::events(ApplianceScenario::frame("think", jsonValue("{'text':'late'}")) +
                                                       ApplianceScenario::finalFrame(ApplianceScenario::finalPayload("late")))));
        m_fake->on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        // The wait has no request to hook into, so the stop is started when the waiting line
        // appears. The check of stopRequested keeps the changes made by the stop itself from
        // starting another.
        connect(&page(), &ChatController::runChanged, this, [&](const QString &) {
            if (at == u"wait" && run().rideOutView && std::holds_alternative<RideOutWaiting>(*run().rideOutView) &&
                !run().stopRequested)
                detach(page().stop());
        });
        run().learn({QStringLiteral("r1")});
        // A cut stream as the reason, from which firstStep() chooses how the ride-out begins.
        StreamEnd end = StreamEnd::of(StreamEndKind::cut);
        const Decision start = page().roundHost().firstStep(run(), end);
        test::run(page().roundHost().rideOutAndSettle(m_chat, start));
        QStringList seen;
        // The stop's own post is left out, since the lists above name only what the ride-out asked
        // for.
        for (const FakeRequest &r : m_fake->requests())
            if (r.path.startsWith("/agent/") && r.path != "/agent/runs/r1/stop")
                seen << QString::fromLatin1(r.method + ' ' + r.path);
        // Compared as whole lists, so a request too many, too few or out of order fails.
        QVERIFY2(seen == requests, qPrintable(seen.join(", ")));
        QVERIFY(run().stopRequested);
        QVERIFY(!run().ridingOut);
        QVERIFY(m_chats->byId(m_chat)->messages.isEmpty());
        // The attach answer brings a step and a final payload with this text; neither may reach
        // the run after the stop.
        for (const LoopEvent &e : run().events) QVERIFY(e.text() != QStringLiteral("late"));
    }

    // A ride-out that ends on its given-up line (the appliance no longer lists the
    // run) leaves the conversation marked as failed, not as finished.
    void aRideOutGivenUpIsNoFinishedConversation()
    {
        ownRoutes();
        m_chats->setActive(m_chat);
        // A list that arrives but is empty is an answer, not an outage, so waiting longer would
        // not help and the ride-out gives up.
        m_fake->on("GET", "/agent/runs", {FakeAnswer::json(200, "{\"runs\":[]}")});
        run().learn({QStringLiteral("r1")});
        const Decision start = page().roundHost().firstStep(run(), StreamEnd::of(StreamEndKind::cut));
        test::run(page().roundHost().rideOutAndSettle(m_chat, start));
        // The last line stays on show after the task has ended, so the user can read why it
        // stopped.
        QVERIFY(run().rideOutView && std::holds_alternative<RideOutEnded>(*run().rideOutView));
        QCOMPARE(m_chats->byId(m_chat)->status, std::optional<QString>("error"));
    }

    // While the round post is pending, the preview shows the next round's frames
    // (the observations already drawn left out) and the model-wait line shows; once
    // the answer is there both are gone and the payload's steps take their place.
    void previewAndModelWaitWhilePosting()
    {
        ownRoutes();
        page().setMode(QStringLiteral("auto"));
        streamThen(ApplianceScenario::finalFrame(
            ApplianceScenario::clientTools("rq-1", {call("rq-1", "c1", "read_file", "{'path':'.'}")})));
        // The answer comes in one piece after a delay of 1,500 ms. The preview and the wait line
        // exist only in that time.
        FakeAnswer slow;
        slow.status = 200;
        slow.headers = {{"Content-Type", "application/json"}};
        slow.streamed = true;
        slow.pieces = {FakePiece{jsonText("{'answer':'after the wait','success':true,"
                                          "'trace':[{'type':'thought','content':'from the payload'}],'trace_cursor':0}"),
                                 1'500}};
        m_fake->on("POST", "/agent/tool_result", {slow});
        // The run is listed as not done, so it can still be followed while the post is open.
        m_fake->on("GET", "/agent/runs", {FakeAnswer::json(200, jsonText("{'runs':[{'run_id':'r1','done':false}]}"))});
        // The first frame repeats the result of the round that was just posted, and the second is
        // a step of the next one. Only the second may be drawn.
        FakeAnswer preview = FakeAnswer::events(ApplianceScenario::frame("observe", jsonValue("{'tool':'read_file','observation':'echo'}")) +
                                                ApplianceScenario::frame("think", jsonValue("{'text':'previewed step'}")));
        // The stream does not end by itself, so the client has to drop it when the post is
        // answered.
        preview.keepOpen = true;
        m_fake->on("GET", "/agent/runs/r1/attach", {preview});
        m_fake->on("GET", "/agent/runs/r1/model_wait", {FakeAnswer::json(200, jsonText("{'waiting':true,'waited_s':12}"))});

        page().setComposerText(QStringLiteral("do it"));
        // Not awaited, because the checks come in the middle of the turn.
        detach(page().send());
        // Looks for the step in the trace; used both to wait for it and later to see that it has
        // gone.
        auto previewed = [&] {
            for (const LoopEvent &e : run().events)
                if (e.kind() == LoopKind::think && e.text() == u"previewed step") return true;
            return false;
        };
        // Both have to show at the same time, since they come by separate requests.
        QVERIFY(QTest::qWaitFor([&] { return previewed() && run().waitingForModel(); }, kWaitBoundMs));
        QVERIFY(run().toolsRunning);
        QCOMPARE(run().modelWait->seconds, 12);
        QVERIFY(!observations().contains("echo"));  // the round's own result is not shown twice
        QVERIFY(settled());
        QCOMPARE(lastMessage(), QStringLiteral("after the wait"));
        // The step shown early is removed when the payload arrives, so the same round is not drawn
        // twice.
        QVERIFY(!previewed());
        QVERIFY(!run().modelWait);
        // The repeated question about the model ends with the post; left running, it would go on
        // asking about a finished wait.
        QVERIFY(!run().modelWaitPoll);
        QVERIFY(!run().preview);
    }

    // The sudo password is asked once, kept in memory while it works, asked again
    // after a refusal, and forgotten at sign-out and when the page ends.
    void sudoPasswordInMemoryOnly()
    {
        // The password calls are made on the concrete host type, so the host that the page returns
        // is cast to it.
        RoundHost &host = static_cast<RoundHost &>(page().roundHost());
        // Four answers in order: two passwords, a cancelled prompt and an empty text. An extra or
        // missing question would shift them all.
        m_prompts->script.passwords = {QString("first"), QString("second"), std::nullopt, QString()};
        QCOMPARE(test::run(host.askSudoPassword()), std::optional<QString>("first"));
        // The verdict that it worked is what stores the password; being typed is not enough.
        host.sudoVerdict(QStringLiteral("first"), true);
        QCOMPARE(test::run(host.askSudoPassword()), std::optional<QString>("first"));  // not asked again
        QCOMPARE(m_prompts->script.asked, QStringList{"password"});
        host.sudoVerdict(QStringLiteral("first"), std::nullopt);  // cannot tell: kept
        QCOMPARE(page().state().sudoPassword, std::optional<QString>("first"));
        // A refusal drops the stored password, so the next ask goes to the user again.
        host.sudoVerdict(QStringLiteral("first"), false);
        QVERIFY(!page().state().sudoPassword);
        // No verdict follows this one, so "second" is not kept and the next ask prompts once more.
        QCOMPARE(test::run(host.askSudoPassword()), std::optional<QString>("second"));
        QCOMPARE(test::run(host.askSudoPassword()), std::nullopt);  // cancelled
        QCOMPARE(test::run(host.askSudoPassword()), std::nullopt);  // empty
        // Five asks and four prompts: the second ask was answered from memory.
        QCOMPARE(m_prompts->script.asked.size(), 4);

        host.sudoVerdict(QStringLiteral("second"), true);
        // Signing out has to clear the password without the host being asked, so it is stored
        // again just before.
        test::run(m_auth->logout());
        QVERIFY(!page().state().sudoPassword);
        // Stored a third time, so that closing the page has something to clear. The search of the
        // preferences below looks for this text.
        host.sudoVerdict(QStringLiteral("third"), true);
        page().dispose();
        QVERIFY(!page().state().sudoPassword);
        // Nothing of it reached the preferences.
        for (const QString &key : m_prefs->keys()) QVERIFY(!m_prefs->getString(key).value_or(QString()).contains("third"));
    }
};

// Runs without a window system but with an event loop, on which the fake appliance, the child
// processes and the coroutines depend.
QTEST_GUILESS_MAIN(TstRoundHost)
#include "tst_round_host.moc"
