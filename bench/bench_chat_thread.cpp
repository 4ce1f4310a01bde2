// Opening a conversation of 500 answers in the chat page's thread: the time from
// handing the thread its messages to its first full paint, next to the 300 ms a
// user should wait at most. Then paging through a conversation of 2,000 turns (a
// prompt and its answer each), from its end to its start and back, one page at a
// time: the slowest page against one 16 ms frame, the reader pausing between two
// pages until the thread is idle (its bubbles made ahead of the view are timed on
// their own, each as the event it is). The answers are realistic markdown
// (paragraphs, a list, a fenced code block and a table each), between short user
// prompts.

#include "platform/clock.h"
#include "ui/chat/chat_thread.h"
#include "ui/run/follow_scroll.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTest>

#include <time.h>

#include <algorithm>

using namespace qv;

namespace {

constexpr double kTargetMs = 300;
constexpr int kAnswers = 500;

QString answer(int i)
{
    return QStringLiteral(
               "## Change %1: the cache\n\n"
               "The build now runs `cmake --preset ci` before the tests, and **incremental** builds reuse the object "
               "cache in `~/.cache/qv`. See [the guide](https://example.com/guide/%1) for the details of each option, "
               "and read the notes below before you rerun the pipeline.\n\n"
               "- Faster builds with a shared cache\n- A new `--jobs` flag that defaults to the number of cores\n"
               "- Clearer errors when a tool is missing\n\n"
               "```python\ndef count(path):\n    # count the lines of a file\n    with open(path) as f:\n"
               "        return sum(1 for _ in f)  # %1\n```\n\n"
               "| Option | Default | Meaning |\n|---|---|---|\n| `--jobs` | 8 | parallel jobs |\n| `--cache` | on | reuse "
               "objects |\n\n"
               "If the cache gets in the way, remove it: it is rebuilt on the next run, and nothing else depends on it. "
               "The step after this one is the release build, which you can start from the same shell.\n")
        .arg(i);
}

ThreadInputs conversation(const QString &id, int answers)
{
    ThreadInputs in;
    in.chatId = id;
    for (int i = 0; i < answers; ++i) {
        ChatMessage user;
        user.role = QStringLiteral("user");
        user.content = QStringLiteral("How do I speed up step %1 of the build?").arg(i);
        ChatMessage reply;
        reply.role = QStringLiteral("assistant");
        reply.content = answer(i);
        reply.modelUsed = QStringLiteral("coder-large");
        in.messages << user << reply;
    }
    return in;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

double quantile(QList<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.at(std::min<qsizetype>(v.size() - 1, qsizetype(q * v.size())));
}

// Processor time of this thread: what a page cost, apart from waiting for a
// processor on a loaded machine.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Page {
    double cpuMs = 0;
    double wallMs = 0;
    int at = 0;
};

// Times the events that make bubbles ahead of the view (the thread's "rows-ahead"
// timer), to leave them out of a page and tell the longest.
class TimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool ahead = event->type() == QEvent::Timer && receiver->objectName() == QLatin1String("rows-ahead");
        if (!ahead) return QApplication::notify(receiver, event);
        const double start = threadCpuMs();
        const bool r = QApplication::notify(receiver, event);
        const double ms = threadCpuMs() - start;
        aheadMs += ms;
        longestAheadMs = std::max(longestAheadMs, ms);
        ++aheadEvents;
        return r;
    }
    double aheadMs = 0;
    double longestAheadMs = 0;
    int aheadEvents = 0;
};

// The process's resident memory in kilobytes (Linux), else 0.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

TimedApp *timedApp() { return static_cast<TimedApp *>(QCoreApplication::instance()); }

// The reader's pause: the loop runs until the thread has nothing left to do.
void settle(ChatThread &thread)
{
    QElapsedTimer bound;
    bound.start();
    do {
        QApplication::processEvents();
    } while (thread.settling() && bound.elapsed() < 5000);
}

// Scrolls the thread to value as one page step does, and returns what it cost until
// the page is shown: the rows that came near made and laid out, the view painted.
Page showPage(ChatThread &thread, int value)
{
    QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
    settle(thread);
    QElapsedTimer wall;
    wall.start();
    const double aheadBefore = timedApp()->aheadMs;
    const double cpu = threadCpuMs();
    bar->setValue(value);
    // The scroll's work and what it posts (the layout a frame later, the paint and what
    // they ask for again) run through the loop as they would between two frames.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const double aheadMs = timedApp()->aheadMs - aheadBefore;
    return {threadCpuMs() - cpu - aheadMs, double(wall.nsecsElapsed()) / 1e6 - aheadMs, bar->value()};
}

