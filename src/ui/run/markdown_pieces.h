#pragma once
// Long markdown answers in pieces: the text is cut between its top-level blocks
// into stretches of a few thousand characters, each drawn by its own body, so
// that only the pieces near the viewport are built and laid out. A piece not
// built yet stands in with a height estimated from its blocks.

#include <QList>
#include <QString>

namespace qv {

// One text block of a piece, as the estimate sees it.
struct PieceLine {
    int chars = 0;       // characters along its lines, in body-text widths
    int lineHeight = 0;  // pixels per line
    int fixed = 0;       // pixels besides its lines (margins, paddings)
    int indent = 0;      // pixels taken off the width
};

struct MarkdownPiece {
    QString text;
    QList<PieceLine> lines;

    // The height the piece is expected to take at this width, in pixels.
    int estimate(int width) const;
    bool operator==(const MarkdownPiece &o) const { return text == o.text; }
};

// Below twice this many characters a text stays in one piece.
inline constexpr int kPieceChars = 1500;

// The width the pieces' heights are estimated at while cutting.
inline constexpr int kPieceWidthPx = 640;

// The pieces of the markdown, top to bottom; one piece when the text is short or
// holds link reference definitions (a cut could part a link from its target).
// firstPiecePx: the first piece may also end once it is estimated this high, so
// that what is shown first is no more than a screen's worth.
QList<MarkdownPiece> markdownPieces(const QString &markdown, int pieceChars = kPieceChars, int firstPiecePx = 0);

}  // namespace qv
