#pragma once
// The project's standing instructions for the agent: the first rules file of the
// workspace that exists and is not blank, bounded to 24,000 bytes and 6,000 code
// points. Only files that lie inside the workspace once links are resolved count.

#include "platform/fs_probe.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace qv {

// The rules file names in lookup order.
const QStringList &projectRulesFileNames();

// None for a missing or blank workspace or when no rules file yields text. Never throws.
QCoro::Task<std::optional<QString>> readProjectRules(std::optional<QString> workspace);

// The same, synchronously (the work is a few small reads).
std::optional<QString> readProjectRulesNow(const std::optional<QString> &workspace, const FsProbe &fs = realFs());

}  // namespace qv
