#pragma once
// Splits markdown into blocks at blank lines outside fenced code.

#include <QString>
#include <QStringList>

namespace qv {

QStringList markdownBlocks(const QString &text);

// The same split read a line at a time, for text that grows by whole lines.
class MarkdownBlockReader {
public:
    void readLine(const QString &line);
    // The blocks closed by a blank line so far.
    const QStringList &closed() const { return m_closed; }
    // The lines of the block still open (none after a blank line).
    const QStringList &openLines() const { return m_open; }
    // A character other than white space was read.
    bool anyText() const { return m_anyText; }

private:
    QStringList m_closed;
    QStringList m_open;
    QString m_fence;  // the open fence's marker, empty when none is open
    bool m_anyText = false;
};

}  // namespace qv
