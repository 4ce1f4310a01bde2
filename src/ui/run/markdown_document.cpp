/*
 * Parses Markdown with cmark and writes it into a QTextDocument through one cursor that moves from
 * block to block. buildMarkdownDocument resets the document, parses the text and hands the tree to
 * Builder, which returns the things a view needs apart from the text: rules, quote and code
 * frames, tables and links. Builder appends in document order and shares its state between
 * methods, above all m_fresh, m_itemPending and the stacks of frames, lists and character formats,
 * so the order of its calls matters. tableGridLines, useOwnTableBorder and linkIndexOf work
 * afterwards on the finished document.
 */
#include "ui/run/markdown_document.h"

#include "ui/run/markdown_nesting.h"

#include "present/code_highlight.h"
#include "ui/run/inline_code_object.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace qv {

namespace {

// Rounds to whole pixels for use as a fixed line height: 14.5 at 1.55 is 22.475 and gives 22, 21
// at 1.35 is 28.35 and gives 28.
int lineHeightPx(qreal size, qreal factor) { return int(std::lround(size * factor)); }

// A line of code breaks only at white space (or anywhere, for a token longer than
// the line): the text layout would otherwise break after a hyphen, a slash or a
// closing bracket ("stand-" over "in"), which in code reads as two tokens. A word
// joiner, which draws nothing, holds each such place together; copying a selection
// leaves it out.
QList<bool> codeJoins(const QString &code)
{
    // Entry i stands for the place just before character i. For "a-b" the line finder stops at 2,
    // neither neighbour is a space, so join[2] is set and the joiner goes in between "-" and "b".
    QList<bool> join(code.size() + 1, false);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, code);
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at < code.size(); at = finder.toNextBoundary()) {
        // A boundary after a line feed is a real line end and must not be held together.
        if (finder.boundaryReasons() & QTextBoundaryFinder::MandatoryBreak) continue;
        if (!code[at - 1].isSpace() && !code[at].isSpace()) join[at] = true;
    }
    return join;
}

// Start, length and the join list all index the whole code, not the piece. A joint that falls
// exactly on the start of a highlighted span is therefore still written, as the first character of
// that span's text.
QString joinedCode(const QString &code, qsizetype start, qsizetype length, const QList<bool> &join)
{
    QString out;
    out.reserve(length + 8);
    for (qsizetype i = start; i < start + length; ++i) {
        if (i > 0 && join[i]) out += QChar(kCodeWordJoiner);
        out += code[i];
    }
    return out;
}

QStringList uiFamilies()
{
    return {QString::fromLatin1(kUiFontFamily), QString::fromLatin1(kArabicFallbackFamily)};
}

QStringList monoFamilies() { return {QString::fromLatin1(kMonoFontFamily), QStringLiteral("monospace")}; }

// Node types added by the cmark extensions (table, tasklist, strikethrough) are registered at run
// time and have no constant to switch on, so the callers compare this name.
QString typeName(cmark_node *node)
{
    const char *t = cmark_node_get_type_string(node);
    return t ? QString::fromLatin1(t) : QString();
}

// cmark hands back null for a node that has no such string; that becomes an empty string here.
QString utf8(const char *s) { return s ? QString::fromUtf8(s) : QString(); }

// One open list. The copy in Builder::m_lists is the live one: joinItem creates its QTextList and
// advances its number there.
struct ListContext {
    QTextList *list = nullptr;
    bool ordered = false;
    bool ownNumbers = false;  // ordered lists that start elsewhere than 1
    // Counted up only when ownNumbers is set; otherwise the QTextList numbers its items itself,
    // from 1.
    int next = 1;
    int level = 1;
    bool tight = false;
    QString delimiter = QStringLiteral(".");
};

// Holds the style and the builders by reference, so both must outlive it. It expects a document
// with a single empty block, and serves for one run, since run moves the collected decorations
// out.
class Builder {
public:
    Builder(QTextDocument *doc, const MarkdownStyle &style, const MarkdownBuilders &builders, TextDirection dir)
        : m_doc(doc), m_style(style), m_builders(builders), m_dir(dir), m_cursor(doc)
    {
    }

