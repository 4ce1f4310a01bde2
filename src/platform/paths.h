#pragma once
// Pure path rules for two styles, so the Windows rules can be used and tested on
// any machine.
//
// Windows style: "/" and "\" are both separators and are written as "\"; drive
// roots ("C:\"), UNC roots ("\\server\share\") and the "\\?\" prefix of final
// paths ("\\?\C:\x", "\\?\UNC\server\share\x") are understood; comparison folds
// ASCII letters only and compares whole segments ("C:\ws" is not a parent of
// "C:\wsx").
// POSIX style: "/" is the only separator, "/" the only root, comparison is exact.
//
// None of these functions touches the file system.

#include <QString>
#include <QStringList>

namespace qv {

enum class PathStyle { Windows, Posix };

// The style of the machine the client runs on.
PathStyle hostPathStyle();

namespace paths {

bool isSeparator(QChar c, PathStyle style);
QChar separator(PathStyle style);

// "\\?\C:\x" → "C:\x", "\\?\UNC\srv\share\x" → "\\srv\share\x" (Windows style;
// POSIX text is returned unchanged).
QString stripLongPrefix(const QString &path, PathStyle style);

// The root of an absolute path: "C:\", "\\srv\share\" or "/"; empty when the
// path is not absolute. A Windows path such as "\x" (no drive) or "C:x" (drive
// relative) is not absolute.
QString rootOf(const QString &path, PathStyle style);
bool isAbsolute(const QString &path, PathStyle style);

// Folds "." and ".." segments and repeated separators and writes the style's
// separator. ".." never climbs above the root of an absolute path; a relative
// path keeps its leading "..". The root keeps its trailing separator, no other
// path has one. The empty text stays empty.
QString normalize(const QString &path, PathStyle style);

// `rel` joined to `base` (an absolute `rel` is returned as it is; a Windows
// "\x" takes the drive or share of `base`), normalised.
QString join(const QString &base, const QString &rel, PathStyle style);

// The non-empty segments between separators, after the root (for an absolute path).
QStringList segments(const QString &path, PathStyle style);

// The folder holding the path; the root for a child of the root; the path
// itself for a root. Normalises first. For a relative single segment: ".".
QString parent(const QString &path, PathStyle style);

// The last segment (empty for a root).
QString fileName(const QString &path, PathStyle style);

// Equality and descent under the style's comparison (both normalised first).
bool equal(const QString &a, const QString &b, PathStyle style);
// True when `path` is a descendant of `folder` at any depth (not the folder itself).
bool within(const QString &path, const QString &folder, PathStyle style);

// `path` relative to `base` with "/" separators, when `path` equals or lies within
// `base` (empty text for the folder itself); otherwise `path` normalised.
QString relativeTo(const QString &path, const QString &base, PathStyle style);

// Every "\" written as "/".
QString toSlashes(const QString &path);

// ASCII-only lower case (what Windows comparison folds).
QString asciiLower(const QString &text);

}  // namespace paths
}  // namespace qv
