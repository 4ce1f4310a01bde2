#pragma once
// The file tools: read_file, list_dir, write_file, move_file, delete_file, and the
// helpers behind their answers (listings, hints for a missing file).

#include "platform/anchored_fs.h"
#include "tools/executor.h"

namespace qv {

QCoro::Task<ToolExecResult> readFileTool(ToolCall call);
QCoro::Task<ToolExecResult> listDirTool(ToolCall call);
QCoro::Task<ToolExecResult> writeFileTool(ToolCall call);
QCoro::Task<ToolExecResult> moveFileTool(ToolCall call);
QCoro::Task<ToolExecResult> deleteFileTool(ToolCall call);

// A resolved path opened for use from its anchor (WorkspacePaths::anchoring): every
// step below the anchor is taken without following links.
struct PlacedPath {
    AnchoredDir dir;
    QStringList rel;
};
PlacedPath placePath(const WorkspacePaths &paths, const QString &resolvedPath);

// The sorted one-level listing of a folder (links by name, folders with "/"),
// at most 500 names and a note. Throws ToolError when the folder cannot be listed.
QString listingOf(const QString &folder, const FsProbe &fs);
// The same listing of an opened folder.
QString listingOf(const AnchoredDir &folder);
// The folder a resolved path names, opened from its anchor without following a link
// (on the way or at the end). Throws ToolError.
AnchoredDir openPlacedFolder(const WorkspacePaths &paths, const QString &resolvedFolder);

// The "ERROR: " text for a path that names nothing: a close name, the folder's
// files, or where the path breaks.
QString missingFileHint(const QString &resolvedPath, const QString &givenPath, const FsProbe &fs);

// 1 − edit distance / longer length; 0 when either is empty.
double similarity(const QString &a, const QString &b);
// Up to three candidates with similarity ≥ 0.6 to `name` (letter case ignored), best first.
QStringList closestNames(const QString &name, const QStringList &candidates);

// Line splitting of read_file: "\n", "\r\n" or a lone "\r"; no empty piece after a final terminator.
QStringList splitTextLines(QStringView text);

// Strict UTF-8 decoding; nullopt when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);

}  // namespace qv
