/*
 * Composes the message and ids sent for a user turn. capabilityForSend waits briefly for the
 * server's features; buildTurnBody then lets mayOmitHistory decide whether earlier messages can
 * stay out of the text. composeTurnMessage puts the history, if needed, before the new text and
 * caps the result, and only then attaches documents in the room that remains.
 */
#include "core/history_compose.h"

#include "core/detach.h"
#include "core/json_util.h"
#include "core/server_transcript.h"
#include "core/text_cut.h"
#include "platform/clock.h"

#include <QCoroSignal>
#include <QPointer>

#include <cmath>

namespace qv {

namespace {

bool validId(const std::optional<QString> &id) { return id && isTurnId(*id); }

QString trimEnd(QString s)
{
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1).isSpace()) --n;
    s.truncate(n);
    return s;
}

QString trimStart(const QString &s)
{
    qsizetype i = 0;
    while (i < s.size() && s.at(i).isSpace()) ++i;
    return s.mid(i);
}

QString prepareUser(const QString &content)
{
    // Collapsing white space keeps each message on one line, as the "User: " and "Assistant: "
    // rows of the history need.
    const QString flat = content.simplified();
    if (flat.size() <= kUserContentCap) return flat;
    return headCut(flat, kUserContentCap) + QStringLiteral("…");
}

QString documentText(const QJsonObject &doc) { return json::textForm(doc.value(QStringLiteral("text"))); }

// The weak pointer keeps this wait from holding the gate alive once the sender has moved on. The
// clock is held by reference and must outlive the wait.
QCoro::Task<void> finishAfter(Clock &clock, std::weak_ptr<FeatureLoad> gate, std::shared_ptr<SleepCut> cut,
                              qint64 ms)
{
    co_await clock.sleepOrCut(ms, std::move(cut));
    if (auto g = gate.lock()) g->finish();
}

// Opens the gate when the load is over or after ms, whichever comes first; the
// wait ends with the gate.
void limitGate(Clock &clock, FeatureLoad *pending, const std::shared_ptr<FeatureLoad> &gate, qint64 ms)
{
    QObject::connect(pending, &FeatureLoad::finished, gate.get(), &FeatureLoad::finish);
    auto cut = std::make_shared<SleepCut>();
    QObject::connect(gate.get(), &FeatureLoad::finished, [cut] { cut->cut(); });
    detach(finishAfter(clock, gate, cut, ms), QStringLiteral("capabilityForSend"));
}

}  // namespace

void FeatureLoad::finish()
{
    if (m_finished) return;
    // Set before the signal, so a slot that calls finish() again returns at once and the signal
    // goes out a single time.
    m_finished = true;
    Q_EMIT finished();
}

TranscriptCapability capabilityFrom(const QJsonObject &features)
{
    if (features.isEmpty()) return std::nullopt;
    const QJsonValue v = features.value(QStringLiteral("server_transcript"));
    // None means the features are not known, 0 that they lack the entry. Only the number 1 counts:
    // true or "1" gives 0.
    return (v.isDouble() && v.toDouble() == 1.0) ? 1 : 0;
}

