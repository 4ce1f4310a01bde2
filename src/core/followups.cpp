/*
 * Moves typed follow-ups between rows, chat messages and the next turn, without changing the lists
 * passed in. followupOf reads a follow-up event into a frame; takeIntoChat matches such frames to
 * waiting rows, and resumedEvents uses their step to place them among a trace's thoughts. Rows
 * that stay untaken go through untakenToNext, which joins their texts with asNextTurn.
 */
#include "core/followups.h"

#include "core/json_util.h"
#include "core/model_wait.h"

#include <QJsonObject>

namespace qv {

namespace {

bool same(const QString &id, const QString &clientTurnId, const QString &otherId, const QString &otherTurnId)
{
    // Either id is enough for a match, but an empty one never counts, or two rows that both lack
    // an id would be taken for the same follow-up.
    return (!id.isEmpty() && id == otherId) || (!clientTurnId.isEmpty() && clientTurnId == otherTurnId);
}

QString textOrEmpty(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

}  // namespace

std::optional<FollowupFrame> followupOf(const LoopEvent &event)
{
    if (event.kind() != LoopKind::followup) return std::nullopt;
    const QJsonObject data = event.data().isObject() ? event.data().toObject() : QJsonObject{};
    FollowupFrame frame;
    frame.id = textOrEmpty(data, QStringLiteral("id"));
    frame.clientTurnId = textOrEmpty(data, QStringLiteral("client_turn_id"));
    frame.text = textOrEmpty(data, QStringLiteral("text"));
    frame.step = json::wholeOf(data.value(QStringLiteral("step")));
    return frame;
}

QList<FollowupFrame> takenFollowups(const QList<LoopEvent> &events)
{
    QList<FollowupFrame> out;
    for (const LoopEvent &e : events)
        if (auto f = followupOf(e)) out.append(*f);
    return out;
}

QSet<QString> drawnInTrace(const QList<LoopEvent> &events)
{
    QSet<QString> out;
    for (const FollowupFrame &f : takenFollowups(events))
        if (!f.clientTurnId.isEmpty()) out.insert(f.clientTurnId);
    return out;
}

std::pair<QList<TakenTurn>, FollowupRows> takeIntoChat(const FollowupRows &rows, const QList<FollowupFrame> &frames,
                                                       const QSet<QString> &inChat)
{
    FollowupRows next = rows;
    QSet<QString> seen = inChat;
    QList<TakenTurn> out;
    for (const FollowupFrame &frame : frames) {
        std::optional<FollowupRow> found;
        for (FollowupRow &row : next) {
            if (row.state == FollowupState::waiting && same(row.id, row.clientTurnId, frame.id, frame.clientTurnId)) {
                // The row is copied before its state changes. Only waiting rows match, so a
                // repeated frame cannot take the same row twice.
                found = row;
                row = row.withState(FollowupState::taken);
                break;
            }
        }
        const QString turnId = found ? found->clientTurnId : frame.clientTurnId;
        // The row's turn id wins over the frame's. Without an id, or with one already in the chat
        // or stored earlier in this pass, no message is added, yet the matched row stays marked as
        // taken.
        if (turnId.isEmpty() || seen.contains(turnId)) continue;
        seen.insert(turnId);
        out.append(TakenTurn{found ? found->text : frame.text, turnId});
    }
    return {out, next};
}

FollowupRows untakenNotHeld(const QJsonArray &serverRows, const FollowupRows &rows, const QSet<QString> &known)
{
    FollowupRows added;
    for (const QJsonValue &v : serverRows) {
        const QJsonObject o = v.toObject();
        const QString id = json::anyText(o, QStringLiteral("id"));
        const QString turnId = json::anyText(o, QStringLiteral("client_turn_id"));
        const QString text = json::anyText(o, QStringLiteral("text"));
        if (text.trimmed().isEmpty()) continue;
        auto held = [&](const FollowupRows &list) {
            for (const FollowupRow &r : list)
                if (same(id, turnId, r.id, r.clientTurnId)) return true;
            return false;
        };
        // Rows in any state count as held, taken ones too. Checking `added` as well keeps a
        // follow-up listed twice by the server from getting two rows.
        if (held(rows) || held(added)) continue;
        if (!turnId.isEmpty() && known.contains(turnId)) continue;
        added.append(FollowupRow(id, turnId, text, FollowupState::waiting));
    }
    return added;
}

std::optional<std::pair<FollowupRows, QString>> untakenToNext(const FollowupRows &rows,
                                                               const std::optional<QString> &queuedText)
{
    // The queued text goes first, so it leads the joined turn ahead of the follow-ups.
    QList<std::optional<QString>> texts{queuedText};
    FollowupRows next;
    bool any = false;
    for (const FollowupRow &row : rows) {
        // A row whose withdrawal is still being asked stays as it is, since the answer may yet
        // remove it.
        if (row.state == FollowupState::waiting && row.withdraw != FollowupWithdraw::asking) {
            any = true;
            texts.append(row.text);
            next.append(row.withState(FollowupState::next));
        } else {
            next.append(row);
        }
    }
    if (!any) return std::nullopt;
    return std::make_pair(next, asNextTurn(texts));
}

QString asNextTurn(const QList<std::optional<QString>> &texts)
{
    QStringList parts;
    for (const auto &t : texts) {
        // Blank or missing texts are skipped so that they leave no stray separator: "a ", none and
        // "b" give "a", an empty line, "b".
        const QString trimmed = t.value_or(QString()).trimmed();
        if (!trimmed.isEmpty()) parts.append(trimmed);
    }
    return parts.join(QStringLiteral("\n\n"));
}

QList<LoopEvent> resumedEvents(const QList<LoopEvent> &announcements, const QJsonArray &trace, qint64 traceCursor)
{
    const QList<LoopEvent> shown = withoutModelWait(announcements);
    QList<bool> placed(shown.size(), false);
    QList<LoopEvent> out;
    const qint64 length = trace.size();
    for (qint64 i = std::max<qint64>(traceCursor, 0); i < length; ++i) {
        for (qsizetype a = 0; a < shown.size(); ++a) {
            if (placed[a]) continue;
            const auto frame = followupOf(shown.at(a));
            if (!frame) continue;
            // A follow-up goes before the first step shown at or after its own. With three steps,
            // cursor 1 and step 2, thought 1 comes first, then the follow-up, then thought 2; step
            // 0 would land before thought 1. A missing step counts as `length`, which i never
            // reaches.
            if (frame->step.value_or(length) <= i) {
                out.append(shown.at(a));
                placed[a] = true;
            }
        }
        const QString thought =
            json::anyText(trace.at(i).toObject(), QStringLiteral("thought")).trimmed();
        if (!thought.isEmpty()) out.append(LoopEvent(LoopKind::think, thought));
    }
    // What is left keeps its order at the end: announcements that are not follow-ups, and
    // follow-ups without a step or with one past the trace.
    for (qsizetype a = 0; a < shown.size(); ++a)
        if (!placed[a]) out.append(shown.at(a));
    return out;
}

}  // namespace qv