    MarkdownDecorations run(cmark_node *root)
    {
        // The root frame stays at the bottom of the stack, so m_frames.last() is valid throughout
        // the run.
        m_frames.append(m_doc->rootFrame());
        for (cmark_node *c = cmark_node_first_child(root); c; c = cmark_node_next(c)) block(c);
        // With empty input the document's one block is still fresh here and is collapsed to no
        // height.
        finishFrame();
        // No gap after the last block: the view is only as high as its content.
        QTextBlock last = m_doc->lastBlock();
        QTextCursor end(last);
        QTextBlockFormat f = last.blockFormat();
        f.setBottomMargin(0);
        end.setBlockFormat(f);
        return std::move(m_out);
    }

private:
    // --- formats -----------------------------------------------------------
    QTextCharFormat textFormat(qreal size, QColor colour, int weight = QFont::Normal) const
    {
        QTextCharFormat f;
        f.setFontFamilies(uiFamilies());
        f.setFontPointSize(pointsForPixels(size));
        f.setFontWeight(weight);
        f.setForeground(colour);
        return f;
    }

    QTextCharFormat inlineCodeFormat() const
    {
        QTextCharFormat f;
        f.setFontFamilies(monoFamilies());
        f.setFontFixedPitch(true);
        f.setFontPointSize(pointsForPixels(13));
        f.setBackground(m_style.fill);
        return f;
    }

    // Bottom margins alone make the gaps between ordinary blocks: 2 px inside a tight list, the
    // style's spacing elsewhere. A line height of 0 or less leaves the height to the font, and
    // without a given direction none is set on the block.
    QTextBlockFormat blockFormat(int lineHeight) const
    {
        QTextBlockFormat f;
        if (lineHeight > 0) f.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
        f.setBottomMargin(m_tightDepth > 0 ? 2 : m_style.spacing());
        f.setTopMargin(0);
        if (m_dir) f.setLayoutDirection(*m_dir);
        f.setIndent(m_lists.isEmpty() ? 0 : m_lists.last().level);
        f.setLeftMargin(m_inset);
        f.setRightMargin(m_inset);
        return f;
    }

    // A frame does not follow the block indent of the list it sits in, so the same distance is
    // given in pixels: at level 2 with an indent width of 24 it is 48.
    qreal frameIndent() const { return m_lists.isEmpty() ? 0 : m_lists.last().level * m_doc->indentWidth(); }

    // --- blocks and frames -------------------------------------------------
    void newBlock(const QTextBlockFormat &bf, const QTextCharFormat &cf)
    {
        // The cursor already stands in an unused empty block (start of the document or of a frame,
        // or just after a frame). Taking it over avoids a stray empty line that insertBlock would
        // leave behind.
        if (m_fresh) {
            m_cursor.setBlockFormat(bf);
            m_cursor.setBlockCharFormat(cf);
            m_cursor.setCharFormat(cf);
            m_fresh = false;
        } else {
            m_cursor.insertBlock(bf, cf);
        }
        // The marker must go in now, while the block exists but has no text yet.
        if (m_itemPending) joinItem();
    }

    // Gives the current block its item's marker in one of three ways: a checkbox typed as text, a
    // number typed as text, or membership in a QTextList. The pending flag is cleared first, so
    // later blocks of the same item get the indent but no marker.
    void joinItem()
    {
        m_itemPending = false;
        ListContext &ctx = m_lists.last();
        if (m_taskItem) {
            QTextBlockFormat bf = m_cursor.blockFormat();
            // The negative text indent hangs the box to the left of the text; wrapped lines keep
            // the block's own indent.
            bf.setTextIndent(-20);
            m_cursor.setBlockFormat(bf);
            QTextCharFormat box = textFormat(14.5, m_style.accent);
            box.setFontFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans Symbols2")});
            m_cursor.insertText(QString(QChar(m_taskChecked ? 0x2611 : 0x2610)) + QLatin1Char(' '), box);
            m_cursor.setCharFormat(m_chars.isEmpty() ? textFormat(14.5, m_style.body) : m_chars.last());
            return;
        }
        if (ctx.ownNumbers) {
            // A decimal QTextList counts from 1, so a list starting at 3 writes "3. ", "4. " as
            // plain text, hung one indent width to the left to stand where a list marker would.
            QTextBlockFormat bf = m_cursor.blockFormat();
            bf.setTextIndent(-m_doc->indentWidth());
            m_cursor.setBlockFormat(bf);
            m_cursor.insertText(QString::number(ctx.next++) + ctx.delimiter + QLatin1Char(' '),
                                textFormat(14.5, m_style.body));
            return;
        }
        // The first item creates the list and the later ones join it; a list per item would
        // restart the numbering at 1 each time.
        if (!ctx.list) {
            QTextListFormat lf;
            lf.setIndent(ctx.level);
            if (ctx.ordered) {
                lf.setStyle(QTextListFormat::ListDecimal);
                lf.setNumberSuffix(ctx.delimiter);
            } else {
                lf.setStyle(ctx.level == 1   ? QTextListFormat::ListDisc
                            : ctx.level == 2 ? QTextListFormat::ListCircle
                                             : QTextListFormat::ListSquare);
            }
            ctx.list = m_cursor.createList(lf);
        } else {
            ctx.list->add(m_cursor.block());
        }
    }

