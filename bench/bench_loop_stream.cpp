// A live run fed into the live run view under the offscreen platform: 10,000 token
// events at 2,000 events a second with 200 tool cards (an action and its observation
// each) among them, the view inside a scrolling thread that follows the end: first
// in a bare scroll area, then as the chat page shows it, the live trace of a chat
// thread below 40 stored messages. Reports the drawings a second, the shortest gap
// between two drawings, the longest time the event loop was held, the rows a drawing
// made or looked at again, how much of the panel was painted a drawing and the peak
// memory. With QV_SHOT_DIR set, it writes what the window shows at the end (from its
// backing store) beside a fresh drawing of the same view; with QV_BENCH_TRACE set, it
// tells each event over 5 ms of processor time as it ends, and each hold over 10 ms
// with the events it was made of. It runs in the client's style; with QV_BENCH_FUSION set, in plain
// Fusion (scroll bars drawn anew at every paint).

#include "core/event_log.h"
#include "core/run_events.h"
#include "platform/clock.h"
#include "ui/chat/chat_thread.h"
#include "ui/run/follow_scroll.h"
#include "ui/run/loop_stream.h"
#include "ui/widgets/client_style.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <functional>

using namespace qv;

namespace {

// A markdown answer as a model streams it, a few characters a token: headings,
// emphasis, code spans, lists, a fenced code block and a table, over and over.
QStringList markdownTokens()
{
    static const QString text = QStringLiteral(
        "## Step %1 of the change\n\nThe **parser** now reads `--jobs` and *keeps* the order of the "
        "[options](https://example.org/opts) it was given.\n\n- the first item with `code`\n- a second, **bold** one\n"
        "  - nested under it\n1. then a numbered one\n2. and another\n\n```python\ndef run(jobs):\n    for j in jobs:\n"
        "        print(j)\n    return len(jobs)\n```\n\n| name | value |\n|------|-------|\n| jobs | 4 |\n| mode | fast |\n\n"
        "> A quoted note about the ~~old~~ new behaviour.\n\n");
    QStringList out;
    for (int step = 0; step < 8; ++step) {
        const QString t = text.arg(step);
        for (qsizetype i = 0; i < t.size();) {
            const qsizetype n = std::min<qsizetype>(t.size() - i, 3 + (i % 4));
            out << t.mid(i, n);
            i += n;
        }
    }
    return out;
}

QList<LoopEvent> scenario(int tokens, int cards, bool markdown = false)
{
    QList<LoopEvent> out;
    out.reserve(tokens + 2 * cards + 2);
    out << LoopEvent(LoopKind::think, QJsonObject{{QStringLiteral("text"), QStringLiteral("Plan the change, then run the suite.")},
                                                  {QStringLiteral("ms"), 2100}});
    const int before = tokens / 2;  // streamed between the tool calls, then discarded by each
    const int per = cards > 0 ? before / cards : 0;
    int sent = 0;
    for (int c = 0; c < cards; ++c) {
        for (int t = 0; t < per; ++t, ++sent) out << LoopEvent(LoopKind::token, QStringLiteral("step "));
        const bool edit = c % 4 == 1;
        QJsonObject args = edit ? QJsonObject{{QStringLiteral("path"), QStringLiteral("src/mod%1.py").arg(c)},
                                              {QStringLiteral("content"), QStringLiteral("def f():\n    return %1\n").arg(c)}}
                                : QJsonObject{{QStringLiteral("command"), QStringLiteral("pytest -q tests/t%1.py").arg(c)}};
        out << LoopEvent(LoopKind::action, QJsonObject{{QStringLiteral("name"), edit ? QStringLiteral("write_file")
                                                                                     : QStringLiteral("run_shell")},
                                                       {QStringLiteral("arguments"), args}});
        out << LoopEvent(LoopKind::observe, QJsonObject{{QStringLiteral("observation"),
                                                         c % 10 == 3 ? QStringLiteral("ERROR: exit 1")
                                                                     : QStringLiteral("%1 passed in 0.%2s").arg(c).arg(c % 9)}});
    }
    // The answer: words, a line break every 12 tokens and a paragraph every 60; or markdown.
    if (markdown) {
        const QStringList pieces = markdownTokens();
        for (int t = 0; sent < tokens; ++t, ++sent) out << LoopEvent(LoopKind::token, pieces.at(t % pieces.size()));
        return out;
    }
    for (int t = 0; sent < tokens; ++t, ++sent) {
        QString piece = QStringLiteral("word%1 ").arg(t % 97);
        if (t % 60 == 59) piece += QStringLiteral("\n\n");
        else if (t % 12 == 11) piece += u'\n';
        out << LoopEvent(LoopKind::token, piece);
    }
    return out;
}

qint64 peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Times every event the loop hands out, to tell what held it longest, and counts the
// pixels the live run panel was asked to paint.
class TimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && receiver->inherits("qv::LoopStream")) {
            const QRect r = static_cast<QPaintEvent *>(event)->rect();
            m_paintedPx += qint64(r.width()) * r.height();
        }
        if (m_depth++ > 0) {
            const bool r = QApplication::notify(receiver, event);
            --m_depth;
            return r;
        }
        const qint64 cpuStart = threadCpuNs();
        const qint64 paintedBefore = m_paintedPx;
        const int type = event->type();
        const QByteArray cls = receiver->metaObject()->className();
        const bool r = QApplication::notify(receiver, event);
        --m_depth;
        // Processor time of this thread: what the event cost, apart from waiting for a
        // processor on a loaded machine.
        const qint64 ns = threadCpuNs() - cpuStart;
        if (ns > m_worst) {
            m_worst = ns;
            // Named, as the number alone is easy to misread (77 is UpdateRequest, a paint).
            m_what = cls + " event " + QByteArray::number(type) + " (" +
                     QMetaEnum::fromType<QEvent::Type>().valueToKey(type) + ")";
        }
        if (m_trace && ns > 5'000'000)
            qInfo().noquote() << QStringLiteral("  event of %1 ms: %2 event %3, panel painted %4 px, %5")
                                     .arg(ns / 1e6, 0, 'f', 2).arg(QString::fromLatin1(cls))
                                     .arg(QString::fromLatin1(QMetaEnum::fromType<QEvent::Type>().valueToKey(type)))
                                     .arg(m_paintedPx - paintedBefore)
                                     .arg(m_clock.isValid() ? QStringLiteral("%1 ms into the feed").arg(m_clock.elapsed())
                                                            : QStringLiteral("outside the feed"));
        if (m_trace)
            m_sinceBeat << QStringLiteral("%1 %2 %3 ms")
                               .arg(QString::fromLatin1(cls))
                               .arg(QString::fromLatin1(QMetaEnum::fromType<QEvent::Type>().valueToKey(type)))
                               .arg(ns / 1e6, 0, 'f', 2);
        if (ns > 8'000'000) ++m_over8;
        if (ns > 16'000'000) ++m_over16;
        return r;
    }
    void reset()
    {
        m_clock.start();
        m_worst = 0;
        m_what.clear();
        m_over8 = m_over16 = 0;
        m_paintedPx = 0;
    }
    int m_depth = 0;
    qint64 m_worst = 0;
    QByteArray m_what;
    int m_over8 = 0;
    int m_over16 = 0;
    qint64 m_paintedPx = 0;
    // With QV_BENCH_TRACE set, each event over 5 ms is told as it ends.
    const bool m_trace = qEnvironmentVariableIsSet("QV_BENCH_TRACE");
    QElapsedTimer m_clock;
    QStringList m_sinceBeat;  // the events since the last heartbeat, when tracing
};