QCoro::Task<TranscriptCapability> capabilityForSend(Clock &clock, std::shared_ptr<FeatureLoad> pending,
                                                    std::function<TranscriptCapability()> reader)
{
    if (pending && !pending->isFinished()) {
        // Whichever comes first, the load or 2 s, opens the gate.
        auto gate = std::make_shared<FeatureLoad>();
        limitGate(clock, pending.get(), gate, 2'000);
        // The gate may already be open here, and awaiting a signal that has been emitted would
        // never resume.
        if (!gate->isFinished()) co_await qCoro(gate.get(), &FeatureLoad::finished);
    }
    // Read after the wait, so that features which arrived meanwhile are seen. After a timeout the
    // reader gives whatever it has by then.
    co_return reader ? reader() : std::nullopt;
}

bool mayOmitHistory(TranscriptCapability capability, const QList<ChatMessage> &messages, const QString &server)
{
    // An unknown capability fails this test too, so in doubt the history is sent.
    if (capability != 1) return false;
    qsizetype lastUser = -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        if (messages.at(i).role == QLatin1String("user")) {
            lastUser = i;
            break;
        }
    }
    if (lastUser < 0) return false;
    const ChatMessage &user = messages.at(lastUser);
    // The last user message must carry a valid turn id, a "complete" transcript and this same
    // server; a message with no server recorded counts as another one.
    if (!validId(user.userTurnId) || user.transcript != QStringLiteral("complete") || user.server != server)
        return false;
    for (qsizetype i = lastUser + 1; i < messages.size(); ++i) {
        const ChatMessage &m = messages.at(i);
        // Messages without a valid assistant turn id are passed over. The first one that has it
        // decides, and with none the history is sent.
        if (m.role == QLatin1String("user") || !validId(m.assistantTurnId)) continue;
        return m.transcript == QStringLiteral("persisted");
    }
    return false;
}

// `earlier` must not hold the message being sent: its text is added separately and would appear
// twice, and the parent id would be its own.
TurnBody buildTurnBody(TranscriptCapability capability, const QString &clientTurnId,
                       const QList<QJsonObject> &documents, const QList<ChatMessage> &earlier,
                       const QString &server, const QString &text)
{
    TurnBody body;
    body.historyOmitted = mayOmitHistory(capability, earlier, server);
    body.message = composeTurnMessage(earlier, text, documents, body.historyOmitted);
    body.clientTurnId = clientTurnId;
    body.parentTurnId = parentTurnIdFor(earlier);
    body.conversationStart = earlier.isEmpty();
    return body;
}

QString documentLeftOutLine(const QJsonObject &document)
{
    const QString name = json::textForm(document.value(QStringLiteral("name"))).simplified();
    if (name.isEmpty()) return QStringLiteral("[an attached document was left out: no room left in this message]");
    return QStringLiteral("[attached document left out, no room left in this message: %1]").arg(name);
}

QString composeTurnMessage(const QList<ChatMessage> &messages, const QString &text,
                           const QList<QJsonObject> &documents, bool historyOmitted)
{
    return attachDocuments(composeWithHistory(historyOmitted ? QList<ChatMessage>{} : messages, text), documents);
}

QString attachDocuments(const QString &base, const QList<QJsonObject> &documents)
{
    if (documents.isEmpty()) return base;

    // Documents without text add nothing, not even their separator.
    QStringList texts;
    QList<QJsonObject> withText;
    for (const QJsonObject &doc : documents) {
        const QString t = documentText(doc);
        if (t.isEmpty()) continue;
        texts.append(t);
        withText.append(doc);
    }
    if (texts.isEmpty()) return base;

    // The base is already capped, so the documents get only what it leaves of the turn budget,
    // which can be negative.
    const qsizetype budget = kTurnBudget - base.size();
    QStringList leftOut;
    QString joined;
    if (budget < kMinDocumentRoom) {
        // No room at all: the message still says which documents were not sent.
        for (const QJsonObject &doc : withText) leftOut.append(documentLeftOutLine(doc));
        return base + QStringLiteral("\n\n") + leftOut.join(QLatin1Char('\n'));
    }
    joined = texts.join(QStringLiteral("\n\n"));
    if (joined.size() > budget) {
        // A document none of whose text fits is named as left out.
        qsizetype start = 0;
        // `start` is where each text begins in `joined`, the 2 being the separator. With a budget
        // of 100 and texts of 60, 50 and 30 characters the starts are 0, 62 and 114: the second is
        // cut short, the third is named as left out.
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (start >= budget) leftOut.append(documentLeftOutLine(withText.at(i)));
            start += texts.at(i).size() + 2;
        }
        // The mark and the left-out lines come on top of the budget.
        joined = headCut(joined, budget) + kAttachmentsTruncated;
        if (!leftOut.isEmpty()) joined += QLatin1Char('\n') + leftOut.join(QLatin1Char('\n'));
    }
    return base + QStringLiteral("\n\n") + joined;
}

