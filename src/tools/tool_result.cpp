/*
 * Turns tool results into JSON, reads tool arguments with fallbacks and marks cut output.
 */
#include "tools/tool_result.h"

#include "core/json_util.h"

namespace qv {

// The QString is kept beside the what() text, so message() needs no conversion back.
ToolError::ToolError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}

QByteArray ToolExecResult::toJsonBytes() const
{
    json::OrderedObject o;
    o.insert(QStringLiteral("observation"), observation);
    o.insert(QStringLiteral("success"), success);
    return o.toJson();
}

QJsonObject ToolExecResult::toJson() const
{
    return QJsonObject{{QStringLiteral("observation"), observation}, {QStringLiteral("success"), success}};
}

QString argText(const QJsonObject &args, const QString &key, const QString &fallback)
{
    const QJsonValue v = args.value(key);
    if (!json::isPresent(v)) return fallback;
    return json::textForm(v);
}

bool hasArg(const QJsonObject &args, const QString &key) { return json::isPresent(args.value(key)); }

// A fraction becomes "x", which cannot parse, and so yields the fallback, as does a number beyond
// the qint64 range.
qint64 argInt(const QJsonObject &args, const QString &key, qint64 fallback)
{
    const QJsonValue v = args.value(key);
    if (!json::isPresent(v)) return fallback;
    QString t = v.isDouble() ? (json::isWhole(v) ? json::textForm(v) : QStringLiteral("x")) : json::textForm(v);
    // A whole-valued number counts as whole; a fraction (5.5) falls back.
    bool ok = false;
    const qint64 n = t.trimmed().toLongLong(&ok);
    return ok ? n : fallback;
}

// A value of the wrong type leaves the default: the string "true" does not switch a flag on, nor
// does "false" switch one off.
bool argFlag(const QJsonObject &args, const QString &key, bool fallback)
{
    const QJsonValue v = args.value(key);
    if (fallback) return !(v.isBool() && !v.toBool());
    return v.isBool() && v.toBool();
}

QString cutWithMark(const QString &text, qsizetype max) { return cutWithMark(text.left(max), text.size(), max); }

// wholeSize decides, not the head's length: with max 20,000, a whole of 20,001 gives 20,000 units
// plus the mark.
QString cutWithMark(QString head, qsizetype wholeSize, qsizetype max)
{
    if (wholeSize <= max) return head;
    head.truncate(max);
    return head + QStringLiteral("\n…[truncated]");
}

}  // namespace qv
