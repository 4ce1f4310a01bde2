/*
 * Turns the names and data of a run's stream into LoopEvents and reads single fields out of them.
 * loopEventFrom and loopEventRead store parsed data at once, while loopEventFromWire copies the
 * raw text and leaves the parsing to the first call of data(). The field readers all go through
 * data(), so they work the same for both forms. A name starting with "subagent:" gives the
 * subagent kind and its remainder goes into the data; other names are looked up in one table.
 */
#include "core/run_events.h"

#include "core/json_util.h"
#include "core/sse_frames.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace qv {

namespace {

const QString kSubagentPrefix = QStringLiteral("subagent:");
// The same prefix as bytes, for names that come straight from the wire; both forms must stay equal
// or the two routes would sort events differently.
constexpr QByteArrayView kSubagentWirePrefix = "subagent:";

struct WireName {
    QByteArrayView name;
    LoopKind kind;
};

// Three kinds have no row: subagent is recognised by its prefix, message is the fallback for
// unknown names, and no wire name here yields approvalGiven.
constexpr WireName kWireNames[] = {
    {"think", LoopKind::think},
    {"token", LoopKind::token},
    {"phase", LoopKind::phase},
    {"say", LoopKind::say},
    {"action", LoopKind::action},
    {"observe", LoopKind::observe},
    {"recall", LoopKind::recall},
    {"critique", LoopKind::critique},
    {"policy_denied", LoopKind::policyDenied},
    {"breakglass_denied", LoopKind::breakglassDenied},
    {"secret_blocked", LoopKind::secretBlocked},
    {"egress_denied", LoopKind::egressDenied},
    {"approval_required", LoopKind::approvalRequired},
    {"sovereignty", LoopKind::sovereignty},
    {"notice", LoopKind::notice},
    {"mentor", LoopKind::mentor},
    {"followup", LoopKind::followup},
    {"question", LoopKind::question},
    {"model_busy", LoopKind::modelBusy},
    {"final", LoopKind::finalAnswer},
    {"error", LoopKind::error},
};

// The kind of a trimmed name that is not a sub-agent's.
template <typename Name>
LoopKind kindOfName(const Name &n)
{
    for (const WireName &w : kWireNames) {
        if (n.size() == w.name.size() && n == QLatin1StringView(w.name.data(), w.name.size())) return w.kind;
    }
    return LoopKind::message;
}

}  // namespace

// The array is indexed by the enum's value, so its order must follow the declaration of LoopKind.
// These are not the wire names: "final" on the wire is "finalAnswer" here.
QString loopKindName(LoopKind kind)
{
    static const char *const names[] = {
        "think", "token", "subagent", "phase", "say", "action", "observe", "recall",
        "critique", "policyDenied", "breakglassDenied", "secretBlocked", "egressDenied",
        "approvalRequired", "sovereignty", "notice", "mentor", "followup", "question",
        "approvalGiven", "modelBusy", "finalAnswer", "error", "message",
    };
    return QString::fromLatin1(names[static_cast<int>(kind)]);
}

LoopKind loopKindFromEvent(const QString &name)
{
    const QString n = name.trimmed();
    if (n.startsWith(kSubagentPrefix)) return LoopKind::subagent;
    return kindOfName(n);
}

namespace {

// Data that is not an object is dropped and replaced by an object holding only the name; a "name"
// already in the object is overwritten.
QJsonValue subagentData(const QJsonValue &data, const QString &name)
{
    QJsonObject copy = data.isObject() ? data.toObject() : QJsonObject();
    copy.insert(QStringLiteral("name"), name);
    return copy;
}

}  // namespace

// "subagent:scout" with {"text": "hi"} becomes a subagent event with {"text": "hi", "name":
// "scout"}.
LoopEvent loopEventFrom(const QString &name, const QJsonValue &data)
{
    const QString n = name.trimmed();
    if (n.startsWith(kSubagentPrefix)) return LoopEvent(LoopKind::subagent, subagentData(data, n.mid(kSubagentPrefix.size())));
    return LoopEvent(loopKindFromEvent(n), data);
}

