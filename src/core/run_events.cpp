#include "core/run_events.h"

#include "core/json_util.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace qv {

namespace {

const QString kSubagentPrefix = QStringLiteral("subagent:");

const QHash<QString, LoopKind> &wireNames()
{
    static const QHash<QString, LoopKind> names = {
        {QStringLiteral("think"), LoopKind::think},
        {QStringLiteral("token"), LoopKind::token},
        {QStringLiteral("phase"), LoopKind::phase},
        {QStringLiteral("say"), LoopKind::say},
        {QStringLiteral("action"), LoopKind::action},
        {QStringLiteral("observe"), LoopKind::observe},
        {QStringLiteral("recall"), LoopKind::recall},
        {QStringLiteral("critique"), LoopKind::critique},
        {QStringLiteral("policy_denied"), LoopKind::policyDenied},
        {QStringLiteral("breakglass_denied"), LoopKind::breakglassDenied},
        {QStringLiteral("secret_blocked"), LoopKind::secretBlocked},
        {QStringLiteral("egress_denied"), LoopKind::egressDenied},
        {QStringLiteral("approval_required"), LoopKind::approvalRequired},
        {QStringLiteral("sovereignty"), LoopKind::sovereignty},
        {QStringLiteral("notice"), LoopKind::notice},
        {QStringLiteral("mentor"), LoopKind::mentor},
        {QStringLiteral("followup"), LoopKind::followup},
        {QStringLiteral("question"), LoopKind::question},
        {QStringLiteral("model_busy"), LoopKind::modelBusy},
        {QStringLiteral("final"), LoopKind::finalAnswer},
        {QStringLiteral("error"), LoopKind::error},
    };
    return names;
}

}  // namespace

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
    return wireNames().value(n, LoopKind::message);
}

LoopEvent loopEventFrom(const QString &name, const QJsonValue &data)
{
    const QString n = name.trimmed();
    if (n.startsWith(kSubagentPrefix)) {
        QJsonObject copy = data.isObject() ? data.toObject() : QJsonObject();
        copy.insert(QStringLiteral("name"), n.mid(kSubagentPrefix.size()));
        return LoopEvent(LoopKind::subagent, copy);
    }
    return LoopEvent(loopKindFromEvent(n), data);
}

QString LoopEvent::text() const
{
    if (m_data.isString()) return m_data.toString();
    if (m_data.isObject()) {
        const QJsonObject o = m_data.toObject();
        static const char *const keys[] = {"text", "thought", "observation", "message", "content", "error"};
        for (const char *k : keys) {
            const QJsonValue v = o.value(QLatin1String(k));
            if (json::isPresent(v)) return json::textForm(v);
        }
        return {};
    }
    if (m_data.isArray() || m_data.isNull() || m_data.isUndefined()) return {};
    return json::textForm(m_data);
}

std::optional<QString> LoopEvent::errorId() const
{
    if (!m_data.isObject()) return std::nullopt;
    const QJsonValue v = m_data.toObject().value(QStringLiteral("error_id"));
    if (v.isUndefined()) return std::nullopt;
    const QString t = json::textForm(v);
    if (t.trimmed().isEmpty()) return std::nullopt;
    return t;
}

QString LoopEvent::innerKind() const
{
    return m_data.isObject() ? json::str(m_data.toObject(), QStringLiteral("kind")) : QString();
}

QString LoopEvent::subagentName() const
{
    return m_data.isObject() ? json::str(m_data.toObject(), QStringLiteral("name")) : QString();
}

std::optional<QString> LoopEvent::toolName() const
{
    if (m_data.isObject()) {
        const QJsonObject o = m_data.toObject();
        for (const char *k : {"tool", "name", "action"}) {
            const QJsonValue v = o.value(QLatin1String(k));
            if (json::isPresent(v)) {
                if (v.isString()) return v.toString();
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    if (m_data.isArray()) {
        const QJsonArray a = m_data.toArray();
        if (a.isEmpty() || !a.first().isObject()) return std::nullopt;
        const QJsonObject first = a.first().toObject();
        QJsonValue found = first.value(QStringLiteral("tool"));
        if (!json::isPresent(found)) found = first.value(QStringLiteral("name"));
        if (!json::isPresent(found)) {
            const QJsonValue fn = first.value(QStringLiteral("function"));
            if (fn.isObject()) found = fn.toObject().value(QStringLiteral("name"));
        }
        if (found.isString()) return found.toString();
    }
    return std::nullopt;
}

qint64 LoopEvent::thinkMs() const
{
    if (!m_data.isObject()) return 0;
    const QJsonValue v = m_data.toObject().value(QStringLiteral("ms"));
    if (!v.isDouble()) return 0;
    const double d = v.toDouble();
    if (!std::isfinite(d)) return 0;
    return static_cast<qint64>(std::trunc(d));
}

}  // namespace qv
