/*
 * Wires a chat controller to the fake server, virtual clock, stores and scripted prompts, and
 * gives tests the helpers to build answers and wait for results. The constructor starts the
 * server, points the process-wide client at it and registers default routes; page() then builds
 * controllers on those shared services. Tasks started with launch() run detached and report
 * through a shared TaskEnd, which finished() polls while the event loop turns. Controllers hold
 * pointers into the harness, so they must be gone before it is.
 */
#include "support/chat_harness.h"

#include "core/stream.h"
#include "support/coro_test.h"
#include "support/wait_bound.h"

#include <QJsonDocument>
#include <QTest>

namespace qv::test {

// Every single quote is replaced, so a value in the literal cannot hold an apostrophe.
QByteArray sq(QByteArray text) { return text.replace('\'', '"'); }

// The blank line ends the frame, and the data must stay on one line. finalFrame("'answer':'hi'")
// sends the data {"answer":"hi"} under the event "final".
QByteArray sseFrame(const char *event, const QByteArray &data)
{
    return "event: " + QByteArray(event) + "\ndata: " + sq(data) + "\n\n";
}

QByteArray finalFrame(const QByteArray &fields) { return sseFrame("final", "{" + fields + "}"); }

QJsonObject jsonBody(const FakeRequest &request) { return QJsonDocument::fromJson(request.body).object(); }

// An unknown conversation gives an empty list, just as one without messages does.
QStringList messageLines(const ChatStore &chats, const QString &id)
{
    QStringList out;
    if (const auto c = chats.byId(id)) {
        for (const ChatMessage &m : c->messages) out.append(m.role.left(1) + QLatin1Char(':') + m.content);
    }
    return out;
}

bool streamKnowsRun(const ChatController &page, const QString &id)
{
    // The run, its loop and the run id appear one after the other, so each is tested before the
    // next is read.
    return QTest::qWaitFor([&] {
        const ChatRun *run = page.runFor(id);
        return run && run->loop && run->loop->runId();
    }, kWaitBoundMs);
}

FakeAnswer openEvents(const QByteArray &first)
{
    FakeAnswer a = FakeAnswer::events(first);
    a.keepOpen = true;
    return a;
}

namespace {
// Takes the task by value so that this frame owns it until it ends. A failure becomes text in the
// shared end instead of leaving the coroutine, and done is set last, when the error is already in
// place.
QCoro::Task<void> watched(QCoro::Task<void> task, std::shared_ptr<TaskEnd> end)
{
    try {
        co_await std::move(task);
    } catch (...) {
        end->error = describeError(std::current_exception());
    }
    end->done = true;
}
}  // namespace

std::shared_ptr<TaskEnd> launch(QCoro::Task<void> task)
{
    auto end = std::make_shared<TaskEnd>();
    detach(watched(std::move(task), end), QStringLiteral("test task"));
    return end;
}

bool finished(const std::shared_ptr<TaskEnd> &end, int ms)
{
    // False means either that the time ran out or that the task failed; end->done and end->error
    // tell which.
    return QTest::qWaitFor([&] { return end->done; }, ms) && end->error.isEmpty();
}

// Logs the call and completes at once without going to the base class, so no tool runs.
// rideOutAndSettle() and answerQuestion() stop here in the same way, while endCalmly() and
// settleRecovered() log and then pass the call on.
QCoro::Task<void> LoggingHost::runClientTools(QString conversationId, ClientToolRequest request, qint64, bool announced)
{
    m_log->append(QStringLiteral("tools %1 %2 %3").arg(conversationId, request.requestId, announced ? "announced" : "new"));
    co_return;
}

QCoro::Task<void> LoggingHost::rideOutAndSettle(QString conversationId, Decision start)
{
    m_log->append(QStringLiteral("rideOut %1 %2 step%3").arg(conversationId, start.first.target.ids().join(','))
                      .arg(start.second.index()));
    co_return;
}

void LoggingHost::endCalmly(QString conversationId)
{
    m_log->append(QStringLiteral("calm %1").arg(conversationId));
    BasicRoundHost::endCalmly(conversationId);
}

void LoggingHost::settleRecovered(std::optional<FinalPayload> payload, QString conversationId, bool listedDone)
{
    // The log line reads the payload, so it has to come before the move below.
    m_log->append(QStringLiteral("recovered %1 %2 %3")
                      .arg(conversationId, payload ? payload->answer : QStringLiteral("none"), listedDone ? "done" : "live"));
    BasicRoundHost::settleRecovered(std::move(payload), conversationId, listedDone);
}

QCoro::Task<void> LoggingHost::answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply)
{
    m_log->append(QStringLiteral("answer %1 %2 %3").arg(conversationId, question.questionId, reply.other.value_or("-")));
    co_return;
}

