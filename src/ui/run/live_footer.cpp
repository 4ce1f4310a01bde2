/*
 * Draws the closing line of a working run with its note, and carries the state that decides when
 * to ask about the model. The ticker calls onTick, which hands the event count and the busy flags
 * to footerTick, keeps the state that comes back and starts a probe when told to; the answer
 * passes through footerProbeAnswered into the same m_state. redraw derives label, figures and note
 * from the stored inputs and that state, so it follows each change of either. The quiet time is
 * measured on the monotonic clock, the run's elapsed seconds on wall time.
 */
#include "ui/run/live_footer.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "ui/run/clock_ticker.h"
#include "ui/run/quiet_spinner.h"
#include "ui/run/status_parts.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace qv {

namespace {


}  // namespace

QColor footerWarningColour() { return toQColor(AppTheme::isDark() ? rgb(0xFDE68A) : rgb(0xB45309)); }

// --- FooterNoteBox ----------------------------------------------------------------

FooterNoteBox::FooterNoteBox(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    m_iconView = new GlyphView(Glyph::clock, 16, mutedColour(), this);
    m_text = new ThemedText(mutedColour(), uiFont(13), this);
    row->addWidget(m_iconView, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void FooterNoteBox::setNote(const FooterNote &note)
{
    m_look = note.look;
    m_icon = note.icon;
    m_processing = note.processing;
    // footerWarningColour is handed on as a function, not called here: it reads the theme in force
    // each time it is asked.
    const ColourFn textColour = note.look == NoteLook::warning ? ColourFn(footerWarningColour) : mutedColour();
    ColourFn iconColour = textColour;
    // While processing, only the icon takes the accent; the text keeps the colour of its look.
    if (note.processing) iconColour = &AppTheme::accent;
    m_iconView->setGlyph(note.icon == NoteIcon::mind ? Glyph::brain : Glyph::clock);
    m_iconView->setColour(iconColour);
    m_text->setColour(textColour);
    const QString text = note.text();
    // redraw comes here at each tick while there is a note, so the text widget is touched only
    // when the words differ.
    if (m_text->text() != text) m_text->setText(text);
    update();
}

QString FooterNoteBox::text() const { return m_text->text(); }

void FooterNoteBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side puts the one-pixel border on pixel centres, which keeps it
    // sharp and inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_look == NoteLook::warning) {
        QColor amber = toQColor(rgb(0xF59E0B));
        amber.setAlphaF(0.10f);
        p.setPen(Qt::NoPen);
        p.setBrush(amber);
    } else {
        p.setPen(QPen(toQColor(AppTheme::qv().border), 1));
        p.setBrush(toQColor(AppTheme::qv().fill));
    }
    p.drawRoundedRect(r, 8, 8);
}

// --- LiveFooter -------------------------------------------------------------------

LiveFooter::ActivityProbe LiveFooter::applianceProbe(ApiClient *api)
{
    // The probe holds the bare pointer, so the client must outlive its use. Without a client an
    // empty function comes back, which probeOnce treats as no answer.
    if (!api) return {};
    return [api] { return api->modelActivity(); };
}

LiveFooter::LiveFooter(Clock &clock, ActivityProbe probe, QWidget *parent)
    : QWidget(parent),
      m_clock(clock),
      m_createdWallMs(clock.wallMs()),
      m_state(FooterState::fresh(clock.monotonicMs())),
      m_probe(std::move(probe)),
      m_ticker(new ClockTicker(clock, kFooterTickMs, this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(6);

    auto *line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    m_spinner = QuietSpinner::muted(14, 1.8, this);
    m_label = new ElidedText(mutedColour(), uiFont(13), this);
    m_figures = new ElidedText(mutedColour(0.75), monoFont(11), this);
    m_figures->setSteadyDigits(true);
    m_figures->setAlignEnd(true);
    m_figures->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    line->addWidget(m_spinner, 0, Qt::AlignVCenter);
    line->addWidget(m_label, 1, Qt::AlignVCenter);
    line->addWidget(m_figures, 0, Qt::AlignVCenter);
    column->addLayout(line);

    m_noteBox = new FooterNoteBox(this);
    m_noteBox->hide();
    column->addWidget(m_noteBox);

    connect(m_ticker, &ClockTicker::tick, this, &LiveFooter::onTick);
    m_ticker->start();
    // The first tick is a whole period away, so the line is filled now.
    redraw();
}

LiveFooter::~LiveFooter() = default;

void LiveFooter::setInputs(const EventLog &events, std::function<bool()> clientToolsRunning,
                           std::optional<qint64> startedAtMs, bool modelBusy, int extraSteps)
{
    m_events = events;
    m_clientToolsRunning = std::move(clientToolsRunning);
    m_startedAtMs = startedAtMs;
    m_modelBusy = modelBusy;
    m_extraSteps = extraSteps;
    redraw();
}

void LiveFooter::onTick()
{
    const qint64 now = m_clock.monotonicMs();
    m_lastTickMs = now;
    FooterInputs in;
    in.eventCount = int(m_events.size());
    in.clientToolsRunning = m_clientToolsRunning && m_clientToolsRunning();
    in.modelBusy = m_modelBusy;
    const FooterTick t = footerTick(m_state, in, now);
    // Stored before the probe starts: a QCoro task runs at once until it first waits, and with an
    // empty probe it reaches its end here and writes m_state itself.
    m_state = t.state;
    if (t.probeNow) {
        ++m_probesSent;
        detach(probeOnce(), QStringLiteral("LiveFooter probe"));
    }
    redraw();
    Q_EMIT ticked();
}

QCoro::Task<void> LiveFooter::probeOnce()
{
    // The footer may be deleted, or setProbe may replace the member, while the answer is awaited.
    // The coroutine therefore holds a guarded pointer and its own copy of the probe.
    QPointer<LiveFooter> self(this);
    const ActivityProbe probe = m_probe;
    std::optional<QJsonObject> answer;
    try {
        if (probe) answer = co_await probe();
    } catch (...) {
        answer.reset();  // any failure reads as no answer
    }
    if (!self) co_return;
    // Applied to the state as it is now, since ticks may have moved it on while the call was out.
    self->m_state = footerProbeAnswered(self->m_state, answer);
    self->redraw();
}

void LiveFooter::redraw()
{
    const qint64 start = m_startedAtMs.value_or(m_createdWallMs);
    const qint64 elapsed = elapsedSeconds(start, m_clock.wallMs());
    m_label->setText(m_modelBusy ? qv::tr(QStringLiteral("model_busy_waiting"))
                                 : qv::tr(QStringLiteral("thinking")) + QStringLiteral("…"));
    m_tally.update(m_events);  // counts only the events since the last count
    m_figures->setText(footerFigures(m_tally.steps() + m_extraSteps, elapsed));
    const auto n = footerNote(m_state, m_clock.monotonicMs());
    if (n) {
        m_noteBox->setNote(*n);
        m_noteBox->show();
    } else {
        m_noteBox->hide();
    }
}

QString LiveFooter::labelText() const { return m_label->text(); }
QString LiveFooter::figuresText() const { return m_figures->text(); }
std::optional<FooterNote> LiveFooter::note() const
{
    // isHidden asks about the box's own flag, not whether the window is on screen, so a note is
    // reported in a footer that is not shown yet.
    if (m_noteBox->isHidden()) return std::nullopt;
    return footerNote(m_state, m_clock.monotonicMs());
}
QString LiveFooter::noteText() const { return m_noteBox->isHidden() ? QString() : m_noteBox->text(); }

}  // namespace qv
