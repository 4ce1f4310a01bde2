// The chain of client tool rounds of the round host, the box key, the
// confirmation and the sudo prompts.
#include "chat/round_host.h"

#include "chat/chat_run.h"
#include "chat/tool_confirm.h"
#include "chat/written_files.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/json_util.h"
#include "core/stream.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "platform/process_tree.h"
#include "present/approval_texts.h"
#include "present/recent_chats.h"
#include "present/run_status.h"
#include "state/chat_store.h"
#include "state/mcp_store.h"
#include "state/sovereignty_store.h"
#include "tools/call_journal.h"
#include "tools/tool_result.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <exception>

namespace qv {

namespace {

// Ends a round whose page was closed while one of its calls ran.
struct PageClosed : std::exception {
    const char *what() const noexcept override { return "the chat page was closed"; }
};

// The result shape for calls that did not run: stopped, denied by the token check, or left because
// the appliance was away. Calls that went through the journal use ToolExecResult::toJson instead.
QJsonObject resultMap(const QString &observation, bool success)
{
    return QJsonObject{{QStringLiteral("observation"), observation}, {QStringLiteral("success"), success}};
}

// The tool's name goes in twice, under "tool" and under "name". runClientTools appends this event
// only for calls whose actions are not on screen yet.
LoopEvent actionEvent(const PendingCall &call)
{
    return LoopEvent(LoopKind::action, QJsonObject{{QStringLiteral("tool"), call.name},
                                                   {QStringLiteral("name"), call.name},
                                                   {QStringLiteral("arguments"), call.arguments}});
}

// The counterpart of actionEvent. ensureBoxKey also uses it, with the tool name "cap", to show why
// a box key was refused.
LoopEvent observeEvent(const QString &tool, const QString &observation)
{
    return LoopEvent(LoopKind::observe,
                     QJsonObject{{QStringLiteral("tool"), tool}, {QStringLiteral("observation"), observation}});
}

}  // namespace

// m_alive and m_childStop are shared pointers because callbacks and coroutines copy them and can
// outlast this object. Whoever holds a copy of the flag has to read it before touching `this`.
RoundHost::RoundHost(ChatController &controller, RoundHostOptions options)
    : BasicRoundHost(controller), m_c(controller), m_options(std::move(options)), m_alive(std::make_shared<bool>(true)),
      m_childStop(std::make_shared<ChildStop>())
{
    if (!m_options.previewIO) m_options.previewIO = std::make_shared<NetRoundPreviewIO>();
    // At the program's exit no event loop is left to end the commands after their
    // grace, so they are ended here before the window and its pages go.
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, &m_c, [stop = m_childStop] { stop->endNow(); });
    // The store keeps this callback, so it tests the flag before calling into the host. dispose()
    // puts an empty callback in its place.
    if (McpStore *mcp = m_c.context().mcp) {
        mcp->setConnectConfirm([this, alive = m_alive](McpServerConfig config) -> QCoro::Task<bool> {
            if (!*alive) co_return false;
            co_return co_await confirmMcpConnect(config);
        });
    }
    // When the sign-in changes and no token is left, the held sudo password goes with it. The
    // connection hangs on the controller and not on this host, hence the flag test.
    if (AuthStore *auth = m_c.context().auth) {
        QObject::connect(auth, &AuthStore::changed, &m_c, [this, alive = m_alive, auth] {
            if (*alive && !auth->token()) forgetSudoPassword();
        });
    }
}

RoundHost::~RoundHost() { dispose(); }

// Works once; the destructor calling it again after an explicit call returns at the first test.
// The flag is cleared before anything else, so a coroutine that wakes because of the following
// steps already finds the host gone and leaves.
void RoundHost::dispose()
{
    if (!*m_alive) return;
    *m_alive = false;
    m_questions.release();
    m_childStop->stopAll();
    forgetSudoPassword();
    if (McpStore *mcp = m_c.context().mcp) mcp->setConnectConfirm({});
}

// Reached from sign-out, from dispose() and from a rejected password in sudoVerdict. Calling it
// with nothing held does nothing.
void RoundHost::forgetSudoPassword()
{
    std::optional<QString> &held = m_c.pageState().sudoPassword;
    if (held) held->fill(QLatin1Char('\0'));
    held.reset();
}

