#pragma once
// Settling a conversation in the store after its run: the notice of a run that
// ended without an answer, the end of a ride-out without one, and deleting a
// conversation here and on the appliance.

#include "core/ride_out.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

class ChatStore;

// Adds the warning notice for a run that ended without an answer and marks the
// conversation "error", unless the user stopped the run. The notice text is
// withoutAnswerNotice (core/stop_plans.h).
void settleWithoutAnswer(ChatStore &store, const QString &conversationId, const QString &text,
                         const std::optional<QString> &errorId, bool stopped);
// The notice stored for a run that finished without an answer, with its stop
// reason (none when blank).
QString noAnswerNotice(const QString &stopReason);
// Whether a finished run's stop reason says it was stopped (by this client at
// its close, or by another one) rather than finished or failed.
bool stoppedOnAppliance(const QString &stopReason);

// Whether the ride-out's last view says the run was given up on (not an offer to
// follow it again, nor a run that goes on in another window).
bool givenUp(const RideOutView &view);
// With a view left on screen the answer is yes and the conversation is "done", or
// "error" when the run was given up on (givenUp).
bool settleRideOutWithoutAnswer(ChatStore &store, const QString &conversationId, bool viewShown, bool gaveUp = false);

// Deletes the conversation from the store and, when the store agreed, starts the
// appliance's delete without waiting (its failures are ignored).
using RemoteChatDelete = std::function<QCoro::Task<void>(QString conversationId)>;
bool deleteChatEverywhere(ChatStore &store, const QString &conversationId, const RemoteChatDelete &remoteDelete);

}  // namespace qv