quint64 LoopEvent::nextId()
{
    // Each thread takes its ids a block at a time: the stream's frames become
    // events on several threads at once, which would otherwise all wait on one
    // counter for every event.
    constexpr quint64 kBlock = 4096;
    static std::atomic<quint64> blocks{0};
    thread_local quint64 next = 0;
    thread_local quint64 end = 0;
    // Both are 0 on a thread's first call, so this also fetches its first block.
    if (next == end) {
        // Block 0 gives ids 1 to 4096 and block 1 gives 4097 to 8192, so ids start at 1. They are
        // unique across threads but do not show the order of creation between them. Relaxed order
        // is enough, as only the counter itself must be atomic.
        next = blocks.fetch_add(1, std::memory_order_relaxed) * kBlock + 1;
        end = next + kBlock;
    }
    return next++;
}

bool beginsWith(const QList<LoopEvent> &events, const QList<LoopEvent> &head)
{
    if (head.size() > events.size()) return false;
    // One list shared by both (neither changed since): nothing to compare.
    if (head.constData() == events.constData() || head.isEmpty()) return true;
    for (qsizetype i = 0; i < head.size(); ++i)
        if (!events.at(i).sameEvent(head.at(i))) return false;
    return true;
}

// The data text follows the record in the same block (one allocation an event).
struct LoopEvent::Wire : QSharedData {
    // Reserves the record plus textSize bytes. A Wire must therefore be created with new (size),
    // using the size of the very text given to the constructor; on the stack the copy would run
    // past its end.
    static void *operator new(std::size_t size, qsizetype textSize) { return ::operator new(size + std::size_t(textSize)); }
    static void operator delete(void *p) { ::operator delete(p); }
    // The counterpart of the sized new above, called by the language if the constructor throws.
    static void operator delete(void *p, qsizetype) { ::operator delete(p); }

    explicit Wire(QByteArrayView text) : textSize(text.size())
    {
        // this + 1 is the first byte after the record, where the extra room begins.
        if (!text.isEmpty()) std::memcpy(reinterpret_cast<char *>(this + 1), text.data(), std::size_t(text.size()));
    }
    QByteArrayView text() const { return QByteArrayView(reinterpret_cast<const char *>(this + 1), textSize); }

    qsizetype textSize = 0;
    std::optional<QString> subagent;  // the name a sub-agent event's data gets
    // Guards data, which is filled on the first read.
    std::once_flag read;
    QJsonValue data;
};

// These are defaulted below the definition of Wire because code that releases a Wire needs its
// complete type.
LoopEvent::LoopEvent() = default;
LoopEvent::LoopEvent(LoopKind kind, QJsonValue data) : m_kind(kind), m_data(std::move(data)) {}
LoopEvent::LoopEvent(const LoopEvent &other) = default;
LoopEvent::LoopEvent(LoopEvent &&other) noexcept = default;
LoopEvent &LoopEvent::operator=(const LoopEvent &other) = default;
LoopEvent &LoopEvent::operator=(LoopEvent &&other) noexcept = default;
LoopEvent::~LoopEvent() = default;

// The text is copied and the name is used only during the call, so neither view has to outlive it.
// The name must arrive trimmed: unlike loopEventFrom, this does not trim, and "final " would
// become a message.
LoopEvent loopEventFromWire(QByteArrayView name, QByteArrayView dataText)
{
    LoopEvent e;
    e.m_wire = new (dataText.size()) LoopEvent::Wire(dataText);
    if (name.startsWith(kSubagentWirePrefix)) {
        e.m_kind = LoopKind::subagent;
        e.m_wire->subagent = QString::fromUtf8(name.sliced(kSubagentWirePrefix.size()));
    } else {
        e.m_kind = kindOfName(QLatin1StringView(name.data(), name.size()));
    }
    return e;
}

