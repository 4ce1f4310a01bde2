/*
 * Splits markdown with a line reader that carries the open block and the open fence from call to
 * call; the whole-text function feeds it each line, then adds the block still open at the end.
 */
#include "present/markdown_blocks.h"

#include <algorithm>

namespace qv {

void MarkdownBlockReader::readLine(const QString &line)
{
    if (!m_anyText) m_anyText = std::any_of(line.cbegin(), line.cend(), [](QChar c) { return !c.isSpace(); });
    qsizetype i = 0;
    while (i < line.size() && line.at(i).isSpace()) ++i;
    const QStringView s = QStringView(line).mid(i);
    if (m_fence.isEmpty()) {
        if (s.startsWith(u"```")) m_fence = QStringLiteral("```");
        else if (s.startsWith(u"~~~")) m_fence = QStringLiteral("~~~");
    } else if (s.startsWith(m_fence)) {
        m_fence.clear();
    }
    // Fence state is updated first, so a blank line inside a fence stays in its block. Repeated
    // blank lines add no empty blocks.
    if (m_fence.isEmpty() && line.trimmed().isEmpty()) {
        if (!m_open.isEmpty()) m_closed << m_open.join(QLatin1Char('\n'));
        m_open.clear();
        return;
    }
    m_open << line;
}

QStringList markdownBlocks(const QString &text)
{
    MarkdownBlockReader reader;
    for (const QString &line : text.split(QLatin1Char('\n'))) reader.readLine(line);
    QStringList blocks = reader.closed();
    if (!reader.openLines().isEmpty()) blocks << reader.openLines().join(QLatin1Char('\n'));
    return blocks;
}

}  // namespace qv
