// The optimistic replies of the round host to a held run: approval decisions and
// question answers. The card leaves at once; when the post fails it comes back
// with the user's choices and an error text.
#include "chat/round_host.h"

#include "chat/chat_run.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "present/approval_texts.h"
#include "state/auth_store.h"
#include "state/chat_store.h"

#include <QJsonArray>

namespace qv {

namespace {

// The answered mark of a reply: its own text, else the picked labels joined.
QString answeredText(const QuestionReply &reply)
{
    if (reply.other) return *reply.other;
    return reply.choice.value_or(QStringList()).join(QStringLiteral(", "));
}

// Sets (or with none removes) the answered mark on every event of the question.
void markAnswered(ChatRun &run, const QString &questionId, const std::optional<QuestionReply> &reply)
{
    for (qsizetype i = 0; i < run.events.size(); ++i) {
        const LoopEvent &event = run.events.at(i);
        if (event.kind() != LoopKind::question || !event.data().isObject()) continue;
        // This is a copy, so the edit reaches the run only through the replace below, which also
        // keeps the event at its position.
        QJsonObject data = event.data().toObject();
        if (data.value(QLatin1String("question_id")) != QJsonValue(questionId)) continue;
        if (reply)
            data.insert(QStringLiteral("answered"), answeredText(*reply));
        else
            data.remove(QStringLiteral("answered"));
        run.events.replace(i, LoopEvent(LoopKind::question, data));
    }
}

bool isApprovalAway(const std::optional<RideOutView> &view)
{
    return view && std::holds_alternative<RideOutApprovalAway>(*view);
}

}  // namespace

// Builds the test that a reply still belongs to the turn it was given in: the page is mounted, the
// run exists and was not stopped, and its stamp is unchanged. The alive flag is captured
// separately and read first, because the host may be gone when the test runs and m_c must not be
// touched then.
std::function<bool()> RoundHost::sameTurn(const QString &conversationId, std::optional<quint64> stamp) const
{
    return [this, alive = m_alive, cid = conversationId, stamp] {
        if (!*alive || !m_c.mounted()) return false;
        const ChatRun *r = m_c.runFor(cid);
        return r && !r->stopRequested && r->turnStamp == stamp;
    };
}

// Takes the card off the run and records the decisions before anything is sent, then leaves the
// post and its outcome to replyHeld. The pending approval is cleared before the first wait, so a
// second call finds none and returns.
QCoro::Task<void> RoundHost::submitApproval(QString conversationId, QMap<QString, bool> decisions, QStringList always)
{
    const QString cid = conversationId;
    ChatRun &run = m_c.ensureRun(cid);
    if (!run.pendingApproval) co_return;
    // Copied because the run's own approval is reset below, while cardBack and the send still need
    // its id and calls.
    const PendingApproval approval = *run.pendingApproval;
    const QString prefix = tr(QStringLiteral("approval_failed"));
    const std::optional<quint64> stamp = run.turnStamp;
    const std::function<bool()> ours = sameTurn(cid, stamp);

    // A call without a decision is recorded as not approved. With two pending calls and a yes for
    // the first only, the event says true and false, while the post carries just the one decision
    // that was made.
    QJsonArray calls;
    for (const PendingCall &call : approval.pending)
        calls.append(QJsonObject{{QStringLiteral("name"), call.name},
                                 {QStringLiteral("approved"), decisions.value(approvalCallKey(call), false)}});
    const LoopEvent given(LoopKind::approvalGiven, QJsonObject{{QStringLiteral("approval_id"), approval.approvalId},
                                                               {QStringLiteral("calls"), calls}});
    HeldReply reply;
    reply.inFlight = &ChatRun::approving;
    // Reverses the optimistic changes made below: the given event is removed again, and the
    // approval returns with the user's choices. It does nothing once the turn has changed, so an
    // old failure cannot put its card into a newer turn.
    reply.cardBack = [this, ours, cid, approval, decisions, always, given](std::optional<QString> error) {
        if (!ours()) return;
        ChatRun &r = m_c.ensureRun(cid);
        const qsizetype at = r.events.lastIndexOf(given);
        if (at >= 0) r.events.removeAt(at);
        r.pendingApproval = approval;
        r.keptDecisions = decisions;
        r.keptAlways = always.isEmpty() ? std::nullopt : std::optional<QStringList>(always);
        r.approvalError = std::move(error);
        r.approving = false;
        m_c.redraw(cid);
    };
    // Tells replyHeld to leave out the final reasoning, since the run is held once more. An
    // approval with no calls in it does not count.
    reply.holdsAgain = [](const FinalPayload &payload) {
        return payload.pendingApproval && !payload.pendingApproval->pending.isEmpty();
    };
    reply.errorPrefix = prefix + QLatin1Char(' ');
    reply.gone = [this, cid, prefix](const ApiException &e) {
        if (ChatStore *chats = m_c.context().chats)
            chats->addMessageTo(cid, QStringLiteral("assistant"), prefix + QLatin1Char(' ') + e.message());
    };

    // These changes run before the first suspension and end in one redraw, so the card leaves in a
    // single step. The reference to the run is not used after a wait; later code fetches the run
    // again.
    run.approving = true;
    run.approvalError.reset();
    run.keptDecisions.reset();
    run.keptAlways.reset();
    if (isApprovalAway(run.rideOutView)) run.rideOutView.reset();
    run.events.append(given);
    run.pendingApproval.reset();
    m_c.redraw(cid);

    const QString workspace = workspaceFor(cid);
    const QList<QJsonObject> schemas = m_c.clientToolSchemas();
    QJsonObject decided;
    for (auto it = decisions.constBegin(); it != decisions.constEnd(); ++it) decided.insert(it.key(), it.value());
    // Captures copies because it is called after waits. Mode, model and supervisor are not
    // captured but come from the ask, which replyHeld fills just before posting.
    HeldSend send = [approval, decided, always, schemas, workspace](ApiClient &client, HeldAsk ask) {
        return client.approve(approval.approvalId, decided, QJsonArray::fromStringList(always), ask.mode, schemas,
                              QJsonObject{{QStringLiteral("cwd"), workspace}}, ask.model, ask.supervisor, ask.waiting);
    };
    co_await replyHeld(cid, stamp, std::move(send), std::move(reply));
}

// Follows the same course as submitApproval, with the answered mark on the question's events in
// place of an added event. A reply already in flight blocks a second one.
QCoro::Task<void> RoundHost::answerQuestion(QString conversationId, PendingQuestion question, QuestionReply answer)
{
    const QString cid = conversationId;
    ChatRun &run = m_c.ensureRun(cid);
    if (!run.pendingQuestion || run.answering) co_return;
    const std::optional<quint64> stamp = run.turnStamp;
    const std::function<bool()> ours = sameTurn(cid, stamp);
    HeldReply reply;
    reply.inFlight = &ChatRun::answering;
    // With this set, replyHeld adds the resumed events and lowers the answering flag in one
    // redraw, even when no events came. For approvals the flag falls later, just before the client
    // tools or handleFinal.
    reply.clearsWithResumed = true;
    reply.cardBack = [this, ours, cid, question, answer](std::optional<QString> error) {
        if (!ours()) return;
        ChatRun &r = m_c.ensureRun(cid);
        markAnswered(r, question.questionId, std::nullopt);
        r.pendingQuestion = question;
        r.keptReply = answer;
        r.questionError = std::move(error);
        r.answering = false;
        m_c.redraw(cid);
    };
    reply.holdsAgain = [](const FinalPayload &payload) { return payload.pendingApproval || payload.pendingQuestion; };
    const QString gone = tr(QStringLiteral("question_gone"));
    // Used for a 404: the question is dropped instead of shown again, the conversation is marked
    // "done" and the user gets a short message.
    reply.gone = [this, cid, gone](const ApiException &) {
        ChatRun &r = m_c.ensureRun(cid);
        r.pendingQuestion.reset();
        r.questionError.reset();
        m_c.redraw(cid);
        if (ChatStore *chats = m_c.context().chats) chats->setStatus(cid, QStringLiteral("done"));
        m_c.snack(gone);
    };

    run.answering = true;
    run.questionError.reset();
    run.keptReply.reset();
    if (isApprovalAway(run.rideOutView)) run.rideOutView.reset();
    markAnswered(run, question.questionId, answer);
    run.pendingQuestion.reset();
    m_c.redraw(cid);

    const QList<QJsonObject> schemas = m_c.clientToolSchemas();
    const QString workspace = workspaceFor(cid);
    HeldSend send = [question, answer, schemas, workspace](ApiClient &client, HeldAsk ask) {
        return client.answer(question, ask.mode, answer.choice.value_or(QStringList()), schemas,
                             QJsonObject{{QStringLiteral("cwd"), workspace}}, ask.model, answer.other, ask.supervisor,
                             ask.waiting);
    };
    co_await replyHeld(cid, stamp, std::move(send), std::move(reply));
}

// Posts a reply and sorts its outcome. An absent appliance brings the card back, a payload
// continues the run with client tools or handleFinal, a failure goes to gone or cardBack, and a
// parked post is ridden out. The turn may end during a wait, so ours is asked again before the run
// is changed.
QCoro::Task<void> RoundHost::replyHeld(QString conversationId, std::optional<quint64> stamp, HeldSend send,
                                       HeldReply reply)
{
    // A local copy that outlives the host: after each wait it is read before any member is used.
    auto alive = m_alive;
    const QString cid = conversationId;
    const std::function<bool()> ours = sameTurn(cid, stamp);
    if (AuthStore *auth = m_c.context().auth) co_await auth->ensureFreshToken();
    if (!*alive) co_return;

    // Read after the token refresh, so the post carries the settings as they stand then, not as
    // they were when the user replied.
    const HeldAsk ask{m_c.approvalMode(), m_c.ensureRun(cid).model, m_c.state().supervisor, {}};
    // Without a client of the appliance the post fails like one that got no answer.
    ApiClient *client = m_c.context().api;
    RoundPost post = [client, send, ask](OutageWaiting waiting) -> QCoro::Task<FinalPayload> {
        if (!client) throw ApiException(0, QString());
        HeldAsk told = ask;
        told.waiting = std::move(waiting);
        return send(*client, told);
    };

    HeldPost outcome = co_await postHeld(cid, post);
    if (!*alive) co_return;
    if (outcome.away) {
        // No error text here, as the view set below tells the user about the absence. The next
        // reply clears that view.
        reply.cardBack(std::nullopt);
        if (ours()) {
            m_c.ensureRun(cid).rideOutView = RideOutApprovalAway{};
            m_c.redraw(cid);
        }
    }

    // passed notes that the turn was still current when the post returned, and finishHeld needs it
    // to allow a ride-out. ranTools moves the client tools out of the try block, so an exception
    // from them does not bring the card back.
    bool passed = false;
    bool ranTools = false;
    if (ours()) {
        passed = true;
        if (outcome.payload && m_c.mounted()) {
            try {
                ChatRun &r = m_c.ensureRun(cid);
                FinalPayload &payload = *outcome.payload;
                // Only fills in a missing id; one the run already has is kept.
                if ((!r.runId || r.runId->isEmpty()) && !payload.runId.isEmpty()) r.runId = payload.runId;
                r.paused(payload);
                // A negative cursor falls back to the trace's length: with five trace events, -1
                // gives position 5, while a cursor of 3 stays 3.
                const qint64 position = payload.traceCursor < 0 ? payload.trace.size() : payload.traceCursor;
                const QList<LoopEvent> resumed = takeResumed(r, payload, position);
                if (reply.clearsWithResumed) {
                    r.events.append(resumed);
                    r.*reply.inFlight = false;
                    m_c.redraw(cid);
                } else if (!resumed.isEmpty()) {
                    r.events.append(resumed);
                    m_c.redraw(cid);
                }
                m_c.takeFollowups(cid, resumed);
                if (payload.pendingClientTools && !payload.pendingClientTools->calls.isEmpty()) {
                    if (!reply.clearsWithResumed) {
                        r.*reply.inFlight = false;
                        m_c.redraw(cid);
                    }
                    ranTools = true;
                } else {
                    // The closing reasoning becomes a think event ahead of handleFinal, but only
                    // when the run is not held again and the text is not blank.
                    if (!reply.holdsAgain(payload)) {
                        const QString reasoning = payload.finalReasoning.trimmed();
                        if (!reasoning.isEmpty()) {
                            r.events.append(LoopEvent(LoopKind::think, reasoning));
                            m_c.redraw(cid);
                        }
                    }
                    if (!reply.clearsWithResumed) r.*reply.inFlight = false;
                    m_c.handleFinal(payload, cid);
                }
            } catch (...) {
                // An error while applying the payload is treated like a failed post and handled by
                // the same branch below.
                outcome.failure = std::current_exception();
            }
        }
    }
    if (ranTools) {
        const FinalPayload payload = *outcome.payload;
        co_await runClientTools(cid, *payload.pendingClientTools, payload.trace.size(), false);
        // Passing parked as false lets the queue drain. The result is false in that case, so it is
        // not looked at.
        if (*alive) finishHeld(cid, stamp, reply.inFlight, false, false);
        co_return;
    }
    if (outcome.failure && ours()) {
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const ApiException &e) {
            // A 404 goes to gone, which does not bring the card back. Other errors restore it with
            // their text, so the user can try again.
            if (e.status() == 404)
                reply.gone(e);
            else
                reply.cardBack(reply.errorPrefix + e.message());
        } catch (...) {
            reply.cardBack(reply.errorPrefix + describeError(outcome.failure));
        }
    }