// Pages from where the thread is in the direction given (-1 up, 1 down) to the start
// or the end.
QList<Page> pageThrough(ChatThread &thread, int direction)
{
    QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
    QList<Page> pages;
    for (int guard = 0; guard < 100'000; ++guard) {
        const int was = bar->value();
        if (direction < 0 ? was <= bar->minimum() : was >= bar->maximum()) break;
        pages << showPage(thread, was + direction * bar->pageStep());
    }
    return pages;
}

void tellPages(const char *what, const QList<Page> &pages)
{
    QList<double> cpu, wall;
    int slowest = 0;
    for (int i = 0; i < pages.size(); ++i) {
        cpu << pages[i].cpuMs;
        wall << pages[i].wallMs;
        if (pages[i].cpuMs > pages[slowest].cpuMs) slowest = i;
    }
    if (pages.isEmpty()) return;
    const int over = int(std::count_if(cpu.cbegin(), cpu.cend(), [](double ms) { return ms > 16; }));
    qInfo("%s: %d pages; processor time a page: median %.2f ms, 95th %.2f ms, slowest %.2f ms (at %d px); "
          "%d pages over 16 ms; wall clock: median %.2f ms, slowest %.2f ms",
          what, int(pages.size()), median(cpu), quantile(cpu, 0.95), pages[slowest].cpuMs, pages[slowest].at, over,
          median(wall), quantile(wall, 1.0));
    qInfo("  RATIO slowest page / one 16 ms frame: %.2f", pages[slowest].cpuMs / 16.0);
}

// Hands the thread a conversation and returns the milliseconds until its first
// full paint: every pending layout done, the visible answers drawn.
double openMs(ChatThread &thread, const ThreadInputs &in)
{
    QElapsedTimer t;
    t.start();
    thread.setInputs(in);
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        thread.flush();
    }
    thread.scrollArea()->viewport()->repaint();
    return double(t.nsecsElapsed()) / 1e6;
}

// The same as the page opens it: then the forced scroll to the end, animated;
// the milliseconds until the end is shown, settled and painted, and the longest
// hold of the event loop on the way.
std::pair<double, double> openAtEndMs(ChatThread &thread, const ThreadInputs &in)
{
    QElapsedTimer t, gap;
    t.start();
    gap.start();
    double longest = 0;
    thread.setInputs(in);
    QTimer::singleShot(0, &thread, [&thread] { thread.scrollToEnd(true); });
    QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
    int settled = 0;
    while (settled < 3 && t.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        longest = std::max(longest, double(gap.nsecsElapsed()) / 1e6);
        gap.restart();
        const bool atEnd = bar->value() == bar->maximum() && !thread.follow()->animating() && !thread.follow()->scrollPending();
        settled = atEnd ? settled + 1 : 0;
    }
    thread.flush();
    thread.scrollArea()->viewport()->repaint();
    return {double(t.nsecsElapsed()) / 1e6, longest};
}

}  // namespace

class BenchChatThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void open500Answers()
    {
        AppTheme::instance().apply(buildDarkTheme(), false);
        ChatThread thread(qv::clock());
        thread.resize(1000, 800);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        const ThreadInputs a = conversation(QStringLiteral("a"), kAnswers);
        const ThreadInputs b = conversation(QStringLiteral("b"), kAnswers);
        qint64 bytes = 0;
        for (const ChatMessage &m : a.messages) bytes += m.content.toUtf8().size();
        for (int i = 0; i < 2; ++i) openMs(thread, i % 2 ? a : b);  // fonts and caches warm
        QList<double> runs;
        for (int i = 0; i < 9; ++i) runs << openMs(thread, i % 2 ? a : b);
        qInfo("conversation: 500 answers, %lld bytes of markdown", bytes);
        qInfo("open to first full paint (median of 9): %.1f ms; target %.0f ms; ratio %.2f of the target",
              median(runs), kTargetMs, median(runs) / kTargetMs);
        QList<double> ends, holds;
        for (int i = 0; i < 9; ++i) {
            const auto [ms, hold] = openAtEndMs(thread, i % 2 ? a : b);
            ends << ms;
            holds << hold;
        }
        qInfo("open and glide to the end (a 200 ms animation), settled and painted (median of 9): %.1f ms; target "
              "%.0f ms; longest hold of the event loop %.1f ms",
              median(ends), kTargetMs, median(holds));
        qInfo("bubbles made at the end: %d", thread.madeBubbles());
        // QV_SHOT=file.png: the thread as it shows the end.
        const QString shot = qEnvironmentVariable("QV_SHOT");
        if (!shot.isEmpty()) thread.grab().save(shot);
    }

    // A long conversation, opened at its end as the page opens it, then paged through
    // to its start and back to its end, twice (the second time over heights measured).
    void page2000Turns()
    {
        AppTheme::instance().apply(buildDarkTheme(), false);
        ChatThread thread(qv::clock());
        thread.resize(1000, 800);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        const int turns = qEnvironmentVariableIntValue("QV_BENCH_TURNS") > 0 ? qEnvironmentVariableIntValue("QV_BENCH_TURNS") : 2000;
        const ThreadInputs in = conversation(QStringLiteral("long"), turns);
        openAtEndMs(thread, in);
        QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
        qInfo("conversation: %d turns, %d messages; column %d px high, a page %d px", turns, int(in.messages.size()),
              bar->maximum() + bar->pageStep(), bar->pageStep());
        for (int round = 1; round <= 2; ++round) {
            const QList<Page> up = pageThrough(thread, -1);
            const QList<Page> down = pageThrough(thread, 1);
            tellPages(qPrintable(QStringLiteral("round %1, from the end up to the start").arg(round)), up);
            tellPages(qPrintable(QStringLiteral("round %1, from the start down to the end").arg(round)), down);
        }
        const TimedApp *app = timedApp();
        qInfo("bubbles made ahead of the view: %d events, longest %.2f ms (ratio %.2f of a 16 ms frame), %.0f ms in all",
              app->aheadEvents, app->longestAheadMs, app->longestAheadMs / 16.0, app->aheadMs);
        qInfo("bubbles made at the end: %d", thread.madeBubbles());
    }

    // One user's message of 100 KB (1,362 lines, one word of 200 letters) beside a
    // short one: the milliseconds to make and draw the bubble, folded and shown
    // whole, the slowest page while paging through the whole one, and the memory its
    // views hold (the process's resident growth while a bubble lives), each as a
    // ratio to the short bubble's figure.
    void aLongUserMessage()
    {
        AppTheme::instance().apply(buildDarkTheme(), false);
        QStringList lines;
        for (int i = 0; i < 1362; ++i)
            lines << QStringLiteral("line %1 of the pasted log: the build step printed this and went on to the next").arg(i);
        lines[5] = QStringLiteral("a long word: ") + QString(200, QLatin1Char('w'));
        const QString longText = lines.join(QLatin1Char('\n'));
        const auto measure = [](const QString &text, bool unfold) {
            struct Figures {
                double makeMs = 0;
                double rssKb = 0;
                QList<Page> pages;
            } out;
            const long before = residentKb();
            ChatThread thread(qv::clock());
            thread.resize(1000, 800);
            thread.show();
            (void)QTest::qWaitForWindowExposed(&thread);
            ThreadInputs in;
            in.chatId = QStringLiteral("long");
            ChatMessage m;
            m.content = text;
            in.messages = {m};
            out.makeMs = openMs(thread, in);
            if (unfold) {
                QWidget *row = thread.rowWidget(QStringLiteral("msg:0"));
                auto *fold = row ? row->findChild<QAbstractButton *>(QStringLiteral("user-text-fold")) : nullptr;
                if (fold) {
                    QElapsedTimer t;
                    t.start();
                    fold->click();
                    for (int i = 0; i < 4; ++i) {
                        QApplication::processEvents();
                        thread.flush();
                    }
                    thread.scrollArea()->viewport()->repaint();
                    out.makeMs = double(t.nsecsElapsed()) / 1e6;
                }
                settle(thread);
                thread.scrollArea()->verticalScrollBar()->setValue(0);
                settle(thread);
                out.pages = pageThrough(thread, 1);
            }
            out.rssKb = double(residentKb() - before);
            return out;
        };
        measure(QStringLiteral("warm up"), false);
        const auto shortOne = measure(QStringLiteral("How do I speed up step 3 of the build?"), false);
        const auto folded = measure(longText, false);
        const auto whole = measure(longText, true);
        qInfo("short message: made and drawn in %.2f ms, %.0f KB resident", shortOne.makeMs, shortOne.rssKb);
        qInfo("100 KB message folded: %.2f ms (RATIO %.2f of the short one), %.0f KB resident", folded.makeMs,
              folded.makeMs / std::max(0.01, shortOne.makeMs), folded.rssKb);
        qInfo("100 KB message shown whole: %.2f ms to unfold and draw (RATIO %.2f of the short one), %.0f KB resident",
              whole.makeMs, whole.makeMs / std::max(0.01, shortOne.makeMs), whole.rssKb);
        tellPages("paging through the whole 100 KB message", whole.pages);
    }
};

int main(int argc, char **argv)
{
    TimedApp app(argc, argv);
    BenchChatThread bench;
    return QTest::qExec(&bench, argc, argv);
}
#include "bench_chat_thread.moc"
