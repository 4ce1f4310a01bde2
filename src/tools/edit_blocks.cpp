#include "tools/edit_blocks.h"

#include <algorithm>

namespace qv {

namespace {

// `<<<<<<< SEARCH`, `=======`, `>>>>>>> REPLACE` after trimming: three or more
// mark characters, optional white space, the word (case-sensitive).
bool isMark(QStringView rawLine, QChar mark, QLatin1String word)
{
    const QStringView line = rawLine.trimmed();
    qsizetype i = 0;
    while (i < line.size() && line[i] == mark) ++i;
    if (i < 3) return false;
    while (i < line.size() && line[i].isSpace()) ++i;
    if (word.size() == 0) return i == line.size();
    if (line.mid(i, word.size()) != word) return false;
    i += word.size();
    while (i < line.size() && line[i].isSpace()) ++i;
    return i == line.size();
}

bool isSearchMark(QStringView l) { return isMark(l, u'<', QLatin1String("SEARCH")); }
bool isDivider(QStringView l) { return isMark(l, u'=', QLatin1String("")); }
bool isReplaceMark(QStringView l) { return isMark(l, u'>', QLatin1String("REPLACE")); }

bool isBlank(QStringView s) { return s.trimmed().isEmpty(); }

}  // namespace

EditError::EditError(const QString &why) : ToolError(QStringLiteral("Exception: ") + why) {}

QString leadWs(QStringView line)
{
    qsizetype i = 0;
    while (i < line.size() && line[i].isSpace()) ++i;
    return line.left(i).toString();
}

QList<EditBlock> parseEditBlocks(const QString &patch)
{
    const QStringList lines = patch.split(u'\n');
    QList<EditBlock> blocks;
    qsizetype i = 0;
    const qsizetype n = lines.size();
    while (i < n) {
        if (!isSearchMark(lines[i])) {
            ++i;
            continue;
        }
        ++i;
        QStringList search;
        while (i < n && !isDivider(lines[i])) search.append(lines[i++]);
        if (i >= n) throw EditError(QStringLiteral("unterminated SEARCH block (missing a '=======' divider)"));
        ++i;
        QStringList replace;
        while (i < n && !isReplaceMark(lines[i])) replace.append(lines[i++]);
        if (i >= n) throw EditError(QStringLiteral("unterminated REPLACE block (missing '>>>>>>> REPLACE')"));
        ++i;
        blocks.append(EditBlock{search.join(u'\n'), replace.join(u'\n')});
    }
    if (blocks.isEmpty()) throw EditError(QStringLiteral("no SEARCH/REPLACE blocks found in the patch"));
    return blocks;
}

QStringList reindent(const QString &replace, const QString &search, const QStringList &window)
{
    const QStringList r = replace.split(u'\n');
    const QStringList s = search.split(u'\n');
    qsizetype a = -1;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!isBlank(s[i])) {
            a = i;
            break;
        }
    if (a < 0 || a >= window.size()) return r;
    const QString from = leadWs(s[a]);
    const QString to = leadWs(window[a]);
    if (from == to) return r;
    const qsizetype shift = to.size() - from.size();
    QStringList out;
    out.reserve(r.size());
    for (const QString &line : r) {
        if (isBlank(line)) out.append(QString());
        else if (!from.isEmpty() && line.startsWith(from)) out.append(to + line.mid(from.size()));
        else if (shift > 0) out.append(to.left(shift) + line);
        else if (shift < 0) {
            // A line with less leading white space than the shift loses all of it.
            const qsizetype lead = leadWs(line).size();
            out.append(line.mid(std::min(lead, -shift)));
        } else out.append(line);
    }
    return out;
}

