#pragma once
// The result of one client tool call, and the common rules by which tools read
// their arguments and cut long output.

#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qv {

struct ToolExecResult {
    QString observation;
    bool success = false;

    static ToolExecResult ok(QString text) { return {std::move(text), true}; }
    static ToolExecResult fail(QString text) { return {std::move(text), false}; }

    // {"observation", "success"} in that order.
    QByteArray toJsonBytes() const;
    QJsonObject toJson() const;
    bool operator==(const ToolExecResult &) const = default;

    // A call ended because the page that asked for it went away.
    static ToolExecResult pageClosed() { return fail(QStringLiteral("BLOCKED: the chat page was closed")); }
};

// A failure a tool raises for the dispatch to report as "ERROR: <message>"
// (a refused path, a file-system or decoding error).
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Argument readers shared by every tool.
// Text: missing or null → the default; any other value in its text form.
QString argText(const QJsonObject &args, const QString &key, const QString &fallback = {});
// Present as text (not missing, not null)?
bool hasArg(const QJsonObject &args, const QString &key);
// Whole number: the text form parsed as a whole number, else the default (5.0 and "ten" fall back).
qint64 argInt(const QJsonObject &args, const QString &key, qint64 fallback);
// Flag: a default-off flag is on only for JSON true; a default-on flag is off only for JSON false.
bool argFlag(const QJsonObject &args, const QString &key, bool fallback);

// The head of a long output followed by "\n…[truncated]" when it is longer than max.
QString cutWithMark(const QString &text, qsizetype max);
// The same, for a text of which only the first `max` units were kept (`head`)
// beside the size of the whole.
QString cutWithMark(QString head, qsizetype wholeSize, qsizetype max);

}  // namespace qv
