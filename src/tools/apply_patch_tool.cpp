// The apply_patch tool: reads the file, applies the SEARCH/REPLACE blocks of
// edit_blocks.h and writes the result back in one piece.

#include "tools/edit_blocks.h"

#include "tools/file_tools.h"

#include <limits>

namespace qv {

namespace {
constexpr qint64 kMaxPatchedBytes = 52'428'800;
}  // namespace

QCoro::Task<ToolExecResult> applyPatchTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"));
    const QString resolved = call.paths.resolve(given);
    const QString patch = argText(call.args, QStringLiteral("patch"));
    const PlacedPath at = placePath(call.paths, resolved);
    QByteArray bytes;
    try {
        if (at.dir.info(at.rel).kind != NodeKind::File)
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: no such file: %1 (use write_file for a new file)").arg(given));
        // As much as read_file reads: a file that keeps growing ends there.
        bytes = at.dir.readFile(at.rel, kMaxPatchedBytes);
    } catch (const AnchoredFsError &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: read failed: ") + e.message());
    }
    const auto text = decodeUtf8Strict(bytes);
    if (!text) co_return ToolExecResult::fail(QStringLiteral("ERROR: read failed: the file is not valid UTF-8 text"));
    EditResult result;
    try {
        result = applyEditBlocks(*text, patch);
    } catch (const ToolError &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + e.message());
    }
    // Written through a new file and a rename: a failed write leaves the old text.
    try {
        at.dir.writeFile(at.rel, result.text.toUtf8());
    } catch (const AnchoredFsError &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: could not write %1: %2").arg(given, e.message()));
    }
    co_return ToolExecResult::ok(QStringLiteral("applied %1 edit(s) to %2").arg(result.edits).arg(given));
}

}  // namespace qv
