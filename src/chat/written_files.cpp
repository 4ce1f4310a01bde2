/*
 * Keeps a bounded list of the files that successful write tools named, ordered from oldest to
 * latest write.
 */
#include "chat/written_files.h"

#include "core/json_util.h"

#include <QStringList>

namespace qv {

bool isWriteTool(const QString &toolName)
{
    // Names match exactly, including case; a tool not listed here leaves no entry.
    static const QStringList names{QStringLiteral("write_file"),  QStringLiteral("apply_patch"), QStringLiteral("edit_file"),
                                   QStringLiteral("create_file"), QStringLiteral("str_replace"), QStringLiteral("save_file")};
    return names.contains(toolName);
}

bool noteWrittenFile(QList<QJsonObject> &files, const QString &toolName, const QJsonObject &arguments, bool success)
{
    if (!success || !isWriteTool(toolName)) return false;
    QJsonValue given = arguments.value(QLatin1String("path"));
    if (!json::isPresent(given)) given = arguments.value(QLatin1String("file_path"));
    const QString path = json::isPresent(given) ? json::textForm(given) : QString();
    if (path.isEmpty()) return false;

    QJsonObject entry{{QStringLiteral("path"), path}, {QStringLiteral("tool"), toolName}};
    const QJsonValue content = arguments.value(QLatin1String("content"));
    // Without a text "content" argument the entry simply has no preview.
    if (content.isString()) entry.insert(QStringLiteral("preview"), content.toString().left(kWrittenPreviewMax));
    // Removing before appending keeps one entry per path and moves a rewritten file to the end.
    // Paths compare as text, so "a.txt" and "./a.txt" are two entries.
    files.removeIf([&path](const QJsonObject &f) { return f.value(QLatin1String("path")).toString() == path; });
    files.append(entry);
    while (files.size() > kMaxWrittenFiles) files.removeFirst();
    return true;
}

}  // namespace qv
