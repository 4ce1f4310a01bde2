/*
 * Both cuts check the units on either side of the cut and keep one less when these form a
 * surrogate pair.
 */
#include "core/text_cut.h"

namespace qv {

QString headCut(const QString &text, qsizetype n)
{
    if (n <= 0) return {};
    if (n >= text.size()) return text;
    // "a" and an emoji make 3 units, so n = 2 gives "a".
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
    return text.left(n);
}

QString tailCut(const QString &text, qsizetype n)
{
    if (n <= 0) return {};
    if (n >= text.size()) return text;
    const qsizetype start = text.size() - n;
    if (text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate()) --n;
    return text.right(n);
}

}  // namespace qv
