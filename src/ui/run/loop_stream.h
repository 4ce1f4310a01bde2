#pragma once
// The detailed trace of one agent run: its events turned into one column of rows under
// phase headings inside a rounded panel, with the live footer while the run works.
// Redrawn at every change, at most once a frame, from the events that came since the
// last drawing: rows that no new event can change are neither made nor looked at
// again, the others are kept by key and reused while their content is unchanged, so
// what the user did in a row (a card opened or closed) survives new events. Rows are stacked at exactly
// their own heights: a row that changes moves only those below it, and the settled
// rows above are neither laid out nor painted again.

#include "core/event_log.h"
#include "core/run_events.h"
#include "present/live_rows.h"
#include "ui/run/live_footer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class Clock;
class PictureBudget;
class RowStack;

class LoopStream : public QWidget {
    Q_OBJECT
public:
    // clock: what the live footer ticks and measures on.
    // events: the run's log, shared (a drawing reads what came since the last one).
    explicit LoopStream(Clock &clock, EventLog events = {}, bool live = false, std::function<bool()> clientToolsRunning = {},
               std::optional<qint64> startedAtMs = std::nullopt, bool modelBusy = false, int extraSteps = 0,
               LiveFooter::ActivityProbe modelActivity = {}, QWidget *parent = nullptr,
               PictureBudget *pictures = nullptr);  // the window's picture budget, for the cards

    // New inputs; the panel is redrawn at the next frame.
    void setInputs(EventLog events, bool live, std::function<bool()> clientToolsRunning,
                   std::optional<qint64> startedAtMs, bool modelBusy, int extraSteps);
    void setEvents(EventLog events);
    void setLive(bool live);

    const QList<LoopEvent> &events() const { return m_events.list(); }
    bool live() const { return m_live; }

    // Draws a pending change now instead of at the next frame.
    void flush();
    bool drawPending() const { return m_frame.isActive(); }
    // Drawings made so far.
    int drawings() const { return m_drawings; }

    // What the last drawing showed.
    const QList<LiveRow> &rows() const { return m_rows; }
    // Headings and rows, top to bottom (the footer not included).
    QList<QWidget *> shownWidgets() const { return m_sequence; }
    QWidget *rowWidget(const LiveRowKey &key) const;
    int cachedRows() const { return int(m_cache.size()); }
    // Rows the last drawing made or looked at again (the settled ones it left alone).
    int rowsRedrawn() const { return m_rowsRedrawn; }
    // The live footer closing the panel: only while live, else none.
    LiveFooter *footer() const { return m_footer; }

    static constexpr int kFrameMs = 16;
    static constexpr int kPanelRadius = 12;

Q_SIGNALS:
    void drawStarted();
    void drawn();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    PictureBudget *m_pictures = nullptr;
    struct Cached {
        QStringList value;
        LiveRowKind kind = LiveRowKind::say;
        bool heading = false;
        QWidget *widget = nullptr;
    };

    void scheduleDraw();
    void draw();
    void clearCache();
    void themeChanged();
    QWidget *keepRow(const LiveRow &row);
    QWidget *keepHeading(const LiveRow &row);
    static LiveRowKey headingKey(const LiveRow &row);
    void updateFooter();

    EventLog m_events;
    bool m_live = false;
    std::function<bool()> m_clientToolsRunning;
    std::optional<qint64> m_startedAtMs;
    bool m_modelBusy = false;
    int m_extraSteps = 0;
    Clock &m_clock;
    LiveFooter::ActivityProbe m_modelActivity;  // the live footer's probe

    RowStack *m_stack;
    LiveFooter *m_footer = nullptr;
    QHash<LiveRowKey, Cached> m_cache;
    QSet<LiveRowKey> m_used;
    QList<QWidget *> m_sequence;
    QList<LiveRow> m_rows;
    LiveRowsBuilder m_builder;
    // The rows settled at the last drawing: their widgets, and the builder's count of
    // its fresh starts they belong to. The keys of the rows after them.
    int m_settled = 0;
    QList<QWidget *> m_settledWidgets;
    int m_startsOver = -1;
    QList<LiveRowKey> m_openKeys;
    int m_rowsRedrawn = 0;

    QTimer m_frame;
    // While live, the fonts of a streamed answer are loaded ahead, a kind of
    // block a pass (0: not begun).
    QTimer m_warm;
    int m_warmStep = 0;
    QElapsedTimer m_sinceDraw;
    int m_drawings = 0;
    bool m_themeDark = false;
};

}  // namespace qv
