#pragma once
// The run record of one conversation (ChatRun): everything the chat controller
// knows about that conversation's agent activity: the live stream, the events of
// the current turn, what the appliance waits for, follow-ups and the one queued
// turn, ride-out and model-wait state, the round preview, the stall watchdog, the
// stamps that let late answers see they are stale. What the thread shows of the
// finished turns is their records in the history, never this memory. Records are made empty on first use by the controller and live as long
// as it does; one is never removed, also not when its conversation is deleted.
//
// The derived states (working, busy, holdsChat, over, ended, waitingForModel) are
// plain reads of the fields. All access is on the controller's event loop.

#include "chat/chat_ports.h"
#include "core/conversation.h"
#include "core/event_log.h"
#include "core/followups.h"
#include "core/model_wait.h"
#include "core/models.h"
#include "core/ride_out.h"
#include "core/round_preview.h"
#include "core/run_events.h"
#include "core/stop_plans.h"
#include "core/supervision_net.h"
#include "core/turn_record.h"
#include "present/kept_turns.h"
#include "present/question_reply.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Clock;
class LoopRun;

// The silence after which a live stream counts as stalled, and the watchdog's tick.
inline constexpr qint64 kChatStallAfterMs = 150'000;
inline constexpr qint64 kChatWatchdogTickMs = 5'000;

// What the send road remembers of a started turn for the transcript echo.
struct SentTurn {
    QString clientTurnId;
    bool historyOmitted = false;
    QString server;  // the API base address the turn was sent to

    friend bool operator==(const SentTurn &, const SentTurn &) = default;
};

// The identity of a stop request in flight: compared by pointer, never by value.
using StopToken = std::shared_ptr<const int>;

class ChatRun {
public:
    // The clock reads the time of beats and stamps; the timers make the watchdog.
    ChatRun(const Clock &clock, TimerPort &timers);
    ~ChatRun();
    ChatRun(const ChatRun &) = delete;
    ChatRun &operator=(const ChatRun &) = delete;

    // --- fields, in the order the chat page describes them -----------------------
    std::shared_ptr<LoopRun> loop;         // the live stream of the run, or none
    EventLog events;                       // the current turn's events, in arrival order (shared with its views)
    std::optional<QString> workspace;      // the folder the current turn runs in
    std::optional<QString> model;          // the conversation's model at turn start
    std::optional<PendingApproval> pendingApproval;
    bool approving = false;                // an approval answer is in flight
    std::optional<QMap<QString, bool>> keptDecisions;  // decisions of an answer that came back
    std::optional<QStringList> keptAlways;
    std::optional<QString> approvalError;
    std::optional<QueuedTurn> queued;      // the conversation's one queued turn
    // The queued turn came back from the history at start and no recovered run is
    // before it: it waits for the user's Send rather than going by itself.
    bool queuedHeld = false;
    FollowupRows followups;                // directions typed while the run works
    std::optional<PendingQuestion> pendingQuestion;
    bool answering = false;                // a question answer is in flight
    std::optional<QString> questionError;
    std::optional<QuestionReply> keptReply;
    StopToken stopToken;                   // a stop request still in flight; none when none
    std::optional<qint64> lastBeat;        // monotonic ms of the last sign of life
    std::unique_ptr<PeriodicTimer> watchdog;
    bool stalled = false;
    bool toolsRunning = false;
    bool ridingOut = false;
    qint64 rideOutGeneration = 0;
    std::optional<RideOutView> rideOutView;
    std::optional<SentRound> lastRound;
    std::optional<ModelWait> modelWait;
    std::unique_ptr<ModelWaitPoll> modelWaitPoll;
    std::unique_ptr<RoundPreview> preview;
    PreviewShown previewShown;
    std::optional<QString> turnRunId;
    QStringList learnedRunIds;             // each non-empty id once, in the order learnt
    // A number that changes with every new turn (never the same twice in a process);
    // asynchronous work compares it to tell whether its turn is still current.
    std::optional<quint64> turnStamp;
    // When the current turn started, on the clock's wall time: the live trace times
    // the turn from it, however often the trace is built anew.
    std::optional<qint64> turnStartedAtMs;
    bool stopRequested = false;
    std::optional<QString> runId;
    bool historyUnsent = false;
    std::optional<SentTurn> sentTurn;
    std::optional<int> turnStartCount;
    // The client turn id of the user message that began the current turn: its record
    // is found by it (none for a turn an older client began; turnStartCount counts then).
    std::optional<QString> turnId;
    // While a followed run replays: how many steps the trace held, and how far the
    // replay has matched them.
    std::optional<qsizetype> replayHeld;
    ReplayCursor replayCursor;
    bool failed = false;
    QSet<QString> injectedTurnIds;         // never cleared
    bool usedTool = false;
    qint64 resumedStepCount = 0;
    std::optional<QString> lastSentText;
    bool starting = false;                 // a turn is being started; its stream does not exist yet
    // The turn's start has not reached the appliance and waits to try again: the
    // ride-out line says so, and no trace is drawn as if the run were thinking.
    bool unreached = false;
    // The current turn's record in the history follows this record: set when this
    // process begins or takes up the turn, or settles it at start.
    bool recording = false;
    // The history's last turn came back without an end: start-up takes its run up
    // where the appliance lists it, or says it could not be continued.
    bool openAtStart = false;
    // The run was taken up at start: a queued turn behind it goes once it ends with
    // its answer; when it ends otherwise, the turn waits for the user's Send.
    bool queueAfterRecovery = false;

