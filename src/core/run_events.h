#pragma once
// Run events: the record of one event of an agent run, the closed set of event
// kinds, the mapping from the appliance's event names and the accessors through
// which the rest of the client reads an event's data.

#include <QByteArray>
#include <QByteArrayView>
#include <QExplicitlySharedDataPointer>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace qv {

// Declaration order is fixed: views switch on it and sort by it.
enum class LoopKind {
    think,
    token,
    subagent,
    phase,
    say,
    action,
    observe,
    recall,
    critique,
    policyDenied,
    breakglassDenied,
    secretBlocked,
    egressDenied,
    approvalRequired,
    sovereignty,
    notice,
    mentor,
    followup,
    question,
    approvalGiven,
    modelBusy,
    finalAnswer,
    error,
    message,
};

// The kind's own name, as written in the code ("policyDenied").
QString loopKindName(LoopKind kind);

class LoopEvent {
public:
    LoopEvent();
    LoopEvent(LoopKind kind, QJsonValue data);
    LoopEvent(const LoopEvent &other);
    LoopEvent(LoopEvent &&other) noexcept;
    LoopEvent &operator=(const LoopEvent &other);
    LoopEvent &operator=(LoopEvent &&other) noexcept;
    ~LoopEvent();

    LoopKind kind() const { return m_kind; }
    // Read from the wire text on first use when the event came that way (once,
    // shared by every copy; safe from any thread).
    const QJsonValue &data() const;

    // The event's text: text data as it is; for an object the first present of
    // "text", "thought", "observation", "message", "content", "error" made text.
    QString text() const;
    std::optional<QString> errorId() const;
    QString innerKind() const;       // "kind" of a sub-agent event
    std::optional<QString> toolName() const;
    QString subagentName() const;
    qint64 thinkMs() const;

    bool operator==(const LoopEvent &other) const { return m_kind == other.m_kind && data() == other.data(); }
    // The same event: this one or a copy of it (not merely an equal one). A list that
    // grew by appending still begins with the same events, which a reader checks
    // to carry on from where it stopped.
    bool sameEvent(const LoopEvent &other) const { return m_id == other.m_id; }

private:
    struct Wire;
    friend LoopEvent loopEventFromWire(QByteArrayView name, QByteArrayView dataText);

    LoopKind m_kind = LoopKind::message;
    QJsonValue m_data;
    // The frame's data text and its reading, in one block shared by every copy.
    QExplicitlySharedDataPointer<Wire> m_wire;
    quint64 m_id = nextId();  // kept by copies

    static quint64 nextId();
};

}  // namespace qv

// Its members move by their bytes (lists of events grow without moving each one).
Q_DECLARE_TYPEINFO(qv::LoopEvent, Q_RELOCATABLE_TYPE);

namespace qv {

LoopKind loopKindFromEvent(const QString &name);
LoopEvent loopEventFrom(const QString &name, const QJsonValue &data);
// The same for a stream frame: its trimmed event name and its data text (both
// UTF-8; the text as readFrameData reads it), read only when the event's data is
// first asked for.
LoopEvent loopEventFromWire(QByteArrayView name, QByteArrayView dataText);
// The same with its data read now, on the calling thread: for frames read off
// the event loop, so that a listener's data() costs nothing there.
LoopEvent loopEventRead(QByteArrayView name, QByteArrayView dataText);

// Whether events begins with the very events of head (sameEvent, one by one): a
// reader that kept the list it read can then read on from head's end.
bool beginsWith(const QList<LoopEvent> &events, const QList<LoopEvent> &head);

}  // namespace qv
