#pragma once
// The stored records of a conversation history: Conversation and ChatMessage,
// with their lenient JSON readers and ordered JSON writers.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/turn_state.h"

#include <optional>

namespace qv {

// How far one user turn got, kept on the message that began it: its state, the run
// it drove and the trace that was shown for it (the steps that ran on this machine
// and what came of them), written as each step happens. Absent in older histories.
struct TurnRecord {
    // Changed only through nextTurnState.
    TurnState state = TurnState::sent;
    // Why a turn that ended on its end line ended there ("lost", "timeout",
    // "failed", "elsewhere"); none otherwise.
    std::optional<QString> end;
    std::optional<QString> runId;
    QJsonArray steps;  // the trace's events, each {"kind", "data"}
    bool usedTool = false;
    int resumed = 0;  // steps the server ran that the trace does not hold
    // The client turn ids of the directions the user typed while the run worked and
    // the run took: their messages belong to this turn.
    QStringList followups;

    // Whether the turn came to an end (an answer, a failure, a stop, its end line).
    bool ended() const;
    // None unless v is an object with a text "state" (a state of another name reads
    // as "left": the turn ended).
    static std::optional<TurnRecord> fromJson(const QJsonValue &v);
    QJsonObject toJson() const;

    friend bool operator==(const TurnRecord &, const TurnRecord &) = default;
};

struct ChatMessage {
    QString role = QStringLiteral("user");
    QString content;
    qint64 at = 0;
    std::optional<QStringList> images;
    std::optional<QString> verdict;
    std::optional<QString> modelUsed;
    std::optional<QString> mentorModel;
    std::optional<double> confidence;
    bool mentorConsulted = false;
    std::optional<QString> clientTurnId;
    std::optional<QString> userTurnId;
    std::optional<QString> assistantTurnId;
    std::optional<QString> transcript;
    std::optional<QString> server;
    std::optional<QString> runId;
    bool notice = false;
    // On a user message that began a turn: how far that turn got.
    std::optional<TurnRecord> turn;

    static ChatMessage fromJson(const QJsonObject &o);
    QJsonObject toJson() const;
    // The JSON text, members in their documented order.
    void writeJson(QByteArray &out) const;

    friend bool operator==(const ChatMessage &, const ChatMessage &) = default;
};

struct Conversation {
    QString id;
    QString title = QStringLiteral("New chat");
    std::optional<QString> workspace;
    std::optional<QString> model;
    QList<ChatMessage> messages;
    qint64 updatedAt = 0;
    bool pinned = false;
    // The turn the user typed while a run worked, not sent yet ({"text", "images",
    // "docs"}): it comes back queued at the next start. Absent in older histories.
    std::optional<QJsonObject> queued;
    // The files the conversation's runs wrote ({"path", "tool", "preview"} or
    // {"path", "tool": "create_document", "href"}), oldest first, for the artifact
    // panel. Absent in older histories.
    QList<QJsonObject> files;
    std::optional<QString> status;  // transient run status, never stored

    // Reads leniently. Older histories mark the message a stopped turn, or one that
    // ended on its end line, ended on ("stopped", "unreached", with the stopped
    // run's "run_id"): those marks are read into the turn's record, never written.
    // `droppedMessages`, when given, receives how many elements of
    // "messages" could not be read (not objects), plus one when "messages" is
    // present but not a list.
    static Conversation fromJson(const QJsonObject &o, int *droppedMessages = nullptr);
    QJsonObject toJson() const;
    void writeJson(QByteArray &out) const;

    friend bool operator==(const Conversation &, const Conversation &) = default;
};

// The JSON text of a list of conversations (members in their documented order).
QByteArray encodeConversations(const QList<Conversation> &chats);

// The lenient reading of a stored time: a whole number as it is, another number
// cut toward zero, a text holding a 64-bit integer (decimal, or hexadecimal after
// "0x"; a sign and surrounding white space allowed), anything else 0.
qint64 lenientInteger(const QJsonValue &v);

}  // namespace qv
