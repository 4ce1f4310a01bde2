#pragma once
// Run cards: the tool calls of one agent run with their outcomes, the lines of
// an edit preview, the security markers of the refusals the appliance reported,
// and the counts of drawn calls. Pure functions of the event list; nothing is
// stored or cached.

#include "core/run_events.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

struct ClientToolRequest;

// Declaration order is the index order.
enum class CardKind { diff, terminal, test, search, browser, tool };

// A call that never ran because it was refused: the user declined it ("BLOCKED:
// you declined …"), a rule blocked it ("BLOCKED: …"), or its capability check
// failed ("DENIED: …"). Such a card is not ok, and what it would have changed is
// not drawn as a change.
enum class CardRefusal { none, declined, blocked, denied };

// The refusal an observation text reports, if any.
CardRefusal refusalOf(const QString &observation);

struct RunCard {
    CardKind kind = CardKind::tool;
    QString tool;                        // never empty
    std::optional<QString> target;       // first present of path, file_path, command, cmd, query, url, pattern
    std::optional<QString> body;         // "content", else "patch", when text
    std::optional<QString> observation;  // the paired observation's text
    bool answered = false;               // an observation was paired (its text may be empty)
    bool ok = true;
    CardRefusal refusal = CardRefusal::none;  // set with ok false
    int step = 0;                        // index of the action event in the event list

    bool operator==(const RunCard &) const = default;
};

struct DiffLine {
    QString sign;  // "-" or "+"
    QString text;
    bool operator==(const DiffLine &) const = default;
};

struct SecurityMarker {
    QString title;                   // never empty
    std::optional<QString> detail;   // may be empty
    int step = 0;
    bool operator==(const SecurityMarker &) const = default;
};

QList<RunCard> deriveCards(const QList<LoopEvent> &events);

// The cards of deriveCards read one event at a time, for an event list that grows.
class CardTrail {
public:
    // The event at index step of the list.
    void read(int step, const LoopEvent &event);
    const QList<RunCard> &cards() const { return m_cards; }
    // Cards still waiting for their observation, in making order.
    const QList<qsizetype> &waiting() const { return m_pending; }

private:
    QList<RunCard> m_cards;
    QList<qsizetype> m_pending;  // indexes into m_cards
};
CardKind cardKind(const QString &tool, const QJsonObject &args);
QList<DiffLine> parseDiffLines(const QString &text);
QList<SecurityMarker> securityMarkers(const QList<LoopEvent> &events);
// The marker of the event at index step, if it makes one.
std::optional<SecurityMarker> securityMarker(int step, const LoopEvent &event);

// Whether the calls of a client tool request were already shown by the events:
// true when none of the request's call ids is known (empty ids do not count),
// else true when an action event holds a call with one of them.
bool batchAnnounced(const QList<LoopEvent> &events, const QStringList &requestCallIds);
bool batchAnnounced(const QList<LoopEvent> &events, const ClientToolRequest &request);

// Calls of one action event's data that are drawn: named, and neither
// "ask_user" nor "update_plan".
int stepCalls(const QJsonValue &data);
// stepCalls summed over the action events (not those of sub-agents).
int drawnCalls(const QList<LoopEvent> &events);

// The name and arguments of one tool call in either shape (flat or nested
// under "function"; arguments as an object or as JSON text).
QString callName(const QJsonValue &call);
QJsonObject callArgs(const QJsonValue &call);

}  // namespace qv