// The first non-empty folder wins: the run's own, then the stored conversation's, then the
// default. An empty string counts as unset, so a run with "" and a conversation with "/srv/a" give
// "/srv/a". With none of the three the result is an empty string.
QString RoundHost::workspaceFor(const QString &conversationId) const
{
    if (const ChatRun *run = m_c.runFor(conversationId); run && run->workspace && !run->workspace->isEmpty())
        return *run->workspace;
    if (ChatStore *chats = m_c.context().chats) {
        const std::optional<Conversation> conversation = chats->byId(conversationId);
        if (conversation && conversation->workspace && !conversation->workspace->isEmpty()) return *conversation->workspace;
    }
    return m_c.defaultWorkspace().value_or(QString());
}

// Builds the executor that serves a whole chain of rounds. Its callbacks reach back into the page,
// and a running call can still hold the executor after the host is gone, so each one tests the
// copied flag first.
std::unique_ptr<LocalToolExecutor> RoundHost::chainExecutor(const QString &conversationId, const QString &workspace)
{
    AskSudoPassword ask = [this, alive = m_alive]() -> QCoro::Task<std::optional<QString>> {
        if (!*alive) co_return std::nullopt;
        co_return co_await askSudoPassword();
    };
    SudoVerdict verdict = [this, alive = m_alive](const QString &password, std::optional<bool> v) {
        if (*alive) sudoVerdict(password, v);
    };
    // The run is looked up by its id at each beat instead of being captured, so a beat that comes
    // when the run no longer exists is simply dropped.
    Beat beat = [this, alive = m_alive, conversationId] {
        if (!*alive) return;
        if (ChatRun *run = m_c.runFor(conversationId)) run->beat();
    };
    std::unique_ptr<LocalToolExecutor> executor =
        m_options.executors ? m_options.executors(workspace, ask, verdict, beat)
                            : std::make_unique<LocalToolExecutor>(workspace, ask, verdict, beat);
    // The executors share the host's one m_childStop. That is how stopAll() in dispose() and
    // endNow() at the program's exit reach commands started here. A factory from the options may
    // return null, hence the test.
    if (executor) executor->setChildStop(m_childStop);
    return executor;
}

// Reads the approval mode, model, folder, tool schemas and supervisor switch when the results are
// ready to leave, not when the round began. A setting changed while a tool ran therefore travels
// with this post.
SentRound RoundHost::roundOf(const QString &conversationId, const QString &requestId, json::OrderedObject results)
{
    const ChatRun &run = m_c.ensureRun(conversationId);
    SentRound round;
    round.requestId = requestId;
    round.results = std::move(results);
    round.approvalMode = m_c.approvalMode();
    round.model = run.model;
    round.context = QJsonObject{{QStringLiteral("cwd"), workspaceFor(conversationId)}};
    round.clientToolSchemas = m_c.clientToolSchemas();
    round.supervisorMode = m_c.state().supervisor;
    return round;
}

// The common tail of a chain. The running mark is cleared even when the page is not mounted. The
// queue is drained here only for a stopped run, since the error path in runClientTools drains it
// itself.
void RoundHost::endQuietly(const QString &conversationId)
{
    ChatRun &run = m_c.ensureRun(conversationId);
    run.toolsRunning = false;
    run.beat();
    if (!m_c.mounted()) return;
    m_c.redraw(conversationId);
    if (run.stopRequested) m_c.maybeDrainQueue(conversationId);
}

// Sends a call to one of three places: the MCP connect, a connected MCP server, or the local
// executor. An exception from any of them becomes a failed result, so the appliance is told and
// the remaining calls still run. isLocalCall() repeats the same choice and has to change together
// with this one.
QCoro::Task<ToolExecResult> RoundHost::dispatch(QString conversationId, PendingCall call, QStringList outside,
                                                std::shared_ptr<LocalToolExecutor> executor,
                                                std::shared_ptr<GitChangeHold> held)
{
    auto alive = m_alive;
    try {
        McpStore *mcp = m_c.context().mcp;
        if (call.name == u"mcp_connect") {
            if (!mcp) co_return ToolExecResult::fail(QStringLiteral("ERROR: mcp_connect failed: MCP is not available"));
            const QString text = co_await mcp->connectFromTool(call.arguments);
            // A connection the user refused did not happen either.
            co_return ToolExecResult{text, !text.startsWith(QLatin1String("ERROR")) && !text.startsWith(QLatin1String("BLOCKED"))};
        }
        if (mcp && mcp->manager().handles(call.name)) {
            const QString text = co_await mcp->manager().call(call.name, call.arguments);
            // Success is read from the text alone, and here the colon counts: "ERROR: timeout" is
            // a failure, while "ERRORS found: 0" is a success.
            co_return ToolExecResult{text, !text.startsWith(QLatin1String("ERROR:"))};
        }
        // The local tools read the arguments as written (5.0 is not the whole number 5).
        co_return co_await executor->execute(call.name, call.writtenArguments(), outside, std::move(held));
    } catch (...) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + describeError(std::current_exception()));
    }
    Q_UNUSED(conversationId);
    Q_UNUSED(alive);
}

