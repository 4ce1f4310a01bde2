#pragma once
// Stop plans and send routes: how Stop stops a conversation's run, the notice of a
// run that ended without an answer, and where a typed message goes while the
// conversation's run is busy (with the one turn a conversation may hold back).

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

struct StopPlan {
    std::optional<QString> runId;  // stop this run through the appliance
    bool cancelStream = false;     // cancel the live stream instead (its cancel stops the run)

    bool nothingToStop() const { return !runId && !cancelStream; }
    friend bool operator==(const StopPlan &, const StopPlan &) = default;
};

StopPlan stopPlan(bool liveStream, const std::optional<QString> &runId);

// The notice text for a run that ended without an answer (settleWithoutAnswer,
// chat/chat_settle.h, stores it).
QString withoutAnswerNotice(const QString &text, const std::optional<QString> &errorId);

enum class SendRoute { inject, refuseQueueFull, waitWithAttachments, start };

// What the route of a typed message depends on.
struct SendSituation {
    bool working = false;      // a live stream, client tools, a ride-out or a decision being posted
    bool pending = false;      // the run holds a pending approval
    bool attachments = false;  // documents, or images while image analysis is on
    bool queued = false;       // the conversation already holds a queued turn
};

SendRoute sendRoute(const SendSituation &situation);
// Attachments count: documents, or images while image analysis is enabled.
bool countsAsAttachments(qsizetype images, qsizetype documents, bool imageAnalysis);

// The one turn a conversation holds back until its run is over.
struct QueuedTurn {
    QString chatId;
    QString text;
    QStringList images;
    QList<QJsonObject> docs;

    QueuedTurn() = default;
    QueuedTurn(QString chatId, QString text, QStringList images = {}, QList<QJsonObject> docs = {})
        : chatId(std::move(chatId)), text(std::move(text)), images(std::move(images)), docs(std::move(docs))
    {
    }
    qsizetype attached() const { return images.size() + docs.size(); }
    // As the conversation keeps it ({"text", "images", "docs"}; the conversation id
    // is the conversation's own), and read back leniently for that conversation.
    QJsonObject toJson() const;
    static QueuedTurn fromJson(const QString &chatId, const QJsonObject &o);
    friend bool operator==(const QueuedTurn &, const QueuedTurn &) = default;
};

}  // namespace qv
