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

ApiClient &apiOf(const ChatController &c) { return c.context().api ? *c.context().api : api(); }

// The answered mark of a reply: its own text, else the picked labels joined.
QString answeredText(const QuestionReply &reply)
{
    if (reply.other) return *reply.other;
    return reply.choice.value_or(QStringList()).join(QStringLiteral(", "));
}

// Sets (or with none removes) the answered mark on every event of the question.
void markAnswered(ChatRun &run, const QString &questionId, const std::optional<QuestionReply> &reply)
{
    for (LoopEvent &event : run.events) {
        if (event.kind() != LoopKind::question || !event.data().isObject()) continue;
        QJsonObject data = event.data().toObject();
        if (data.value(QLatin1String("question_id")) != QJsonValue(questionId)) continue;
        if (reply)
            data.insert(QStringLiteral("answered"), answeredText(*reply));
        else
            data.remove(QStringLiteral("answered"));
        event = LoopEvent(LoopKind::question, data);
    }
}

bool isApprovalAway(const std::optional<RideOutView> &view)
{
    return view && std::holds_alternative<RideOutApprovalAway>(*view);
}

}  // namespace

QCoro::Task<void> RoundHost::submitApproval(QString conversationId, QMap<QString, bool> decisions, QStringList always)
{
    auto alive = m_alive;
    const QString cid = conversationId;
    ChatRun &run = m_c.ensureRun(cid);
    if (!run.pendingApproval) co_return;
    const PendingApproval approval = *run.pendingApproval;
    const QString prefix = tr(QStringLiteral("approval_failed"));
    const std::optional<quint64> stamp = run.turnStamp;
    auto ours = [this, alive, cid, stamp] {
        if (!*alive || !m_c.mounted()) return false;
        const ChatRun *r = m_c.runFor(cid);
        return r && !r->stopRequested && r->turnStamp == stamp;
    };

    QJsonArray calls;
    for (const PendingCall &call : approval.pending)
        calls.append(QJsonObject{{QStringLiteral("name"), call.name},
                                 {QStringLiteral("approved"), decisions.value(approvalCallKey(call), false)}});
    const LoopEvent given(LoopKind::approvalGiven, QJsonObject{{QStringLiteral("approval_id"), approval.approvalId},
                                                               {QStringLiteral("calls"), calls}});
    auto cardBack = [this, ours, cid, approval, decisions, always, given](std::optional<QString> error) {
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
    if (AuthStore *auth = m_c.context().auth) co_await auth->ensureFreshToken();
    if (!*alive) co_return;

    QJsonObject decided;
    for (auto it = decisions.constBegin(); it != decisions.constEnd(); ++it) decided.insert(it.key(), it.value());
    const QString mode = m_c.approvalMode();
    const std::optional<QString> model = m_c.ensureRun(cid).model;
    const bool supervisor = m_c.state().supervisor;
    ApiClient &client = apiOf(m_c);
    std::function<QCoro::Task<FinalPayload>()> post = [&client, approval, decided, always, mode, schemas, workspace, model, supervisor]() {
        return client.approve(approval.approvalId, decided, QJsonArray::fromStringList(always), mode, schemas,
                              QJsonObject{{QStringLiteral("cwd"), workspace}}, model, supervisor);
    };

    HeldPost outcome = co_await postHeld(cid, post);
    if (!*alive) co_return;
    if (outcome.away) {
        cardBack(std::nullopt);
        if (ours()) {
            m_c.ensureRun(cid).rideOutView = RideOutApprovalAway{};
            m_c.redraw(cid);
        }
    }

    bool passed = false;
    bool ranTools = false;
    if (ours()) {
        passed = true;
        if (outcome.payload && m_c.mounted()) {
            try {
                ChatRun &r = m_c.ensureRun(cid);
                FinalPayload &payload = *outcome.payload;
                if ((!r.runId || r.runId->isEmpty()) && !payload.runId.isEmpty()) r.runId = payload.runId;
                r.paused(payload);
                const qint64 position = payload.traceCursor < 0 ? payload.trace.size() : payload.traceCursor;
                const QList<LoopEvent> resumed = takeResumed(r, payload, position);
                if (!resumed.isEmpty()) {
                    r.events.append(resumed);
                    m_c.redraw(cid);
                }
                m_c.takeFollowups(cid, resumed);
                if (payload.pendingClientTools && !payload.pendingClientTools->calls.isEmpty()) {
                    r.approving = false;
                    m_c.redraw(cid);
                    ranTools = true;
                } else {
                    if (!payload.pendingApproval || payload.pendingApproval->pending.isEmpty()) {
                        const QString reasoning = payload.finalReasoning.trimmed();
                        if (!reasoning.isEmpty()) {
                            r.events.append(LoopEvent(LoopKind::think, reasoning));
                            m_c.redraw(cid);
                        }
                    }
                    r.approving = false;
                    m_c.handleFinal(payload, cid);
                }
            } catch (...) {
                outcome.failure = std::current_exception();
            }
        }
    }
    if (ranTools) {
        const FinalPayload payload = *outcome.payload;
        co_await runClientTools(cid, *payload.pendingClientTools, payload.trace.size(), false);
        if (*alive) finishHeld(cid, stamp, &ChatRun::approving, false, false);
        co_return;
    }
    if (outcome.failure && ours()) {
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const ApiException &e) {
            if (e.status() == 404) {
                if (ChatStore *chats = m_c.context().chats)
                    chats->addMessageTo(cid, QStringLiteral("assistant"), prefix + QLatin1Char(' ') + e.message());
            } else {
                cardBack(prefix + QLatin1Char(' ') + e.message());
            }
        } catch (...) {
            cardBack(prefix + QLatin1Char(' ') + describeError(outcome.failure));
        }
    }

    if (finishHeld(cid, stamp, &ChatRun::approving, outcome.parked.has_value(), passed)) {
        const Decision start = firstStep(m_c.ensureRun(cid), *outcome.parked);
        co_await rideOutAndSettle(cid, start);
    }
}