// Each pass of the loop runs the request's calls in order, posts their results and reads the
// payload. Further client calls in the payload start another pass; otherwise the turn is finished.
// `announced` says that the actions of the first request are already drawn, and a negative
// traceCursor asks for the position to be counted from the run's events.
QCoro::Task<void> RoundHost::runClientTools(QString conversationId, ClientToolRequest request, qint64 traceCursor,
                                            bool announced)
{
    // This copy stays valid in the coroutine's frame after the host is destroyed. After each
    // co_await in the loop it is tested before `run`, `c` or a member is used again, and a new
    // co_await needs the same test.
    auto alive = m_alive;
    ChatController &c = m_c;
    const QString cid = conversationId;
    ChatRun &run = c.ensureRun(cid);
    const QString workspace = workspaceFor(cid);
    std::shared_ptr<LocalToolExecutor> executor = chainExecutor(cid, workspace);
    std::shared_ptr<CallJournal> journal = c.context().journal ? c.context().journal : callJournal();

    run.toolsRunning = true;
    run.beat();
    if (c.mounted()) c.redraw(cid);
    qint64 cursor = traceCursor;
    // Without a given position, the think events already drawn stand for the trace steps already
    // seen. Events of think, action, observe, think give a cursor of 2.
    if (cursor < 0) {
        cursor = 0;
        for (const LoopEvent &e : std::as_const(run.events))
            if (e.kind() == LoopKind::think) ++cursor;
    }

    std::optional<StreamEnd> rideFrom;
    std::exception_ptr failure;
    try {
        for (;;) {
            // A stop seen here ends the chain without a post. Once the calls below have begun, a
            // stop no longer skips the post: the remaining calls are marked as blocked and the
            // round still goes out.
            if (run.stopRequested || !c.mounted()) break;
            json::OrderedObject results;
            const bool check = c.enforceCap();
            // Either side can demand the question. In the local mode "auto", a request whose
            // approval mode is "ask" still asks.
            const bool askRisky = c.state().mode != u"auto" || request.approvalMode == QStringLiteral("ask");
            const bool signing = request.capSigning.value_or(false);
            std::optional<BoxKey> box;
            // The appliance stayed away while the key was fetched: nothing can be
            // checked, so nothing runs, and the turn ends as an outage ends it.
            bool unreached = false;
            // The key is needed only when tokens are enforced and this request signs them. A stop
            // during the wait does not count as an outage, so the calls then get the stopped
            // result and not the one for a missing appliance.
            if (check && signing) {
                const FetchedBoxKey fetched = co_await ensureBoxKey(cid);
                if (!*alive) co_return;
                box = fetched.key;
                unreached = fetched.unreached && !run.stopRequested;
            }
            SovereigntyStore *sov = c.sovStore();
            // The clock is read once per round and cut to whole seconds, 1999 ms giving 1. Pruning
            // the nonces and checking the tokens thus use the same time.
            const qint64 nowSeconds = m_c.context().clock->wallMs() / 1000;
            CapRound capRound{signing, sov && sov->allowUnsignedDev(), box, request.requestId, nowSeconds};
            if (check) m_c.pageState().seenNonces.prune(nowSeconds);

            // Every path through this loop that reaches its end stores a result under the call's
            // key, also for calls that were stopped, denied or declined. A new early `continue`
            // has to insert one too, or the appliance gets no outcome for that call.
            for (const PendingCall &call : std::as_const(request.calls)) {
                const QString key = approvalCallKey(call);
                // Tested anew for each call, because a stop can come while an earlier one runs.
                // With three calls and a stop during the second, the third is reported as blocked
                // without being drawn or run.
                if (run.stopRequested) {
                    results.insert(key, resultMap(QStringLiteral("BLOCKED: you stopped this run"), false));
                    continue;
                }
                if (c.mounted() && !announced) {
                    run.events.append(actionEvent(call));
                    c.redraw(cid);
                }
                if (unreached) {
                    const QString text = QStringLiteral("ERROR: ") + tr(QStringLiteral("cap_key_unreached"));
                    results.insert(key, resultMap(text, false));
                    if (c.mounted()) {
                        run.events.append(observeEvent(call.name, text));
                        c.redraw(cid);
                    }
                    continue;
                }
                bool verified = false;
                if (check) {
                    // The token check comes before any question, so the user is not asked about a
                    // call that would be refused anyway. An empty reason means that it passed; a
                    // denial is a result like others and the loop goes on.
                    const QString reason = capDenialReason(call, capRound, m_c.pageState().seenNonces);
                    if (!reason.isEmpty()) {
                        const QString text = deniedText(reason);
                        results.insert(key, resultMap(text, false));
                        if (c.mounted()) {
                            run.events.append(observeEvent(call.name, text));
                            c.redraw(cid);
                        }
                        continue;
                    }
                    // Passing the check is not enough: without signing, or without a token on the
                    // call, it stays unverified and its outside paths are still put to the user.
                    verified = signing && call.cap.has_value();
                }

                // Approved outside paths widen the confinement without a question only
                // when a verified token signs them too; else the user confirms them.
                const QStringList &outside = call.outsideApproved;
                // One outside path with a verified token that covers it gives false here and false
                // for `risky`, so no question is asked. The same path without such a token gives
                // true, and the question comes even when askRisky is false.
                const bool outsideUnverified = !outside.isEmpty() && !(verified && tokenCoversOutside(call));
                const bool risky = askRisky && isRiskyTool(call.name) && outside.isEmpty();
                JournalConfirm confirm;
                // A git change asked about is held from its question until git has
                // ended (the workspace locked, its hooks named): what the question
                // names is what runs.
                const auto held = std::make_shared<std::shared_ptr<GitChangeHold>>();
                if (risky || outsideUnverified) {
                    // This lambda is a coroutine whose captures live in the closure, not in the
                    // coroutine's frame. It is kept in `confirm`, which outlasts the co_await on
                    // journaledCall below; a temporary would not do.
                    confirm = [this, alive, cid, call, workspace, outsideUnverified, executor, held]() -> QCoro::Task<bool> {
                        if (!*alive) co_return false;
                        std::optional<QList<GitHook>> hooks;
                        if (executor && isLocalCall(call.name)) {
                            *held = co_await executor->holdChange(call.name, call.writtenArguments());
                            if (!*alive) co_return false;
                            // A change that cannot run is not asked about: its run says why.
                            if (*held && !(*held)->refusal.isEmpty()) co_return true;
                            // `hooks` stays unset when there is no held change, which differs from
                            // an empty list: an empty list tells the user that no hook runs.
                            if (*held) hooks = (*held)->hooks;
                        }
                        // An empty list here hides nothing. If the paths are not unverified, the
                        // question exists only because of `risky`, and that requires the call to
                        // have no outside paths.
                        const QStringList listed = outsideUnverified ? call.outsideApproved : QStringList();
                        co_return co_await confirmTool(cid, call, workspace, listed, hooks);
                    };
                }
                // `*held` is read when the call runs, after the question has filled it. Capturing
                // its value here would hand on the null from before the question.
                JournalRun runCall = [this, alive, cid, call, executor, held]() -> QCoro::Task<ToolExecResult> {
                    if (!*alive) co_return ToolExecResult::pageClosed();
                    ToolExecResult result = co_await dispatch(cid, call, call.outsideApproved, executor, *held);
                    // A call that ends after its page was closed records nothing: the
                    // journal and its clock are the page's services and may be gone. It
                    // keeps its intent record only, as after a crash.
                    if (!*alive) throw PageClosed();
                    co_return result;
                };
                JournalCall journalCall{call.id.value_or(QString()), call.name, call.arguments, call.redelivery};
                auto [result, outcome] =
                    co_await journaledCall(journal, journalCall, confirm, request.requestId, runCall, cid);
                // Declined, or ended: the workspace is free again.
                held->reset();
                if (!*alive) co_return;
                results.insert(key, result.toJson());
                // A declined call is drawn with what the appliance is told, as after a restart.
                if (outcome != JournalOutcome::declined &&
                    noteWrittenFile(c.pageState().files[cid], call.name, call.arguments, result.success)) {
                    c.keepFiles(cid);
                    c.redrawPage();
                }
                if (c.mounted()) {
                    run.events.append(observeEvent(call.name, result.observation));
                    c.redraw(cid);
                    c.scrollToEnd(false);
                }
            }

            // No round goes to an appliance that is not there: the turn ends calmly.
            if (unreached) throw ApplianceAway(0);

            // The round goes to the appliance, a stopped one too, so it learns of the
            // stop; the outcomes of its calls are on the disk before it leaves.
            journal->sync();
            // Counted before the results are moved into the round on the next line, after which
            // their size could no longer be relied on.
            const qint64 drawn = results.size();
            const SentRound round = roundOf(cid, request.requestId, std::move(results));
            run.lastRound = round;
            RoundPreview *preview = previewRound(cid, drawn);
            FinalPayload payload;
            // The failure is set aside so that the flag is tested and the preview ended first, in
            // the same way for a good and a failed post.
            std::exception_ptr postFailure;
            try {
                // Named first: g++ 12 can free the captures of a temporary handed to a coroutine.
                RoundPost post = [round](OutageWaiting waiting) { return round.send({}, std::move(waiting)); };
                payload = co_await askingForModelWait(cid, post);
            } catch (...) {
                postFailure = std::current_exception();
            }
            if (!*alive) co_return;
            endPreview(cid, preview);
            if (postFailure) {
                // Two failures lead to a ride-out instead of an error: a parked run, and a 404,
                // which is treated as a stream cut by a shutdown. The `throw` sends other API
                // errors to the outer handler, and exceptions of other types go there by
                // themselves.
                try {
                    std::rethrow_exception(postFailure);
                } catch (const RunParked &parked) {
                    run.learn({parked.runId});
                    rideFrom = parked.asEnd();
                } catch (const ApiException &e) {
                    if (e.status() != 404) throw;
                    StreamEnd gone = StreamEnd::of(StreamEndKind::cut);
                    gone.shutdown = true;
                    rideFrom = gone;
                }
                break;
            }
            if (!c.mounted()) break;

            // The payload's bookkeeping.
            if (!payload.runId.isEmpty()) {
                // The ids are taken over before the stop test below, so a stopped run still knows
                // the run the appliance answered for. turnRunId follows each payload, while runId
                // is only filled when it is still empty.
                run.learn({payload.runId});
                run.turnRunId = payload.runId;
            }
            if (run.stopRequested) break;
            if ((!run.runId || run.runId->isEmpty()) && !payload.runId.isEmpty()) run.runId = payload.runId;
            // The old cursor is passed first and moved afterwards; the other order would skip the
            // new steps. With a cursor of 3 and a trace of 5 steps it moves to 5, and a later
            // trace of 4 steps leaves it at 5.
            const QList<LoopEvent> resumed = takeResumed(run, payload, cursor);
            if (cursor < payload.trace.size()) cursor = payload.trace.size();
            if (!resumed.isEmpty()) {
                run.events.append(resumed);
                c.redraw(cid);
            }
            c.takeFollowups(cid, resumed);

            if (payload.pendingClientTools && !payload.pendingClientTools->calls.isEmpty()) {
                // The loop over the old calls has ended, so the request can be overwritten. Nobody
                // has drawn the new calls yet, hence the reset of `announced`.
                request = *payload.pendingClientTools;
                announced = false;
                continue;
            }
            run.toolsRunning = false;
            c.handleFinal(std::move(payload), cid);
            break;
        }
    } catch (...) {
        // Only stored here, because the flag must be tested before the page is used to report it.
        // After a closed page, PageClosed and other failures are dropped at that test without a
        // message.
        failure = std::current_exception();
    }
    if (!*alive) co_return;

    if (failure) {
        if (c.mounted()) {
            run.stopWatchdog();
            // A failure after the user's stop is not reported as an error: the loop is cleared,
            // and endQuietly drains the queue further down.
            if (run.stopRequested) {
                run.loop.reset();
                c.redraw(cid);
            } else {
                bool away = false;
                QString message;
                try {
                    std::rethrow_exception(failure);
                } catch (const ApplianceAway &) {
                    away = true;
                } catch (const ApiException &e) {
                    // 502, 503 and 504 are shown as an unreachable backend. Another status, 500
                    // for example, is shown as a failed local tool with its description.
                    message = (e.status() == 502 || e.status() == 503 || e.status() == 504)
                                  ? tr(QStringLiteral("backend_unreachable"))
                                  : tr(QStringLiteral("local_tool_failed")) + QLatin1Char(' ') + describeError(failure);
                } catch (...) {
                    message = tr(QStringLiteral("local_tool_failed")) + QLatin1Char(' ') + describeError(failure);
                }
                if (away) {
                    run.toolsRunning = false;
                    endCalmly(cid);
                } else {
                    if (ChatStore *chats = c.context().chats) {
                        chats->addMessageTo(cid, QStringLiteral("assistant"), message);
                        chats->setStatus(cid, QStringLiteral("error"));
                    }
                    run.loop.reset();
                    c.redraw(cid);
                    run.toolsRunning = false;
                    c.maybeDrainQueue(cid);
                }
            }
        }
        rideFrom.reset();
    }
    // Runs for every end that finds the host alive, and before a ride-out, so the tools are no
    // longer marked as running while the ride-out waits. The ride-out stands outside the try
    // block, so its exceptions do not reach the handler above.
    endQuietly(cid);
    if (rideFrom && c.mounted() && !run.stopRequested) {
        const Decision start = firstStep(run, *rideFrom);
        co_await rideOutAndSettle(cid, start);
    }
}

