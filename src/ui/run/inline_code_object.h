#pragma once
// Inline code drawn as one object of the text that lays out and paints its own text
// left to right, whatever the direction of its paragraph: the bidirectional layout
// of a right-to-left paragraph would otherwise reorder the neutral characters of a
// span such as `--jobs` or `~/.cache/qv`. The object keeps its text, so copying a
// selection gives the code back.

#include <QString>

class QTextCharFormat;
class QTextCursor;
class QTextDocument;

namespace qv {

// Lets the document draw inline code objects. Safe to call more than once.
void registerInlineCode(QTextDocument *doc);

// Inserts code at the cursor as one object in the given (monospace) format; its
// background is painted behind the code.
void insertInlineCode(QTextCursor &cursor, const QString &code, const QTextCharFormat &format);

// The word joiner that holds a code block's tokens together across the layout's
// line breaks; it is no part of the code.
inline constexpr char16_t kCodeWordJoiner = 0x2060;

// The plain text of a selection, with each inline code object as its code and
// without the word joiners of code blocks.
QString plainTextWithInlineCode(const QTextCursor &selection);

}  // namespace qv
