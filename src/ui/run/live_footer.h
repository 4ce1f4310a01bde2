#pragma once
// The live footer that closes the detailed trace of a working run: a spinner, "Thinking…"
// (or the busy-model wait) and the run's figures, ticking once a second on the clock it
// is given. After 120 s without a sign of life (no new event, no local tools running, no
// wait for a busy model) it asks the appliance about the model's activity at once and
// then every 15 s, and shows what it learns in a note under the line.

#include "core/event_log.h"
#include "core/run_events.h"
#include "present/run_status.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class ApiClient;
class Clock;
class ClockTicker;
class ElidedText;
class GlyphView;
class QuietSpinner;
class ThemedText;
class FooterNoteBox;

class LiveFooter : public QWidget {
    Q_OBJECT
public:
    // Asks for the model activity; none (or a failure) when no map came back.
    using ActivityProbe = std::function<QCoro::Task<std::optional<QJsonObject>>()>;

    // clock: what the footer ticks and measures on; probe asks about the model's
    // activity (none: the footer learns nothing, and a probe due reads as one that got
    // no answer).
    explicit LiveFooter(Clock &clock, ActivityProbe probe = {}, QWidget *parent = nullptr);
    ~LiveFooter() override;

    // What the footer shows. startedAtMs is on the clock's wall time (none: since the
    // footer was made); clientToolsRunning, when given, is asked at every tick. Updates
    // in place: the quiet clock and the probes carry on.
    void setInputs(const EventLog &events, std::function<bool()> clientToolsRunning,
                   std::optional<qint64> startedAtMs, bool modelBusy, int extraSteps);

    void setProbe(ActivityProbe probe) { m_probe = std::move(probe); }
    // The appliance's model activity (ApiClient::modelActivity); none without a client.
    static ActivityProbe applianceProbe(ApiClient *api);

    // What is shown, for tests and accessibility.
    QString labelText() const;
    QString figuresText() const;
    std::optional<FooterNote> note() const;
    QString noteText() const;  // empty without a note
    const FooterState &state() const { return m_state; }
    int probesSent() const { return m_probesSent; }
    qint64 lastTickMs() const { return m_lastTickMs; }
    FooterNoteBox *noteBox() const { return m_noteBox; }

Q_SIGNALS:
    // After each tick has been handled.
    void ticked();

private:
    void onTick();
    void redraw();
    QCoro::Task<void> probeOnce();

    EventLog m_events;  // shared with the run: read, never copied
    RunTally m_tally;
    std::function<bool()> m_clientToolsRunning;
    std::optional<qint64> m_startedAtMs;
    bool m_modelBusy = false;
    int m_extraSteps = 0;

    Clock &m_clock;
    qint64 m_createdWallMs;
    FooterState m_state;
    ActivityProbe m_probe;
    int m_probesSent = 0;
    qint64 m_lastTickMs = -1;

    ClockTicker *m_ticker;
    QuietSpinner *m_spinner;
    ElidedText *m_label;
    ElidedText *m_figures;
    FooterNoteBox *m_noteBox;
};

// The note under the footer's line: neutral (fill and border) or warning (amber).
class FooterNoteBox : public QWidget {
    Q_OBJECT
public:
    explicit FooterNoteBox(QWidget *parent = nullptr);
    void setNote(const FooterNote &note);
    NoteLook look() const { return m_look; }
    NoteIcon icon() const { return m_icon; }
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    NoteLook m_look = NoteLook::neutral;
    NoteIcon m_icon = NoteIcon::clock;
    bool m_processing = false;
    GlyphView *m_iconView;
    ThemedText *m_text;
};

// The warning colour of a stalled run's note in the theme in force.
QColor footerWarningColour();

}  // namespace qv
