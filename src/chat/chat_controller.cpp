/*
 * Runs the chat page: it turns composer text into agent runs, follows their event streams and
 * keeps the stored history in step. A send is routed to a pending question, a running loop, the
 * queue or startTurn, which stores the message, prepares the request and hands the loop to drive.
 * When the loop ends, drive passes the result to handleFinal or to the round host. Each
 * conversation has one ChatRun in m_runs, shared by these roads. Coroutines must test the alive
 * flag after a wait before touching the page, and compare the turn stamp, since a stop or a new
 * turn may have come meanwhile.
 */
#include "chat/chat_controller.h"
#include "chat/controller_parts.h"
#include "chat/composer_controls.h"

#include "chat/chat_settle.h"
#include "chat/round_host.h"
#include "chat/turn_keeping.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/server_transcript.h"
#include "core/stream.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "present/artifact_link.h"
#include "present/kept_turns.h"
#include "present/run_cards.h"
#include "core/conversation.h"
#include "core/turn_record.h"
#include "present/run_status.h"
#include "state/chat_mode.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "tools/endpoint_sensor.h"
#include "tools/git_tools.h"
#include "tools/net_command.h"
#include "tools/project_rules.h"
#include "tools/usb_sensor.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QJsonArray>

namespace qv {

namespace {

// Put in front of the request's message only. The stored chat message and lastSentText keep the
// user's own words.
const QString kPlanPrefix = QStringLiteral(
    "[mode: plan] Before doing anything, produce a concise numbered plan: the steps you will take and the "
    "files/tools each will touch. Then STOP and wait for my go-ahead — do not execute the plan yet.");

const QString kShowLogsKey = QStringLiteral("show_logs");
const QString kPanelKey = QStringLiteral("artifacts_panel_open");

}  // namespace

ChatController::ChatController(AppContext context, ChatPorts ports, QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_ports(std::move(ports)), m_alive(std::make_shared<bool>(true))
{
    // Ports left empty get a default here, so later code can use timers, prompts, thumbnails and
    // the clock without testing for null. This has to come before the round host is built, since
    // that receives this controller.
    if (!m_ports.timers) m_ports.timers = std::make_shared<QtTimerPort>();
    if (!m_ports.prompts) m_ports.prompts = std::make_shared<DecliningPrompts>();
    if (!m_ports.thumbnails) m_ports.thumbnails = std::make_shared<KeepImages>();
    if (!m_ports.machine) m_ports.machine = ChatMachine::system();
    if (!m_context.clock) m_context.clock = &qv::clock();
    m_host = std::make_unique<RoundHost>(*this);
}

ChatController::~ChatController() { dispose(); }

QString ChatController::applianceBase() const
{
    // The context's session wins over the API client's. With neither, the base is empty, and that
    // empty text is also what turns are recorded against.
    if (m_context.session) return m_context.session->base();
    if (m_context.api) return m_context.api->session().base();
    return QString();
}

// --- life ------------------------------------------------------------------------

void ChatController::start()
{
    if (m_started || m_disposed) return;
    m_started = true;
    if (m_context.chats) {
        // The probe is kept as a shared pointer because dispose hands the same pointer back to
        // clearRunProbe, which lets the store tell whose probe is being cleared.
        m_runProbe = std::make_shared<const std::function<bool(const QString &)>>(
            [this](const QString &id) { return chatHeldByRun(id); });
        m_context.chats->runProbe = m_runProbe;
        // The history loads after sign-in: what it keeps of unsent turns and
        // written files comes back as it arrives.
        connect(m_context.chats, &ChatStore::changed, this, [this] { adoptStored(); });
        adoptStored();
    }
    if (m_context.auth) {
        m_runInFlightProbe = std::make_shared<const std::function<bool()>>([this] { return anyRunWorking(); });
        m_context.auth->runInFlight = m_runInFlightProbe;
        // A sign-out forgets the secrets kept for this session; no run is waited for.
        // What each turn got to is kept first, while its conversation is still at
        // hand (the history goes with the session, before this page closes).
        connect(m_context.auth, &AuthStore::signingOut, this, [this] {
            for (const auto &[id, run] : m_runs) recordTurn(id);
            m_state.sudoPassword.reset();
            m_state.boxKey.reset();
            m_state.boxKeyServer.reset();
        });
    }
    detach(loadModels(), QStringLiteral("chat models"));
    detach(loadResources(), QStringLiteral("chat resources"));
    // Made before the load starts, because a send passes this gate to capabilityForSend while the
    // features may still be loading.
    m_featuresLoad = std::make_shared<FeatureLoad>();
    detach(finishWhenDone(loadFeatures(), m_featuresLoad), QStringLiteral("chat features"));
    // A preference that is absent leaves the default in place. If a read throws, the later ones
    // are skipped, but the values already taken stay and the page is still redrawn.
    if (PreferenceStore *prefs = m_context.preferences) {
        try {
            if (const auto open = prefs->getBool(kPanelKey)) m_state.panelOpen = *open;
            if (const auto logs = prefs->getBool(kShowLogsKey)) m_state.showLogs = *logs;
            if (const auto mode = loadChatMode(*prefs)) m_state.mode = *mode;
        } catch (...) {
        }
        redrawPage();
    }
    m_endpointTimer = timers().every(kFeaturesPeriodMs, [this] { detach(loadFeatures(), QStringLiteral("chat features")); });
    m_usbTimer = timers().every(kUsbPeriodMs, [this] { detach(scanUsb(), QStringLiteral("chat drives")); });
}

void ChatController::afterFirstFrame()
{
    // Recovery is asked for once per page, however often a first frame is reported.
    if (m_disposed || m_recoveryAsked) return;
    m_recoveryAsked = true;
    // After a sign-in the history may still be on its way: its turns are settled, and
    // their runs taken up, once it is here, as at a start.
    if (m_context.chats && m_context.chats->loading()) {
        // adoptStored sees this flag when the history reports a change and starts the recovery
        // once loading is over.
        m_recoveryWaits = true;
        return;
    }
    detach(recoverRuns(), QStringLiteral("chat recovery"));
}

void ChatController::dispose()
{
    if (m_disposed) return;
    // What each turn got to is kept as it stood when the page closed.
    for (const auto &[id, run] : m_runs) recordTurn(id);
    // Set only after the loop above, because recordTurn does nothing on a disposed page. From here
    // on redraw and the other signal helpers are silent, so the cancelling below cannot reach the
    // views.
    m_disposed = true;
    // The runs this page followed are followed by none now.
    for (const QString &id : std::as_const(m_takenUp)) recoveredRuns().remove(id);
    *m_alive = false;
    m_endpointTimer.reset();
    m_usbTimer.reset();
    if (m_context.chats && m_runProbe) m_context.chats->clearRunProbe(m_runProbe);
    if (m_context.auth && m_runInFlightProbe) m_context.auth->clearRunInFlight(m_runInFlightProbe);
    if (m_host) m_host->dispose();
    for (auto &[id, run] : m_runs) {
        // The local copy keeps the loop alive during cancel, even if something the cancel sets off
        // resets the record's own pointer.
        if (auto loop = run->loop) loop->cancel();
        run->stopWatchdog();
        if (run->preview && !run->preview->ended()) run->preview->end();
        if (run->modelWaitPoll) run->modelWaitPoll->stop();
    }
    // Nothing waits for a stop request any more: each stop wait ends now, with its timer.
    for (const std::weak_ptr<FeatureLoad> &wait : std::exchange(m_stopWaits, {}))
        if (const auto gate = wait.lock()) gate->finish();
}

// --- records and state ---------------------------------------------------------------

ChatRun &ChatController::ensureRun(const QString &conversationId)
{
    // Finds the conversation's record or builds it from the history. Records sit behind
    // unique_ptr, so a reference taken by a coroutine stays good when other conversations are
    // added to the map.
    auto it = m_runs.find(conversationId);
    if (it == m_runs.end()) {
        it = m_runs.emplace(conversationId, std::make_unique<ChatRun>(*m_context.clock, timers())).first;
        keepStoredStops(*it->second, conversationId);
        // A turn queued before this record existed (an earlier start) is queued
        // again; it waits for the user unless a recovered run goes before it.
        const auto chat = m_context.chats ? m_context.chats->byId(conversationId) : std::nullopt;
        if (chat && chat->queued) {
            it->second->queued = QueuedTurn::fromJson(conversationId, *chat->queued);
            // A restored turn is held so that it does not go out by itself at start; sendHeldQueue
            // is what lifts the hold at the user's wish.
            it->second->queuedHeld = true;
        }
    }
    return *it->second;
}

void ChatController::keepQueue(const QString &conversationId)
{
    // Writes the record's queue to the history as it stands, so an empty queue erases the stored
    // turn. Call it after each change of run->queued, or a restart would bring back a turn that
    // has already gone.
    const ChatRun *run = runFor(conversationId);
    if (!m_context.chats || !run) return;
    m_context.chats->setQueued(conversationId, run->queued ? std::optional<QJsonObject>(run->queued->toJson()) : std::nullopt);
}

void ChatController::setQueued(const QString &conversationId, std::optional<QueuedTurn> turn)
{
    ChatRun &run = ensureRun(conversationId);
    run.queued = std::move(turn);
    // A turn set here is a fresh choice and so loses any hold left from a restored one.
    run.queuedHeld = false;
    keepQueue(conversationId);
    redraw(conversationId);
}

void ChatController::sendHeldQueue(const QString &conversationId)
{
    ChatRun *run = runFor(conversationId);
    if (!run || !run->queued || !run->queuedHeld) return;
    // The hold must be lifted before maybeDrainQueue, which returns early on a held turn. If the
    // run is not over yet, the turn simply waits in the queue without the hold.
    run->queuedHeld = false;
    redraw(conversationId);
    maybeDrainQueue(conversationId);
}

void ChatController::keepFiles(const QString &conversationId)
{
    if (m_context.chats) m_context.chats->setFiles(conversationId, m_state.files.value(conversationId));
}

void ChatController::adoptStored()
{
    // Runs at start and again on each change of the store, so it must bear repetition:
    // conversations that already have a run record or files in the page state are passed over.
    if (m_disposed || !m_context.chats) return;
    QStringList queued;
    bool files = false;
    for (const Conversation &c : m_context.chats->chats()) {
        const bool recorded = std::any_of(c.messages.cbegin(), c.messages.cend(),
                                          [](const ChatMessage &m) { return m.turn.has_value(); });
        if ((c.queued || recorded) && !runFor(c.id)) queued.append(c.id);
        if (!c.files.isEmpty() && !m_state.files.contains(c.id)) {
            m_state.files.insert(c.id, c.files);
            files = true;
        }
    }
    // Done after the walk over the chats, because redraw records the turn and may write to the
    // very store that was being iterated.
    for (const QString &id : std::as_const(queued)) {
        ensureRun(id);
        redraw(id);
    }
    if (files) redrawPage();
    if (m_recoveryWaits && !m_context.chats->loading()) {
        m_recoveryWaits = false;
        detach(recoverRuns(), QStringLiteral("chat recovery"));
    }
}

void ChatController::keepStoredStops(ChatRun &run, const QString &conversationId) const
{
    if (const auto chat = m_context.chats ? m_context.chats->byId(conversationId) : std::nullopt)
        takeUpRecords(run, chat->messages);
}

void ChatController::recordTurn(const QString &conversationId, bool closing)
{
    // Brings the stored record of the current turn up to date. Nothing is written while recording
    // is off, before a turn has a start count, or when the turn's message cannot be found in the
    // chat. nextRecord may also give nothing, and then the store is left alone.
    if (m_disposed || !m_context.chats) return;
    ChatRun *run = runFor(conversationId);
    if (!run || !run->recording || !run->turnStartCount) return;
    const std::optional<Conversation> chat = m_context.chats->byId(conversationId);
    if (!chat) return;
    const std::optional<int> at = recordedAt(*run, chat->messages);
    if (!at) return;
    if (const std::optional<TurnRecord> record = nextRecord(*run, chat->messages, *at, closing))
        m_context.chats->setTurn(conversationId, *at, *record);
}

void ChatController::tellTurn(const QString &conversationId, TurnEvent event)
{
    // Unlike recordTurn, this does not ask whether the run is recording, so an event such as a
    // stop can be noted on a run taken up from the history.
    if (m_disposed || !m_context.chats) return;
    const ChatRun *run = runFor(conversationId);
    const std::optional<Conversation> chat = m_context.chats->byId(conversationId);
    if (!run || !chat) return;
    const std::optional<int> at = recordedAt(*run, chat->messages);
    if (!at) return;
    if (const std::optional<TurnRecord> record = toldRecord(*run, chat->messages, *at, event))
        m_context.chats->setTurn(conversationId, *at, *record);
}

ChatRun *ChatController::runFor(const std::optional<QString> &conversationId) const
{
    // Looks up without creating. Callers that only want to know about a run use this, so that a
    // question does not leave an empty record behind.
    if (!conversationId) return nullptr;
    const auto it = m_runs.find(*conversationId);
    return it == m_runs.end() ? nullptr : it->second.get();
}

ChatRun *ChatController::activeRun() const
{
    return m_context.chats ? runFor(m_context.chats->activeId()) : nullptr;
}

bool ChatController::chatHeldByRun(const QString &conversationId) const
{
    const ChatRun *run = runFor(conversationId);
    return run && run->holdsChat();
}

bool ChatController::anyRunWorking() const
{
    for (const auto &[id, run] : m_runs) {
        if (run->busy()) return true;
    }
    return false;
}

QString ChatController::approvalMode() const
{
    // Only "auto" goes out as automatic approval; the other modes, plan among them, are sent as
    // "ask".
    return m_state.mode == QLatin1String("auto") ? QStringLiteral("auto") : QStringLiteral("ask");
}

// Without a sovereignty store enforcement counts as on, so the missing store does not loosen the
// check.
bool ChatController::enforceCap() const { return m_context.sovereignty ? m_context.sovereignty->enforceCap() : true; }

SovereigntyStore *ChatController::sovStore() const { return m_context.sovereignty; }

bool ChatController::isAdmin() const { return m_context.auth && isAdminCapable(m_context.auth->role()); }

QList<QJsonObject> ChatController::clientToolSchemas() const
{
    // The network command is offered even with no MCP store; entries of the store that are not
    // JSON objects are left out.
    QList<QJsonObject> out{netCommandSchema()};
    if (m_context.mcp) {
        for (const QJsonValue &v : m_context.mcp->toolSchemas()) {
            if (v.isObject()) out.append(v.toObject());
        }
    }
    return out;
}

// --- composer and page choices -----------------------------------------------------------

void ChatController::setComposerText(const QString &text) { m_state.input = text; }

void ChatController::setAttachments(QStringList images, QList<QJsonObject> docs)
{
    m_state.images = std::move(images);
    m_state.docs = std::move(docs);
    redrawPage();
}

void ChatController::setMode(const QString &mode)
{
    // An unknown mode is ignored, so neither the page state nor the preference ever takes a value
    // that isChatMode rejects through this road.
    if (!isChatMode(mode)) return;
    m_state.mode = mode;
    if (m_context.preferences) saveChatMode(*m_context.preferences, mode);
    redrawPage();
}

void ChatController::setSupervisor(bool on)
{
    m_state.supervisor = on;
    redrawPage();
}

void ChatController::togglePanel()
{
    m_state.panelOpen = !m_state.panelOpen;
    redrawPage();
    if (m_context.preferences) {
        // A preference that cannot be written is passed over: the panel has already changed for
        // this session and only the remembered choice is lost.
        try {
            m_context.preferences->setBool(kPanelKey, m_state.panelOpen);
        } catch (...) {
        }
    }
}

void ChatController::setShowLogs(bool on)
{
    m_state.showLogs = on;
    if (m_context.preferences) {
        try {
            m_context.preferences->setBool(kShowLogsKey, on);
        } catch (...) {
        }
    }
    redrawPage();
}

void ChatController::clearComposer()
{
    m_state.input.clear();
    // The composer view holds its own text, so it has to be told; changing m_state.input alone
    // would leave the old words on screen.
    Q_EMIT composerChanged(m_state.input);
}

// --- views' signals -------------------------------------------------------------------------

void ChatController::redraw(const QString &conversationId)
{
    // This test keeps a late callback from writing to the store or emitting after the page has
    // closed.
    if (m_disposed) return;
    // Every change of a run that the thread shows passes here: the turn's record
    // follows it.
    recordTurn(conversationId);
    Q_EMIT runChanged(conversationId);
}

void ChatController::redrawPage()
{
    if (!m_disposed) Q_EMIT pageChanged();
}

void ChatController::snack(const QString &text, int durationMs)
{
    if (!m_disposed) Q_EMIT notice(text, durationMs);
}

void ChatController::scrollToEnd(bool force)
{
    if (!m_disposed) Q_EMIT scrollRequested(force);
}

std::function<bool()> ChatController::mountedTest() const
{
    // The lambda shares the flag and does not capture the controller, so it can still be called
    // after the page is gone and then answers false.
    return [alive = m_alive] { return *alive; };
}

std::function<void()> ChatController::stallAction(const QString &conversationId)
{
    // The flag is tested before this is used, since the watchdog may call after the controller has
    // been destroyed.
    return [this, alive = m_alive, conversationId] {
        if (*alive) redraw(conversationId);
    };
}

void ChatController::setRoundHost(std::unique_ptr<ChatRoundHost> host)
{
    // A null host is ignored, because the driving code calls roundHost() without testing it.
    if (host) m_host = std::move(host);
}

void ChatController::forgetRecoveredRuns() { recoveredRuns().clear(); }

// --- send road ----------------------------------------------------------------------------------

QCoro::Task<void> ChatController::send(SendOptions options)
{
    if (m_disposed || !m_context.chats) co_return;
    ChatStore &chats = *m_context.chats;
    // Override text marks a turn sent by the program, such as a drained queue; otherwise the
    // composer is the source. White space alone sends nothing.
    const QString text = (options.overrideText ? *options.overrideText : m_state.input).trimmed();
    if (text.isEmpty()) co_return;
    if (options.cid && !chats.byId(*options.cid)) co_return;
    if (options.overrideText) {
        const std::optional<QString> target = options.cid ? options.cid : chats.activeId();
        // A drained turn that meets an approval being submitted goes to keepRefusedTurn, which
        // puts it back, since its queue place was emptied before the send.
        if (const ChatRun *run = runFor(target); run && run->approving) {
            keepRefusedTurn(options);
            co_return;
        }
    } else {
        const std::optional<QString> active = chats.activeId();
        ChatRun *run = runFor(active);
        if (run && run->pendingQuestion) {
            if (run->answering) co_return;
            // Copied out of the record because the answer runs as its own coroutine, and the
            // record's question may be reset while that is going on.
            const PendingQuestion question = *run->pendingQuestion;
            clearComposer();
            detach(answerQuestion(*active, question, QuestionReply{std::nullopt, text}), QStringLiteral("typed answer"));
            co_return;
        }
        // A turn from before waits for the user's Send: it goes first, and what is
        // typed now stays in the composer.
        if (run && run->queued && run->queuedHeld) {
            snack(qv::tr(QStringLiteral("chat_queueHeld")));
            co_return;
        }
        // A run that is still starting takes the road of a working one: one
        // conversation never has two runs.
        if (run && (run->working() || run->starting || run->pendingApproval)) {
            // The starting phase counts as working here, although no loop exists yet. sendRoute
            // then chooses from four facts: working, waiting for approval, attachments present and
            // queue taken.
            SendSituation situation;
            situation.working = run->working() || run->starting;
            situation.pending = run->pendingApproval.has_value();
            situation.attachments = countsAsAttachments(m_state.images.size(), m_state.docs.size(), m_state.imageAnalysis);
            situation.queued = run->queued.has_value();
            switch (sendRoute(situation)) {
            case SendRoute::refuseQueueFull:
                // The text stays in the composer, and the notice says why it did not go.
                snack(qv::tr(QStringLiteral("chat_queueFull")));
                co_return;
            case SendRoute::waitWithAttachments: {
                clearComposer();
                // Images are queued only while image analysis is on, but documents always go
                // along. The page's attachments are cleared after the copy, so they are not sent a
                // second time with the next message.
                run->queued = QueuedTurn(*active, text, m_state.imageAnalysis ? m_state.images : QStringList(), m_state.docs);
                keepQueue(*active);
                m_state.images.clear();
                m_state.docs.clear();
                redraw(*active);
                redrawPage();
                // The run may have ended between the user's key press and this point; trying the
                // queue at once keeps the turn from waiting for an end that has already passed.
                maybeDrainQueue(*active);
                co_return;
            }
            case SendRoute::inject:
                co_await inject(*active, text);
                co_return;
            case SendRoute::start:
                // Falls out of the switch to startTurn below, as for a conversation with no run at
                // work.
                break;
            }
        } else if (run && run->queued) {
            // The turn queued behind a run that is ending goes first (a stop under way).
            snack(qv::tr(QStringLiteral("chat_queueFull")));
            co_return;
        }
    }
    co_await startTurn(std::move(options), text);
}

QCoro::Task<void> ChatController::inject(QString conversationId, QString text)
{
    // Gives a typed direction to the run at work. The text leaves the composer only once it has a
    // place: as a waiting row, as a chat message or in the queue. If none takes it, a notice is
    // shown and the words stay where they were.
    auto alive = m_alive;
    ChatRun &run = ensureRun(conversationId);
    const std::shared_ptr<LoopRun> loop = run.loop;
    // The live loop's id is preferred; the record's id serves when the stream is gone but the run
    // goes on elsewhere, as in a ride-out.
    const std::optional<QString> targetRunId = loop && loop->runId() ? loop->runId() : run.runId;
    const QString clientTurnId = mintClientTurnId();
    // Noted before the request is sent, so the id is already known if the stream reports the
    // direction before the answer arrives.
    run.injectedTurnIds.insert(clientTurnId);
    // Compared after the wait: a changed stamp means that the answer belongs to an earlier turn
    // and must not touch the present one.
    const auto stamp = run.turnStamp;
    InjectAnswer answer;
    if (loop) {
        answer = co_await loop->inject(text, clientTurnId);
    } else if (targetRunId && !targetRunId->isEmpty()) {
        answer = co_await injectToRunId(*targetRunId, text, clientTurnId);
    }
    if (!*alive || answer.expired) co_return;
    // An answer with an id gives a row that waits until a follow-up frame says the run took it. An
    // accepted answer without an id cannot be matched that way, so further down it is stored as a
    // message at once.
    if (answer.ok && answer.id) {
        if (!run.stopRequested && run.turnStamp == stamp) {
            clearComposer();
            accepted(conversationId, FollowupRow(*answer.id, clientTurnId, text, FollowupState::waiting));
        }
        co_return;
    }
    if (run.loop != loop || run.stopRequested || run.turnStamp != stamp) co_return;
    if (answer.ok) {
        clearComposer();
        addFollowup(conversationId, text, clientTurnId);
        redraw(conversationId);
    } else if (!run.queued) {
        clearComposer();
        // A refused direction becomes the next turn when the queue is free. The turn carries text
        // only, because attachments take the waiting road in send.
        run.queued = QueuedTurn(conversationId, text);
        keepQueue(conversationId);
        redraw(conversationId);
        maybeDrainQueue(conversationId);
    } else {
        snack(qv::tr(QStringLiteral("chat_queueFull")));
    }
}

void ChatController::accepted(const QString &conversationId, const FollowupRow &row)
{
    ChatRun &run = ensureRun(conversationId);
    run.followups.append(row);
    // The frame that reports the take may have come before this answer, so the events already
    // received are read again now that the row exists.
    takeFollowups(conversationId, run.events.list());
    maybeDrainQueue(conversationId);
    redraw(conversationId);
}

void ChatController::maybeDrainQueue(const QString &conversationId)
{
    if (m_disposed) return;
    ChatRun *run = runFor(conversationId);
    // A queued turn goes out only when the run is over and no start or stop is under way;
    // otherwise the new start would overlap the old run.
    if (!run || !run->over() || run->stopToken || run->starting || m_stopping.contains(conversationId)) return;
    // The exchange clears the flag on the first pass even with nothing queued, so the hold applies
    // to the end of the recovered run and not to later ones.
    if (std::exchange(run->queueAfterRecovery, false) && run->queued) {
        // The run taken up at start ended without its answer (stopped, failed, not
        // continued): the turn queued behind it waits for the user's Send.
        run->queuedHeld = true;
        redraw(conversationId);
        return;
    }
    const std::optional<QString> queuedText = run->queued ? std::optional<QString>(run->queued->text) : std::nullopt;
    // Directions that no run took up are joined with the queued text into one next turn. That turn
    // keeps the images and documents of the queued one and, if nothing was queued, belongs to this
    // conversation.
    if (auto next = untakenToNext(run->followups, queuedText)) {
        run->followups = next->first;
        const QueuedTurn old = run->queued.value_or(QueuedTurn());
        run->queued = QueuedTurn(run->queued ? old.chatId : conversationId, next->second, old.images, old.docs);
        keepQueue(conversationId);
    }
    if (!run->queued || run->queuedHeld) return;
    // The history keeps the turn until the send stores it as the user's message.
    const QueuedTurn turn = *std::exchange(run->queued, std::nullopt);
    SendOptions options;
    options.overrideText = turn.text;
    options.cid = turn.chatId.isEmpty() ? conversationId : turn.chatId;
    options.images = turn.images;
    options.docs = turn.docs;
    options.origin = QStringLiteral("waiting");
    // The whole turn travels with the send, so that keepRefusedTurn can put it back with its
    // attachments if the start is refused.
    options.drained = turn;
    redraw(conversationId);
    detach(send(std::move(options)), QStringLiteral("queued turn"));
}

// A drained turn whose start is refused is kept, never dropped. A typed turn whose
// start is refused stays in the composer; so does a drained one of the conversation
// on screen while the composer is empty. Otherwise it takes its queue place again.
void ChatController::keepRefusedTurn(const SendOptions &options)
{
    // Only drained turns need keeping: a typed turn that is refused has not left the composer yet.
    if (!options.drained || m_disposed || !m_context.chats) return;
    const QueuedTurn &turn = *options.drained;
    const QString cid = options.cid.value_or(turn.chatId);
    const bool composerEmpty = m_state.input.trimmed().isEmpty() && m_state.images.isEmpty() && m_state.docs.isEmpty();
    if (m_context.chats->activeId() == cid && composerEmpty) {
        m_state.input = turn.text;
        m_state.images = turn.images;
        m_state.docs = turn.docs;
        Q_EMIT composerChanged(m_state.input);
        redrawPage();
        // The turn now lives in the composer, so the stored copy is rewritten from the record's
        // queue; otherwise the next start would queue it again.
        keepQueue(cid);
        return;
    }
    ChatRun &run = ensureRun(cid);
    if (run.queued) return;
    run.queued = turn;
    keepQueue(cid);
    redraw(cid);
}

QCoro::Task<void> ChatController::startTurn(SendOptions options, QString text)
{
    // Prepares and starts one turn. Up to the stored message a refusal can be undone through
    // abandon; after it the user's message stands, and an early end goes through leave instead.
    auto alive = m_alive;
    ChatStore &chats = *m_context.chats;
    std::optional<Conversation> conversation = options.cid ? chats.byId(*options.cid) : chats.active();
    // Typing with no conversation open creates one here, so the rest can rely on an id.
    if (!conversation) conversation = chats.newChat();
    const QString cid = conversation->id;
    const bool overridden = options.overrideText.has_value();

    // The folder to work in: never a file-system root unless the user says so for this start.
    const std::optional<QString> workspace = conversation->workspace ? conversation->workspace : defaultWorkspace();
    if (!workspace) {
        snack(qv::tr(QStringLiteral("workspace_needed")));
        keepRefusedTurn(options);
        co_return;
    }
    ChatRun &run = ensureRun(cid);
    if (run.starting || run.loop) {  // one run per conversation
        keepRefusedTurn(options);
        co_return;
    }
    // Taken before the first wait, so a second send during the root question or the thumbnails
    // finds the conversation busy.
    run.starting = true;
    // Until the new turn's message is stored, the record keeps to the turn before.
    const bool wasRecording = std::exchange(run.recording, false);
    // Undoes the claim on the record: both flags return to what they were, so the earlier turn
    // goes on being recorded, and a drained turn is put back.
    const auto abandon = [this, &run, cid, &options, wasRecording] {
        run.starting = false;
        run.recording = wasRecording;
        redraw(cid);
        keepRefusedTurn(options);
    };
    if (machine().isRoot && machine().isRoot(*workspace)) {
        ConfirmAsk ask;
        ask.key = QStringLiteral("confirm_root_workspace");
        ask.title = qv::tr(QStringLiteral("root_workspace_title"));
        ask.text = qv::tr(QStringLiteral("root_workspace_text"), {{QStringLiteral("folder"), *workspace}});
        ask.acceptLabel = qv::tr(QStringLiteral("root_workspace_go"));
        ask.rejectLabel = qv::tr(QStringLiteral("root_workspace_cancel"));
        ask.destructive = true;
        ask.details = QJsonObject{{QStringLiteral("folder"), *workspace}};
        const bool go = co_await prompts().confirm(ask);
        // The page may have closed while the question was open; then run and this must not be
        // touched, not even through abandon.
        if (!*alive) co_return;
        if (!go) {
            abandon();
            co_return;
        }
    }

    const QList<QJsonObject> schemas = clientToolSchemas();
    // The history is copied before the new message is added, so the new text is not part of the
    // past handed to buildTurnBody.
    const QList<ChatMessage> history = conversation->messages;
    const QList<QJsonObject> docs = overridden ? options.docs.value_or(QList<QJsonObject>()) : m_state.docs;
    std::optional<QStringList> images;
    if (overridden) {
        // An overridden send takes images and documents from its options alone and leaves the
        // attachments now in the composer untouched.
        if (options.images && !options.images->isEmpty()) images = *options.images;
    } else if (m_state.imageAnalysis && !m_state.images.isEmpty()) {
        images = m_state.images;
    }
    std::optional<QStringList> thumbs;
    if (images) {
        thumbs = co_await thumbnails(*images);
        if (!*alive) co_return;
        // No thumbnails means that an image was refused. The composer is cleared only after this
        // point, so a typed turn keeps its text and pictures.
        if (!thumbs) {
            snack(qv::tr(QStringLiteral("image_refused")));
            abandon();
            co_return;
        }
    }
    if (!overridden) clearComposer();
    const QString clientTurnId = mintClientTurnId();
    QString stored = text;
    if (!docs.isEmpty()) {
        QStringList lines;
        // The stored text names each document on its own line: "Sum up" with a.pdf is kept as "Sum
        // up", a line break and "📎 a.pdf". The request is built from the bare text and gets the
        // documents separately.
        for (const QJsonObject &d : docs) lines.append(QStringLiteral("📎 ") + d.value(QStringLiteral("name")).toString());
        stored += QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
    }
    chats.addMessageTo(cid, QStringLiteral("user"), stored, std::nullopt, clientTurnId, thumbs);
    chats.setStatus(cid, QStringLiteral("running"));
    // maybeDrainQueue left the stored copy in place until now, so a closing page in between would
    // not lose the turn.
    if (options.drained) keepQueue(cid);  // the queued turn is now the user's message

    // Counted with the new message included: four earlier messages give a start count of 5, and
    // the user's message is the fifth.
    const int count = chats.byId(cid) ? int(chats.byId(cid)->messages.size()) : 0;
    // What the earlier turn waited for is dropped with it; its record keeps its
    // trace and says how it ended.
    run.pendingApproval.reset();
    run.pendingQuestion.reset();
    run.recording = wasRecording;
    // The old turn's record is closed while the run still holds its start count, id and events;
    // settleTurn and the resets below replace these. Moving this later would write the old turn's
    // record from the new turn's data.
    recordTurn(cid, true);
    run.settleTurn();
    run.turnStartCount = count;
    run.turnId = clientTurnId;
    run.recording = true;
    run.openAtStart = false;
    run.queueAfterRecovery = false;
    run.events.clear();
    run.endReplay();
    run.followups = {};
    run.stopRequested = false;
    run.runId.reset();
    run.questionError.reset();
    run.historyUnsent = false;
    // Set again after the resets above, because the preparation still has several waits before a
    // loop exists.
    run.starting = true;
    run.lastSentText = text;
    run.newTurn();
    if (!overridden) {
        m_state.images.clear();
        m_state.docs.clear();
        redrawPage();
    }
    redraw(cid);
    scrollToEnd(true);
    run.workspace = workspace;
    run.model = conversation->model;
    offerClearIfUnavailable(*conversation);
    const QString server = applianceBase();
    // Read after newTurn, so the stamp names this turn and the checks after each wait can tell it
    // from a later one.
    const auto stamp = run.turnStamp;
    // Stop pressed, a new turn or the page gone while the start was being prepared.
    const auto stale = [&run, stamp, alive] { return !*alive || run.turnStamp != stamp || run.stopRequested; };
    // Ends a preparation that went stale. The starting flag is lowered only if the stamp is still
    // this turn's, since otherwise it belongs to a newer start. The queue is tried because a stop
    // may have left a turn waiting.
    const auto leave = [this, &run, stamp, alive, cid] {
        if (!*alive) return;
        if (run.turnStamp == stamp) run.starting = false;
        redraw(cid);
        maybeDrainQueue(cid);
    };

    // Named first: g++ 12 frees the captures of a lambda handed as a temporary inside co_await twice.
    std::function<TranscriptCapability()> held = [this, alive, server]() -> TranscriptCapability {
        // A capability read from another server says nothing about this one, so it counts as
        // unknown after a change of server.
        if (!*alive || m_state.transcriptServer != server) return std::nullopt;
        return m_state.transcriptCap;
    };
    const TranscriptCapability capability = co_await capabilityForSend(*m_context.clock, m_featuresLoad, held);
    if (stale()) {
        leave();
        co_return;
    }
    const std::optional<QString> key = co_await projectKey(*workspace);
    if (stale()) {
        leave();
        co_return;
    }
    const std::optional<QString> rules = co_await readProjectRules(conversation->workspace);
    if (stale()) {
        leave();
        co_return;
    }
    // The capability, the past messages and the server together decide the message, its turn ids
    // and whether the history was left out; historyOmitted is kept in sentTurn for the echo check
    // at the end.
    const TurnBody body = buildTurnBody(capability, clientTurnId, docs, history, server, text);
    AgentLoopRequest request;
    request.message = m_state.mode == QLatin1String("plan") ? kPlanPrefix + QStringLiteral("\n\n") + body.message : body.message;
    QJsonObject context{{QStringLiteral("cwd"), *workspace},
                        {QStringLiteral("cap_enforcement"), enforceCap()},
                        {QStringLiteral("conversation_id"), cid},
                        {QStringLiteral("turn_origin"),
                         options.origin.value_or(overridden ? QStringLiteral("waiting") : QStringLiteral("typed"))}};
    if (key) context.insert(QStringLiteral("project_key"), *key);
    if (rules) context.insert(QStringLiteral("project_rules"), *rules);
    request.context = context;
    request.approvalMode = approvalMode();
    // Verbose logs need both the admin role and the page switch, so a stored switch has no effect
    // for other users.
    request.verbose = isAdmin() && m_state.showLogs;
    request.model = conversation->model;
    request.clientMachineTools = clientMachineTools();
    request.clientToolSchemas = schemas;
    request.images = images;
    request.supervisorMode = m_state.supervisor;
    request.clientTurnId = body.clientTurnId;
    request.parentTurnId = body.parentTurnId;
    request.conversationStart = body.conversationStart;
    if (m_context.auth) {
        // Renewed last, just before the request goes out, so that the time spent on the other
        // steps does not eat into the token's life.
        co_await m_context.auth->ensureFreshToken();
        if (stale()) {
            leave();
            co_return;
        }
    }
    const std::shared_ptr<LoopRun> loop = owned(new LoopRun(request));
    run.starting = false;
    // No wait lies between lowering the starting flag and setting the loop, so another send sees
    // the conversation as busy throughout.
    run.loop = loop;
    // Connected before drive gets to wait on the loop, so the first report of an appliance that
    // cannot be reached is not missed.
    followStart(loop, cid);
    redraw(cid);
    if (m_context.sovereignty) m_context.sovereignty->clearRun();
    run.startWatchdog(mountedTest(), stallAction(cid));
    // Kept for drive, which needs to know what was sent, and to which server, once the stream has
    // ended and the user may have moved elsewhere.
    run.sentTurn = SentTurn{clientTurnId, body.historyOmitted, server};
    co_await drive(loop, cid);
}

// While the start of a turn finds no appliance, the ride-out line says that the
// server is being reached, as a ride-out's waits do; the first answer takes it away.
void ChatController::followStart(const std::shared_ptr<LoopRun> &loop, const QString &conversationId)
{
    auto alive = m_alive;
    const std::weak_ptr<LoopRun> weak = loop;
    // Gives the record only while this loop is still the one it follows and no stop was asked for.
    // The pointer is weak, since a strong one inside the loop's own connections would keep the
    // loop alive for good.
    const auto current = [this, alive, weak, conversationId]() -> ChatRun * {
        if (!*alive) return nullptr;
        ChatRun *run = runFor(conversationId);
        const std::shared_ptr<LoopRun> loop = weak.lock();
        return run && loop && run->loop == loop && !run->stopRequested ? run : nullptr;
    };
    connect(loop.get(), &LoopRun::startWaiting, this, [this, current, conversationId](bool restarting) {
        ChatRun *run = current();
        if (!run) return;
        run->unreached = true;
        run->rideOutView = RideOutWaiting{restarting};
        redraw(conversationId);
    });
    connect(loop.get(), &LoopRun::startReached, this, [this, current, conversationId] {
        ChatRun *run = current();
        if (!run || !run->unreached) return;
        run->unreached = false;
        // Only the waiting line set above is removed; another ride-out view that replaced it
        // stays.
        if (run->rideOutView && std::holds_alternative<RideOutWaiting>(*run->rideOutView)) run->rideOutView.reset();
        redraw(conversationId);
    });
}

// --- run driving ---------------------------------------------------------------------------------

QCoro::Task<void> ChatController::drive(std::shared_ptr<LoopRun> loop, QString conversationId, DriveOptions options)
{
    // Follows one loop to its end and picks the road by how it ended. A parked or cut stream with
    // known run ids is ridden out, an unreachable appliance ends calmly, a run taken up at start
    // is settled as recovered, and the rest goes to handleFinal.
    auto alive = m_alive;
    ChatRun &run = ensureRun(conversationId);
    // Copied now, because a later turn may overwrite the record's sentTurn before this loop ends.
    // A recovered run was not sent from here and so has no echo to settle.
    const std::optional<SentTurn> sent = options.recovered ? std::nullopt : run.sentTurn;
    const auto stamp = run.turnStamp;
    listen(loop, conversationId, options.recovered);
    const std::optional<FinalPayload> payload = co_await loop->done();
    if (!*alive) co_return;
    // Settled before the stale check: the echo concerns the message that was sent, whatever has
    // since become of the record.
    if (sent) settleEcho(loop, conversationId, *sent, payload.has_value());
    // Another stream took the record over, or a new turn began: this end is stale.
    if ((run.loop && run.loop != loop) || run.turnStamp != stamp) co_return;
    // A record with no loop passes the check above, which a run sent from here may still use to
    // finish. A recovered one must still own the record, or its end is left alone.
    if (options.recovered && run.loop != loop) co_return;
    if (!run.runId) run.runId = loop->runId();
    run.loop.reset();
    const StreamEnd end = loop->end();
    if (!payload && !run.stopRequested &&
        (end.kind == StreamEndKind::parked || end.kind == StreamEndKind::cut)) {
        // All three places that may name the run are gathered. With no id at all there is nothing
        // to reattach to, and the end falls through to the roads below.
        run.learn({loop->runId(), end.runId, end.loopRunId});
        if (!run.learnedRunIds.isEmpty()) {
            const Decision step = roundHost().firstStep(run, end);
            co_await roundHost().rideOutAndSettle(conversationId, step);
            co_return;
        }
    }
    if (!payload && !run.stopRequested && end.kind == StreamEndKind::unreachable) {
        roundHost().endCalmly(conversationId);
        co_return;
    }
    // Comes after the ride-out test, so a recovered stream that was merely cut is followed again
    // instead of being settled without an answer.
    if (options.recovered) {
        roundHost().settleRecovered(payload, conversationId, options.listedDone);
        co_return;
    }
    handleFinal(payload, conversationId);
}

void ChatController::listen(const std::shared_ptr<LoopRun> &loop, const QString &conversationId, bool recovered)
{
    // Taken once, before the replay starts, so notices stored by the earlier session are
    // recognised and not added again.
    const QSet<QString> known = recovered ? rowsSinceLastQuestion(conversationId) : QSet<QString>();
    const std::weak_ptr<LoopRun> weak = loop;
    auto alive = m_alive;
    loop->onFrame = [this, alive, conversationId] {
        if (!*alive) return;
        ChatRun &run = ensureRun(conversationId);
        // Frames come often and show nothing by themselves, so a redraw is made only when one ends
        // a stall.
        if (run.stalled) {
            run.beat();
            redraw(conversationId);
        } else {
            run.beat();
        }
    };
    onEachEvent(loop.get(), this, [this, alive, weak, conversationId, recovered, known](const LoopEvent &event) {
        if (*alive) onRunEvent(weak, conversationId, recovered, known, event);
    });
    connect(loop.get(), &LoopRun::eventsClosed, this, [this, alive, conversationId] {
        if (!*alive) return;
        ChatRun &run = ensureRun(conversationId);
        // With the events closed no later event can end the wait for the model, so the line is
        // removed here unless a poll is still watching it.
        if (run.modelWait && !run.modelWaitPoll) {
            run.modelWait.reset();
            redraw(conversationId);
        }
    });
}

void ChatController::onRunEvent(const std::weak_ptr<LoopRun> &weak, const QString &conversationId, bool recovered,
                                const QSet<QString> &known, const LoopEvent &event)
{
    // Takes each event in order: it feeds the watchdog, learns the run id, keeps notices as chat
    // rows, and then appends the event to the run's list for drawing. The weak pointer may be
    // empty by now; then the id is simply not learned.
    const std::shared_ptr<LoopRun> loop = weak.lock();
    ChatRun &run = ensureRun(conversationId);
    run.beat();
    if (loop && loop->runId()) {
        if (!run.runId) run.runId = loop->runId();
        if (!run.learnedRunIds.contains(*loop->runId())) run.learn({loop->runId()});
    }
    if (event.kind() == LoopKind::modelBusy) {
        // A busy model is shown as a state of the run and is not kept among its events, so it
        // returns before the append.
        run.modelWait = modelWaitOf(event);
        redraw(conversationId);
        return;
    }
    if (event.kind() == LoopKind::sovereignty && event.data().isObject() && m_context.sovereignty)
        m_context.sovereignty->setManifest(event.data().toObject());
    const bool isNotice = event.kind() == LoopKind::notice && event.data().isObject();
    if (isNotice) {
        const QJsonObject data = event.data().toObject();
        const QString message = data.value(QStringLiteral("message")).toVariant().toString().trimmed();
        // For a recovered run, a notice already among the rows since the last question is a
        // repeat. One that starts with "reattached" concerns the stream and is not stored either.
        const bool seen = recovered && (known.contains(message) || message.startsWith(QStringLiteral("reattached")));
        if (!seen && !staysOutOfTranscript(data) && !message.isEmpty() && m_context.chats)
            m_context.chats->addMessageTo(conversationId, QStringLiteral("assistant"), message, std::nullopt,
                                          std::nullopt, std::nullopt, true);
        if (noticeCode(data) == QLatin1String("model_wait")) run.rideOutView = RideOutModelWait{};
    } else if (run.rideOutView && std::holds_alternative<RideOutModelWait>(*run.rideOutView)) {
        run.rideOutView.reset();
    }
    // Tested after the notice and manifest handling, so a replayed event still has those effects
    // but is not added to the list twice.
    if (recovered && run.replayed(event)) return;
    run.events.append(event);
    if (event.kind() == LoopKind::followup) takeFollowups(conversationId, {event});
    redrawSoon(conversationId);
}

void ChatController::redrawSoon(const QString &conversationId)
{
    // Gathers redraws into one pass of the event loop: ten events for one conversation in a burst
    // give one redraw and one scroll.
    m_redrawSoon.insert(conversationId);
    if (m_redrawPosted) return;
    m_redrawPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag is lowered and the set emptied before the redraws, so an event that arrives
            // during them posts a new pass and is not lost.
            m_redrawPosted = false;
            const QSet<QString> ids = std::exchange(m_redrawSoon, {});
            for (const QString &id : ids) redraw(id);
            scrollToEnd();
        },
        Qt::QueuedConnection);
}

