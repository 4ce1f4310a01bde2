#include "chat/turn_keeping.h"

#include "core/stream.h"
#include "core/turn_record.h"
#include "present/kept_turns.h"
#include "present/run_cards.h"

#include <algorithm>

namespace qv {

namespace {

// Whether the turn's latest tool step is one the user declined and nothing ran after.
bool endsOnDecline(const EventLog &events)
{
    for (qsizetype i = events.size() - 1; i >= 0; --i) {
        const LoopEvent &e = events.at(i);
        if (e.kind() == LoopKind::action) return false;
        if (e.kind() != LoopKind::observe) continue;
        const QJsonValue observation = e.data().toObject().value(QStringLiteral("observation"));
        return refusalOf(observation.toString()) == CardRefusal::declined;
    }
    return false;
}

}  // namespace

std::optional<TurnEvent> turnEventOf(const ChatRun &run, std::optional<TurnState> recorded, bool answered,
                                     bool closing)
{
    if (run.pendingApproval) return TurnEvent::approvalAsked;
    if (run.pendingQuestion) return TurnEvent::questionAsked;
    if (run.rideOutView && std::holds_alternative<RideOutEnded>(*run.rideOutView)) return TurnEvent::endLine;
    const bool view = run.rideOutView && !std::holds_alternative<RideOutModelWait>(*run.rideOutView);
    if (run.unreached || run.ridingOut || view) return TurnEvent::ridingOut;
    if (run.working() || (run.starting && !closing))
        return endsOnDecline(run.events) ? TurnEvent::workingAfterDecline : TurnEvent::working;
    if (recorded == TurnState::stopped) return TurnEvent::stopped;
    if (run.failed) return TurnEvent::failed;
    if (answered) return TurnEvent::answered;
    if (closing) return TurnEvent::over;
    return std::nullopt;
}

std::optional<int> recordedAt(const ChatRun &run, const QList<ChatMessage> &messages)
{
    if (const std::optional<int> at = turnWithId(messages, run.turnId)) return turnBeginning(messages, *at);
    if (run.turnId || !run.turnStartCount) return std::nullopt;
    return turnBeginning(messages, std::min(*run.turnStartCount, int(messages.size())) - 1);
}

std::optional<TurnState> currentState(const ChatRun &run, const QList<ChatMessage> &messages)
{
    const std::optional<int> at = recordedAt(run, messages);
    if (!at || !messages.at(*at).turn) return std::nullopt;
    return messages.at(*at).turn->state;
}

bool stoppedNow(const ChatRun &run, const QList<ChatMessage> &messages)
{
    return !run.working() && currentState(run, messages) == TurnState::stopped;
}

std::optional<TurnRecord> toldRecord(const ChatRun &run, const QList<ChatMessage> &messages, int at, TurnEvent event)
{
    if (!run.recording) return std::nullopt;
    TurnRecord record = messages.at(at).turn.value_or(TurnRecord());
    record.state = nextTurnState(record.state, event);
    return record;
}

std::optional<TurnRecord> nextRecord(const ChatRun &run, const QList<ChatMessage> &messages, int at, bool closing)
{
    const std::optional<TurnRecord> &prior = messages.at(at).turn;
    // A new turn settles only a turn without an end; an ended one keeps its record.
    if (closing && prior && prior->ended()) return std::nullopt;
    const int end = turnSpanEnd(messages, at);
    const bool answered = std::any_of(messages.cbegin() + at + 1, messages.cbegin() + end,
                                      [](const ChatMessage &m) { return m.role == QLatin1String("assistant"); });
    TurnRecord record = prior.value_or(TurnRecord());
    if (const std::optional<TurnEvent> event = turnEventOf(run, prior ? std::optional(prior->state) : std::nullopt, answered, closing))
        record.state = nextTurnState(record.state, *event);
    if (const auto *ended = run.rideOutView ? std::get_if<RideOutEnded>(&*run.rideOutView) : nullptr)
        record.end = giveUpName(ended->reason);
    std::optional<QString> runId = run.turnRunId ? run.turnRunId : run.runId;
    if (!runId && run.loop) runId = run.loop->runId();
    if (runId && !runId->isEmpty()) record.runId = runId;
    record.steps = keptTrace(record.steps, keptSteps(run.events.list()));
    record.usedTool = run.usedTool;
    record.resumed = int(std::clamp<qint64>(run.resumedStepCount, 0, 1'000'000));
    return record;
}

OpenTurnEnd openTurnEnd(bool listed, bool runKnown)
{
    if (!listed) return OpenTurnEnd{GiveUp::noAnswer, false};
    return OpenTurnEnd{runKnown ? GiveUp::lost : GiveUp::neverSent, true};
}

void takeUpRecords(ChatRun &run, const QList<ChatMessage> &messages)
{
    // The earlier turns are drawn from their records; the last one, when it was
    // stopped, ended on its end line or has no end, is the run's current turn.
    const std::optional<int> last = lastRecorded(messages);
    if (!last) return;
    const TurnRecord &record = *messages.at(*last).turn;
    // The current turn's trace, as it was shown.
    const auto takeTrace = [&run, &record] {
        run.events = EventLog(stepsFromRecord(record.steps));
        run.usedTool = record.usedTool;
        run.resumedStepCount = record.resumed;
    };
    const auto takeTurn = [&] {
        run.turnStartCount = int(messages.size());
        run.turnId = messages.at(*last).clientTurnId;
        run.turnRunId = record.runId;
    };
    if (endsUnreached(messages)) {
        // The last turn ended on its end line (the server was not reached, or its task
        // could not be continued): the line and Run again stay.
        run.rideOutView = RideOutEnded{giveUpNamed(record.end)};
        takeTurn();
        takeTrace();
        run.failed = record.end == QLatin1String("lost");
        return;
    }
    if (endsStopped(messages)) {
        // The last turn was stopped and nothing came after: it stays the current one,
        // with its marker and Run again.
        takeTurn();
        takeTrace();
        return;
    }
    if (!record.ended()) {
        // The last turn had no end when the client went: start-up settles it.
        takeTurn();
        takeTrace();
        run.runId = record.runId;
        run.openAtStart = true;
    }
}

}  // namespace qv
