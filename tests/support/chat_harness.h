#pragma once
// A chat controller on the fake appliance and the virtual clock, with its stores,
// scripted prompts and fake timers, for the chat tests, and the test case those
// tests derive from. Tasks run detached and the test waits for them a bounded
// real time.

#include "chat/chat_basic_host.h"
#include "chat/chat_controller.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/chat_fakes.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <memory>

namespace qv::test {

// JSON written with single quotes, for readable literals.
QByteArray sq(QByteArray text);
// One server-sent frame; the data is written with single quotes.
QByteArray sseFrame(const char *event, const QByteArray &data);
QByteArray finalFrame(const QByteArray &fields);  // "{'answer':...}" without braces: fields only
QJsonObject jsonBody(const FakeRequest &request);

// The conversation's messages as "<u|a>:<content>" lines.
QStringList messageLines(const ChatStore &chats, const QString &id);
// Waits a bounded time until the conversation's live stream reported its run id.
bool streamKnowsRun(const ChatController &page, const QString &id);

// A stream answer the test pushes into and ends later.
FakeAnswer openEvents(const QByteArray &first = {});

// The end of a task started detached.
struct TaskEnd {
    bool done = false;
    QString error;
};
std::shared_ptr<TaskEnd> launch(QCoro::Task<void> task);
bool finished(const std::shared_ptr<TaskEnd> &end, int ms = kWaitBoundMs);

// A round host that logs what the controller hands it; the basic roads stay.
class LoggingHost final : public BasicRoundHost {
public:
    explicit LoggingHost(ChatController &controller, QStringList *log) : BasicRoundHost(controller), m_log(log) {}
    QCoro::Task<void> runClientTools(QString conversationId, ClientToolRequest request, qint64 traceCursor,
                                     bool announced) override;
    QCoro::Task<void> rideOutAndSettle(QString conversationId, Decision start) override;
    void endCalmly(QString conversationId) override;
    void settleRecovered(std::optional<FinalPayload> payload, QString conversationId, bool listedDone) override;
    QCoro::Task<void> answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply) override;

private:
    QStringList *m_log;
};

class ChatHarness {
public:
    ChatHarness();
    ~ChatHarness();

    // Replaces the answers of a route the harness set up by default (the feature
    // list, the resources, the models, the run listing, the acknowledgement).
    void answer(const QByteArray &method, const QByteArray &path, QList<FakeAnswer> answers);

    // A controller over the harness's services (HOME is /home/tester unless changed).
    std::unique_ptr<ChatController> page(bool started = true);
    // The store reads the account's history back from its storage as a new start
    // does: what it holds in memory and never wrote is gone. Loads the account (one
    // of its own for each test function and row) first when none is loaded.
    void reopenHistory();

    ScopedVirtualClock clock;
    FakeAppliance fake;
    FakeTimers timers{clock.clock};
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    ApiClient api;
    MemoryPreferenceStore prefs;
    ChatStore chats;
    AuthStore auth;
    SovereigntyStore sovereignty;
    ChatMachine machine;
    std::shared_ptr<ImageThumbnailer> thumbnails;  // none: images kept as they are
    QStringList hostLog;  // what LoggingHost saw
    bool loggingHost = true;
    int expired = 0;

private:
    void byDefault(const QByteArray &method, const QByteArray &path, FakeAnswer answer);
    QHash<QByteArray, QList<FakeAnswer>> m_defaults;
};

// A test case of the chat controller: a fresh harness for every test function.
class ChatControllerCase : public QObject {
    Q_OBJECT

protected:
    // Sends the text on the active conversation and gives the send's end.
    std::shared_ptr<TaskEnd> type(ChatController &page, const QString &text);
    // The stream the fake appliance opened at that index, waited for a bounded time.
    FakeStream *streamAt(int index);

    std::unique_ptr<ChatHarness> h;

private Q_SLOTS:
    void init();
    void cleanup();
};

}  // namespace qv::test