QCoro::Task<void> RoundHost::answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply)
{
    auto alive = m_alive;
    const QString cid = conversationId;
    ChatRun &run = m_c.ensureRun(cid);
    if (!run.pendingQuestion || run.answering) co_return;
    const std::optional<quint64> stamp = run.turnStamp;
    auto ours = [this, alive, cid, stamp] {
        if (!*alive || !m_c.mounted()) return false;
        const ChatRun *r = m_c.runFor(cid);
        return r && !r->stopRequested && r->turnStamp == stamp;
    };
    auto cardBack = [this, ours, cid, question, reply](std::optional<QString> error) {
        if (!ours()) return;
        ChatRun &r = m_c.ensureRun(cid);
        markAnswered(r, question.questionId, std::nullopt);
        r.pendingQuestion = question;
        r.keptReply = reply;
        r.questionError = std::move(error);
        r.answering = false;
        m_c.redraw(cid);
    };

    run.answering = true;
    run.questionError.reset();
    run.keptReply.reset();
    if (isApprovalAway(run.rideOutView)) run.rideOutView.reset();
    markAnswered(run, question.questionId, reply);
    run.pendingQuestion.reset();
    m_c.redraw(cid);

    const QString gone = tr(QStringLiteral("question_gone"));
    const QList<QJsonObject> schemas = m_c.clientToolSchemas();
    const QString workspace = workspaceFor(cid);
    if (AuthStore *auth = m_c.context().auth) co_await auth->ensureFreshToken();
    if (!*alive) co_return;

    const QString mode = m_c.approvalMode();
    const std::optional<QString> model = m_c.ensureRun(cid).model;
    const bool supervisor = m_c.state().supervisor;
    ApiClient &client = apiOf(m_c);
    std::function<QCoro::Task<FinalPayload>()> post = [&client, question, mode, reply, schemas, workspace, model, supervisor]() {
        return client.answer(question, mode, reply.choice.value_or(QStringList()), schemas,
                             QJsonObject{{QStringLiteral("cwd"), workspace}}, model, reply.other, supervisor);
    };

    HeldPost outcome = co_await postHeld(cid, post);
    if (!*alive) co_return;
    if (outcome.away) {
        cardBack(std::nullopt);
        if (ours()) {
            m_c.ensureRun(cid).rideOutView = RideOutApprovalAway{};
            m_c.redraw(cid);
        }
    }

    bool passed = false;
    bool ranTools = false;
    if (ours()) {
        passed = true;
        if (outcome.payload && m_c.mounted()) {
            try {
                ChatRun &r = m_c.ensureRun(cid);
                FinalPayload &payload = *outcome.payload;
                if ((!r.runId || r.runId->isEmpty()) && !payload.runId.isEmpty()) r.runId = payload.runId;
                r.paused(payload);
                const qint64 position = payload.traceCursor < 0 ? payload.trace.size() : payload.traceCursor;
                const QList<LoopEvent> resumed = takeResumed(r, payload, position);
                r.events.append(resumed);
                r.answering = false;
                m_c.redraw(cid);
                m_c.takeFollowups(cid, resumed);
                if (payload.pendingClientTools && !payload.pendingClientTools->calls.isEmpty()) {
                    ranTools = true;
                } else {
                    if (!payload.pendingApproval && !payload.pendingQuestion) {
                        const QString reasoning = payload.finalReasoning.trimmed();
                        if (!reasoning.isEmpty()) {
                            r.events.append(LoopEvent(LoopKind::think, reasoning));
                            m_c.redraw(cid);
                        }
                    }
                    m_c.handleFinal(payload, cid);
                }
            } catch (...) {
                outcome.failure = std::current_exception();
            }
        }
    }
    if (ranTools) {
        const FinalPayload payload = *outcome.payload;
        co_await runClientTools(cid, *payload.pendingClientTools, payload.trace.size(), false);
        if (*alive) finishHeld(cid, stamp, &ChatRun::answering, false, false);
        co_return;
    }
    if (outcome.failure && ours()) {
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const ApiException &e) {
            if (e.status() == 404) {
                ChatRun &r = m_c.ensureRun(cid);
                r.pendingQuestion.reset();
                r.questionError.reset();
                m_c.redraw(cid);
                if (ChatStore *chats = m_c.context().chats) chats->setStatus(cid, QStringLiteral("done"));
                m_c.snack(gone);
            } else {
                cardBack(e.message());
            }
        } catch (...) {
            cardBack(describeError(outcome.failure));
        }
    }

    if (finishHeld(cid, stamp, &ChatRun::answering, outcome.parked.has_value(), passed)) {
        const Decision start = firstStep(m_c.ensureRun(cid), *outcome.parked);
        co_await rideOutAndSettle(cid, start);
    }
}

QCoro::Task<RoundHost::HeldPost> RoundHost::postHeld(QString conversationId,
                                                    std::function<QCoro::Task<FinalPayload>()> post)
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

bool RoundHost::finishHeld(const QString &conversationId, std::optional<quint64> stamp, bool ChatRun::*inFlight,
                           bool parked, bool passed)
{
    ChatRun &r = m_c.ensureRun(conversationId);
    if (m_c.mounted() && r.turnStamp == stamp) {
        r.*inFlight = false;
        m_c.redraw(conversationId);
    }
    if (!parked) m_c.maybeDrainQueue(conversationId);
    m_c.scrollToEnd(false);
    // A parked post is ridden out, unless the page closed or the run was stopped.
    return parked && passed && m_c.mounted() && !r.stopRequested;
}

}  // namespace qv
