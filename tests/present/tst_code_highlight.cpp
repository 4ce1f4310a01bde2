/*
 * Checks the code highlighter in two ways: against expected pieces written by hand, and against a
 * regular expression that states the same rules. describe() and describeByPattern() reduce both to
 * the same text form, so the hand-written rows and thousands of generated snippets can compare
 * them directly. The colour helpers compute contrast and hue to judge the light theme's colours.
 */
#include "present/code_highlight.h"

#include "core/theme.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>

using namespace qv;

namespace {

// The coloured pieces as kind letter + text, e.g. "c:# count n:3".
QString describe(const QString &code)
{
    // Indexed by HighlightKind, plain first, so the order must follow the enum.
    static const char letters[] = {'p', 'c', 's', 'k', 'n', 'f'};
    QStringList out;
    qsizetype at = 0;
    for (const HighlightSpan &s : highlightSpans(code)) {
        // Spans must join without gap, overlap or empty piece. With the length check after the
        // loop this proves that they cover the code exactly, plain parts included.
        if (s.start != at || s.length <= 0) return QStringLiteral("<gap>");
        at += s.length;
        if (s.kind == HighlightKind::plain) continue;
        out << QString(QLatin1Char(letters[int(s.kind)])) + ':' + code.mid(s.start, s.length);
    }
    if (at != code.size()) return QStringLiteral("<short>");
    return out.join(' ');
}

// The same five alternatives as one pattern, for comparison on small inputs.
QString describeByPattern(const QString &code)
{
    // Short words may stand before longer ones, such as in before interface, because the \b after
    // the group makes the pattern go on to the longer word.
    static const QString keywords = QStringLiteral(
        "def|class|return|if|elif|else|for|while|import|from|as|try|except|finally|with|await|async|function|"
        "const|let|var|new|this|self|None|True|False|null|true|false|undefined|in|is|not|and|or|lambda|yield|"
        "raise|throw|catch|switch|case|break|continue|export|default|typeof|instanceof|void|public|private|"
        "protected|static|type|interface|struct|func|package|nil|pass|global|nonlocal|del|match|enum|impl|fn|use|mut");
    // At a given position the alternatives are tried from left to right: comment, string, keyword,
    // number, call. That is why if (x) is a keyword and not a call. An opener without its end
    // fails to match, and the search goes on with the text behind it.
    static const QRegularExpression re(
        QStringLiteral("(\\/\\/[^\\n]*|#[^\\n]*|\\/\\*[\\s\\S]*?\\*\\/)"
                       "|(\"(?:\\\\[\\s\\S]|[^\"\\\\])*\"|'(?:\\\\[\\s\\S]|[^'\\\\])*'|`(?:\\\\[\\s\\S]|[^`\\\\])*`)"
                       "|\\b(")
        + keywords + QStringLiteral(")\\b|\\b(\\d[\\w.]*)\\b|\\b([A-Za-z_]\\w*)(?=\\s*\\()"));
    // There is no letter for plain, as the pattern yields coloured pieces only; group 1 maps to
    // index 0.
    static const char letters[] = {'c', 's', 'k', 'n', 'f'};
    QStringList out;
    auto it = re.globalMatch(code);
    while (it.hasNext()) {
        const auto m = it.next();
        for (int g = 1; g <= 5; ++g) {
            // A group that took no part in the match starts at -1, so the first one with a real
            // start tells the kind.
            if (m.capturedStart(g) >= 0) {
                out << QString(QLatin1Char(letters[g - 1])) + ':' + m.captured(g);
                break;
            }
        }
    }
    return out.join(' ');
}

// Turns one 8-bit sRGB channel into linear light, as the WCAG contrast formula needs. The shift
// picks red (16), green (8) or blue (0).
double channel(quint32 rgb, int shift)
{
    const double c = ((rgb >> shift) & 0xFF) / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(quint32 rgb) { return 0.2126 * channel(rgb, 16) + 0.7152 * channel(rgb, 8) + 0.0722 * channel(rgb, 0); }

// The order of the colours does not matter. Black on white gives 1.05 / 0.05 = 21, the highest
// ratio possible.
double contrast(quint32 a, quint32 b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The hue in degrees.
double hue(quint32 rgb)
{
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double hi = std::max({r, g, b}), lo = std::min({r, g, b}), d = hi - lo;
    // Grey has no hue, and going on would divide by zero.
    if (d <= 0) return 0;
    // The strongest channel picks the sector: red at 0, green at 120, blue at 240 degrees. For
    // 0xDCDCAA red ties for the highest and (g - b) / d is 1, which gives 60. Between blue and red
    // the value is negative and is wrapped below.
    double h = hi == r ? std::fmod((g - b) / d, 6.0) : hi == g ? (b - r) / d + 2 : (r - g) / d + 4;
    h *= 60;
    return h < 0 ? h + 360 : h;
}

}  // namespace

class TestCodeHighlight : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void spans_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("pieces");
        QTest::newRow("hash comment and number") << "x = 3 # count" << "n:3 c:# count";
        QTest::newRow("include is a comment") << "#include <x>\nint y;" << "c:#include <x>";
        QTest::newRow("call with blank") << "print (x)" << "f:print";
        QTest::newRow("keyword before call") << "if (x)" << "k:if";
        QTest::newRow("string holding slashes") << "s = \"a // b\"" << "s:\"a // b\"";
        QTest::newRow("escaped quote") << R"(x = 'it\'s' + y)" << R"(s:'it\'s')";
        QTest::newRow("string across lines") << "`a\nb` c" << "s:`a\nb`";
        QTest::newRow("block comment") << "/* a\n b */ return" << "c:/* a\n b */ k:return";
        // Without an end the opener stays plain, so the keyword behind it is still found. The
        // unclosed quote behaves the same way.
        QTest::newRow("unclosed block comment") << "/* a return" << "k:return";
        QTest::newRow("unclosed quote") << "x = \"abc\nreturn" << "k:return";
        // The number must end at a word boundary, so it gives the last dot back.
        QTest::newRow("number with dots and letters") << "v = 1.2.3a." << "n:1.2.3a";
        QTest::newRow("hex") << "0xFF;" << "n:0xFF";
        QTest::newRow("no number inside a word") << "abc3 x3y" << "";
        QTest::newRow("keyword inside a word") << "ifx xif _if" << "";
        QTest::newRow("longer keyword") << "interface instanceof in" << "k:interface k:instanceof k:in";
        QTest::newRow("hash inside word") << "a#b" << "c:#b";
        QTest::newRow("call with digits") << "f2(x) 2f(x)" << "f:f2 n:2f";
        // Word characters are ASCII only, so a word boundary lies between é and if.
        QTest::newRow("non-ascii letter is no word") << QStringLiteral("éif") << "k:if";
        QTest::newRow("empty") << "" << "";
    }
    void spans()
    {
        QFETCH(QString, code);
        QFETCH(QString, pieces);
        QCOMPARE(describe(code), pieces);
        // The pattern must give the same pieces, which also checks the reference that
        // sameAsPattern relies on.
        QCOMPARE(describeByPattern(code), pieces);
    }

