/*
 * Shows a live run as a spinner, a label with figures, and optional peek and tail lines. setInputs
 * stores the run's state and the ticker marks the passing of time; both lead to redraw, which
 * works the texts out again from the stored state and the clock and hands them to the child
 * widgets. While the run is not live the panel is hidden and the size hints are zero. The wait
 * line is independent of this and has its own spinner.
 */
#include "ui/run/thinking_status.h"

#include "i18n/tr.h"
#include "platform/clock.h"
#include "ui/run/clock_ticker.h"
#include "ui/run/quiet_spinner.h"
#include "ui/run/status_parts.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kLabelFadeMs = 220;

// The status line's panel: fill ground, a border, radius 12.
class StatusPanel : public QWidget {
public:
    explicit StatusPanel(QWidget *parent) : QWidget(parent)
    {
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        paintRoundedPanel(this, toQColor(AppTheme::qv().border), toQColor(AppTheme::qv().fill));
    }
};

}  // namespace

// Starts not live with an empty log, so nothing is drawn until setInputs passes live as true.
ThinkingStatus::ThinkingStatus(Clock &clock, QWidget *parent)
    : ThinkingStatus(clock, {}, false, std::nullopt, false, 0, parent)
{
}

// The clock is kept by reference and must outlive this widget. The creation time is read once here
// and serves as the start for a run that has none of its own.
ThinkingStatus::ThinkingStatus(Clock &clock, const EventLog &events, bool live, std::optional<qint64> startedAtMs,
                               bool modelBusy, int extraSteps, QWidget *parent)
    : QWidget(parent),
      m_events(events),
      m_live(live),
      m_startedAtMs(startedAtMs),
      m_modelBusy(modelBusy),
      m_extraSteps(extraSteps),
      m_clock(clock),
      m_createdWallMs(clock.wallMs()),
      m_ticker(new ClockTicker(clock, kFooterTickMs, this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_panel = new StatusPanel(this);
    outer->addWidget(m_panel);

    auto *row = new QHBoxLayout(m_panel);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    m_spinner = QuietSpinner::muted(15, 2, m_panel);
    row->addWidget(m_spinner, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *first = new QHBoxLayout;
    first->setContentsMargins(0, 0, 0, 0);
    first->setSpacing(10);
    m_label = new ElidedText(mutedColour(), uiFont(14, QFont::Medium), m_panel);
    m_figures = new ElidedText(mutedColour(0.75), uiFont(12), m_panel);
    m_figures->setSteadyDigits(true);
    m_figures->setAlignEnd(true);
    // Fixed at their hint, the figures keep their full width; the label, which has the stretch,
    // takes what is left and is the one to be cut.
    m_figures->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    first->addWidget(m_label, 1);
    first->addWidget(m_figures, 0);
    column->addLayout(first);
    m_peek = new ElidedText(mutedColour(0.65), monoFont(12), m_panel);
    column->addWidget(m_peek);
    m_tail = new ThemedText(bodyColour(0.9), uiFont(14), m_panel);
    column->addWidget(m_tail);
    row->addLayout(column, 1);

    connect(m_ticker, &ClockTicker::tick, this, [this] {
        ++m_ticks;
        if (m_live) redraw(true);
    });
    m_ticker->start();
    redraw(false);
}

ThinkingStatus::~ThinkingStatus() = default;

void ThinkingStatus::setInputs(const EventLog &events, bool live, std::optional<qint64> startedAtMs,
                               bool modelBusy, int extraSteps)
{
    m_events = events;
    m_live = live;
    m_startedAtMs = startedAtMs;
    m_modelBusy = modelBusy;
    m_extraSteps = extraSteps;
    redraw(true);
}

void ThinkingStatus::redraw(bool fade)
{
    m_panel->setVisible(m_live);
    // The children keep their last texts, so the getters check m_live themselves, and the label
    // fades from its old text when the run turns live again.
    if (!m_live) {
        updateGeometry();
        return;
    }
    const qint64 start = m_startedAtMs.value_or(m_createdWallMs);
    const StatusLineText t =
        statusLineText(m_events.list(), m_modelBusy, m_extraSteps, elapsedSeconds(start, m_clock.wallMs()));
    // fadeTo ignores a label it already has, so ticks do not restart a fade.
    if (fade) {
        m_label->fadeTo(t.label, kLabelFadeMs);
    } else {
        m_label->setText(t.label);
    }
    m_figures->setText(t.figures);
    m_peek->setText(t.peek);
    m_peek->setVisible(!t.peek.isEmpty());
    // ElidedText compares before it sets; the tail is a QLabel, so the comparison is made here.
    if (m_tail->text() != t.tail) m_tail->setText(t.tail);
    // An empty line is hidden rather than left blank, so the column gives it neither height nor
    // spacing.
    m_tail->setVisible(!t.tail.isEmpty());
    updateGeometry();
}

bool ThinkingStatus::drawn() const { return m_live; }
QString ThinkingStatus::labelText() const { return m_live ? m_label->text() : QString(); }
QString ThinkingStatus::figuresText() const { return m_live ? m_figures->text() : QString(); }
// isHidden() reflects the setVisible calls in redraw and not the state of the parents, so this
// also answers before the window is shown, when isVisible() would be false.
QString ThinkingStatus::peekText() const { return m_live && !m_peek->isHidden() ? m_peek->text() : QString(); }
QString ThinkingStatus::tailText() const { return m_live && !m_tail->isHidden() ? m_tail->text() : QString(); }

QSize ThinkingStatus::sizeHint() const { return m_live ? QWidget::sizeHint() : QSize(0, 0); }
QSize ThinkingStatus::minimumSizeHint() const { return m_live ? QWidget::minimumSizeHint() : QSize(0, 0); }

// --- ModelWaitLine ----------------------------------------------------------------

ModelWaitLine::ModelWaitLine(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(6);
    row->addWidget(QuietSpinner::muted(12, 1.6, this), 0, Qt::AlignVCenter);
    m_text = new ThemedText(mutedColour(), uiFont(13), this);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    retranslate();
}

QString ModelWaitLine::text() const { return m_text->text(); }
// Nothing in this class listens for a language change; whoever owns the line has to call this
// after one.
void ModelWaitLine::retranslate() { m_text->setText(qv::tr(QStringLiteral("model_busy_waiting"))); }

}  // namespace qv