TimedApp *timedApp() { return static_cast<TimedApp *>(QCoreApplication::instance()); }

}  // namespace

class BenchLoopStream : public QObject {
    Q_OBJECT

    // Feeds the run at 2,000 events a second to feed (called at most once a
    // millisecond with every event due so far) and reports what the view did.
    void run(const QString &label, QAbstractScrollArea *window, const std::function<LoopStream *()> &stream,
             const std::function<void(const EventLog &)> &feed, const std::function<void()> &drawn,
             bool markdown = false)
    {
        const int tokens = qEnvironmentVariableIntValue("QV_BENCH_TOKENS") > 0 ? qEnvironmentVariableIntValue("QV_BENCH_TOKENS") : 10000;
        const int rate = 2000;
        const QList<LoopEvent> all = scenario(tokens, 200, markdown);
        const qint64 rssBefore = peakRssKb();
        // The run's own log: the view is handed it and reads on from where it stopped.
        EventLog events;
        events.append(all.first());
        feed(events);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        LoopStream *view = stream();
        QVERIFY(view);
        // The window settles first (a thread glides to its end), as it has when a run starts.
        QTest::qWait(400);
        timedApp()->reset();

        QList<qint64> drawTimes;
        qint64 longestDraw = 0;
        qint64 totalDraw = 0;
        QElapsedTimer clock;
        connect(view, &LoopStream::drawStarted, this, [&] { drawTimes << clock.nsecsElapsed(); });
        qint64 redrawnRows = 0;
        int mostRedrawn = 0;
        connect(view, &LoopStream::drawn, this, [&] {
            redrawnRows += view->rowsRedrawn();
            mostRedrawn = std::max(mostRedrawn, view->rowsRedrawn());
            const qint64 took = clock.nsecsElapsed() - drawTimes.last();
            longestDraw = std::max(longestDraw, took);
            totalDraw += took;
            if (drawn) drawn();
        });

        // The heartbeat: how long the event loop went without coming back to it.
        qint64 lastBeat = 0;
        qint64 longestHold = 0;
        int overFrame = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        connect(&beat, &QTimer::timeout, this, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (lastBeat > 0) {
                longestHold = std::max(longestHold, now - lastBeat);
                if (now - lastBeat > 16'000'000) ++overFrame;
                // Traced: a hold over 10 ms with every event it was made of.
                if (timedApp()->m_trace && now - lastBeat > 10'000'000)
                    qInfo().noquote() << QStringLiteral("  hold of %1 ms, %2 ms into the feed: ")
                                                 .arg((now - lastBeat) / 1e6, 0, 'f', 2).arg(clock.elapsed()) +
                                             timedApp()->m_sinceBeat.join(QStringLiteral(", "));
            }
            timedApp()->m_sinceBeat.clear();
            lastBeat = now;
        });