std::optional<QString> parentTurnIdFor(const QList<ChatMessage> &messages)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &m = messages.at(i);
        // A user message offers its client turn id, any other its assistant turn id. Invalid ids
        // are passed over, so the parent can lie further back than the last message.
        const std::optional<QString> &offered = m.role == QLatin1String("user") ? m.clientTurnId : m.assistantTurnId;
        if (validId(offered)) return offered;
    }
    return std::nullopt;
}

QString composeWithHistory(const QList<ChatMessage> &messages, const QString &text)
{
    QList<ChatMessage> kept;
    for (const ChatMessage &m : messages)
        if (!m.notice) kept.append(m);
    if (kept.isEmpty()) return capMessage(text);

    const qsizetype windowStart = kept.size() > kHistoryWindow ? kept.size() - kHistoryWindow : 0;
    QString out;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        // Only the first user message is looked at. It is quoted on its own when it falls before
        // the window; inside the window the recent part already holds it.
        if (kept.at(i).role != QLatin1String("user")) continue;
        if (i < windowStart) {
            out += kOriginalRequestOpen + QLatin1Char('\n');
            out += prepareUser(kept.at(i).content) + QLatin1Char('\n');
            out += kOriginalRequestClose + QStringLiteral("\n\n");
        }
        break;
    }
    out += kRecentOpen + QLatin1Char('\n');

    // The newest reply in the window is clipped differently, keeping more of its end. This stays
    // -1 when the window holds only user messages.
    qsizetype lastAssistant = -1;
    for (qsizetype i = kept.size() - 1; i >= windowStart; --i) {
        if (kept.at(i).role != QLatin1String("user")) {
            lastAssistant = i;
            break;
        }
    }
    for (qsizetype i = windowStart; i < kept.size(); ++i) {
        const ChatMessage &m = kept.at(i);
        const bool user = m.role == QLatin1String("user");
        out += user ? QStringLiteral("User: ") : QStringLiteral("Assistant: ");
        out += user ? prepareUser(m.content) : clipForHistory(m.content.simplified(), i == lastAssistant);
        out += QLatin1Char('\n');
    }
    out += kRecentClose + QStringLiteral("\n\n");
    // The new text goes last, where capMessage's tail part keeps its end if the whole is too long.
    out += text;
    return capMessage(out);
}

QString clipForHistory(const QString &text, bool last)
{
    if (text.size() <= kClipLimit) return text;
    constexpr qsizetype kept = kClipLimit - 19;  // 681: the mark takes the rest
    // For the last reply the tail is round(0.7 × 681) = 477 characters and the head 204; for the
    // others it is 272 and 409. Trimming around the mark can shorten both.
    const qsizetype tail = qsizetype(std::round((last ? 0.7 : 0.4) * double(kept)));
    return trimEnd(headCut(text, kept - tail)) + kClipMark + trimStart(tailCut(text, tail));
}

QString capMessage(const QString &text)
{
    if (text.size() <= kMessageCap) return text;
    return headCut(text, kCapHead) + kTrimMark + tailCut(text, kCapTail);
}

std::optional<QString> ackFor(const std::optional<QString> &assistantTurnId, bool conversationExists)
{
    // Without an existing conversation, or with an invalid id, there is nothing to acknowledge.
    if (conversationExists && validId(assistantTurnId)) return assistantTurnId;
    return std::nullopt;
}

bool historyNotSent(bool endedWithPayload, bool historyOmitted, const std::optional<QString> &echoedUserTurnId)
{
    // True when a turn that left its history out ended with a payload but no valid user turn id
    // came back.
    return endedWithPayload && historyOmitted && !validId(echoedUserTurnId);
}

}  // namespace qv
