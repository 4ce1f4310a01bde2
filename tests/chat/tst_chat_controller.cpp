// The chat controller end to end against the fake appliance on the virtual clock:
// the main road of a turn, the run record's derived states and watchdog, and the
// store probes.

#include "chat/chat_controller.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/stream.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/chat_fakes.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"

#include <QJsonDocument>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kBoundMs = 10'000;

QByteArray js(QByteArray text) { return text.replace('\'', '"'); }

QByteArray frame(const char *event, const QByteArray &data)
{
    return "event: " + QByteArray(event) + "\ndata: " + js(data) + "\n\n";
}

QJsonObject bodyOf(const FakeRequest &r) { return QJsonDocument::fromJson(r.body).object(); }

}  // namespace

class TstChatController : public QObject {
    Q_OBJECT

    ScopedVirtualClock *m_clock = nullptr;
    FakeAppliance *m_fake = nullptr;
    FakeTimers *m_timers = nullptr;
    std::shared_ptr<ScriptedPrompts> m_prompts;
    ApiClient m_api;
    MemoryPreferenceStore m_prefs;
    ChatStore *m_chats = nullptr;
    AuthStore *m_auth = nullptr;
    SovereigntyStore *m_sov = nullptr;
    int m_expired = 0;

    std::unique_ptr<ChatController> makeController()
    {
        AppContext context;
        context.api = &m_api;
        context.clock = &m_clock->clock;
        context.chats = m_chats;
        context.auth = m_auth;
        context.sovereignty = m_sov;
        context.preferences = &m_prefs;
        ChatPorts ports;
        ports.timers = std::shared_ptr<TimerPort>(m_timers, [](TimerPort *) {});
        ports.prompts = m_prompts;
        ChatMachine machine = ChatMachine::system();
        machine.env = [](const QString &name) -> std::optional<QString> {
            if (name == QLatin1String("HOME")) return QStringLiteral("/home/tester");
            return std::nullopt;
        };
        ports.machine = machine;
        return std::make_unique<ChatController>(context, ports);
    }

private Q_SLOTS:
    void init()
    {
        m_clock = new ScopedVirtualClock;
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        pointClientAt(*m_fake, &m_expired);
        m_timers = new FakeTimers(m_clock->clock);
        m_prompts = std::make_shared<ScriptedPrompts>();
        m_chats = new ChatStore(this);
        m_auth = new AuthStore(this);
        m_sov = new SovereigntyStore(this);
        ChatController::forgetRecoveredRuns();
    }

    void cleanup()
    {
        delete m_chats;
        delete m_auth;
        delete m_sov;
        delete m_fake;
        delete m_timers;
        resetClient();
        delete m_clock;
    }

    // A typed turn becomes a run on the appliance; its answer lands in the
    // conversation with the assurance and the run id, and the record is over.
    void typedTurnStreamsToItsStoredAnswer()
    {
        m_fake->on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(frame("meta", "{'run_id':'r1','user_turn_id':'u-1','transcript':'full'}") +
                                       frame("token", "'Hel'") + frame("token", "'lo'") +
                                       frame("final", "{'answer':'Hello','success':true,'run_id':'r1','verdict':'verified',"
                                                      "'model_used':'m-1','confidence':0.9,'assistant_turn_id':'a-1'}"))});
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::json(200, "{}")});
        auto page = makeController();
        page->start();
        const Conversation chat = m_chats->newChat();
        page->setComposerText(QStringLiteral("  say hello  "));
        bool done = false;
        detach([](ChatController *c, bool *flag) -> QCoro::Task<void> {
            co_await c->send();
            *flag = true;
        }(page.get(), &done));
        QVERIFY(QTest::qWaitFor([&] { return done; }, kBoundMs));

        const auto stored = m_chats->byId(chat.id);
        QVERIFY(stored);
        QCOMPARE(stored->messages.size(), 2);
        QCOMPARE(stored->messages.at(0).role, QStringLiteral("user"));
        QCOMPARE(stored->messages.at(0).content, QStringLiteral("say hello"));
        QCOMPARE(stored->messages.at(0).userTurnId, std::optional<QString>("u-1"));
        const ChatMessage &answer = stored->messages.at(1);
        QCOMPARE(answer.content, QStringLiteral("Hello"));
        QCOMPARE(answer.verdict, std::optional<QString>("verified"));
        QCOMPARE(answer.modelUsed, std::optional<QString>("m-1"));
        QCOMPARE(answer.runId, std::optional<QString>("r1"));
        QCOMPARE(stored->status, std::optional<QString>("done"));
        QCOMPARE(page->state().input, QString());

        const ChatRun *run = page->runFor(chat.id);
        QVERIFY(run);
        QCOMPARE(run->runId, std::optional<QString>("r1"));
        QVERIFY(run->over());
        QCOMPARE(run->ended(), std::optional<TurnEnd>(TurnEnd::worked));
        QVERIFY(!run->watchdog);
        QCOMPARE(run->events.size(), 3);
        QCOMPARE(run->events.last().kind(), LoopKind::finalAnswer);

        const QList<FakeRequest> starts = m_fake->requestsTo("/agent/loop/stream");
        QCOMPARE(starts.size(), 1);
        const QJsonObject body = bodyOf(starts.first());
        QCOMPARE(body.value("client_os").toString(), QStringLiteral("linux"));
        const QJsonObject context = body.value("context").toObject();
        QCOMPARE(context.value("cwd").toString(), QStringLiteral("/home/tester"));
        QCOMPARE(context.value("conversation_id").toString(), chat.id);
        QCOMPARE(context.value("turn_origin").toString(), QStringLiteral("typed"));
        QVERIFY(QTest::qWaitFor([&] { return m_fake->requestsTo("/agent/turns/ack").size() == 1; }, kBoundMs));
        QCOMPARE(bodyOf(m_fake->requestsTo("/agent/turns/ack").first()).value("assistant_turn_id").toString(),
                 QStringLiteral("a-1"));
    }
};

QTEST_GUILESS_MAIN(TstChatController)
#include "tst_chat_controller.moc"
