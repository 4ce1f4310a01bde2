#pragma once
// Run recovery at start: which runs the appliance still lists should be picked up
// again, per known idle conversation the newest listed run that is the waiting
// turn's own, provided the conversation still waits for an answer. The waiting turn
// is the last one begun: the directions it took while its run worked are its own.
// A turn's own run is the one it names; a turn that names none may take a listed run no turn of the
// conversation names that started after the turn was written. A run an earlier
// turn names is never taken up for a later one.

#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace qv {

// What recovery needs of a conversation.
class RecoverableChat {
public:
    struct Row {
        Row(QString role_ = {}, bool answered_ = false, std::optional<QString> runId_ = std::nullopt, qint64 at_ = 0,
            bool recorded_ = false)
            : role(std::move(role_)), answered(answered_), runId(std::move(runId_)), at(at_), recorded(recorded_)
        {
        }
        QString role;
        bool answered = false;
        // The run the message's turn names as its own (none when it names none yet).
        std::optional<QString> runId;
        qint64 at = 0;  // when the message was written, ms since the epoch; 0 when unknown
        // The message began a turn whose record the client kept (older histories keep none).
        bool recorded = false;
        // A user message that is a direction an earlier turn took while its run worked:
        // it belongs to that turn and begins none.
        bool followup = false;
    };
    virtual ~RecoverableChat() = default;
    virtual QString id() const = 0;
    virtual QList<Row> rows() const = 0;
};

// A plain RecoverableChat, for callers that have the rows at hand.
class RecoverableRows final : public RecoverableChat {
public:
    RecoverableRows(QString id, QList<Row> rows) : m_id(std::move(id)), m_rows(std::move(rows)) {}
    QString id() const override { return m_id; }
    QList<Row> rows() const override { return m_rows; }

private:
    QString m_id;
    QList<Row> m_rows;
};

struct RecoverTarget {
    QString runId;
    QString conversationId;
    bool listedDone = false;
    std::optional<QString> state;
    std::optional<QString> reason;
    std::optional<QString> loopRunId;

    // "RecoverTarget(run → conversation, listedDone: true, state: null)", for logs.
    QString toString() const;
    friend bool operator==(const RecoverTarget &, const RecoverTarget &) = default;
};

QList<RecoverTarget> pickRunsToRecover(const QJsonValue &listing, const QList<const RecoverableChat *> &chats,
                                       const QSet<QString> &busy);

// Whether the conversation's last turn (begun by its last user message that is no
// follow-up) still has no answered reply.
bool awaitingAnswer(const RecoverableChat &chat);

}  // namespace qv
