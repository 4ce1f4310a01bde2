#pragma once
// The compact status line of a working run (shown when the run details are off): a
// spinner, the label of the last event, the figures, a peek at the last event's text and
// the tail of the answer streaming in. It ticks once a second on the clock it is given and
// draws nothing while the run is not live. ModelWaitLine is the one-line notice of a run
// that waits for a model another task is using.

#include "core/event_log.h"
#include "core/run_events.h"
#include "present/run_status.h"

#include <QList>
#include <QWidget>

#include <optional>

namespace qv {

class Clock;
class ClockTicker;
class ElidedText;
class QuietSpinner;
class ThemedText;

class ThinkingStatus : public QWidget {
    Q_OBJECT
public:
    explicit ThinkingStatus(Clock &clock, QWidget *parent = nullptr);
    ThinkingStatus(Clock &clock, const EventLog &events, bool live, std::optional<qint64> startedAtMs, bool modelBusy,
                   int extraSteps, QWidget *parent = nullptr);
    ~ThinkingStatus() override;

    // Updates in place: the timer and the line's creation time carry on. startedAtMs is
    // on the clock's wall time (none: since the line was made).
    void setInputs(const EventLog &events, bool live, std::optional<qint64> startedAtMs, bool modelBusy,
                   int extraSteps);

    // What is shown, for tests and accessibility (all empty while not live).
    bool drawn() const;
    QString labelText() const;
    QString figuresText() const;
    QString peekText() const;  // empty: no peek line
    QString tailText() const;  // empty: no tail line
    ElidedText *labelView() const { return m_label; }
    int ticks() const { return m_ticks; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    void redraw(bool fade);

    EventLog m_events;  // shared with the run: read, never copied
    bool m_live = false;
    std::optional<qint64> m_startedAtMs;
    bool m_modelBusy = false;
    int m_extraSteps = 0;
    Clock &m_clock;
    qint64 m_createdWallMs;
    int m_ticks = 0;

    ClockTicker *m_ticker;
    QWidget *m_panel;
    QuietSpinner *m_spinner;
    ElidedText *m_label;
    ElidedText *m_figures;
    ElidedText *m_peek;
    ThemedText *m_tail;
};

class ModelWaitLine : public QWidget {
    Q_OBJECT
public:
    explicit ModelWaitLine(QWidget *parent = nullptr);
    QString text() const;
    // Reads the text again (after a change of language).
    void retranslate();

private:
    ThemedText *m_text;
};

}  // namespace qv