    // Opens a frame at the cursor and leaves the cursor in its empty first block. The order
    // counts: the item's marker is placed first, then an unused block is collapsed, and only then
    // is the frame inserted. Margins use the list level and inset of the surroundings, so callers
    // change those after this call.
    QTextFrame *openFrame(QTextFrameFormat ff)
    {
        closeFreshBlock();
        // An empty block before the frame takes no room.
        finishFrame();
        // Qt leaves out the bottom margin of the block before a frame.
        if (contentBefore()) ff.setTopMargin(ff.topMargin() + m_style.spacing());
        ff.setLeftMargin(ff.leftMargin() + frameIndent() + m_inset);
        ff.setRightMargin(ff.rightMargin() + m_inset);
        QTextFrame *frame = m_cursor.insertFrame(ff);
        m_frames.append(frame);
        m_fresh = true;
        return frame;
    }

    bool contentBefore() const { return m_cursor.position() > m_frames.last()->firstPosition(); }

    // A frame that ends its parent keeps only its own outer space below.
    void trimTrailingFrame(QTextFrame *parent)
    {
        // Acts only when the cursor is in the empty block right after the last child frame. This
        // also happens between two neighbouring frames: the first one's bottom margin drops to at
        // most 2, and openFrame adds the spacing to the second one's top, so the gap is not
        // counted twice.
        const QList<QTextFrame *> children = parent->childFrames();
        if (children.isEmpty()) return;
        QTextFrame *last = children.last();
        if (m_cursor.position() != last->lastPosition() + 1 || !m_cursor.block().text().isEmpty()) return;
        QTextFrameFormat f = last->frameFormat();
        f.setBottomMargin(qMin(f.bottomMargin(), 2.0));
        last->setFrameFormat(f);
    }

    // Does nothing once the current block has been used. It runs at the end of a frame and also
    // before a new frame or table is inserted.
    void finishFrame()
    {
        if (m_fresh) trimTrailingFrame(m_frames.last());
        // An unused empty block (before or after a frame, or of an empty
        // frame) takes no room.
        if (m_fresh) {
            QTextBlockFormat zero;
            zero.setLineHeight(0, QTextBlockFormat::FixedHeight);
            zero.setBottomMargin(0);
            QTextCharFormat tiny;
            tiny.setFontPointSize(1);
            m_cursor.setBlockFormat(zero);
            m_cursor.setBlockCharFormat(tiny);
        }
    }

    // Since content is only appended, the parent's last position is the empty block just behind
    // the closed frame. Marking it fresh lets the next paragraph use it, or lets finishFrame
    // collapse it if nothing follows.
    void closeFrame()
    {
        finishFrame();
        m_frames.removeLast();
        m_cursor = m_frames.last()->lastCursorPosition();
        m_fresh = true;
    }

    // Before a frame: a fresh block that is the item's first one must still
    // carry the list marker; otherwise nothing to do.
    void closeFreshBlock()
    {
        if (m_itemPending && m_fresh) {
            // newBlock clears m_fresh, so the finishFrame that follows leaves this block its full
            // height and the marker stays visible.
            newBlock(blockFormat(lineHeightPx(14.5, 1.55)), textFormat(14.5, m_style.body));
        }
    }

