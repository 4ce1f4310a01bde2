#pragma once
// The keyword highlighter of code blocks: one left-to-right pass that finds, at
// each position, the first of five kinds of token (comment, string, keyword,
// number, call). It knows no languages: the same rules colour every block.

#include <QList>
#include <QString>

namespace qv {

enum class HighlightKind { plain, comment, string, keyword, number, call };

struct HighlightSpan {
    qsizetype start = 0;
    qsizetype length = 0;
    HighlightKind kind = HighlightKind::plain;
    bool operator==(const HighlightSpan &) const = default;
};

// The colour of a kind as 0xRRGGBB on the dark or the light theme; plain has none
// (0). On the light ground the pale yellow of calls and the pale green of numbers
// give way to darker shades of the same hues, so they stay readable.
quint32 highlightRgb(HighlightKind kind, bool dark);

// Pieces that together spell the code, in order; plain text between tokens
// becomes plain pieces. Never an empty piece.
QList<HighlightSpan> highlightSpans(const QString &code);

}  // namespace qv