// Has to run before the caller appends the returned events: resumedStepCount is worked out from
// the whole trace against the events the run holds at this moment. Moving the cursor is left to
// the caller.
QList<LoopEvent> RoundHost::takeResumed(ChatRun &run, const FinalPayload &payload, qint64 position)
{
    QJsonArray trace;
    for (const QJsonObject &step : payload.trace) trace.append(step);
    const QList<LoopEvent> resumed = resumedEvents(payload.announcementEvents(), trace, position);
    if (roundUsedTool(payload.trace, position)) run.usedTool = true;
    run.resumedStepCount = resumedSteps(payload.trace, run.events.list());
    return resumed;
}

// Gives one of three answers: a key, no key, or no key with `unreached` set once the waiting
// budget is spent. Only the last makes runClientTools hold back all calls as an outage; with plain
// "no key" they still go to capDenialReason, which gets an empty box.
QCoro::Task<FetchedBoxKey> RoundHost::ensureBoxKey(QString conversationId)
{
    auto alive = m_alive;
    ChatPageState &page = m_c.pageState();
    SovereigntyStore *sov = m_c.sovStore();
    const QString pinned = sov ? sov->pinnedKeyId() : QString();
    const QString base = m_c.applianceBase();

    auto refuse = [this, &conversationId](const QString &text) {
        if (!m_c.mounted()) return;
        m_c.ensureRun(conversationId).events.append(observeEvent(QStringLiteral("cap"), text));
        m_c.redraw(conversationId);
    };

    // A kept key counts only for the appliance address it was fetched from; after a change of
    // address a new one is fetched.
    if (page.boxKey && page.boxKeyServer == base) {
        const QJsonObject &kept = *page.boxKey;
        BoxKey key{kept.value(QLatin1String("signing")).toBool(), kept.value(QLatin1String("keyId")).toString(),
                   kept.value(QLatin1String("pubPem")).toString()};
        // The pin is compared on every use: a key pinned later, or a kept key of
        // another id, is not used.
        if (keyFitsPin(key, pinned)) co_return FetchedBoxKey{key};
        refuse(keyMismatchText(key.keyId, pinned));
        page.boxKey.reset();
        co_return FetchedBoxKey{};
    }

    // The old key goes before the fetch starts. If the fetch fails, no key is left under the new
    // address, and the next round tries again.
    page.boxKey.reset();
    page.boxKeyServer = base;
    ApiClient *client = m_c.context().api;
    if (!client) co_return FetchedBoxKey{};

    // A key that cannot be fetched because the appliance does not answer is not a
    // failed check: the fetch waits for it as the ride-out waits for the appliance,
    // by the same rule and budget, with the same line on screen. An answer without
    // a usable key (another status, a body that is not a key) is final.
    ChatRun &run = m_c.ensureRun(conversationId);
    // The line on screen is cleared only when it is a waiting line, so another ride-out view is
    // left alone.
    const auto waiting = [&run] { return run.rideOutView && std::holds_alternative<RideOutWaiting>(*run.rideOutView); };
    const auto endWaiting = [this, &run, waiting, conversationId] {
        if (!waiting()) return;
        run.rideOutView.reset();
        m_c.redraw(conversationId);
    };
    RideOutState outage = RideOutState::fresh(RideOutTarget(), retryNow(), false);
    QJsonValue answer;
    for (;;) {
        // Three outcomes come out of the try block: answered, unanswered with a status or 0, and
        // neither. Neither means that something final arrived which is no key, and the wait ends
        // without one.
        std::optional<int> unanswered;  // the outage status; 0 when no answer came
        bool answered = false;
        try {
            answer = co_await client->boxPubkey();
            answered = true;
        } catch (const AnswerTooLarge &) {
            // An answer came; it is no key.
        } catch (const NetworkFailure &) {
            unanswered = 0;
        } catch (const ApiException &e) {
            unanswered = e.status();
        } catch (...) {
        }
        if (!*alive) co_return FetchedBoxKey{};
        if (answered) break;
        if (!unanswered) {
            endWaiting();
            co_return FetchedBoxKey{};
        }
        const Decision next = decide(outage, Unreachable{*unanswered, std::nullopt}, retryNow(), false);
        if (const auto *giveUp = std::get_if<GiveUpStep>(&next.second)) {
            // Another status is the appliance's answer; a spent budget leaves the line
            // to the end of the turn.
            if (giveUp->reason == GiveUp::timeout) co_return FetchedBoxKey{std::nullopt, true};
            endWaiting();
            co_return FetchedBoxKey{};
        }
        // The new state is carried into the next pass, so the budget covers the whole outage and
        // does not begin again with each attempt. A step other than a wait gives 0 ms.
        outage = next.first;
        const qint64 ms = std::holds_alternative<WaitStep>(next.second) ? std::get<WaitStep>(next.second).ms : 0;
        if (!m_c.mounted() || run.stopRequested) co_return FetchedBoxKey{};
        run.rideOutView = RideOutWaiting{outage.restarting};
        m_c.redraw(conversationId);
        co_await retrySleep(ms);
        if (!*alive) co_return FetchedBoxKey{};
        // The stop and the page are tested again after the sleep, since both can change during it.
        // The waiting line is then removed so it does not stay behind.
        if (!m_c.mounted() || run.stopRequested) {
            endWaiting();
            co_return FetchedBoxKey{};
        }
    }
    endWaiting();
    const BoxKeyReading reading = readBoxKey(answer, pinned);
    if (reading.refusal) {
        refuse(*reading.refusal);
        co_return FetchedBoxKey{};
    }
    // Kept only after readBoxKey has compared it with the pin, and in the JSON form that the
    // branch for a kept key reads back. Reading `key` relies on it being set whenever there is no
    // refusal.
    m_c.pageState().boxKey = reading.key->toJson();
    co_return FetchedBoxKey{reading.key};
}

