#pragma once
// SEARCH/REPLACE patching: the block parser, the applier with its line-wise
// (indentation-blind) fallback and re-indentation, the hints for a block that
// matches nowhere, and the apply_patch tool.

#include "tools/executor.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

struct EditBlock {
    QString search;
    QString replace;
    bool operator==(const EditBlock &) const = default;
};

struct EditResult {
    QString text;
    int edits = 0;
};

// A failure of parsing or applying; message() reads "Exception: <why>".
class EditError : public ToolError {
public:
    explicit EditError(const QString &why);
};

// The blocks in patch order. Throws EditError.
QList<EditBlock> parseEditBlocks(const QString &patch);
// Every block applied in order to the text. Throws EditError; nothing is half applied.
EditResult applyEditBlocks(const QString &text, const QString &patch);

// The line-wise match (white space at both ends of each line ignored): the new
// text, or none when no place matches. Throws EditError when several places match.
std::optional<QString> fuzzyReplace(const QString &text, const QString &search, const QString &replace);
// The REPLACE lines moved by the indentation difference between the SEARCH text
// and the matched file lines.
QStringList reindent(const QString &replace, const QString &search, const QStringList &window);
QString leadWs(QStringView line);
// The explanation for a block (0-based index) that matched nowhere.
QString patchMissHint(const QString &text, const QString &search, const QString &replace, int index);

// The apply_patch tool (in apply_patch_tool.cpp, apart from the plain text work above).
QCoro::Task<ToolExecResult> applyPatchTool(ToolCall call);

}  // namespace qv