// Parses on the calling thread right away, which suits a caller that needs the data at once. The
// name must be trimmed here too.
LoopEvent loopEventRead(QByteArrayView name, QByteArrayView dataText)
{
    QJsonValue data = readFrameData(dataText);
    if (name.startsWith(kSubagentWirePrefix))
        return LoopEvent(LoopKind::subagent,
                         subagentData(data, QString::fromUtf8(name.sliced(kSubagentWirePrefix.size()))));
    return LoopEvent(kindOfName(QLatin1StringView(name.data(), name.size())), std::move(data));
}

const QJsonValue &LoopEvent::data() const
{
    if (!m_wire) return m_data;
    Wire &w = *m_wire;
    // Threads that ask at the same time wait for one parse and then see the same value. The
    // returned reference points into the Wire, so it must not be used after the Wire is gone.
    std::call_once(w.read, [&w] {
        w.data = readFrameData(w.text());
        if (w.subagent) w.data = subagentData(w.data, *w.subagent);
    });
    return w.data;
}

// For an object the first present key in the list's order wins: {"message": "a", "thought": "b"}
// gives "b". Arrays and null give an empty text, while numbers and booleans go through textForm.
QString LoopEvent::text() const
{
    const QJsonValue &d = data();
    if (d.isString()) return d.toString();
    if (d.isObject()) {
        const QJsonObject o = d.toObject();
        static const char *const keys[] = {"text", "thought", "observation", "message", "content", "error"};
        for (const char *k : keys) {
            const QJsonValue v = o.value(QLatin1String(k));
            if (json::isPresent(v)) return json::textForm(v);
        }
        return {};
    }
    if (d.isArray() || d.isNull() || d.isUndefined()) return {};
    return json::textForm(d);
}

std::optional<QString> LoopEvent::errorId() const
{
    const QJsonValue &d = data();
    if (!d.isObject()) return std::nullopt;
    const QJsonValue v = d.toObject().value(QStringLiteral("error_id"));
    if (v.isUndefined()) return std::nullopt;
    const QString t = json::textForm(v);
    // A blank id counts as none, but any other is returned untrimmed.
    if (t.trimmed().isEmpty()) return std::nullopt;
    return t;
}

QString LoopEvent::innerKind() const
{
    const QJsonValue &d = data();
    return d.isObject() ? json::str(d.toObject(), QStringLiteral("kind")) : QString();
}

QString LoopEvent::subagentName() const
{
    const QJsonValue &d = data();
    return d.isObject() ? json::str(d.toObject(), QStringLiteral("name")) : QString();
}

std::optional<QString> LoopEvent::toolName() const
{
    const QJsonValue &d = data();
    if (d.isObject()) {
        const QJsonObject o = d.toObject();
        for (const char *k : {"tool", "name", "action"}) {
            const QJsonValue v = o.value(QLatin1String(k));
            // The first present key decides, even when its value is no string: {"tool": 5, "name":
            // "x"} gives none, not "x".
            if (json::isPresent(v)) {
                if (v.isString()) return v.toString();
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    if (d.isArray()) {
        const QJsonArray a = d.toArray();
        // Only the first entry of an array is looked at, so a list of several calls is named after
        // its first.
        if (a.isEmpty() || !a.first().isObject()) return std::nullopt;
        const QJsonObject first = a.first().toObject();
        QJsonValue found = first.value(QStringLiteral("tool"));
        if (!json::isPresent(found)) found = first.value(QStringLiteral("name"));
        if (!json::isPresent(found)) {
            // The nested form is tried last: [{"function": {"name": "read"}}] gives "read".
            const QJsonValue fn = first.value(QStringLiteral("function"));
            if (fn.isObject()) found = fn.toObject().value(QStringLiteral("name"));
        }
        if (found.isString()) return found.toString();
    }
    return std::nullopt;
}

qint64 LoopEvent::thinkMs() const
{
    const QJsonValue &d = data();
    if (!d.isObject()) return 0;
    const QJsonValue v = d.toObject().value(QStringLiteral("ms"));
    if (!v.isDouble()) return 0;
    const double ms = v.toDouble();
    if (!std::isfinite(ms)) return 0;
    // Fractions are cut toward zero, so 12.9 gives 12; negative values are passed on.
    return static_cast<qint64>(std::trunc(ms));
}

}  // namespace qv
