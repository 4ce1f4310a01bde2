/*
 * Matches listed runs to conversations in several passes over the same listing. Entries in one of
 * two waiting states are indexed by run id, and each chat's rows are reduced to the runs its
 * earlier turns claim plus its last turn's own run or time. The main pass then keeps at most one
 * run per conversation, and awaitingAnswer finally drops the conversations that have their reply.
 */
#include "core/run_recovery.h"

#include "core/json_util.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <cmath>

namespace qv {

QString RecoverTarget::toString() const
{
    return QStringLiteral("RecoverTarget(") + runId + QStringLiteral(" → ") + conversationId +
           QStringLiteral(", listedDone: ") + (listedDone ? QStringLiteral("true") : QStringLiteral("false")) +
           QStringLiteral(", state: ") + state.value_or(QStringLiteral("null")) + QStringLiteral(")");
}

namespace {

// The row of the user message that begins the conversation's last turn; -1 without one.
qsizetype lastTurnRow(const QList<RecoverableChat::Row> &rows)
{
    for (qsizetype i = rows.size() - 1; i >= 0; --i)
        if (rows.at(i).role == QLatin1String("user") && !rows.at(i).followup) return i;
    return -1;
}

}  // namespace

bool awaitingAnswer(const RecoverableChat &chat)
{
    const QList<RecoverableChat::Row> rows = chat.rows();
    const qsizetype lastUser = lastTurnRow(rows);
    if (lastUser < 0) return false;
    // Rows before the last turn are not looked at, so an answered reply to an earlier turn does
    // not end the wait; an assistant row not marked answered does not either.
    for (qsizetype i = lastUser + 1; i < rows.size(); ++i)
        if (rows.at(i).role == QLatin1String("assistant") && rows.at(i).answered) return false;
    return true;
}

QList<RecoverTarget> pickRunsToRecover(const QJsonValue &listing, const QList<const RecoverableChat *> &chats,
                                       const QSet<QString> &busy)
{
    if (!listing.isArray()) return {};
    const QJsonArray entries = listing.toArray();

    QHash<QString, const RecoverableChat *> byId;
    for (const RecoverableChat *chat : chats)
        if (chat) byId.insert(chat->id(), chat);

    // A run may be listed more than once. Its waiting entry is kept here, the later one winning,
    // so that the target reports that entry's state whichever one is picked below.
    QHash<QString, QJsonObject> pending;
    for (const QJsonValue &v : entries) {
        if (!v.isObject()) continue;
        const QJsonObject e = v.toObject();
        const QString state = json::str(e, QStringLiteral("state"));
        const QJsonValue runId = e.value(QStringLiteral("run_id"));
        if ((state == QLatin1String("interrupted") || state == QLatin1String("awaiting_client_tools")) &&
            runId.isString())
            pending.insert(runId.toString(), e);
    }

    // What the conversation's waiting turn may take up: never a run an earlier turn
    // names; when it names a run of its own, any other (a turn's run may go on under
    // a new id); when it names none, one that started after the turn was written.
    struct Own {
        std::optional<QString> runId;
        QSet<QString> claimed;
        qint64 at = 0;
    };
    QHash<QString, Own> own;
    for (const RecoverableChat *chat : chats) {
        if (!chat) continue;
        const QList<RecoverableChat::Row> rows = chat->rows();
        const qsizetype lastUser = lastTurnRow(rows);
        // With no user turn this stays empty: isOwn then lets a run through, and awaitingAnswer
        // rejects the conversation at the end.
        Own o;
        // The waiting turn's own rows (its follow-ups, what it stored) name its own run.
        for (qsizetype i = 0; i < lastUser; ++i)
            if (rows.at(i).runId) o.claimed.insert(*rows.at(i).runId);
        if (lastUser >= 0) {
            o.runId = rows.at(lastUser).runId;
            // An unrecorded turn leaves at 0, which switches off the time check in isOwn.
            if (rows.at(lastUser).recorded) o.at = rows.at(lastUser).at;
        }
        own.insert(chat->id(), o);
    }
    const auto isOwn = [&own](const QString &chatId, const QString &runId, double start) {
        const Own &o = own[chatId];
        // Must come first: a run an earlier turn names is refused even when the last turn names it
        // too.
        if (o.claimed.contains(runId)) return false;
        if (o.runId) return true;
        // The start is in seconds, at in milliseconds: 1700.5 becomes 1700500 and passes for a
        // turn written at 1700400. An unknown time on either side lets the run through.
        return o.at <= 0 || start <= 0 || start * 1000.0 >= double(o.at);
    };

    struct Kept {
        QString runId;
        double start = 0;
        QJsonObject entry;
    };
    QHash<QString, Kept> kept;
    QStringList order;
    for (const QJsonValue &v : entries) {
        if (!v.isObject()) continue;
        const QJsonObject e = v.toObject();
        const auto runId = json::nonEmptyStr(e, QStringLiteral("run_id"));
        const auto chatId = json::nonEmptyStr(e, QStringLiteral("conversation_id"));
        if (!runId || !chatId) continue;
        if (!byId.contains(*chatId) || busy.contains(*chatId)) continue;
        const QJsonValue s = e.value(QStringLiteral("started_at"));
        const double start = (s.isDouble() && std::isfinite(s.toDouble())) ? s.toDouble() : 0.0;
        if (!isOwn(*chatId, *runId, start)) continue;
        const auto it = kept.constFind(*chatId);
        // Only a strictly later start replaces the kept run; on a tie, as between two runs without
        // a start, the first listed stays.
        if (it != kept.constEnd() && !(start > it->start)) continue;
        // The hash has no stable order, so targets follow the listing order of each conversation's
        // first accepted run.
        if (it == kept.constEnd()) order.append(*chatId);
        kept.insert(*chatId, Kept{*runId, start, pending.value(*runId, e)});
    }

    QList<RecoverTarget> out;
    for (const QString &chatId : order) {
        if (!awaitingAnswer(*byId.value(chatId))) continue;
        const Kept &k = kept[chatId];
        out.append(RecoverTarget{k.runId, chatId, json::flag(k.entry, QStringLiteral("done")),
                                 json::nonEmptyStr(k.entry, QStringLiteral("state")),
                                 json::nonEmptyStr(k.entry, QStringLiteral("reason")),
                                 json::nonEmptyStr(k.entry, QStringLiteral("loop_run_id"))});
    }
    return out;
}

}  // namespace qv
