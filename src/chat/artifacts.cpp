/*
 * Stateless text helpers that derive counts and short display labels from reports, model names,
 * paths and tool names.
 */
#include "chat/artifacts.h"

#include <QRegularExpression>

namespace qv {

int reportWordCount(const QString &report)
{
    const QString trimmed = report.trimmed();
    // Splitting an empty string would still give one part and so count one word.
    if (trimmed.isEmpty()) return 0;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return int(trimmed.split(space).size());
}

QString modelShortName(const QString &model)
{
    QString name = model;
    if (name.endsWith(QLatin1String(".gguf"), Qt::CaseInsensitive)) name.chop(5);
    // The first such mark cuts the name: "model-7b.Q4_K_M.gguf" becomes "model-7b". The Q must be
    // upper case.
    static const QRegularExpression quant(QStringLiteral("[._-]Q\\d"));
    const auto match = quant.match(name);
    if (match.hasMatch()) name.truncate(match.capturedStart());
    return name;
}

namespace {
qsizetype lastSeparator(const QString &path)
{
    // Either separator counts, whichever comes last; -1 when the path has neither.
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}
}  // namespace

QString fileBaseName(const QString &path)
{
    const qsizetype at = lastSeparator(path);
    return at < 0 ? path : path.mid(at + 1);
}

QString fileFolderPart(const QString &path)
{
    const qsizetype at = lastSeparator(path);
    // A separator at the very start gives no folder either: "/a.txt" yields an empty string.
    return at <= 0 ? QString() : path.left(at);
}

QString toolLabel(const QString &tool)
{
    QString label = tool;
    return label.replace(QLatin1Char('_'), QLatin1Char(' '));
}

QString countedLabel(const QString &label, qsizetype count)
{
    return count > 0 ? QStringLiteral("%1 %2").arg(label).arg(count) : label;
}

}  // namespace qv