        qsizetype next = 1;
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        feeder.setInterval(1);
        connect(&feeder, &QTimer::timeout, this, [&] {
            const qsizetype due = std::min<qsizetype>(all.size(), clock.elapsed() * rate / 1000);
            if (due <= next) return;
            while (next < due) events << all.at(next++);
            feed(events);
            if (next == all.size()) feeder.stop();
        });

        // A plain event loop runs the feed, as the application's does: it waits for the
        // next timer, where QTest's waits sleep 10 ms between their passes (which would
        // count as holds).
        QEventLoop loop;
        QTimer done;
        done.setInterval(5);
        connect(&done, &QTimer::timeout, &loop, [&] {
            if (!feeder.isActive() && !view->drawPending()) loop.quit();
        });
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        const qint64 cpuBefore = threadCpuNs();
        clock.start();
        beat.start();
        feeder.start();
        done.start();
        loop.exec();
        QVERIFY(!feeder.isActive() && !view->drawPending());
        const qint64 fedNs = clock.nsecsElapsed();
        const qint64 cpuNs = threadCpuNs() - cpuBefore;
        beat.stop();
        timedApp()->m_clock.invalidate();

        qint64 shortestGap = std::numeric_limits<qint64>::max();
        int maxInAFrame = 0;
        for (qsizetype i = 1; i < drawTimes.size(); ++i) shortestGap = std::min(shortestGap, drawTimes[i] - drawTimes[i - 1]);
        for (qsizetype i = 0, j = 0; i < drawTimes.size(); ++i) {
            while (drawTimes[i] - drawTimes[j] >= 16'000'000) ++j;
            maxInAFrame = std::max(maxInAFrame, int(i - j + 1));
        }
        const double seconds = fedNs / 1e9;
        const TimedApp *app = timedApp();
        const QSize viewport = window->viewport()->size();
        qInfo().noquote() << label + (markdown ? QStringLiteral(", markdown in the tokens") : QString());
        qInfo().noquote() << QStringLiteral("  RATIO longest hold / one 16 ms frame: %1 (longest single event in processor time / frame: %2)")
                                 .arg(longestHold / 16e6, 0, 'f', 2).arg(timedApp()->m_worst / 16e6, 0, 'f', 2);
        qInfo().noquote() << QStringLiteral("  events %1 (%2 tokens, 200 cards) fed at %3/s over %4 s")
                                 .arg(all.size()).arg(tokens).arg(rate).arg(seconds, 0, 'f', 2);
        qInfo().noquote() << QStringLiteral("  drawings %1, %2 a second; at most %3 begun in any 16 ms; shortest gap between two %4 ms")
                                 .arg(drawTimes.size()).arg(drawTimes.size() / seconds, 0, 'f', 1).arg(maxInAFrame)
                                 .arg(shortestGap / 1e6, 0, 'f', 2);
        qInfo().noquote() << QStringLiteral("  longest event-loop hold (wall clock) %1 ms (%4 holds over 16 ms); drawing the rows: longest %2 ms, mean %3 ms")
                                 .arg(longestHold / 1e6, 0, 'f', 2).arg(longestDraw / 1e6, 0, 'f', 2)
                                 .arg(drawTimes.isEmpty() ? 0.0 : totalDraw / 1e6 / drawTimes.size(), 0, 'f', 2).arg(overFrame);
        qInfo().noquote() << QStringLiteral("  rows made or looked at again a drawing: mean %1, at most %2 (of %3 rows at the end)")
                                 .arg(drawTimes.isEmpty() ? 0.0 : double(redrawnRows) / drawTimes.size(), 0, 'f', 1)
                                 .arg(mostRedrawn).arg(view->rows().size());
        qInfo().noquote() << QStringLiteral("  longest single event in processor time: %1 ms (%2); events over 8 ms: %3, over 16 ms: %4")
                                 .arg(app->m_worst / 1e6, 0, 'f', 2).arg(QString::fromLatin1(app->m_what)).arg(app->m_over8).arg(app->m_over16);
        qInfo().noquote() << QStringLiteral("  panel painted %1 px a drawing (the viewport is %2 x %3 = %4 px)")
                                 .arg(drawTimes.isEmpty() ? 0 : app->m_paintedPx / drawTimes.size())
                                 .arg(viewport.width()).arg(viewport.height()).arg(viewport.width() * viewport.height());
        qInfo().noquote() << QStringLiteral("  processor time of the event loop over the feed: %1 ms, %2 of its wall clock")
                                 .arg(cpuNs / 1e6, 0, 'f', 1).arg(double(cpuNs) / double(fedNs), 0, 'f', 3);
        qInfo().noquote() << QStringLiteral("  peak memory %1 MB (%2 MB before the run)")
                                 .arg(peakRssKb() / 1024.0, 0, 'f', 1).arg(rssBefore / 1024.0, 0, 'f', 1);
        const QString shots = qEnvironmentVariable("QV_SHOT_DIR");
        if (!shots.isEmpty()) {
            QTest::qWait(300);
            const QString name = QString::fromLatin1(QTest::currentTestFunction());
            window->screen()->grabWindow(window->winId()).save(shots + QStringLiteral("/%1_screen.png").arg(name));
            window->grab().save(shots + QStringLiteral("/%1_fresh.png").arg(name));
        }
        QCOMPARE(view->rows().size() > 200, true);
    }

