#include "ui/run/markdown_pieces.h"

#include "ui/run/markdown_nesting.h"


#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace qv {

namespace {

// Average advance of a body-text character (Inter 14.5 px), and the share a
// wrapped line loses at its end.
constexpr double kCharPx = 7.1;
constexpr double kWrapLoss = 1.06;

struct ParserDeleter {
    void operator()(cmark_parser *p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node *n) const { cmark_node_free(n); }
};

// Characters, not bytes: a letter of Arabic takes two bytes of UTF-8.
int utf8Chars(const char *text)
{
    int n = 0;
    for (const char *p = text; *p; ++p)
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++n;
    return n;
}

int inlineChars(cmark_node *node)
{
    int n = 0;
    for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
        if (const char *lit = cmark_node_get_literal(c)) n += utf8Chars(lit);
        else if (cmark_node_get_type(c) == CMARK_NODE_SOFTBREAK) n += 1;
        else n += inlineChars(c);
    }
    return n;
}

bool isTable(cmark_node *node)
{
    const char *t = cmark_node_get_type_string(node);
    return t && std::strcmp(t, "table") == 0;
}

// The text blocks of a node with the sizes the document builder gives them, walked
// with an explicit stack: a list's closing gap comes after its items' blocks.
void shape(cmark_node *top, int topIndent, bool topTight, QList<PieceLine> &out)
{
    struct Step {
        cmark_node *node;
        int indent;
        bool tight;
        bool closeList;  // the gap below a tight list, once its items are done
    };
    std::vector<Step> steps{{top, topIndent, topTight, false}};
    // Pushed last-first, so they come out in order.
    const auto pushChildren = [&steps](cmark_node *parent, int indent, bool tight) {
        const size_t at = steps.size();
        for (cmark_node *c = cmark_node_first_child(parent); c; c = cmark_node_next(c))
            steps.push_back({c, indent, tight, false});
        std::reverse(steps.begin() + qsizetype(at), steps.end());
    };
    while (!steps.empty()) {
        const Step step = steps.back();
        steps.pop_back();
        cmark_node *node = step.node;
        const int indent = step.indent;
        if (step.closeList) {
            out.append({0, 0, 6, indent});
            continue;
        }
        const int gap = step.tight ? 2 : 8;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH: out.append({inlineChars(node), 22, gap, indent}); break;
        case CMARK_NODE_HEADING: {
            static const double sizes[] = {21, 18.5, 16.5, 15.5, 14.5, 13.5};
            const int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
            const double size = sizes[level - 1];
            out.append({int(inlineChars(node) * size / 14.5 * 1.05), int(std::lround(size * 1.35)),
                        (level <= 2 ? 6 : 4) + 8, indent});
            break;
        }
        case CMARK_NODE_THEMATIC_BREAK: out.append({0, 0, 17 + gap, indent}); break;
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK: {
            const bool code = cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK;
            const QString literal = QString::fromUtf8(cmark_node_get_literal(node));
            const QStringList rows = literal.split(QLatin1Char('\n'));
            const qsizetype count = rows.size() > 1 && rows.last().isEmpty() ? rows.size() - 1 : rows.size();
            out.append({0, 0, code ? 20 + 2 + 10 : gap, indent});
            for (qsizetype i = 0; i < count; ++i)
                out.append({int(rows.at(i).size() * (code ? 7.8 : kCharPx) / kCharPx), code ? 18 : 22, 0,
                            indent + (code ? 48 : 0)});
            break;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            out.append({0, 0, 20 + 2 + 8, indent});
            pushChildren(node, indent + 28, false);
            break;
        case CMARK_NODE_LIST: {
            const bool t = cmark_node_get_list_tight(node);
            if (t) steps.push_back({node, indent, false, true});
            std::vector<cmark_node *> items;
            for (cmark_node *item = cmark_node_first_child(node); item; item = cmark_node_next(item)) items.push_back(item);
            for (auto it = items.rbegin(); it != items.rend(); ++it) pushChildren(*it, indent + 24, t);
            break;
        }
        default:
            if (isTable(node)) {
                int rows = 0;
                for (cmark_node *r = cmark_node_first_child(node); r; r = cmark_node_next(r)) ++rows;
                out.append({0, 0, rows * 33 + 1 + 2 + 8 + 8, indent});
                break;
            }
            pushChildren(node, indent, step.tight);
            break;
        }
    }
}

