#pragma once
// Files in test workspaces, and the confinement rule the tool tests stand in for
// the executor's.

#include "tools/git_tools.h"

#include <QByteArray>
#include <QString>

namespace qv::test {

// Writes `bytes` to `path` (replacing what is there), making its folders first;
// false when that cannot be done.
bool writeFile(const QString &path, const QByteArray &bytes);

// Resolves a path against `root` and refuses (throws) one that names something
// outside it.
PathCheck confinedTo(const QString &root);

}  // namespace qv::test