    // Writes one block node and, for containers, its children by calling itself. Each case leaves
    // the frame, list and character stacks as it found them, which the siblings that follow rely
    // on.
    void block(cmark_node *node)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH: {
            newBlock(blockFormat(lineHeightPx(14.5, 1.55)), textFormat(14.5, m_style.body));
            pushChars(textFormat(14.5, m_style.body));
            inlines(node);
            m_chars.removeLast();
            break;
        }
        case CMARK_NODE_HEADING: {
            static const qreal sizes[] = {21, 18.5, 16.5, 15.5, 14.5, 13.5};
            const int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
            const qreal size = sizes[level - 1];
            const int weight = level <= 2 ? QFont::Bold : QFont::DemiBold;
            const QColor colour = level == 6 ? m_style.muted : m_style.body;
            QTextBlockFormat bf = blockFormat(lineHeightPx(size, 1.35));
            bf.setHeadingLevel(level);
            bf.setTopMargin(level <= 2 ? 6 : 4);
            newBlock(bf, textFormat(size, colour, weight));
            pushChars(textFormat(size, colour, weight));
            inlines(node);
            m_chars.removeLast();
            break;
        }
        case CMARK_NODE_THEMATIC_BREAK: {
            QTextBlockFormat bf = blockFormat(17);
            newBlock(bf, textFormat(14.5, m_style.body));
            // The block stays empty and only its number is recorded. The number remains right
            // because later blocks are added after it.
            m_out.rules.append(m_cursor.block().blockNumber());
            break;
        }
        case CMARK_NODE_CODE_BLOCK:
            codeBlock(node);
            break;
        case CMARK_NODE_HTML_BLOCK: {
            // Shown as the text it is; never interpreted.
            QString text = utf8(cmark_node_get_literal(node));
            // The literal ends with a line feed, which insertPlain would turn into an empty last
            // line.
            if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
            newBlock(blockFormat(lineHeightPx(14.5, 1.55)), textFormat(14.5, m_style.body));
            insertPlain(text, textFormat(14.5, m_style.body));
            break;
        }
        case CMARK_NODE_BLOCK_QUOTE: {
            QTextFrameFormat ff;
            ff.setPadding(10);
            ff.setTopMargin(2);
            ff.setBottomMargin(m_style.spacing());
            ff.setBorder(0);
            QTextFrame *frame = openFrame(ff);
            m_out.quotes.append(frame);
            const qreal inset = m_inset;
            // Set after openFrame, which needs the outer inset for the frame's own margins; the
            // old value is put back before the next sibling.
            m_inset = 4;  // with the frame's padding: 14 to each side
            QList<ListContext> lists;
            // The frame already carries the list's indent, so inside the quote the lists start
            // again from none. Otherwise its blocks would be indented twice and the quote's
            // paragraphs could be taken for parts of the outer list.
            std::swap(lists, m_lists);
            for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) block(c);
            // The frame's bottom margin makes the gap below the quote; the last block's own margin
            // would add to it inside.
            lastBlockBottom(0);
            std::swap(lists, m_lists);
            m_inset = inset;
            closeFrame();
            break;
        }
        case CMARK_NODE_LIST: {
            ListContext ctx;
            ctx.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
            ctx.next = cmark_node_get_list_start(node);
            ctx.ownNumbers = ctx.ordered && ctx.next != 1;
            ctx.level = m_lists.isEmpty() ? 1 : m_lists.last().level + 1;
            ctx.tight = cmark_node_get_list_tight(node);
            ctx.delimiter = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? QStringLiteral(")")
                                                                                 : QStringLiteral(".");
            // Appended as a copy: from here on the local ctx serves only for its tight flag, while
            // joinItem changes the one in m_lists.
            m_lists.append(ctx);
            if (ctx.tight) ++m_tightDepth;
            for (cmark_node *item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
                // Set again for each item and cleared by the first block that item writes,
                // whatever its kind.
                m_itemPending = true;
                m_taskItem = typeName(item) == QLatin1String("tasklist");
                m_taskChecked = m_taskItem && cmark_gfm_extensions_get_tasklist_item_checked(item);
                for (cmark_node *c = cmark_node_first_child(item); c; c = cmark_node_next(c)) block(c);
                if (m_itemPending) {  // an empty item still shows its marker
                    newBlock(blockFormat(lineHeightPx(14.5, 1.55)), textFormat(14.5, m_style.body));
                }
            }
            if (ctx.tight) --m_tightDepth;
            m_lists.removeLast();
            // After the list is closed, its last block gets the gap of the surroundings: a tight
            // top-level list ends with the full spacing instead of 2, one nested in another tight
            // list keeps 2.
            lastBlockBottom(m_tightDepth > 0 ? 2 : m_style.spacing());
            break;
        }
        default:
            if (typeName(node) == QLatin1String("table")) {
                table(node);
            } else {
                // Anything else (footnotes and the like): its children in order.
                for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) block(c);
            }
            break;
        }
    }

    // Changes the block just written. When the cursor is in a fresh block, a frame came last and
    // has its own bottom margin, so nothing is done.
    void lastBlockBottom(qreal margin)
    {
        if (m_fresh) return;
        QTextBlockFormat f = m_cursor.blockFormat();
        f.setBottomMargin(margin);
        m_cursor.setBlockFormat(f);
    }

    // Writes a code block in its own left-to-right frame. The "code" builder, if there is one and
    // it returns a spec, decides text, format and line height and the code is highlighted;
    // otherwise the literal is shown plain, less its last line feed.
    void codeBlock(cmark_node *node)
    {
        const QString literal = utf8(cmark_node_get_literal(node));
        const QTextCharFormat preferred = inlineCodeFormat();
        std::optional<CodeBlockSpec> spec;
        auto it = m_builders.constFind(QStringLiteral("code"));
        // An empty block is passed on as a single line feed, so the builder does not receive empty
        // text.
        if (it != m_builders.constEnd()) spec = it->visitElementAfter(literal.isEmpty() ? QStringLiteral("\n") : literal,
                                                                      preferred);

        QTextFrameFormat ff;
        ff.setPadding(10);
        ff.setTopMargin(2);
        ff.setBottomMargin(2 + m_style.spacing());
        ff.setBorder(0);
        ff.setLayoutDirection(Qt::LeftToRight);
        QTextFrame *frame = openFrame(ff);

        const QString code = spec ? spec->code : (literal.endsWith(QLatin1Char('\n')) ? literal.chopped(1) : literal);
        QTextCharFormat base = spec ? spec->format : preferred;
        base.setForeground(m_style.body);
        base.clearBackground();
        const qreal size = base.fontPointSize() > 0 ? fontPixels(base.font()) : 13;
        QTextBlockFormat bf;
        bf.setLayoutDirection(Qt::LeftToRight);
        bf.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
        bf.setLineHeight(lineHeightPx(size, spec ? spec->lineHeight : 1.4), QTextBlockFormat::FixedHeight);
        bf.setLeftMargin(2);
        bf.setRightMargin(spec ? 24 : 2);  // room for the copy button
        bf.setNonBreakableLines(false);
        // Formats the frame's first block directly instead of through newBlock, as openFrame has
        // dealt with a marker. m_fresh is cleared by hand, or closeFrame would collapse the block.
        // Each line feed in the inserted text starts a new block that takes over this format.
        m_cursor.setBlockFormat(bf);
        m_cursor.setBlockCharFormat(base);
        m_fresh = false;

        const QList<bool> joins = codeJoins(code);
        if (spec) {
            // Only text covered by a span reaches the document, so the spans have to cover the
            // code without gaps.
            for (const HighlightSpan &s : highlightSpans(code)) {
                QTextCharFormat f = base;
                if (s.kind != HighlightKind::plain) f.setForeground(QColor::fromRgb(highlightRgb(s.kind, m_style.dark)));
                m_cursor.insertText(joinedCode(code, s.start, s.length, joins), f);
            }
            // The code is kept without word joiners, unlike the text in the document.
            m_out.codeBlocks.append({frame, code});
        } else {
            m_cursor.insertText(joinedCode(code, 0, code.size(), joins), base);
            m_out.plainCode.append(frame);
        }
        closeFrame();
    }

    // Builds a table whose first row is the header. Rows with fewer cells than columns leave the
    // rest empty, and extra cells are dropped, which also keeps the index within the alignment
    // array.
    void table(cmark_node *node)
    {
        const int cols = cmark_gfm_extensions_get_table_columns(node);
        if (cols <= 0) return;
        const uint8_t *aligns = cmark_gfm_extensions_get_table_alignments(node);
        QList<cmark_node *> rows;
        for (cmark_node *r = cmark_node_first_child(node); r; r = cmark_node_next(r)) rows.append(r);
        if (rows.isEmpty()) return;
        const bool rtl = m_dir && *m_dir == Qt::RightToLeft;

        closeFreshBlock();
        finishFrame();
        // The 1 px grid is painted by the view (see MarkdownDecorations::tables):
        // the layout keeps no borders of its own, whose resolution between
        // neighbouring cells costs more than the cells' text. The cells sit where
        // a collapsed 1 px border would put them: half the line added to each
        // padding, and the outer line's room added to the margins.
        QTextTableFormat tf;
        tf.setBorder(0);
        tf.setBorderCollapse(false);
        tf.setCellPadding(kTableCellPadding);
        tf.setCellSpacing(0);
        tf.setHeaderRowCount(1);
        tf.setTopMargin(2 + (contentBefore() ? m_style.spacing() : 0) + kTableGridRoom);
        tf.setBottomMargin(m_style.spacing() + kTableGridRoom);
        tf.setLeftMargin(frameIndent() + m_inset + kTableGridRoom);
        tf.setRightMargin(m_inset + kTableGridRoom);
        // Reset for each table; inlineNode sets it while the cells are filled. One flag is enough,
        // because a Markdown table cell holds inline content and no further table.
        m_objectInTable = false;
        tf.setAlignment(rtl ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft | Qt::AlignAbsolute);
        QTextTable *t = m_cursor.insertTable(int(rows.size()), cols, tf);
        // On the stack so that inlineNode can tell from m_frames.last() that it writes into a
        // table.
        m_frames.append(t);

        for (int r = 0; r < rows.size(); ++r) {
            const bool head = r == 0;
            int c = 0;
            for (cmark_node *cell = cmark_node_first_child(rows[r]); cell && c < cols; cell = cmark_node_next(cell), ++c) {
                // Qt does not mirror table columns: a right-to-left table is
                // filled from the right.
                const int column = rtl ? cols - 1 - c : c;
                // With three columns, the first cell of a right-to-left row goes to column 2 and
                // the last to column 0; the alignment is still looked up by the source index c.
                m_cursor = t->cellAt(r, column).firstCursorPosition();
                QTextBlockFormat bf;
                if (m_dir) bf.setLayoutDirection(*m_dir);
                Qt::Alignment a = Qt::AlignLeading;
                if (!head && aligns) {
                    if (aligns[c] == 'c') a = Qt::AlignHCenter;
                    else if (aligns[c] == 'r') a = Qt::AlignTrailing;
                }
                bf.setAlignment(a);
                bf.setLineHeight(lineHeightPx(13.5, 1.45), QTextBlockFormat::FixedHeight);
                const QTextCharFormat cf = textFormat(13.5, m_style.body, head ? QFont::DemiBold : QFont::Normal);
                m_cursor.setBlockFormat(bf);
                m_cursor.setBlockCharFormat(cf);
                pushChars(cf);
                inlines(cell);
                m_chars.removeLast();
            }
        }
        // Code drawn as one object cannot wrap and may run past its cell when the
        // table is squeezed; the layout's own border then draws each line over or
        // under it cell by cell, which a grid painted apart cannot.
        if (m_objectInTable) useOwnTableBorder(t, m_style.border);
        else m_out.tables.append(t);
        m_frames.removeLast();
        m_cursor = m_frames.last()->lastCursorPosition();
        m_fresh = true;
    }

    // --- inlines -----------------------------------------------------------
    void pushChars(const QTextCharFormat &f) { m_chars.append(f); }

    void insertPlain(const QString &text, const QTextCharFormat &f)
    {
        // Line feeds inside a paragraph's text are soft: they stay in the block.
        QString t = text;
        // A plain line feed would make insertText start a new block, with its own margin.
        t.replace(QLatin1Char('\n'), QChar::LineSeparator);
        m_cursor.insertText(t, f);
    }

    // Collects a link's label without formatting, going down through emphasis and other
    // containers.
    static void plainText(cmark_node *node, QString &out)
    {
        for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
            switch (cmark_node_get_type(c)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
            case CMARK_NODE_HTML_INLINE:
                out += utf8(cmark_node_get_literal(c));
                break;
            case CMARK_NODE_SOFTBREAK: out += QLatin1Char(' '); break;
            case CMARK_NODE_LINEBREAK: out += QLatin1Char('\n'); break;
            default: plainText(c, out); break;
            }
        }
    }

    void inlines(cmark_node *parent)
    {
        for (cmark_node *c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) inlineNode(c);
    }

    // Writes one inline node in the format on top of m_chars. Containers copy that format, change
    // one trait and push it for their children, so bold inside italic inside a link keeps all
    // three.
    void inlineNode(cmark_node *node)
    {
        const QTextCharFormat cur = m_chars.isEmpty() ? textFormat(14.5, m_style.body) : m_chars.last();
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:  // raw HTML is shown as text
            insertPlain(utf8(cmark_node_get_literal(node)), cur);
            return;
        case CMARK_NODE_SOFTBREAK:
            m_cursor.insertText(QStringLiteral(" "), cur);
            return;
        case CMARK_NODE_LINEBREAK:
            m_cursor.insertText(QString(QChar::LineSeparator), cur);
            return;
        case CMARK_NODE_CODE: {
            // Starts from the surrounding format and replaces only font, size and background, so
            // code inside a link or a struck-out text keeps the colour, anchor and line.
            QTextCharFormat f = cur;
            const QTextCharFormat code = inlineCodeFormat();
            f.setFontFamilies(code.fontFamilies().toStringList());
            f.setFontFixedPitch(true);
            f.setFontPointSize(code.fontPointSize());
            f.setBackground(code.background());
            f.setFontWeight(cur.fontWeight());
            // In a right-to-left block the code is one object drawn left to right,
            // so the paragraph's layout cannot reorder its characters.
            if (m_cursor.blockFormat().layoutDirection() == Qt::RightToLeft) {
                insertInlineCode(m_cursor, utf8(cmark_node_get_literal(node)), f);
                m_objectInTable = m_objectInTable || qobject_cast<QTextTable *>(m_frames.last());
            } else
                insertPlain(utf8(cmark_node_get_literal(node)), f);
            return;
        }
        case CMARK_NODE_EMPH: {
            QTextCharFormat f = cur;
            f.setFontItalic(true);
            withChars(f, node);
            return;
        }
        case CMARK_NODE_STRONG: {
            QTextCharFormat f = cur;
            f.setFontWeight(QFont::Bold);
            withChars(f, node);
            return;
        }
        case CMARK_NODE_LINK: {
            MarkdownLink link;
            plainText(node, link.text);
            link.href = utf8(cmark_node_get_url(node));
            link.title = utf8(cmark_node_get_title(node));
            // Taken before the append, so it is the link's own position: the first link gets 0.
            // The anchor in the text holds this index rather than the address; linkIndexOf turns
            // it back.
            const int index = int(m_out.links.size());
            m_out.links.append(link);
            QTextCharFormat f = cur;
            f.setAnchor(true);
            f.setAnchorHref(kLinkScheme + QLatin1Char(':') + QString::number(index));
            f.setForeground(m_style.accent);
            withChars(f, node);
            return;
        }
        case CMARK_NODE_IMAGE: {
            // Never loaded: the alternative text stands in its place.
            QTextCharFormat f = cur;
            f.setForeground(m_style.muted);
            f.setFontItalic(true);
            withChars(f, node);
            return;
        }
        default:
            if (typeName(node) == QLatin1String("strikethrough")) {
                QTextCharFormat f = cur;
                f.setFontStrikeOut(true);
                withChars(f, node);
            } else {
                withChars(cur, node);
            }
            return;
        }
    }

    void withChars(const QTextCharFormat &f, cmark_node *node)
    {
        m_chars.append(f);
        inlines(node);
        m_chars.removeLast();
    }

    QTextDocument *m_doc;
    const MarkdownStyle &m_style;
    const MarkdownBuilders &m_builders;
    TextDirection m_dir;
    QTextCursor m_cursor;
    // True while the cursor stands in an empty block that nothing has used. Whoever writes into
    // such a block must clear it, or finishFrame shrinks the block to nothing.
    bool m_fresh = true;
    bool m_itemPending = false;
    bool m_taskItem = false;
    bool m_taskChecked = false;
    int m_tightDepth = 0;
    bool m_objectInTable = false;  // the table being built holds code drawn as an object
    // Side margin in pixels for blocks and frames at the current depth; not 0 only inside a quote.
    qreal m_inset = 0;
    QList<QTextFrame *> m_frames;
    QList<ListContext> m_lists;
    QList<QTextCharFormat> m_chars;
    MarkdownDecorations m_out;
};

