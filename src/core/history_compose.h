#pragma once
// Turn composition: the message of a new run (recent history, the opening request,
// attached documents, size caps), the server-transcript capability and whether the
// history may be left out, the parent turn, the acknowledgement of an answer, the
// check for a turn whose history was left out but never echoed, and deleting a
// conversation here and on the appliance. Everything here is a free function over
// values; only capabilityForSend waits.

#include "core/conversation.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Clock;


// Overall budget of a composed message with its documents, and the caps inside it.
inline constexpr qsizetype kTurnBudget = 46'000;
inline constexpr qsizetype kMinDocumentRoom = 500;
inline constexpr qsizetype kMessageCap = 44'000;
inline constexpr qsizetype kCapHead = 31'000;
inline constexpr qsizetype kCapTail = 12'000;
inline constexpr qsizetype kHistoryWindow = 14;
inline constexpr qsizetype kUserContentCap = 1'200;
inline constexpr qsizetype kClipLimit = 700;

inline const QString kOriginalRequestOpen = QStringLiteral("[the original request that started this conversation]");
inline const QString kOriginalRequestClose = QStringLiteral("[/original request]");
inline const QString kRecentOpen = QStringLiteral(
    "[recent conversation — background; the task is the final line below. A short follow-up that ASKS for "
    "something refers to this thread, not a new subject; a bare acknowledgement (thanks / ok / good job) asks "
    "for nothing — answer it in one line and do not redo the work]");
inline const QString kRecentClose = QStringLiteral("[/recent conversation]");
inline const QString kClipMark = QStringLiteral(" [...truncated...] ");
inline const QString kTrimMark = QStringLiteral("\n …[trimmed] …\n");
inline const QString kAttachmentsTruncated = QStringLiteral("\n…[attachments truncated]");

// The server-transcript capability: 1 the appliance keeps the transcript, 0 it does
// not, none nothing known for the address in use.
using TranscriptCapability = std::optional<int>;

// The composed outgoing turn.
struct TurnBody {
    QString message;
    bool historyOmitted = false;
    QString clientTurnId;
    std::optional<QString> parentTurnId;
    bool conversationStart = false;

    friend bool operator==(const TurnBody &, const TurnBody &) = default;
};

// One load of the feature list that senders may wait for. The loader calls finish()
// once the load is over, whether it worked or not.
class FeatureLoad : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isFinished() const { return m_finished; }
    void finish();

Q_SIGNALS:
    void finished();

private:
    bool m_finished = false;
};

TranscriptCapability capabilityFrom(const QJsonObject &features);

// Waits for the pending load at most 2 s (on the given clock, which outlives the
// wait), then gives what the reader gives at that moment.
QCoro::Task<TranscriptCapability> capabilityForSend(Clock &clock, std::shared_ptr<FeatureLoad> pending,
                                                    std::function<TranscriptCapability()> reader);

bool mayOmitHistory(TranscriptCapability capability, const QList<ChatMessage> &messages, const QString &server);

// Documents are the composer's attachment maps; their "text" is sent and their
// "name" names one that finds no room.
TurnBody buildTurnBody(TranscriptCapability capability, const QString &clientTurnId,
                       const QList<QJsonObject> &documents, const QList<ChatMessage> &earlier,
                       const QString &server, const QString &text);
QString composeTurnMessage(const QList<ChatMessage> &messages, const QString &text,
                           const QList<QJsonObject> &documents, bool historyOmitted);
// The documents' texts after base, within the 46,000-character budget: cut with a
// mark when longer, and a line for each document that finds no room at all.
QString attachDocuments(const QString &base, const QList<QJsonObject> &documents);
std::optional<QString> parentTurnIdFor(const QList<ChatMessage> &messages);
QString composeWithHistory(const QList<ChatMessage> &messages, const QString &text);
QString clipForHistory(const QString &text, bool last);
QString capMessage(const QString &text);

// The line that stands for a document that found no room in the message.
QString documentLeftOutLine(const QJsonObject &document);

// The assistant turn id to acknowledge for an answer, or none.
std::optional<QString> ackFor(const std::optional<QString> &assistantTurnId, bool conversationExists);

bool historyNotSent(bool endedWithPayload, bool historyOmitted, const std::optional<QString> &echoedUserTurnId);

}  // namespace qv