void ChatController::settleEcho(const std::shared_ptr<LoopRun> &loop, const QString &conversationId,
                                const SentTurn &sent, bool payloadCame)
{
    const std::optional<QString> echo = loop->userTurnId();
    // The echo is stored with the server it came from, and only if it has the form of a turn id,
    // because later turns name it as their parent.
    if (echo && isTurnId(*echo) && m_context.chats)
        m_context.chats->recordTurnEcho(conversationId, sent.clientTurnId, sent.server, loop->transcript(), echo);
    // Tells the user when the run went without the earlier messages, judged from the payload, what
    // was left out of the request and the echo.
    if (historyNotSent(payloadCame, sent.historyOmitted, echo)) {
        ensureRun(conversationId).historyUnsent = true;
        redraw(conversationId);
    }
}

void ChatController::takeFollowups(const QString &conversationId, const QList<LoopEvent> &events)
{
    const QList<FollowupFrame> frames = takenFollowups(events);
    if (frames.isEmpty() || !m_context.chats) return;
    // The ids of user messages already in the chat keep a direction from being added twice, since
    // the same events are read again by accepted.
    QSet<QString> inChat;
    if (const auto c = m_context.chats->byId(conversationId)) {
        for (const ChatMessage &m : c->messages) {
            if (m.role == QLatin1String("user") && m.clientTurnId) inChat.insert(*m.clientTurnId);
        }
    }
    ChatRun &run = ensureRun(conversationId);
    auto [turns, rows] = takeIntoChat(run.followups, frames, inChat);
    // The rows are replaced before the messages are added, so a change signalled by the store
    // already finds the taken ones updated.
    run.followups = rows;
    for (const TakenTurn &t : turns) addFollowup(conversationId, t.text, t.turnId);
}

