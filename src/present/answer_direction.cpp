/*
 * Judges the reading direction of text by counting words in Arabic and Latin script, and adds
 * direction marks so that mixed text keeps its order. answerDirection leaves out code and link
 * targets and weighs the two counts, while onlyDirection counts the text as given and answers when
 * one script stands alone. directionRuns groups neighbouring blocks by the first of these.
 * withDirectionMarks walks the lines outside code fences and sends table cells and list items
 * through heldForm, other text through inlineForm.
 */
#include "present/answer_direction.h"

#include <QRegularExpression>

#include <algorithm>

namespace qv {

namespace {

// The blocks are taken whole, so Arabic digits and punctuation such as U+060C count as well.
bool isArabic(char16_t c)
{
    return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF)
        || (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// ASCII digits, blanks and punctuation lie in neither script and so end a run in countScripts.
bool isLatin(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= 0x00C0 && c <= 0x024F);
}

// Runs of Arabic letters and runs of Latin letters, as the word counts.
void countScripts(QStringView text, int &arabic, int &latin)
{
    arabic = latin = 0;
    bool inA = false, inL = false;
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        const bool a = isArabic(c);
        const bool l = isLatin(c);
        // A run is counted where it begins, so "don't" gives two Latin runs: the apostrophe ends
        // the first.
        if (a && !inA) ++arabic;
        if (l && !inL) ++latin;
        inA = a;
        inL = l;
    }
}

TextDirection byCounts(int arabic, int latin)
{
    if (arabic == 0 && latin == 0) return std::nullopt;
    // A tie goes right to left: one Arabic and one Latin word give RightToLeft.
    return arabic < latin ? Qt::LeftToRight : Qt::RightToLeft;
}

const QRegularExpression &codeSpanRe()
{
    static const QRegularExpression re(QStringLiteral("`[^`]*`"));
    return re;
}

const QRegularExpression &linkTargetRe()
{
    // Matches from the closing bracket on, so the label stays: "[docs](a/b)" keeps "[docs" for the
    // count.
    static const QRegularExpression re(QStringLiteral("\\]\\([^)]*\\)"));
    return re;
}

const QRegularExpression &bareLinkRe()
{
    static const QRegularExpression re(QStringLiteral("https?://\\S+"));
    return re;
}

const QRegularExpression &boldRe()
{
    static const QRegularExpression re(QStringLiteral("\\*\\*([^*\\n]+)\\*\\*"));
    return re;
}

const QRegularExpression &listItemRe()
{
    // The first group holds indent, marker and the blanks after it, the second the item's text:
    // "12. abc" splits into "12. " and "abc".
    static const QRegularExpression re(QStringLiteral("^(\\s*(?:[-*+]|\\d{1,9}[.)])\\s+)(.*)\\z"));
    return re;
}

const QRegularExpression &tableRuleRe()
{
    static const QRegularExpression re(QStringLiteral("^\\s*\\|?[\\s:|-]+\\|[\\s:|-]*\\z"));
    return re;
}

QString spoken(const QString &text)
{
    QStringList kept;
    bool inFence = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // A fence not closed yet, as in an answer still streaming, takes out everything after it.
        if (isFenceLine(line)) {
            inFence = !inFence;
            continue;
        }
        if (inFence) continue;
        kept << line;
    }
    QString s = kept.join(QLatin1Char(' '));
    // Code goes first, so brackets and links inside it are gone before the link patterns run. Each
    // match leaves a blank, which keeps the words on its two sides apart.
    s.replace(codeSpanRe(), QStringLiteral(" "));
    s.replace(linkTargetRe(), QStringLiteral(" "));
    s.replace(bareLinkRe(), QStringLiteral(" "));
    return s;
}

QChar markOf(Qt::LayoutDirection d) { return d == Qt::RightToLeft ? kRlm : kLrm; }

Qt::LayoutDirection opposite(Qt::LayoutDirection d)
{
    return d == Qt::RightToLeft ? Qt::LeftToRight : Qt::RightToLeft;
}

bool isSeparatorRow(const QString &line)
{
    // The dash is asked for separately because the pattern alone also accepts a row of pipes and
    // blanks such as "| |". A plain "---" fails for want of a pipe.
    return line.contains(QLatin1Char('-')) && tableRuleRe().match(line).hasMatch();
}

QString inlineForm(const QString &text, Qt::LayoutDirection dir)
{
    QString out;
    qsizetype last = 0;
    auto it = boldRe().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart(0) - last);
        const QString inner = m.captured(1);
        QString probe = inner;
        // Code is taken out for the decision only; the bold text itself is written back with it.
        probe.replace(codeSpanRe(), QStringLiteral(" "));
        // Bold text wholly in the other script gets a mark of `dir` just inside its closing stars.
        // With `dir` right to left, "**Note:**" has kRlm put between the colon and the stars.
        if (onlyDirection(probe) == opposite(dir)) {
            out += QStringLiteral("**") + inner + markOf(dir) + QStringLiteral("**");
        } else {
            out += m.captured(0);
        }
        last = m.capturedEnd(0);
    }
    out += QStringView(text).mid(last);

    // Runs over the result of the bold pass, so code inside bold text is covered too. The marks on
    // both sides keep punctuation at the edges of the code in left-to-right order.
    if (dir == Qt::RightToLeft) {
        QString wrapped;
        qsizetype at = 0;
        auto spans = codeSpanRe().globalMatch(out);
        while (spans.hasNext()) {
            const QRegularExpressionMatch m = spans.next();
            wrapped += QStringView(out).mid(at, m.capturedStart(0) - at);
            wrapped += kLrm + m.captured(0) + kLrm;
            at = m.capturedEnd(0);
        }
        wrapped += QStringView(out).mid(at);
        out = wrapped;
    }
    return out;
}