// Tells whether dispatch() would hand the call to the local executor. Only such calls may be held
// with holdChange before their question.
bool RoundHost::isLocalCall(const QString &tool) const
{
    if (tool == u"mcp_connect") return false;
    McpStore *mcp = m_c.context().mcp;
    return !(mcp && mcp->manager().handles(tool));
}

QCoro::Task<bool> RoundHost::confirmTool(QString conversationId, PendingCall call, QString workspace,
                                         QStringList outsidePaths, std::optional<QList<GitHook>> hooks)
{
    auto alive = m_alive;
    // `turn` is not used again but has to live until the answer is in: it is this question's place
    // in the line, shared with the MCP question.
    const std::unique_ptr<QuestionLine::Turn> turn = co_await m_questions.wait();
    if (!*alive) co_return false;
    // Stopped while another question was on screen: nothing is left to ask.
    if (const ChatRun *run = m_c.runFor(conversationId); !run || run->stopRequested) co_return false;
    const ToolConfirmation confirmation = toolConfirmation(call, workspace, outsidePaths, hooks);
    QJsonArray lines;
    QStringList text;
    for (const ConfirmLine &l : confirmation.lines) {
        const QString caption = l.captionKey.isEmpty() ? QString() : tr(l.captionKey);
        lines.append(QJsonObject{{QStringLiteral("caption"), caption},
                                 {QStringLiteral("value"), l.value},
                                 {QStringLiteral("monospace"), l.monospace}});
        // A line without a caption shows its value, one without a value shows its caption, and one
        // with both joins them, as in "Folder: /srv/a".
        text << (caption.isEmpty() ? l.value : l.value.isEmpty() ? caption : caption + QStringLiteral(": ") + l.value);
    }
    ConfirmAsk ask;
    ask.key = QStringLiteral("confirm_tool");
    ask.outsideClickDeclines = true;
    ask.title = confirmation.title;
    // Which conversation asks: the title keeps its own direction inside the sentence.
    const std::optional<Conversation> chat = m_c.context().chats ? m_c.context().chats->byId(conversationId) : std::nullopt;
    const QString chatTitle = shownChatTitle(chat ? chat->title : Conversation().title);
    // The two isolate marks are put around the title after visibleControls has treated it, so they
    // keep working as marks and are not made visible themselves.
    ask.origin = tr(QStringLiteral("confirm_tool_chat"),
                    {{QStringLiteral("title"), QChar(0x2068) + visibleControls(chatTitle, true) + QChar(0x2069)}});
    ask.text = text.isEmpty() ? tr(QStringLiteral("no_detail")) : text.join(QLatin1Char('\n'));
    ask.acceptLabel = tr(QStringLiteral("run"));
    ask.rejectLabel = tr(QStringLiteral("deny"));
    ask.details = QJsonObject{{QStringLiteral("tool"), call.name},
                              {QStringLiteral("lines"), lines},
                              {QStringLiteral("full_text"), confirmation.fullText},
                              {QStringLiteral("sudo"), confirmation.sudo},
                              {QStringLiteral("conversation"), conversationId},
                              {QStringLiteral("outside"), QJsonArray::fromStringList(outsidePaths)}};
    // The "hooks" entry exists only when hooks were determined. An empty array means that none
    // will run, while a missing entry means that the question is not about a held git change.
    if (hooks) {
        QJsonArray named;
        for (const GitHook &hook : *hooks)
            named.append(QJsonObject{{QStringLiteral("name"), hook.name},
                                     {QStringLiteral("path"), hook.path},
                                     {QStringLiteral("differs"), hook.differsFromCommit()}});
        ask.details.insert(QStringLiteral("hooks"), named);
    }
    // A yes that arrives after the page was closed counts as a no.
    const bool yes = co_await m_c.prompts().confirm(ask);
    co_return *alive && yes;
}

