#pragma once
// Builds a QTextDocument from GitHub-flavoured markdown (tables, strikethrough,
// autolinks, task lists), parsed with cmark-gfm. Raw HTML is shown as text,
// images as their alternative text, and nothing is ever loaded. Links become
// anchors "qvlink:<n>" into a side table that keeps each link's own text,
// target and title.

#include "present/answer_direction.h"
#include "ui/run/markdown_style.h"

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QTextDocument;
class QTextFrame;
class QTextBlock;
class QTextTable;
class QColor;

namespace qv {

struct MarkdownLink {
    QString text;
    QString href;
    QString title;
};

// What the view paints itself beside the document's own drawing.
struct MarkdownDecorations {
    struct Code {
        QTextFrame *frame = nullptr;
        QString code;  // the text the copy button copies
    };
    QList<Code> codeBlocks;            // fenced code drawn by the builder
    QList<QTextFrame *> plainCode;     // fenced code drawn by the renderer itself
    QList<QTextFrame *> quotes;
    QList<int> rules;                  // block numbers of horizontal rules
    QList<QTextTable *> tables;        // their 1 px grid in the border colour
    QList<MarkdownLink> links;         // by anchor number
};

inline const QString kLinkScheme = QStringLiteral("qvlink");

// A table's cells: their padding (6 px and half of a grid line), and the room
// a collapsed 1 px border would take at each side of the table.
inline constexpr qreal kTableCellPadding = 6.5;
inline constexpr int kTableGridRoom = 2;

// Replaces the document's content. direction sets every block's direction
// (code blocks always left to right); absent leaves Qt's own choice. continued:
// the text goes on from a piece above it, whose gap is the space between the two
// (the first block's own space above folds into it, as between two blocks).
MarkdownDecorations buildMarkdownDocument(QTextDocument *doc, const QString &markdown, const MarkdownStyle &style,
                                          const MarkdownBuilders &builders, TextDirection direction,
                                          bool continued = false);

// The 1 px lines of a table's grid, in document coordinates, once the document
// is laid out: one line at each column and row boundary, the outer ones
// included, each a pixel before the boundary, as a collapsed border draws them.
QList<QRect> tableGridLines(const QTextTable *table);

// Gives a table whose grid the view paints the text layout's own collapsed
// 1 px border in this colour instead, with its cells in the same places: for a
// copy of the text that leaves the view (rich text on the clipboard). Returns
// whether it was such a table.
bool useOwnTableBorder(QTextTable *table, const QColor &colour);

// The link number of an anchor written by the builder, if it is one.
std::optional<int> linkIndexOf(const QString &anchor);

}  // namespace qv
