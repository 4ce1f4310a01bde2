#pragma once
// What the artifact panel shows, decided without a view: the report's word
// count, the model's short name, a written file's base name and folder, the
// tool's label and the tab labels with their counts.

#include <QString>

namespace qv {

// The pieces of the trimmed report split at runs of white space.
int reportWordCount(const QString &report);
// The model text without a final ".gguf" (any case) and without a quantisation
// suffix: everything from a ".", "_" or "-" followed by "Q" and a digit.
QString modelShortName(const QString &model);
// The text after the last "/" or "\"; the whole path without one.
QString fileBaseName(const QString &path);
// The text before the last separator; empty without one or when the only
// separator is the first character.
QString fileFolderPart(const QString &path);
// The tool name with every "_" as a space.
QString toolLabel(const QString &tool);
// A tab's label followed by one space and the count when the count is positive.
QString countedLabel(const QString &label, qsizetype count);

}  // namespace qv
