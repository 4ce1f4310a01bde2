// Opening a conversation of 500 answers in the chat page's thread: the time from
// handing the thread its messages to its first full paint, next to the 300 ms a
// user should wait at most. The answers are realistic markdown (paragraphs, a
// list, a fenced code block and a table each), between short user prompts.

#include "platform/clock.h"
#include "ui/chat/chat_thread.h"
#include "ui/run/follow_scroll.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTest>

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
};

QTEST_MAIN(BenchChatThread)
#include "bench_chat_thread.moc"