void ChatController::addFollowup(const QString &conversationId, const QString &text, const QString &clientTurnId)
{
    ChatStore &chats = *m_context.chats;
    // The direction is the turn's own: its record names it before the message is stored.
    const ChatRun *run = runFor(conversationId);
    const std::optional<Conversation> chat = chats.byId(conversationId);
    if (run && chat) {
        // The index comes from a copy of the chat and stays right because the new message is only
        // appended afterwards.
        if (const std::optional<int> at = recordedAt(*run, chat->messages); at && chat->messages.at(*at).turn) {
            TurnRecord record = *chat->messages.at(*at).turn;
            if (!record.followups.contains(clientTurnId)) record.followups.append(clientTurnId);
            chats.setTurn(conversationId, *at, record);
        }
    }
    chats.addMessageTo(conversationId, QStringLiteral("user"), text, std::nullopt, clientTurnId);
}

// Collects the trimmed texts after the last user message, walking backwards. The trimming matters:
// notices are trimmed before they are looked up here. Without a user message the whole chat is
// collected.
QSet<QString> ChatController::rowsSinceLastQuestion(const QString &conversationId) const
{
    QSet<QString> out;
    const auto c = m_context.chats ? m_context.chats->byId(conversationId) : std::nullopt;
    if (!c) return out;
    for (qsizetype i = c->messages.size() - 1; i >= 0; --i) {
        const ChatMessage &m = c->messages.at(i);
        if (m.role == QLatin1String("user")) break;
        out.insert(m.content.trimmed());
    }
    return out;
}

bool ChatController::holdBackAnswer(const QList<ChatMessage> &messages, const ChatRun *run)
{
    // True when the chat ends in an assistant row while its run is working or still has events to
    // show. An empty chat or a missing run gives false.
    return !messages.isEmpty() && messages.last().role == QLatin1String("assistant") && run &&
           (run->working() || !run->events.isEmpty());
}

// --- held runs ----------------------------------------------------------------------------------------

QCoro::Task<void> ChatController::answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply)
{
    // The arguments are taken by value and moved on, so they outlive the caller while the host's
    // coroutine is suspended.
    co_await roundHost().answerQuestion(std::move(conversationId), std::move(question), std::move(reply));
}

QCoro::Task<void> ChatController::submitApproval(QString conversationId, QMap<QString, bool> decisions,
                                                 QStringList always)
{
    co_await roundHost().submitApproval(std::move(conversationId), std::move(decisions), std::move(always));
}

}  // namespace qv