struct ParserDeleter {
    void operator()(cmark_parser *p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node *n) const { cmark_node_free(n); }
};

}  // namespace

// Works out the grid as 1 px rectangles in document coordinates, one more than the columns plus
// one more than the rows: 2 columns and 3 rows give 7. The result holds for the present layout and
// has to be computed again after a change of width or content. A null or empty table gives no
// lines.
QList<QRect> tableGridLines(const QTextTable *table)
{
    QTextDocument *doc = table ? table->document() : nullptr;
    if (!doc || table->rows() <= 0 || table->columns() <= 0) return {};
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const QTextTableFormat format = table->format();
    const qreal padding = format.cellPadding();
    const auto cellText = [&](int row, int column) {
        return layout->blockBoundingRect(table->cellAt(row, column).firstCursorPosition().block()).topLeft();
    };
    // The table's own box starts its margins before its first cell (the layout's
    // bounding rectangle of a table starts at that cell's text instead).
    const QPointF exact = cellText(0, 0) - QPointF(padding + std::round(format.leftMargin()),
                                                   padding + std::round(format.topMargin()));
    // The layout draws each frame at its offset rounded to whole pixels, from
    // its parent's rounded offset.
    QList<const QTextFrame *> chain;
    for (const QTextFrame *f = table->parentFrame(); f; f = f->parentFrame()) chain.prepend(f);
    QPointF above;
    QPoint origin;
    for (const QTextFrame *f : std::as_const(chain)) {
        const QPointF at = layout->frameBoundingRect(const_cast<QTextFrame *>(f)).topLeft();
        // Rounding step by step can differ from rounding the sum: a parent at 10.4 goes to 10, a
        // table at 20.8 then to 10 + 10.4, so 20, while 20.8 alone would give 21.
        origin = (QPointF(origin) + (at - above)).toPoint();
        above = at;
    }
    origin = (QPointF(origin) + (exact - above)).toPoint();
    const QSizeF size = layout->frameBoundingRect(const_cast<QTextTable *>(table)).size();
    // A cell starts where its first block does, less the padding.
    QList<int> xs, ys;
    for (int c = 0; c < table->columns(); ++c) xs.append(origin.x() + qRound(cellText(0, c).x() - padding - exact.x()));
    xs.append(origin.x() + qRound(size.width() - std::round(format.rightMargin())));
    for (int r = 0; r < table->rows(); ++r) ys.append(origin.y() + qRound(cellText(r, 0).y() - padding - exact.y()));
    ys.append(origin.y() + qRound(size.height() - std::round(format.bottomMargin())));
    QList<QRect> lines;
    // Each line lies just before the edge it marks. With edges x 10 and 60, y 20 and 50, the left
    // line covers y 19 to 49 and the bottom line lies at y 49, so the corners meet without a gap
    // or overhang.
    for (int x : std::as_const(xs)) lines.append(QRect(x - 1, ys.first() - 1, 1, ys.last() - ys.first() + 1));
    for (int y : std::as_const(ys)) lines.append(QRect(xs.first() - 1, y - 1, xs.last() - xs.first() + 1, 1));
    return lines;
}

