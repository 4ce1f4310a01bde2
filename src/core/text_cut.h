#pragma once
// Cutting text by length in UTF-16 units without splitting a surrogate pair: a cut
// that would leave half of an emoji keeps one unit less instead.

#include <QString>

namespace qv {

// The first n units of text (fewer by one when unit n would split a pair).
QString headCut(const QString &text, qsizetype n);
// The last n units of text (fewer by one when the cut would split a pair).
QString tailCut(const QString &text, qsizetype n);

}  // namespace qv