    void sameAsPattern()
    {
        // Generated snippets from a small alphabet of the interesting characters.
        const QString alphabet = QStringLiteral("ab1_. \n(/*#\"'`\\ifx9");
        // The fixed seed makes the snippets the same in every run, so a failure can be repeated.
        quint32 seed = 12345;
        for (int round = 0; round < 4000; ++round) {
            QString code;
            const int len = 1 + round % 24;
            for (int i = 0; i < len; ++i) {
                // Unsigned overflow wraps by definition. The upper bits are used because the low
                // bits of such a generator repeat after few steps.
                seed = seed * 1103515245u + 12345u;
                code += alphabet.at((seed >> 16) % alphabet.size());
            }
            if (describe(code) != describeByPattern(code)) {
                QFAIL(qPrintable(QString("differs on [%1]: %2 vs %3").arg(code, describe(code), describeByPattern(code))));
            }
        }
    }

    // The dark theme keeps the given colours; on the light ground every colour that
    // was unreadable there reaches 4.5:1 against the code's fill, in the same hue.
    void colours()
    {
        QCOMPARE(highlightRgb(HighlightKind::comment, true), 0x6A9955u);
        QCOMPARE(highlightRgb(HighlightKind::string, true), 0xCE9178u);
        QCOMPARE(highlightRgb(HighlightKind::keyword, true), 0x569CD6u);
        QCOMPARE(highlightRgb(HighlightKind::number, true), 0xB5CEA8u);
        QCOMPARE(highlightRgb(HighlightKind::call, true), 0xDCDCAAu);
        QCOMPARE(highlightRgb(HighlightKind::plain, false), 0u);
        // The mask drops the top byte, leaving the 0xRRGGBB form that contrast() reads.
        const quint32 ground = QVColors::light().fill & 0xFFFFFF;
        for (const HighlightKind kind : {HighlightKind::number, HighlightKind::call}) {
            const quint32 light = highlightRgb(kind, false);
            QVERIFY2(contrast(light, ground) >= 4.5, qPrintable(QString::number(light, 16)));
            // A plain difference is enough, as the dark hues lie near 100 and 60 degrees, far from
            // the wrap at 360.
            QVERIFY(std::abs(hue(light) - hue(highlightRgb(kind, true))) < 3.0);
        }
    }

    void longCodeWithUnclosedOpeners()
    {
        // Many unclosed quotes and comment openers (how fast: bench_code_highlight).
        QString code;
        for (int i = 0; i < 20000; ++i) code += QStringLiteral("x' /* \" ");
        const auto spans = highlightSpans(code);
        QVERIFY(!spans.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCodeHighlight)
#include "tst_code_highlight.moc"
