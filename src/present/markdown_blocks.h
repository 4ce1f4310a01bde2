#pragma once
// Splits markdown into blocks at blank lines outside fenced code.

#include <QString>
#include <QStringList>

namespace qv {

QStringList markdownBlocks(const QString &text);

}  // namespace qv
