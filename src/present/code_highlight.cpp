/*
 * Cuts code into spans that touch without gaps or overlaps: highlightSpans moves forward through
 * the UTF-16 units, and its emit step closes the plain stretch before each token. Spans hold
 * offsets rather than text, so they are only meaningful with the very string that was scanned.
 * highlightRgb stands apart and turns a span's kind into a colour.
 */
#include "present/code_highlight.h"

#include <QSet>

namespace qv {

namespace {

// ASCII only, so an accented letter ends a word: in "né(" the word is "n", and no call is found
// because "(" does not follow it.
bool isWord(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The white space of the pattern's "\s": space, tab, line feed, vertical tab,
// form feed, carriage return.
bool isBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

const QSet<QStringView> &keywords()
{
    static const char16_t *const words[] = {
        u"def",      u"class",      u"return",  u"if",      u"elif",      u"else",    u"for",
        u"while",    u"import",     u"from",    u"as",      u"try",       u"except",  u"finally",
        u"with",     u"await",      u"async",   u"function", u"const",    u"let",     u"var",
        u"new",      u"this",       u"self",    u"None",    u"True",      u"False",   u"null",
        u"true",     u"false",      u"undefined", u"in",    u"is",        u"not",     u"and",
        u"or",       u"lambda",     u"yield",   u"raise",   u"throw",     u"catch",   u"switch",
        u"case",     u"break",      u"continue", u"export", u"default",   u"typeof",  u"instanceof",
        u"void",     u"public",     u"private", u"protected", u"static",  u"type",    u"interface",
        u"struct",   u"func",       u"package", u"nil",     u"pass",      u"global",  u"nonlocal",
        u"del",      u"match",      u"enum",    u"impl",    u"fn",        u"use",     u"mut",
    };
    // Built once, on first use. The views point into the static literals above, so nothing is
    // copied and they stay valid for the whole run.
    static const QSet<QStringView> set = [] {
        QSet<QStringView> s;
        for (const char16_t *w : words) s.insert(QStringView(w));
        return s;
    }();
    return set;
}

}  // namespace

quint32 highlightRgb(HighlightKind kind, bool dark)
{
    switch (kind) {
    case HighlightKind::comment: return 0x6A9955;
    case HighlightKind::string: return 0xCE9178;
    case HighlightKind::keyword: return 0x569CD6;
    case HighlightKind::number: return dark ? 0xB5CEA8 : 0x537542;
    case HighlightKind::call: return dark ? 0xDCDCAA : 0x6E6E2D;
    case HighlightKind::plain: break;
    }
    return 0;
}

QList<HighlightSpan> highlightSpans(const QString &code)
{
    QList<HighlightSpan> spans;
    const char16_t *s = reinterpret_cast<const char16_t *>(code.utf16());
    const qsizetype n = code.size();
    qsizetype plainFrom = 0;
    // Once a search for a closing mark fails, every later search for it fails too.
    bool noBlockEnd = false;
    // One flag per quote character: double, single, backtick. They spare the scan from running to
    // the end of the text again for every unmatched apostrophe.
    bool noQuoteEnd[3] = {false, false, false};

    // Tokens must arrive in ascending order. The pending plain text goes in first, and the test
    // keeps out an empty piece between two adjoining tokens.
    auto emit = [&](qsizetype start, qsizetype end, HighlightKind kind) {
        if (start > plainFrom) spans.append({plainFrom, start - plainFrom, HighlightKind::plain});
        spans.append({start, end - start, kind});
        plainFrom = end;
    };
    // Stops on the line feed itself, so the line break stays outside the comment.
    auto lineEnd = [&](qsizetype from) {
        while (from < n && s[from] != u'\n') ++from;
        return from;
    };

    qsizetype pos = 0;
    while (pos < n) {
        const char16_t c = s[pos];
        // 1. comments
        if (c == u'/' && pos + 1 < n && s[pos + 1] == u'/') {
            const qsizetype end = lineEnd(pos);
            emit(pos, end, HighlightKind::comment);
            pos = end;
            continue;
        }
        // A "#" outside a string starts a comment wherever it stands, also in the middle of a
        // line.
        if (c == u'#') {
            const qsizetype end = lineEnd(pos);
            emit(pos, end, HighlightKind::comment);
            pos = end;
            continue;
        }
        if (c == u'/' && pos + 1 < n && s[pos + 1] == u'*' && !noBlockEnd) {
            qsizetype e = pos + 2;
            while (e + 1 < n && !(s[e] == u'*' && s[e + 1] == u'/')) ++e;
            if (e + 1 < n) {
                emit(pos, e + 2, HighlightKind::comment);
                pos = e + 2;
                continue;
            }
            noBlockEnd = true;
        }
        // 2. strings
        const int quote = c == u'"' ? 0 : c == u'\'' ? 1 : c == u'`' ? 2 : -1;
        if (quote >= 0 && !noQuoteEnd[quote]) {
            // A backslash skips the character after it. For "a\"b" with its quotes, e goes 1, 2,
            // 4, 5 and the span is 6 long. Line feeds do not end a string.
            qsizetype e = pos + 1;
            while (e < n && s[e] != c) e += (s[e] == u'\\') ? 2 : 1;
            // A backslash at the very end carries e to n + 1, so the test is for less than n, not
            // for a difference from n.
            if (e < n) {
                emit(pos, e + 1, HighlightKind::string);
                pos = e + 1;
                continue;
            }
            noQuoteEnd[quote] = true;
        }
        // 3 to 5 start at the beginning of a word.
        if (isWord(c) && (pos == 0 || !isWord(s[pos - 1]))) {
            qsizetype wordEnd = pos;
            while (wordEnd < n && isWord(s[wordEnd])) ++wordEnd;
            const QStringView word(s + pos, wordEnd - pos);
            // Comes before the call test, so "if (" is coloured as a keyword.
            if (keywords().contains(word)) {
                emit(pos, wordEnd, HighlightKind::keyword);
                pos = wordEnd;
                continue;
            }
            if (isDigit(c)) {
                // Letters and dots are taken along, which keeps 0xFF and 1e5 whole. For "3.14." e
                // first reaches 5, then gives back the last dot and ends at 4. The first digit is
                // never given back.
                qsizetype e = pos + 1;
                while (e < n && (isWord(s[e]) || s[e] == u'.')) ++e;
                // Give back trailing characters until the end is a word boundary.
                while (e > pos + 1 && isWord(s[e - 1]) == (e < n && isWord(s[e]))) --e;
                emit(pos, e, HighlightKind::number);
                pos = e;
                continue;
            }
            // Blanks, line feeds included, may stand before the parenthesis but stay outside the
            // span: "foo (x)" colours 3 characters.
            qsizetype after = wordEnd;
            while (after < n && isBlank(s[after])) ++after;
            if (after < n && s[after] == u'(') {
                emit(pos, wordEnd, HighlightKind::call);
                pos = wordEnd;
                continue;
            }
            // Nothing else can start inside a word.
            pos = wordEnd;
            continue;
        }
        // plainFrom stays put, so this character, which may be an unclosed opening mark, joins the
        // pending plain text.
        ++pos;
    }
    if (plainFrom < n) spans.append({plainFrom, n - plainFrom, HighlightKind::plain});
    return spans;
}

}  // namespace qv
