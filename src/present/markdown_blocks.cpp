#include "present/markdown_blocks.h"

namespace qv {

QStringList markdownBlocks(const QString &text)
{
    QStringList blocks;
    QStringList current;
    QString fence;  // the open fence's marker, empty when none is open
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        qsizetype i = 0;
        while (i < line.size() && line.at(i).isSpace()) ++i;
        const QStringView s = QStringView(line).mid(i);
        if (fence.isEmpty()) {
            if (s.startsWith(u"```")) fence = QStringLiteral("```");
            else if (s.startsWith(u"~~~")) fence = QStringLiteral("~~~");
        } else if (s.startsWith(fence)) {
            fence.clear();
        }
        if (fence.isEmpty() && line.trimmed().isEmpty()) {
            if (!current.isEmpty()) blocks << current.join(QLatin1Char('\n'));
            current.clear();
            continue;
        }
        current << line;
    }
    if (!current.isEmpty()) blocks << current.join(QLatin1Char('\n'));
    return blocks;
}

}  // namespace qv
