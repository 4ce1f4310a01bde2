// The chat controller: the end of a turn's run, its final payload.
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

// --- final payloads ---------------------------------------------------------------------------------

void ChatController::handleFinal(std::optional<FinalPayload> payload, QString conversationId)
{
    if (m_disposed || !m_context.chats) return;
    ChatStore &chats = *m_context.chats;
    ChatRun &run = ensureRun(conversationId);
    if (payload && payload->sovereignty && m_context.sovereignty) m_context.sovereignty->setManifest(payload->sovereignty);
    if (payload) run.paused(*payload);
    if (!payload) {
        QStringList texts;
        std::optional<QString> errorId;
        for (const LoopEvent &e : run.events) {
            if (e.kind() != LoopKind::error) continue;
            if (!e.text().trimmed().isEmpty()) texts.append(e.text());
            if (!errorId && e.data().isObject()) errorId = e.errorId();
        }
        QString message = texts.join(QLatin1Char('\n'));
        if (message.isEmpty()) message = qv::tr(QStringLiteral("run_ended_unexpectedly"));
        settleWithoutAnswer(chats, conversationId, message, errorId, run.stopRequested);
        run.failed = !run.stopRequested;
        run.stopWatchdog();
        run.loop.reset();
        redraw(conversationId);
        maybeDrainQueue(conversationId);
        return;
    }
    if (payload->pendingClientTools && !payload->pendingClientTools->calls.isEmpty()) {
        // A stream may hand over calls it never drew as actions: those are drawn as
        // they run, so the trace shows and counts them as steps.
        const bool announced = batchAnnounced(run.events.list(), *payload->pendingClientTools);
        detach(roundHost().runClientTools(conversationId, *payload->pendingClientTools, payload->traceCursor, announced),
               QStringLiteral("client tools"));
        return;
    }
    if (payload->pendingApproval && !payload->pendingApproval->pending.isEmpty()) {
        run.loop.reset();
        run.pendingApproval = payload->pendingApproval;
        redraw(conversationId);
        scrollToEnd();
        return;
    }
    if (payload->pendingQuestion) {
        const PendingQuestion &q = *payload->pendingQuestion;
        run.loop.reset();
        run.pendingQuestion = q;
        run.questionError.reset();
        const bool shown = std::any_of(run.events.cbegin(), run.events.cend(), [&q](const LoopEvent &e) {
            return e.kind() == LoopKind::question && e.data().isObject() &&
                   e.data().toObject().value(QStringLiteral("question_id")).toString() == q.questionId;
        });
        if (!shown)
            run.events.append(LoopEvent(LoopKind::question, QJsonObject{{QStringLiteral("question_id"), q.questionId},
                                                                        {QStringLiteral("question"), q.question}}));
        redraw(conversationId);
        scrollToEnd();
        return;
    }
    if (roundUsedTool(payload->trace, 0)) run.usedTool = true;
    if (!payload->trace.isEmpty()) run.resumedStepCount = resumedSteps(payload->trace, run.events.list());
    if (!run.stopRequested && !payload->untakenFollowups.isEmpty()) {
        QSet<QString> known = run.injectedTurnIds;
        if (const auto c = chats.byId(conversationId)) {
            for (const ChatMessage &m : c->messages) {
                if (m.clientTurnId) known.insert(*m.clientTurnId);
            }
        }
        QJsonArray untaken;
        for (const QJsonObject &o : payload->untakenFollowups) untaken.append(o);
        run.followups += untakenNotHeld(untaken, run.followups, known);
    }
    run.failed = !payload->success;
    if (!payload->answer.trimmed().isEmpty()) {
        // A run taken up at start that ends with its answer lets its queued turn go.
        if (payload->success) run.queueAfterRecovery = false;
        chats.addMessageTo(conversationId, QStringLiteral("assistant"), payload->answer, MessageAssurance::of(*payload));
        const std::optional<QString> ack = ackFor(payload->assistantTurnId.isEmpty() ? std::nullopt
                                                                                      : std::optional<QString>(payload->assistantTurnId),
                                                  chats.byId(conversationId).has_value());
        if (ack && m_context.api) detach(m_context.api->ackTurn(conversationId, *ack), QStringLiteral("turn ack"));
        addArtifactLinks(conversationId, payload->answer);
    } else {
        chats.addMessageTo(conversationId, QStringLiteral("assistant"), noAnswerNotice(payload->stopReason), std::nullopt,
                           std::nullopt, std::nullopt, true);
    }
    chats.setStatus(conversationId, QStringLiteral("done"));
    run.stopWatchdog();
    run.loop.reset();
    run.pendingApproval.reset();
    redraw(conversationId);
    scrollToEnd();
    maybeDrainQueue(conversationId);
}

void ChatController::addArtifactLinks(const QString &conversationId, const QString &answer)
{
    const QList<ArtifactEntry> links = scanArtifactLinks(answer);
    if (links.isEmpty() || conversationId.isEmpty()) return;
    QList<QJsonObject> &files = m_state.files[conversationId];
    for (const ArtifactEntry &link : links) {
        files.removeIf([&link](const QJsonObject &f) { return f.value(QStringLiteral("path")).toString() == link.name; });
        files.append(QJsonObject{{QStringLiteral("path"), link.name},
                                 {QStringLiteral("tool"), QStringLiteral("create_document")},
                                 {QStringLiteral("href"), link.href}});
    }
    keepFiles(conversationId);
    redrawPage();
}

}  // namespace qv
