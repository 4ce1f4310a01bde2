#pragma once
// The list of files the agent wrote in one conversation, oldest first: what the
// artifact panel shows and the palette offers.

#include <QJsonObject>
#include <QList>
#include <QString>

namespace qv {

inline constexpr qsizetype kMaxWrittenFiles = 50;
inline constexpr qsizetype kWrittenPreviewMax = 20'000;

// The six tools whose successful results enter the list.
bool isWriteTool(const QString &toolName);

// After a call's result: a successful write of a path ("path", else "file_path")
// replaces any entry of that path with {"path", "tool", "preview"} (the preview
// only when "content" is text, cut to its first 20,000 characters) at the end,
// keeping at most 50 entries. True when the list changed.
bool noteWrittenFile(QList<QJsonObject> &files, const QString &toolName, const QJsonObject &arguments, bool success);

}  // namespace qv
