/*
 * Turns theme colours into a markdown style, and multi-line code text into a spec for drawing it.
 * Styles are returned by value, so one already handed out keeps its old colours after a theme
 * change.
 */
#include "ui/run/markdown_style.h"

#include "ui/widgets/qv_theme.h"

namespace qv {

MarkdownStyle qvMarkdownStyle(const QVColors &qv, bool dark, Argb bodyText)
{
    // quoteBar and blockSpacing keep their defaults here, whatever the theme.
    MarkdownStyle s;
    s.body = toQColor(bodyText);
    s.accent = toQColor(brandAccent(dark));
    s.fill = toQColor(qv.fill);
    s.border = toQColor(qv.border);
    s.muted = toQColor(qv.muted);
    s.dark = dark;
    return s;
}

MarkdownStyle qvMarkdownStyle()
{
    return qvMarkdownStyle(AppTheme::qv(), AppTheme::isDark(), AppTheme::colors().text);
}

QFont CodeHighlightBuilder::defaultBase()
{
    QFont f;
    f.setFamilies({QString::fromLatin1(kMonoFontFamily), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    setFontPixels(f, 13);
    return f;
}

std::optional<CodeBlockSpec> CodeHighlightBuilder::visitElementAfter(const QString &text,
                                                                     const QTextCharFormat &preferred) const
{
    if (!text.contains(QLatin1Char('\n'))) return std::nullopt;
    CodeBlockSpec spec;
    QTextCharFormat format;
    format.setFont(m_base);
    // Must follow setFont: merging overwrites only the properties that preferred sets.
    format.merge(preferred);
    spec.format = format;
    // "a\n\n" becomes "a\n", so a blank last line survives.
    spec.code = text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text;
    spec.lineHeight = m_lineHeight;
    return spec;
}

}  // namespace qv
