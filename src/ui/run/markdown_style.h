#pragma once
// The style sheet of every markdown view: colours of the theme in force and the
// sizes of each element (logical pixels), and the builder that draws fenced
// code as a highlighted block with a copy button.

#include "core/theme.h"

#include <QColor>
#include <QFont>
#include <QMap>
#include <QString>
#include <QTextCharFormat>

#include <optional>

namespace qv {

struct MarkdownStyle {
    QColor body;    // the large body text colour
    QColor accent;  // links and check boxes
    QColor fill;
    QColor border;
    QColor muted;
    QColor quoteBar = QColor(0x25, 0x63, 0xEB);
    std::optional<qreal> blockSpacing;  // absent: 8
    bool dark = true;                   // the code colours' shades

    qreal spacing() const { return blockSpacing.value_or(8.0); }
};

// The style sheet for the theme's colours; dark picks the dark accent.
MarkdownStyle qvMarkdownStyle(const QVColors &qv, bool dark, Argb bodyText);
// The same for the theme in force.
MarkdownStyle qvMarkdownStyle();

// A fenced code block as the builder wants it drawn.
struct CodeBlockSpec {
    QString code;            // without one trailing line break
    QTextCharFormat format;  // the base style merged with the renderer's code style
    qreal lineHeight = 1.4;
};

// Replaces the renderer's drawing of fenced code: coloured by the keyword
// highlighter, always left to right, with a copy button at its top right.
class CodeHighlightBuilder {
public:
    explicit CodeHighlightBuilder(QFont base = defaultBase(), qreal lineHeight = 1.4)
        : m_base(std::move(base)), m_lineHeight(lineHeight)
    {
    }
    // "JetBrains Mono" 13 with line height 1.4, as under answers.
    static QFont defaultBase();

    // Nothing for inline code (text without a line break): the renderer keeps
    // its own drawing. Else the block: the base style with the preferred
    // style's settings winning, and one trailing "\n" removed.
    std::optional<CodeBlockSpec> visitElementAfter(const QString &text, const QTextCharFormat &preferred) const;

    const QFont &base() const { return m_base; }

private:
    QFont m_base;
    qreal m_lineHeight;
};

// Element builders by tag; only "code" is used.
using MarkdownBuilders = QMap<QString, CodeHighlightBuilder>;

}  // namespace qv
