#pragma once
// find_files and search_files: ripgrep when it is on PATH, else git in a work
// tree, else a bounded walk of our own that skips build, dependency and cache folders.

#include "platform/anchored_fs.h"
#include "tools/executor.h"

#include <QRegularExpression>
#include <QStringList>

#include <optional>

namespace qv {

// A test on relative paths ("/" separated) built from a find pattern.
struct FindMatcher {
    bool glob = false;
    bool wholePath = false;  // the pattern holds "/": match the whole path, else the last segment
    QString needle;          // lower case (no wildcards: contained anywhere in the path)
    QRegularExpression re;   // the glob as an expression
    QStringList segments;    // the glob's "/" segments when it holds no "**/" (matched without the expression)
    bool operator()(const QString &relativePath) const;
};

// None for a pattern that is empty once trimmed and stripped of leading "./".
std::optional<FindMatcher> findMatcher(const QString &pattern);

// True when the query holds no upper-case letter: the search ignores letter case.
bool smartCaseInsensitive(const QString &query);

// The folder names the own walks never enter.
const QStringList &skipDirs();

// Files under a folder, relative with "/" separators: rg, else git, else the own walk.
// With `opened` (the folder, opened without following links, alive until the task
// ends) the programs run in it and the own walk starts from it. git lists only a
// repository that lies within `workspace` (empty: within the folder itself).
QCoro::Task<QStringList> filesUnder(QString folder, const FsProbe *fs, const AnchoredDir *opened = nullptr,
                                    QString workspace = {});
// The own walk from an opened folder.
QStringList walkFiles(const AnchoredDir &folder, qsizetype limit = 200'000);

// The own walk of find_files (at most `limit` paths).
QStringList walkFiles(const QString &folder, const FsProbe &fs, qsizetype limit = 200'000);

QCoro::Task<ToolExecResult> findFilesTool(ToolCall call);
QCoro::Task<ToolExecResult> searchFilesTool(ToolCall call);

}  // namespace qv