// Switches a table from the grid painted apart to a collapsed border drawn by the layout. The
// margins give back the room kept for the grid. The check at the top makes a second call return
// false, so margins and padding are not reduced twice.
bool useOwnTableBorder(QTextTable *table, const QColor &colour)
{
    QTextTableFormat f = table->format();
    if (f.borderCollapse() || f.border() != 0 || f.cellPadding() != kTableCellPadding) return false;
    f.setBorder(1);
    f.setBorderBrush(colour);
    f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    f.setBorderCollapse(true);
    f.setCellPadding(kTableCellPadding - 0.5);  // the other half is the line's
    f.setTopMargin(f.topMargin() - kTableGridRoom);
    f.setBottomMargin(f.bottomMargin() - kTableGridRoom);
    f.setLeftMargin(f.leftMargin() - kTableGridRoom);
    f.setRightMargin(f.rightMargin() - kTableGridRoom);
    table->setFormat(f);
    return true;
}

// Reads the index back from an anchor written by inlineNode: scheme, colon, number. Another
// scheme, a missing or negative number gives nullopt. The index is not compared with any list of
// links.
std::optional<int> linkIndexOf(const QString &anchor)
{
    const QString prefix = kLinkScheme + QLatin1Char(':');
    if (!anchor.startsWith(prefix)) return std::nullopt;
    bool ok = false;
    const int n = anchor.mid(prefix.size()).toInt(&ok);
    if (!ok || n < 0) return std::nullopt;
    return n;
}