// Waits in the same line as confirmTool, so the two kinds of question take turns. No conversation
// is known here, so there is no stop test and no origin line.
QCoro::Task<bool> RoundHost::confirmMcpConnect(McpServerConfig config)
{
    auto alive = m_alive;
    const std::unique_ptr<QuestionLine::Turn> turn = co_await m_questions.wait();
    if (!*alive) co_return false;
    const ToolConfirmation confirmation = mcpConnectConfirmation(config);
    QJsonArray lines;
    QStringList text;
    for (const ConfirmLine &l : confirmation.lines) {
        const QString caption = tr(l.captionKey);
        lines.append(QJsonObject{{QStringLiteral("caption"), caption}, {QStringLiteral("value"), l.value}});
        text << caption + QStringLiteral(": ") + l.value;
    }
    ConfirmAsk ask;
    ask.key = QStringLiteral("confirm_mcp_connect");
    ask.title = confirmation.title;
    ask.text = text.join(QLatin1Char('\n'));
    ask.acceptLabel = tr(QStringLiteral("run"));
    ask.rejectLabel = tr(QStringLiteral("deny"));
    ask.details = QJsonObject{{QStringLiteral("tool"), QStringLiteral("mcp_connect")},
                              {QStringLiteral("name"), config.name},
                              {QStringLiteral("lines"), lines},
                              {QStringLiteral("full_text"), confirmation.fullText}};
    const bool yes = co_await m_c.prompts().confirm(ask);
    co_return *alive && yes;
}

// A held password is returned without a prompt. A typed one is not stored here, because it is not
// known yet whether sudo accepts it; sudoVerdict decides that. Cancelling and an empty entry both
// give no password.
QCoro::Task<std::optional<QString>> RoundHost::askSudoPassword()
{
    auto alive = m_alive;
    const std::optional<QString> &held = m_c.pageState().sudoPassword;
    if (held && !held->isEmpty()) co_return *held;
    const QString prompt = tr(QStringLiteral("sudo_prompt"));
    std::optional<QString> typed = co_await m_c.prompts().password(prompt);
    if (!*alive || !typed || typed->isEmpty()) co_return std::nullopt;
    co_return typed;
}

// True keeps the password for later commands and false drops it, so the next askSudoPassword
// prompts again. Without a verdict nothing changes: a password held before stays and a new one is
// not kept.
void RoundHost::sudoVerdict(const QString &password, std::optional<bool> verdict)
{
    if (!verdict) return;
    if (*verdict) {
        m_c.pageState().sudoPassword = password;
    } else {
        forgetSudoPassword();
    }
}

}  // namespace qv
