#pragma once
// Pure pieces of the live run view: the "Thought for" duration, the identity by which
// repeated thoughts are recognised, the streamed answer split into its parts, and the
// rows of the whole view with their phases, headings and cache keys.

#include "core/event_log.h"
#include "core/run_events.h"
#include "present/answer_direction.h"
#include "present/run_cards.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace qv {

// Milliseconds as "{s}s" below a minute, else "{m}:{ss}" (rounded to whole seconds).
QString fmtDur(qint64 ms);

// A thought's text lower-cased, with whitespace runs collapsed and trimmed: two thoughts
// with the same identity are shown once.
QString thoughtIdentity(const QString &text);

// One streamed part of the answer after the last final answer.
struct LiveAnswerPart {
    int start = 0;                  // index of its first token event
    bool imageDescription = false;  // streamed under the image-description phase
    QString settled;                // everything before the last line break
    QString tail;                   // the growing last line
};

// The live answer parts of events: a phase event closes the part so far, a say or action
// event discards the tokens buffered since the last close.
QList<LiveAnswerPart> liveAnswerParts(const QList<LoopEvent> &events);

// --- the rows of the live run view ---------------------------------------

// The phases of a run, in heading order.
enum class LivePhase { recall, reasoning, working, review, security, imageDescription, answer };

// Text-table key of a phase's label ("phase_recall", ...).
QString livePhaseKey(LivePhase phase);
// The heading colour of a phase (0xRRGGBB); the answer phase takes the brand accent.
quint32 livePhaseRgb(LivePhase phase, bool dark);

enum class LiveRowKind {
    think,
    say,
    recall,
    critique,
    notice,
    mentor,
    followup,
    question,
    approvalGiven,
    error,
    subagentLine,  // a sub-agent's non-token step
    subagentLane,  // the text a sub-agent is still streaming
    answer,        // the answer as it streams in
    card,          // a tool card
    marker,        // a security marker
};

// One block of the settled live answer, ready to render as markdown.
struct LiveAnswerBlock {
    QString markdown;         // the block with direction marks
    TextDirection direction;  // its own direction, else the answer's
    bool operator==(const LiveAnswerBlock &) const = default;
};

// Identifies a row across drawings: a tag and up to two numbers ("card", step, n).
struct LiveRowKey {
    QString tag;
    int a = -1;
    int b = -1;
    bool operator==(const LiveRowKey &) const = default;
};
size_t qHash(const LiveRowKey &key, size_t seed = 0);

struct LiveRow {
    int index = 0;  // event index the row is placed at
    LivePhase phase = LivePhase::working;
    LiveRowKind kind = LiveRowKind::say;
    bool headed = false;  // a phase heading comes before this row

    // Text pieces, by kind:
    //  think: lead ("Thought for 2s", empty without ms), text
    //  question: text (the question), second (the answer, may be empty)
    //  approvalGiven: text (approved names), second (declined names); either may be empty
    //  error: text, second (the error id, empty when none)
    //  marker: text (title), second (detail, empty when none)
    //  every other kind: text
    QString lead;
    QString text;
    QString second;

    // answer: the settled blocks, the growing tail line and the directions.
    QList<LiveAnswerBlock> blocks;
    QString tail;
    TextDirection direction;      // the whole answer's
    TextDirection tailDirection;  // the tail's own, else the whole answer's

    std::optional<RunCard> card;  // card

    // The row is reused while its key and value are unchanged.
    LiveRowKey key;
    QStringList value;
};

// The rows of the live run view for an event list: event rows, live answer, open
// sub-agent lanes, tool cards and security markers, ordered by event index (ties keep
// that order), each marked when a phase heading comes before it.
QList<LiveRow> buildRows(const QList<LoopEvent> &events);

// The rows of buildRows for an event log that grows: each update reads only the
// events that came since the last one, when the log carries on the events read so
// far (else it reads the whole log again), and makes again only the rows that new
// events can still change.
class LiveRowsBuilder {
public:
    LiveRowsBuilder();
    ~LiveRowsBuilder();
    LiveRowsBuilder(const LiveRowsBuilder &) = delete;
    LiveRowsBuilder &operator=(const LiveRowsBuilder &) = delete;

    void update(const EventLog &events);
    // Forgets what was read: the next update reads the whole list (texts in another
    // language, say).
    void reset();

    const QList<LiveRow> &rows() const;
    // The leading rows that no event appended later can change: they stay as they are
    // until the builder starts over.
    int settledRows() const;
    // Rows the last update made (the others it kept as they were).
    int madeRows() const;
    // Counts the times the builder started over: rows settled before are gone.
    int startsOver() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

// What the user chose while the run was held, one line per choice in event order:
// "You approved: …" and "You declined: …" for each decision on held calls, "You
// answered: …" for each answered question. The trace shows them also while folded.
QStringList userChoices(const QList<LoopEvent> &events);

// Whitespace runs replaced by one space (not trimmed).
QString collapseSpaces(const QString &text);

}  // namespace qv
