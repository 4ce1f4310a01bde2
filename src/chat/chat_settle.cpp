/*
 * Settles turns that end without an answer and deletes chats. The settling functions turn an
 * outcome into a notice and a chat status in the store, while deletion acts locally first and then
 * asks the remote side in the background.
 */
#include "chat/chat_settle.h"

#include "core/detach.h"
#include "core/stop_plans.h"
#include "i18n/tr.h"
#include "state/chat_store.h"

namespace qv {

QString noAnswerNotice(const QString &stopReason)
{
    const QString reason = stopReason.trimmed();
    // A reason such as "timeout" becomes " · timeout"; a blank one makes {why} vanish from the
    // text.
    const QString why = reason.isEmpty() ? QString() : QStringLiteral(" · ") + reason;
    return qv::tr(QStringLiteral("run_no_answer")).replace(QStringLiteral("{why}"), why);
}

bool stoppedOnAppliance(const QString &stopReason) { return stopReason.trimmed() == QLatin1String("stopped"); }

void settleWithoutAnswer(ChatStore &store, const QString &conversationId, const QString &text,
                         const std::optional<QString> &errorId, bool stopped)
{
    // A stopped turn is no error, so neither a message nor a status is written.
    if (stopped) return;
    store.addMessageTo(conversationId, QStringLiteral("assistant"), withoutAnswerNotice(text, errorId), std::nullopt,
                       std::nullopt, std::nullopt, true);
    store.setStatus(conversationId, QStringLiteral("error"));
}

bool givenUp(const RideOutView &view)
{
    const auto *ended = std::get_if<RideOutEnded>(&view);
    // A ride-out that ended with the reason elsewhere does not count as given up, nor does one
    // still in progress.
    return ended && ended->reason != GiveUp::elsewhere;
}

bool settleRideOutWithoutAnswer(ChatStore &store, const QString &conversationId, bool viewShown, bool gaveUp)
{
    if (!viewShown) return false;
    store.setStatus(conversationId, gaveUp ? QStringLiteral("error") : QStringLiteral("done"));
    return true;
}

namespace {

// Both parameters are taken by value, so the detached coroutine owns them after the caller's
// references are gone.
QCoro::Task<void> deleteQuietly(RemoteChatDelete remoteDelete, QString id)
{
    try {
        co_await remoteDelete(id);
    } catch (...) {
        // The local delete stands; the appliance's copy is its own business.
    }
}

}  // namespace

bool deleteChatEverywhere(ChatStore &store, const QString &conversationId, const RemoteChatDelete &remoteDelete)
{
    // If the store deletes nothing, the remote side is not asked either.
    if (!store.deleteChat(conversationId)) return false;
    if (remoteDelete) {
        // Starting the request can throw too; the local deletion is still reported as done.
        try {
            detach(deleteQuietly(remoteDelete, conversationId), QStringLiteral("deleteChatEverywhere"));
        } catch (...) {
        }
    }
    return true;
}

}  // namespace qv
