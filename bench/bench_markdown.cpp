// Rendering a 20 KB markdown answer into its view, against cmark-gfm's own
// parse and render of the same text to HTML.

#include "ui/run/answer_markdown.h"
#include "ui/run/markdown_style.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QTest>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>

using namespace qv;

namespace {

// Repeats one section until the text reaches 20 * 1024 characters. Each %1 in a section takes the
// same number, so heading, link and code comment differ from one section to the next.
QString answer20k()
{
    const QString section = QStringLiteral(
        "## Step %1: update the build\n\n"
        "The build now runs `cmake --preset ci` before the tests, and **incremental** builds reuse the object "
        "cache in `~/.cache/qv`. See [the guide](https://example.com/guide/%1) for the details of each option.\n\n"
        "- Faster builds with a shared cache\n- A new `--jobs` flag that defaults to the number of cores\n"
        "- Clearer errors when a tool is missing\n\n"
        "```python\ndef count(path):\n    # count the lines of a file\n    with open(path) as f:\n"
        "        return sum(1 for _ in f)  # %1\n```\n\n"
        "| Option | Default | Meaning |\n|---|---|---|\n| `--jobs` | 8 | parallel jobs |\n| `--cache` | on | reuse objects |\n\n"
        "> Note: remove the cache at any time; it is rebuilt on the next run.\n\n");
    QString text;
    // The size is tested before a whole section is added, so the text ends on a complete section
    // and overshoots 20,480 by less than one.
    for (int i = 1; text.size() < 20 * 1024; ++i) text += section.arg(i);
    return text;
}

// Only feeding, finishing and rendering are on the clock; setting up the parser and freeing the
// results stay outside it.
double cmarkHtmlMs(const QByteArray &bytes)
{
    // Must come before the lookups by name below, which find only registered extensions.
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser *parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    QElapsedTimer t;
    t.start();
    cmark_parser_feed(parser, bytes.constData(), size_t(bytes.size()));
    cmark_node *root = cmark_parser_finish(parser);
    // The extension list belongs to the parser, so the parser has to live until the rendering is
    // done.
    char *html = cmark_render_html(root, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    const double ms = double(t.nsecsElapsed()) / 1e6;
    free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
    return ms;
}

// all: every piece built, else only the first screen (the rest waits for the
// viewport to come near).
double viewMs(const QString &text, QWidget *host, bool all = false)
{
    QElapsedTimer t;
    t.start();
    // The view becomes a child of the host, which is never shown: this measures building and
    // layout without painting.
    auto *view = new AnswerMarkdown(text, qvMarkdownStyle(), {}, {{QStringLiteral("code"), CodeHighlightBuilder()}}, true,
                                    host);
    if (all) view->buildAll();
    view->resize(640, 100);  // lays the document out at the view's width
    const int h = view->heightForWidth(640);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    Q_UNUSED(h);
    // Deleted after the clock is read, so teardown isn't counted and the host doesn't gather a
    // child a round.
    delete view;
    return ms;
}

// The same answer opened in a scrolling view of a window's height, until its
// first paint: what a reader waits for.
double shownMs(const QString &text, QScrollArea *area)
{
    QElapsedTimer t;
    t.start();
    auto *view = new AnswerMarkdown(text, qvMarkdownStyle(), {}, {{QStringLiteral("code"), CodeHighlightBuilder()}}, true);
    // The area owns the view from here, and must already be on screen for the paint below to
    // happen.
    area->setWidget(view);
    QApplication::processEvents();
    // Paints at once instead of posting a request, so the paint falls inside the measured time.
    area->viewport()->repaint();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    // takeWidget hands ownership back, so the view is deleted here, off the clock, and the area is
    // empty for the next round.
    delete area->takeWidget();
    return ms;
}

// Sorts its own copy. With an even count it takes the upper of the two middle values: of 30, index
// 15, the 16th smallest. The list must not be empty.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

}  // namespace

class BenchMarkdown : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Prints the ratios beside their targets without checking them; only a window that is never
    // exposed fails the test.
    void compare()
    {
        const QString text = answer20k();
        const QByteArray bytes = text.toUtf8();
        QWidget host;
        host.resize(640, 480);
        for (int i = 0; i < 3; ++i) {  // warm up fonts and caches
            viewMs(text, &host);
            cmarkHtmlMs(bytes);
        }
        // Alternating rounds, so that a busy moment of the machine falls on both sides.
        QList<double> first, all, theirs;
        for (int i = 0; i < 30; ++i) {
            first << viewMs(text, &host);
            theirs << cmarkHtmlMs(bytes);
            all << viewMs(text, &host, true);
            // A second cmark-gfm run each round, so each view timing is followed by one: 30 rounds
            // give 60 values.
            theirs << cmarkHtmlMs(bytes);
        }
        const double b = median(theirs);
        qInfo("answer: %lld bytes", qlonglong(bytes.size()));
        qInfo("cmark-gfm parse and render to HTML (median of 60): %.3f ms", b);
        qInfo("first screen built and laid out (median of 30): %.3f ms", median(first));
        qInfo("every piece built and laid out (median of 30): %.3f ms", median(all));
        qInfo("RATIO first screen / cmark-gfm: %.1fx (target at most 5x)", median(first) / b);
        qInfo("RATIO every piece / cmark-gfm: %.1fx (target at most 20x)", median(all) / b);

        QScrollArea area;
        area.setWidgetResizable(true);
        area.resize(660, 800);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        // Warm-up rounds for the shown window, their times dropped.
        for (int i = 0; i < 3; ++i) shownMs(text, &area);
        QList<double> shown;
        for (int i = 0; i < 30; ++i) shown << shownMs(text, &area);
        qInfo("opened in an 800 px scrolling view until its first paint (median of 30): %.3f ms, %.1fx cmark-gfm",
              median(shown), median(shown) / b);
    }

    // QBENCHMARK times the whole call, so deleting the view counts here, unlike in compare().
    void viewRender()
    {
        const QString text = answer20k();
        QWidget host;
        QBENCHMARK { viewMs(text, &host); }
    }

    void viewAll()
    {
        const QString text = answer20k();
        QWidget host;
        QBENCHMARK { viewMs(text, &host, true); }
    }

    // Parser setup and freeing count here too, for the same reason.
    void cmarkHtml()
    {
        const QByteArray bytes = answer20k().toUtf8();
        QBENCHMARK { cmarkHtmlMs(bytes); }
    }
};

QTEST_MAIN(BenchMarkdown)
#include "bench_markdown.moc"