ChatHarness::ChatHarness()
{
    // The server must listen first, because pointClientAt() reads the port through baseUrl().
    fake.start();
    pointClientAt(fake, &expired);
    machine = ChatMachine::system();
    machine.env = [](const QString &name) -> std::optional<QString> {
        if (name == QLatin1String("HOME")) return QStringLiteral("/home/tester");
        return std::nullopt;
    };
    machine.platformHome = [] { return std::optional<QString>(); };
    byDefault("GET", "/api/governance/my-features", FakeAnswer::json(200, "{}"));
    byDefault("GET", "/api/resources/mine", FakeAnswer::json(200, "{\"resources\":[]}"));
    byDefault("GET", "/models", FakeAnswer::json(200, "{\"models\":[]}"));
    byDefault("GET", "/agent/runs", FakeAnswer::json(200, "{\"runs\":[]}"));
    byDefault("POST", "/agent/turns/ack", FakeAnswer::json(200, "{}"));
    // This and the idle limit are static state that outlives a controller, so they are set afresh
    // for each harness; the destructor sets the idle limit again.
    ChatController::forgetRecoveredRuns();
    LoopRun::setIdleLimitMs(5'000);
}

void ChatHarness::byDefault(const QByteArray &method, const QByteArray &path, FakeAnswer answer)
{
    const QByteArray key = method + ' ' + path;
    m_defaults.insert(key, {std::move(answer)});
    // The handler looks its answers up at request time. That lets answer() swap the list under the
    // same key, where a second route for the same path would stay behind this one and never be
    // reached.
    fake.on(method, path, [this, key](const FakeRequest &) {
        QList<FakeAnswer> &answers = m_defaults[key];
        return answers.size() > 1 ? answers.takeFirst() : answers.first();
    });
}

void ChatHarness::answer(const QByteArray &method, const QByteArray &path, QList<FakeAnswer> answers)
{
    const QByteArray key = method + ' ' + path;
    // An empty list is not stored for a default route, since the handler reads first() and needs
    // at least one entry.
    if (m_defaults.contains(key) && !answers.isEmpty()) {
        m_defaults.insert(key, std::move(answers));
    } else {
        fake.on(method, path, std::move(answers));
    }
}

ChatHarness::~ChatHarness()
{
    // Runs while the members still exist: the expiry callback in the client points at the expired
    // counter.
    resetClient();
    LoopRun::setIdleLimitMs(60'000);
}

std::unique_ptr<ChatController> ChatHarness::page(bool started)
{
    AppContext context;
    context.api = &api;
    context.clock = &clock.clock;
    context.chats = &chats;
    context.auth = &auth;
    context.sovereignty = &sovereignty;
    context.preferences = &prefs;
    ChatPorts ports;
    // The timers are a member of the harness, so the shared pointer gets a deleter that does
    // nothing.
    ports.timers = std::shared_ptr<TimerPort>(&timers, [](TimerPort *) {});
    ports.prompts = prompts;
    ports.machine = machine;
    ports.thumbnails = thumbnails;
    auto controller = std::make_unique<ChatController>(context, ports);
    // The logging host goes in before start(), so what the controller hands over while starting is
    // logged too.
    if (loggingHost) controller->setRoundHost(std::make_unique<LoggingHost>(*controller, &hostLog));
    if (started) controller->start();
    return controller;
}

void ChatHarness::reopenHistory()
{
    // Without a data row the tag is empty, so a function named sends gets the account "u-sends-".
    const QString account = QStringLiteral("u-%1-%2").arg(QString::fromUtf8(QTest::currentTestFunction()),
                                                        QString::fromUtf8(QTest::currentDataTag()));
    if (chats.account() != account) qv::test::run(chats.loadFor(account));
    chats.flushNow();
    chats.signOutClear();
    qv::test::run(chats.loadFor(account));
}

// The returned end may still be pending; the test waits for it with finished().
std::shared_ptr<TaskEnd> ChatControllerCase::type(ChatController &page, const QString &text)
{
    page.setComposerText(text);
    return launch(page.send());
}

FakeStream *ChatControllerCase::streamAt(int index)
{
    FakeStream *stream = run(h->fake.waitForStream(index));
    // Every caller pushes into it: a stream that never opened ends the test here, plainly.
    if (!stream) qFatal("no stream %d was opened within the bound", index);
    return stream;
}

// QtTest calls init() before and cleanup() after each test function and each data row, so stores,
// routes and scripts start anew every time.
void ChatControllerCase::init() { h = std::make_unique<ChatHarness>(); }

void ChatControllerCase::cleanup() { h.reset(); }

}  // namespace qv::test