MarkdownDecorations buildMarkdownDocument(QTextDocument *doc, const QString &markdown, const MarkdownStyle &style,
                                          const MarkdownBuilders &builders, TextDirection direction, bool continued)
{
    // A function-local static runs the registration once per process, on the first call; the
    // lookups by name below depend on it.
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    Q_UNUSED(registered);

    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"}) {
        if (cmark_syntax_extension *ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    const QByteArray bytes = markdown.toUtf8();
    cmark_parser_feed(parser.get(), bytes.constData(), size_t(bytes.size()));
    // The tree is owned apart from the parser, so each has its own deleter.
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
    // Done before building, because Builder calls itself once for each level of nesting.
    flattenDeepNesting(root.get());

    // Leaves the single empty block that Builder starts from. Frames and tables of an earlier
    // build go with the old content, so pointers kept from its decorations must not be used after
    // this.
    doc->clear();
    doc->setUndoRedoEnabled(false);
    doc->setDocumentMargin(0);
    // Set before the build: frameIndent and the hanging numbers in joinItem read it.
    doc->setIndentWidth(24);
    QFont font;
    font.setFamilies(uiFamilies());
    font.setPointSizeF(pointsForPixels(14.5));
    doc->setDefaultFont(font);
    QTextOption option = doc->defaultTextOption();
    // Allows a break inside a word when it does not fit, which long code tokens held together by
    // word joiners need.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(32);
    doc->setDefaultTextOption(option);

    QTextCursor editing(doc);
    // Groups the many insertions, so the layout hears of one change at the end instead of one for
    // each.
    editing.beginEditBlock();
    Builder builder(doc, style, builders, direction);
    MarkdownDecorations out = builder.run(root.get());
    if (continued) {
        QTextCursor first(doc->begin());
        QTextBlockFormat f = first.blockFormat();
        // Takes one spacing off the top margin of a first heading, but not below zero: 6 with a
        // spacing of 4 leaves 2, with 10 it leaves 0. Other first blocks have no top margin and
        // stay as they are.
        if (f.topMargin() > 0) {
            f.setTopMargin(std::max(0.0, f.topMargin() - style.spacing()));
            first.setBlockFormat(f);
        }
    }
    editing.endEditBlock();
    return out;
}

}  // namespace qv