    // finishHeld returns true only when parked was true, which is why outcome.parked can be
    // dereferenced here.
    if (finishHeld(cid, stamp, reply.inFlight, outcome.parked.has_value(), passed)) {
        const Decision start = firstStep(m_c.ensureRun(cid), *outcome.parked);
        co_await rideOutAndSettle(cid, start);
    }
}

// Turns the ways a post can end into one HeldPost, so replyHeld handles them in one place: a
// payload, a parked run, an absent appliance or a stored exception. The preview is closed after
// each of them, provided the host still lives.
QCoro::Task<RoundHost::HeldPost> RoundHost::postHeld(QString conversationId, RoundPost post)
{
    auto alive = m_alive;
    RoundPreview *preview = previewRound(conversationId, 0);
    HeldPost outcome;
    try {
        outcome.payload = co_await askingForModelWait(conversationId, post);
    } catch (const RunParked &parked) {
        outcome.parked = parked.asEnd();
        if (*alive) m_c.ensureRun(conversationId).learn({parked.runId});
    } catch (const ApplianceAway &) {
        outcome.away = true;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    if (*alive) endPreview(conversationId, preview);
    co_return outcome;
}

// The member pointer lets approvals and questions share this step. The flag is lowered only while
// the stamp matches, so a late reply cannot clear the flag of a newer turn. A stopped run still
// gets its flag lowered.
bool RoundHost::finishHeld(const QString &conversationId, std::optional<quint64> stamp, bool ChatRun::*inFlight,
                           bool parked, bool passed)
{
    ChatRun &r = m_c.ensureRun(conversationId);
    if (m_c.mounted() && r.turnStamp == stamp) {
        r.*inFlight = false;
        m_c.redraw(conversationId);
    }
    // Queued messages wait while the post is parked, since its run may still be followed.
    if (!parked) m_c.maybeDrainQueue(conversationId);
    m_c.scrollToEnd(false);
    // A parked post is ridden out, unless the page closed or the run was stopped.
    return parked && passed && m_c.mounted() && !r.stopRequested;
}

}  // namespace qv