// A table row split at its pipes; a pipe right after a backslash is part of its
// cell, as the table reader takes it.
QStringList tableCells(const QString &line)
{
    QStringList cells;
    qsizetype from = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line.at(i) != QLatin1Char('|') || (i > 0 && line.at(i - 1) == QLatin1Char('\\'))) continue;
        cells << line.mid(from, i - from);
        from = i + 1;
    }
    // The rest after the last pipe is a cell even when empty: "|a|b|" gives four cells, the outer
    // two empty, so joining them with pipes restores the row.
    cells << line.mid(from);
    return cells;
}

// Text whose own direction differs from `dir` is formed in its own direction and set between two
// marks of it. Text without a direction is treated as running in `dir`.
QString heldForm(const QString &text, Qt::LayoutDirection dir)
{
    const TextDirection d = answerDirection(text);
    if (!d || *d == dir) return inlineForm(text, dir);
    return markOf(*d) + inlineForm(text, *d) + markOf(*d);
}

}  // namespace

bool isFenceLine(QStringView line)
{
    qsizetype i = 0;
    while (i < line.size() && line.at(i).isSpace()) ++i;
    const QStringView s = line.mid(i);
    // Only the start is looked at, so an opening line with a language, "```cpp", counts as well.
    return s.startsWith(u"```") || s.startsWith(u"~~~");
}

namespace {

// Left to right without the full count, where that is sure: in a text without
// Arabic letters, a Latin letter before anything that can start a fence, code, a
// link target or a bare link is always spoken (what is taken out starts with one
// of those), so the text has one Latin word and none of Arabic. False: not sure.
bool surelyLeftToRight(const QString &text)
{
    if (hasArabicLetters(text)) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Fences are tested at line starts before any letter counts, since the letters of a line
        // like "```cpp" are not spoken.
        if (i == 0 || text.at(i - 1) == u'\n') {
            const qsizetype end = text.indexOf(u'\n', i);
            if (isFenceLine(QStringView(text).mid(i, (end < 0 ? text.size() : end) - i))) return false;
        }
        const char16_t c = text.at(i).unicode();
        if (c == u'`' || c == u']' || c == u'~') return false;
        if (c == u'h' && QStringView(text).mid(i).startsWith(u"http")) return false;
        if (isLatin(c)) return true;
    }
    return false;
}

}  // namespace

TextDirection answerDirection(const QString &text)
{
    // A streamed answer is judged again at every drawing: the usual English one is
    // known from its first word.
    if (surelyLeftToRight(text)) return Qt::LeftToRight;
    int a = 0, l = 0;
    countScripts(spoken(text), a, l);
    return byCounts(a, l);
}

TextDirection onlyDirection(const QString &text)
{
    int a = 0, l = 0;
    countScripts(text, a, l);
    if (a > 0 && l == 0) return Qt::RightToLeft;
    if (l > 0 && a == 0) return Qt::LeftToRight;
    return std::nullopt;
}

bool hasArabicLetters(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return isArabic(c.unicode()); });
}

QList<DirectionRun> directionRuns(const QStringList &blocks)
{
    QList<DirectionRun> runs;
    QList<QStringList> parts;
    for (const QString &block : blocks) {
        const TextDirection d = answerDirection(block);
        // A new run needs two known directions that differ; a block without one joins the run
        // before it. Blocks judged left, none, right give two runs, the first with two blocks.
        if (runs.isEmpty() || (d && runs.last().direction && *runs.last().direction != *d)) {
            runs.append({QString(), d});
            parts.append(QStringList());
        } else if (!runs.last().direction && d) {
            // A run opened by blocks without a direction takes that of the first block that has
            // one.
            runs.last().direction = d;
        }
        parts.last() << block;
    }
    for (qsizetype i = 0; i < runs.size(); ++i) runs[i].text = parts.at(i).join(QStringLiteral("\n\n"));
    return runs;
}

QString withDirectionMarks(const QString &markdown, TextDirection direction)
{
    if (!direction) return markdown;
    const Qt::LayoutDirection dir = *direction;
    // Only Arabic letters read right to left: left-to-right text without them
    // has nothing to hold in its direction.
    if (dir == Qt::LeftToRight && !hasArabicLetters(markdown)) return markdown;
    QStringList lines = markdown.split(QLatin1Char('\n'));
    bool inFence = false;
    bool inTable = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString &line = lines[i];
        if (isFenceLine(line)) {
            inFence = !inFence;
            continue;
        }
        if (inFence) continue;
        if (line.trimmed().isEmpty()) {
            inTable = false;
            continue;
        }
        // Left bare, because marks in this row would keep it from being read as the table's rule.
        if (isSeparatorRow(line)) continue;
        // A table begins at a row with a pipe whose next line is the rule, so a pipe in ordinary
        // text does not split it into cells.
        if (!inTable && line.contains(QLatin1Char('|')) && i + 1 < lines.size() && isSeparatorRow(lines.at(i + 1)))
            inTable = true;
        if (inTable && line.contains(QLatin1Char('|'))) {
            QStringList cells = tableCells(line);
            for (QString &cell : cells) {
                // An empty cell stays as written, which keeps the outer pipes of the row in place.
                if (cell.trimmed().isEmpty()) continue;
                cell = QLatin1Char(' ') + heldForm(cell.trimmed(), dir) + QLatin1Char(' ');
            }
            line = cells.join(QLatin1Char('|'));
            continue;
        }
        inTable = false;
        const QRegularExpressionMatch item = listItemRe().match(line);
        if (item.hasMatch()) {
            // The marker stays in front of any mark, as a mark before "- " would stop the line
            // from being read as a list item.
            line = item.captured(1) + heldForm(item.captured(2), dir);
        } else {
            line = inlineForm(line, dir);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace qv
