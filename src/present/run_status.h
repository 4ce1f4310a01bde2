#pragma once
// What the compact status line and the live footer of a working run say: the one-line
// label of an event, the peek at its text, the tail of the answer streaming in, the step
// counts, the figures, and the footer's quiet clock with its activity probes, written as
// pure functions over a small immutable state.

#include "core/event_log.h"
#include "core/run_events.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The one-line label of an event ("Thinking", "Using fs · read file", …).
QString labelFor(const LoopEvent &event);
// A tool name made readable: "_" becomes a space, then "." becomes " · ".
QString prettyToolName(const QString &tool);

// A one-line preview of an event's text: leading whitespace removed, the first 400
// units kept, whitespace runs collapsed, trimmed.
QString statusPeek(const QString &text);

// The tail of the answer streaming in after the last final answer: tokens since the
// last phase, say or action event, collapsed and trimmed; beyond 320 units "…" and
// the last 320.
QString liveAnswerTail(const QList<LoopEvent> &events);

// Tool steps of an event list: the drawn calls of each action event and of each
// sub-agent event whose inner kind is "action" (its "payload").
int runSteps(const QList<LoopEvent> &events);
// The same for one event.
int eventSteps(const LoopEvent &event);

// runSteps and the taken follow-ups' texts (trimmed, the empty ones left out) of an
// event log that grows: each update reads only the events that came since the
// last, when the log carries on the events read (else the whole log).
class RunTally {
public:
    void update(const EventLog &events);
    int steps() const { return m_steps; }
    const QStringList &taken() const { return m_taken; }

private:
    EventCursor m_read;
    int m_steps = 0;
    QStringList m_taken;
};
// Tool steps of the appliance's trace that the events do not already show (never
// below 0).
int resumedSteps(const QList<QJsonObject> &trace, const QList<LoopEvent> &events);
// Whether the trace entries from cursor on (from the start when cursor is negative)
// hold a tool call other than "ask_user".
bool roundUsedTool(const QList<QJsonObject> &trace, qint64 cursor);

// Whole seconds from startMs to nowMs, never below 0.
qint64 elapsedSeconds(qint64 startMs, qint64 nowMs);
// "{steps} step" / "{steps} steps" / empty for 0.
QString stepsText(int steps);
// The status line's figures: "1 step · 75s", "0s".
QString statusFigures(int steps, qint64 elapsedSec);
// The footer's time: "{e}s" below a minute, else "{m}m {ss}s" ("1m 15s").
QString footerTime(qint64 elapsedSec);
// The footer's figures: "1 step · 1m 15s", "45s".
QString footerFigures(int steps, qint64 elapsedSec);

// The status line's label with its trailing "…" (none when the run waits for a busy model).
QString statusLabel(const QList<LoopEvent> &events, bool modelBusy);
// Whether the answer is streaming: the last event is a token or a phase event.
bool answerStreaming(const QList<LoopEvent> &events);
// What the status line shows under its label.
struct StatusLineText {
    QString label;
    QString figures;
    QString peek;  // empty: no peek line
    QString tail;  // empty: no tail line
    friend bool operator==(const StatusLineText &, const StatusLineText &) = default;
};
StatusLineText statusLineText(const QList<LoopEvent> &events, bool modelBusy, int extraSteps, qint64 elapsedSec);

// --- the live footer's quiet clock -----------------------------------------------

inline constexpr qint64 kFooterTickMs = 1'000;
inline constexpr qint64 kQuietProbeAfterSec = 120;
inline constexpr qint64 kProbeEveryMs = 15'000;

// The footer's state between ticks. Times are on the monotonic clock.
struct FooterState {
    qint64 lastActivityMs = 0;            // the last sign of activity
    std::optional<int> count;             // events last seen; none before the first tick
    std::optional<qint64> nextProbeMs;    // the probe timer: when the next probe goes out
    std::optional<QJsonObject> answer;    // the last activity answer
    bool probed = false;                  // an answer (or its failure) came in this quiet spell
    bool probeFailed = false;             // the last probe brought no answer

    // A new footer, created at nowMs.
    static FooterState fresh(qint64 nowMs);
    // Whole seconds since the last sign of activity.
    qint64 quietSeconds(qint64 nowMs) const;
    bool probing() const { return nextProbeMs.has_value(); }
    friend bool operator==(const FooterState &, const FooterState &) = default;
};

struct FooterInputs {
    int eventCount = 0;
    bool clientToolsRunning = false;
    bool modelBusy = false;
};

struct FooterTick {
    FooterState state;
    bool probeNow = false;  // send one probe now
};

// One tick at nowMs: new events, local tools running or a busy model restart the quiet
// clock; a quiet spell below 120 s forgets the probe timer and the answer; from 120 s a
// probe goes out at once and then every 15 s.
FooterTick footerTick(const FooterState &state, const FooterInputs &inputs, qint64 nowMs);
// The state once a probe's answer (none: it failed) came in.
FooterState footerProbeAnswered(const FooterState &state, const std::optional<QJsonObject> &answer);

enum class NoteLook { neutral, warning };
enum class NoteIcon { mind, clock };

// The note under the footer's first line during a quiet spell.
struct FooterNote {
    QString key;
    std::optional<qint64> n;  // the placeholder {n}, when the text has one
    NoteLook look = NoteLook::neutral;
    NoteIcon icon = NoteIcon::clock;
    bool processing = false;

    QString text() const;  // in the current language
    friend bool operator==(const FooterNote &, const FooterNote &) = default;
};
// None while the quiet spell is below 120 s.
std::optional<FooterNote> footerNote(const FooterState &state, qint64 nowMs);

}  // namespace qv