std::optional<QString> fuzzyReplace(const QString &text, const QString &search, const QString &replace)
{
    // The file's lines as views (split at "\n"; a "\r" stays part of its line).
    struct Line {
        qsizetype start, size;
    };
    QList<Line> f;
    f.reserve(text.size() / 32 + 16);
    for (qsizetype start = 0;;) {
        const qsizetype nl = text.indexOf(u'\n', start);
        if (nl < 0) {
            f.append({start, text.size() - start});
            break;
        }
        f.append({start, nl - start});
        start = nl + 1;
    }
    const QStringView view(text);
    auto line = [&](qsizetype i) { return view.mid(f[i].start, f[i].size); };

    const QStringList s = search.split(u'\n');
    QStringList t;
    t.reserve(s.size());
    for (const QString &l : s) t.append(l.trimmed());
    const qsizetype ns = s.size(), nf = f.size();
    QList<qsizetype> hits;
    for (qsizetype i = 0; i + ns <= nf; ++i) {
        bool match = true;
        for (qsizetype j = 0; j < ns; ++j)
            if (line(i + j).trimmed() != t[j]) {
                match = false;
                break;
            }
        if (match) hits.append(i);
    }
    if (hits.isEmpty()) return std::nullopt;
    if (hits.size() > 1)
        throw EditError(QStringLiteral("SEARCH block matches %1 places in the file (ignoring indentation), so there is "
                                       "no single edit to make. Add surrounding lines until it is unique.")
                            .arg(hits.size()));
    const qsizetype b = hits.first();
    QStringList window;
    window.reserve(ns);
    for (qsizetype j = 0; j < ns; ++j) window.append(line(b + j).toString());
    // The lines before the window (with the line feed that ends them), the
    // re-indented replacement, then the rest from the line feed after the window.
    const Line &last = f[b + ns - 1];
    QString out = text.left(f[b].start);
    out += reindent(replace, search, window).join(u'\n');
    out += view.mid(last.start + last.size);
    return out;
}

QString patchMissHint(const QString &text, const QString &search, const QString &replace, int index)
{
    const int n = index + 1;
    const QString first = search.trimmed().section(u'\n', 0, 0);
    const QString rt = replace.trimmed();
    if (rt.size() >= 24 && (rt.contains(u'\n') || rt.size() >= 40) && text.contains(replace))
        return QStringLiteral("SEARCH block #%1 did not match, but its REPLACE text is ALREADY PRESENT in the file — "
                              "this edit appears to have been applied already. Do not re-apply it; move to the next "
                              "change, or read_file to confirm the current state.")
            .arg(n);
    const QStringList f = text.split(u'\n');
    QStringList candidates;
    for (const QString &l : search.split(u'\n'))
        if (!isBlank(l)) candidates.append(l);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    const qsizetype m = candidates.size();
    for (const QString &c : candidates) {
        const QString t = c.trimmed();
        if (t.size() < 8) continue;
        qsizetype k = -1, count = 0;
        for (qsizetype i = 0; i < f.size() && count < 2; ++i)
            if (f[i].contains(t)) {
                if (count == 0) k = i;
                ++count;
            }
        if (count != 1) continue;
        const qsizetype from = std::max<qsizetype>(0, k - 2);
        const qsizetype to = std::min<qsizetype>(f.size(), k + std::max<qsizetype>(m, 3) + 2);
        QStringList excerpt;
        for (qsizetype i = from; i < to; ++i)
            excerpt.append(QStringLiteral("%1| ").arg(i + 1, 6) + f[i]);
        return QStringLiteral("SEARCH block #%1 did not match. Its line \"%2\" IS in the file at line %3, so the "
                              "surrounding text differs from what you searched for. The file actually says:\n%4\n"
                              "Copy those exact lines into the SEARCH section.")
            .arg(QString::number(n), t, QString::number(k + 1), excerpt.join(u'\n'));
    }
    return QStringLiteral("SEARCH block #%1 not found in the file. First line: \"%2\". Re-read the file with "
                          "read_file and copy the exact current text into the SEARCH section.")
        .arg(QString::number(n), first);
}

EditResult applyEditBlocks(const QString &original, const QString &patch)
{
    const QList<EditBlock> blocks = parseEditBlocks(patch);
    QString text = original;
    int n = 0;
    for (const EditBlock &b : blocks) {
        ++n;
        if (b.search.isEmpty()) {
            if (!text.isEmpty())
                throw EditError(QStringLiteral(
                    "empty SEARCH block on a non-empty file — use write_file to replace the whole file"));
            text = b.replace;
            continue;
        }
        const qsizetype at = text.indexOf(b.search);
        if (at >= 0) {
            qsizetype count = 1;
            for (qsizetype p = text.indexOf(b.search, at + 1); p >= 0; p = text.indexOf(b.search, p + 1)) ++count;
            if (count > 1)
                throw EditError(QStringLiteral("SEARCH block #%1 appears %2 times in the file, so there is no single "
                                               "edit to make. Add surrounding lines to the SEARCH section until it "
                                               "matches exactly once.")
                                    .arg(n)
                                    .arg(count));
            text.replace(at, b.search.size(), b.replace);
            continue;
        }
        if (auto replaced = fuzzyReplace(text, b.search, b.replace)) {
            text = std::move(*replaced);
            continue;
        }
        throw EditError(patchMissHint(text, b.search, b.replace, n - 1));
    }
    return EditResult{text, n};
}

}  // namespace qv