private Q_SLOTS:
    void liveRun()
    {
        QFETCH(bool, markdown);
        QScrollArea area;
        area.setWidgetResizable(true);
        auto *stream = new LoopStream(qv::clock(), {}, true);
        area.setWidget(stream);
        area.resize(760, 900);
        area.show();
        FollowScroll follow(&area);
        run(QStringLiteral("the live run view in a scroll area"), &area, [stream] { return stream; },
            [stream](const EventLog &events) { stream->setEvents(events); },
            [&follow] {
                if (!qEnvironmentVariableIsSet("QV_BENCH_NOFOLLOW")) follow.scrollToEnd(false);
            },
            markdown);
    }

    void liveRun_data()
    {
        QTest::addColumn<bool>("markdown");
        QTest::newRow("plain words") << false;
        QTest::newRow("markdown in the tokens") << true;
    }

    void liveRunInChatThread_data() { liveRun_data(); }

    void liveRunInChatThread()
    {
        QFETCH(bool, markdown);
        ChatThread thread(qv::clock());
        thread.resize(760, 900);
        thread.show();
        ThreadInputs in;
        in.chatId = QStringLiteral("c1");
        for (int i = 0; i < 40; ++i) {
            ChatMessage m;
            m.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            m.content = i % 2 ? QStringLiteral("An earlier answer about the parser, %1. ").arg(i).repeated(12)
                              : QStringLiteral("Question %1 about the code?").arg(i);
            in.messages << m;
        }
        in.live = LiveTraceInputs{};
        in.live->working = true;
        const auto live = [&thread] {
            auto *trace = qobject_cast<RunTrace *>(thread.rowWidget(QStringLiteral("live")));
            return trace ? qobject_cast<LoopStream *>(trace->body()) : nullptr;
        };
        // As the chat page does: the thread takes the record's events once a pass.
        run(QStringLiteral("the live trace in a chat thread below 40 messages"), thread.scrollArea(), live,
            [&thread, &in](const EventLog &events) {
                in.live->events = events;
                thread.setInputs(in);
            },
            {}, markdown);
    }
};

int main(int argc, char **argv)
{
    TimedApp app(argc, argv);
    // The client's style, as the client runs with it (its scroll bars draw from a
    // kept picture).
    if (!qEnvironmentVariableIsSet("QV_BENCH_FUSION")) useClientStyle();
    BenchLoopStream bench;
    return QTest::qExec(&bench, argc, argv);
}
#include "bench_loop_stream.moc"