MarkdownPiece wholePiece(const QString &markdown) { return {markdown, {}}; }

// A line that may define a link's target: up to three spaces, then "[label]:".
bool hasLinkDefinition(QStringView text)
{
    for (qsizetype at = 0; at < text.size();) {
        qsizetype i = at;
        while (i < text.size() && i - at < 3 && text[i] == u' ') ++i;
        if (i < text.size() && text[i] == u'[') {
            qsizetype j = i + 1;
            while (j < text.size() && text[j] != u']' && text[j] != u'\n') ++j;
            if (j > i + 1 && j + 1 < text.size() && text[j] == u']' && text[j + 1] == u':') return true;
        }
        const qsizetype end = text.indexOf(u'\n', at);
        if (end < 0) break;
        at = end + 1;
    }
    return false;
}

// Leading white space is markdown (an indented code block); trailing is not.
QString trailingTrimmed(QString text)
{
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    return text;
}

// Blocks after which a piece may end: their own space below is the gap between
// two pieces, so the look does not change at the cut.
bool endsPiece(cmark_node *node)
{
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING:
    case CMARK_NODE_LIST:
    case CMARK_NODE_THEMATIC_BREAK: return true;
    default: return false;
    }
}

}  // namespace

int MarkdownPiece::estimate(int width) const
{
    double h = 0;
    for (const PieceLine &l : lines) {
        h += l.fixed;
        if (l.lineHeight <= 0) continue;
        const double room = std::max(40, width - l.indent);
        h += l.lineHeight * std::max(1.0, std::ceil(l.chars * kCharPx * kWrapLoss / room));
    }
    return int(std::lround(h));
}

QList<MarkdownPiece> markdownPieces(const QString &markdown, int pieceChars, int firstPiecePx)
{
    if (markdown.size() < 2 * pieceChars) return {wholePiece(markdown)};
    if (hasLinkDefinition(markdown)) return {wholePiece(markdown)};

    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    Q_UNUSED(registered);
    // cmark's own allocator, not its arena: the arena starts with a large zeroed
    // chunk, which costs more to clear than the parse of an answer takes.
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_SOURCEPOS));
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"})
        if (cmark_syntax_extension *ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    const QByteArray bytes = markdown.toUtf8();
    cmark_parser_feed(parser.get(), bytes.constData(), size_t(bytes.size()));
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
    flattenDeepNesting(root.get());

    // Where each line starts in the text.
    QList<qsizetype> lineStart{0};
    for (qsizetype i = 0; i < markdown.size(); ++i)
        if (markdown.at(i) == QLatin1Char('\n')) lineStart.append(i + 1);
    const auto offsetOfLine = [&](int line) {  // 1-based; past the end: the text's end
        return line - 1 < lineStart.size() ? lineStart.at(line - 1) : markdown.size();
    };

    QList<MarkdownPiece> pieces;
    qsizetype from = 0;
    MarkdownPiece current;
    for (cmark_node *c = cmark_node_first_child(root.get()); c; c = cmark_node_next(c)) {
        cmark_node *next = cmark_node_next(c);
        shape(c, 0, false, current.lines);
        const qsizetype end = next ? offsetOfLine(cmark_node_get_start_line(next)) : markdown.size();
        // Cut only after a block that ends where the next one may start afresh:
        // a blank line between them.
        const bool full = end - from >= pieceChars ||
                           (pieces.isEmpty() && firstPiecePx > 0 && current.estimate(kPieceWidthPx) >= firstPiecePx);
        if (next && endsPiece(c) && full && QStringView(markdown).mid(from, end - from).endsWith(u"\n\n")) {
            current.text = trailingTrimmed(markdown.mid(from, end - from));
            pieces.append(std::move(current));
            current = MarkdownPiece();
            from = end;
        }
    }
    current.text = trailingTrimmed(markdown.mid(from));
    if (!current.text.isEmpty() || pieces.isEmpty()) pieces.append(std::move(current));
    if (pieces.size() == 1) pieces.first().lines.clear();
    return pieces;
}

}  // namespace qv