    // --- derived states ----------------------------------------------------------
    // A live stream, client tools running, a ride-out, or an answer or approval in flight.
    bool working() const;
    // Working, or starting.
    bool busy() const;
    // Busy, or a pending approval, a pending question or a queued turn.
    bool holdsChat() const;
    // Not working and nothing pending (a queued turn and starting do not count).
    bool over() const;
    // None unless over; then stopped when the turn's record says so (recorded: its
    // state), else failed or worked.
    std::optional<TurnEnd> ended(std::optional<TurnState> recorded = std::nullopt) const;
    bool waitingForModel() const;

    // --- operations --------------------------------------------------------------
    // A sign of life: lastBeat becomes now; a stalled run is no longer stalled.
    void beat();
    // Beats, then starts the watchdog unless one runs (a running one keeps its callbacks).
    void startWatchdog(std::function<bool()> isMounted, std::function<void()> onStall);
    // Cancels the watchdog; clears lastBeat and stalled.
    void stopWatchdog();
    // One watchdog tick (the timer calls it every 5 s).
    void watchdogTick();
    // The ride-out generation moves on; ridingOut and rideOutView are cleared.
    void endRideOut();
    void endModelWait();
    // Ends the round preview, keeping the events it added.
    void endPreview();
    // A new turn: ride-out and model wait ended, the turn's run ids and tool use
    // forgotten, a new turn stamp and the turn's start time (now).
    void newTurn();
    // The run is followed again (taken up at start, re-attached): the trace shown so
    // far stays, and the steps the run replays that it holds are not drawn twice.
    void startReplay();
    // Whether a step the followed run sent is one of the trace's already (and moves
    // past it); false once a step is new or no replay is under way.
    bool replayed(const LoopEvent &step);
    void endReplay();
    // The turn is over and its record keeps what it showed: a finished turn's events
    // are let go (the thread draws it from its record); failed is cleared in every
    // case, and the record is no longer followed.
    void settleTurn();
    // A payload's non-empty run id becomes turnRunId.
    void paused(const FinalPayload &payload);
    // Adds each id that is neither none nor empty to learnedRunIds.
    void learn(const QList<std::optional<QString>> &ids);

    // The learnt run ids as a ride-out target.
    RideOutTarget learnedTarget() const;

    const Clock &clock() const { return m_clock; }

private:
    const Clock &m_clock;
    TimerPort &m_timers;
    std::function<bool()> m_isMounted;
    std::function<void()> m_onStall;
};

// A fresh turn stamp (process-wide, strictly increasing).
quint64 nextTurnStamp();

}  // namespace qv
