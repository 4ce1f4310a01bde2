/*
 * Puts a code span into a document as one object replacement character whose format carries the
 * code, and has a handler measure and paint that text. Inserting registers the handler first,
 * since the document's layout asks it for the size and the drawing. Reading a selection goes the
 * other way: it walks blocks and fragments and writes the stored code where the replacement
 * characters stand.
 */
#include "ui/run/inline_code_object.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextObjectInterface>

#include <algorithm>

namespace qv {

namespace {

constexpr int kInlineCodeObject = QTextFormat::UserObject + 41;
constexpr int kCodeProperty = QTextFormat::UserProperty + 41;
constexpr qreal kPad = 2.0;

class InlineCodeHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    using QObject::QObject;

    // The object sits on the line's baseline with the font's ascent as its height;
    // the descent below is painted too, so it lines up with the text around it.
    QSizeF intrinsicSize(QTextDocument *, int, const QTextFormat &format) override
    {
        // The padding counts on both sides: code 30 pixels wide gives an object 34 wide.
        const QFontMetricsF m(format.toCharFormat().font());
        return {m.horizontalAdvance(format.stringProperty(kCodeProperty)) + 2 * kPad, m.ascent()};
    }

    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int, const QTextFormat &format) override
    {
        const QTextCharFormat f = format.toCharFormat();
        const QFontMetricsF m(f.font());
        painter->save();
        if (f.background().style() != Qt::NoBrush)
            painter->fillRect(QRectF(rect.left(), rect.top(), rect.width(), rect.height() + m.descent()), f.background());
        painter->setFont(f.font());
        if (f.foreground().style() != Qt::NoBrush) painter->setPen(f.foreground().color());
        painter->setLayoutDirection(Qt::LeftToRight);
        painter->drawText(QRectF(rect.left() + kPad, rect.top(), rect.width(), rect.height() + m.descent()),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextForceLeftToRight | Qt::TextDontClip,
                          format.stringProperty(kCodeProperty));
        painter->restore();
    }
};

}  // namespace

void registerInlineCode(QTextDocument *doc)
{
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    // The document is the handler's parent and so deletes it; a layout that already has one is
    // left as it is.
    if (layout->handlerForObject(kInlineCodeObject)) return;
    layout->registerHandler(kInlineCodeObject, new InlineCodeHandler(doc));
}

void insertInlineCode(QTextCursor &cursor, const QString &code, const QTextCharFormat &format)
{
    registerInlineCode(cursor.document());
    QTextCharFormat f = format;
    f.setObjectType(kInlineCodeObject);
    f.setProperty(kCodeProperty, code);
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), f);
}

QString plainTextWithInlineCode(const QTextCursor &selection)
{
    const QTextDocument *doc = selection.document();
    const int start = selection.selectionStart(), end = selection.selectionEnd();
    QString out;
    for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() <= end; b = b.next()) {
        // Only blocks that start after the selection's start add a break, so a selection ending
        // exactly at the start of a block still gets that block's newline.
        if (b.position() > start) out += QLatin1Char('\n');
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            // The part of the fragment inside the selection: a fragment at 10 of length 5 and a
            // selection from 12 to 20 give 12 to 15, which is mid(2, 3) of its text.
            const int from = std::max(frag.position(), start);
            const int to = std::min(frag.position() + frag.length(), end);
            if (from >= to) continue;
            if (frag.charFormat().objectType() == kInlineCodeObject) {
                // Neighbouring characters of equal format share a fragment, so two equal spans
                // side by side arrive as one of length 2 and the code is written twice.
                for (int i = from; i < to; ++i) out += frag.charFormat().stringProperty(kCodeProperty);
            } else {
                out += frag.text().mid(from - frag.position(), to - from);
            }
        }
    }
    out.replace(QChar::LineSeparator, QLatin1Char('\n'));
    out.replace(QChar::Nbsp, QLatin1Char(' '));
    out.remove(QChar(kCodeWordJoiner));
    return out;
}

}  // namespace qv

#include "inline_code_object.moc"
