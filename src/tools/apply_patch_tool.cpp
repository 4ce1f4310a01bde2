// The apply_patch tool: reads the file, applies the SEARCH/REPLACE blocks of
// edit_blocks.h and writes the result back in one piece.

#include "tools/edit_blocks.h"

#include "tools/file_tools.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qv {

QCoro::Task<ToolExecResult> applyPatchTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"));
    const QString resolved = call.paths.resolve(given);
    const QString patch = argText(call.args, QStringLiteral("patch"));
    if (!QFileInfo(resolved).isFile())
        co_return ToolExecResult::fail(
            QStringLiteral("ERROR: no such file: %1 (use write_file for a new file)").arg(given));
    QFile in(resolved);
    if (!in.open(QIODevice::ReadOnly))
        co_return ToolExecResult::fail(QStringLiteral("ERROR: read failed: ") + in.errorString());
    const QByteArray bytes = in.readAll();
    in.close();
    const auto text = decodeUtf8Strict(bytes);
    if (!text) co_return ToolExecResult::fail(QStringLiteral("ERROR: read failed: the file is not valid UTF-8 text"));
    EditResult result;
    try {
        result = applyEditBlocks(*text, patch);
    } catch (const ToolError &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + e.message());
    }
    // Written through a temporary file and a rename: a failed write leaves the old text.
    QSaveFile out(resolved);
    out.setDirectWriteFallback(true);
    const QByteArray newBytes = result.text.toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(newBytes) != newBytes.size() || !out.commit())
        co_return ToolExecResult::fail(QStringLiteral("ERROR: could not write %1: %2").arg(given, out.errorString()));
    co_return ToolExecResult::ok(QStringLiteral("applied %1 edit(s) to %2").arg(result.edits).arg(given));
}

}  // namespace qv
