#include "ui/run/loop_stream.h"

#include "ui/run/live_footer.h"
#include "ui/run/live_row_views.h"
#include "ui/run/output_card.h"
#include "ui/run/row_stack.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>

namespace qv {

LoopStream::LoopStream(Clock &clock, EventLog events, bool live, std::function<bool()> clientToolsRunning,
                       std::optional<qint64> startedAtMs, bool modelBusy, int extraSteps,
                       LiveFooter::ActivityProbe modelActivity, QWidget *parent, PictureBudget *pictures)
    : QWidget(parent),
      m_pictures(pictures),
      m_events(std::move(events)),
      m_live(live),
      m_clientToolsRunning(std::move(clientToolsRunning)),
      m_startedAtMs(startedAtMs),
      m_modelBusy(modelBusy),
      m_extraSteps(extraSteps),
      m_clock(clock),
      m_modelActivity(std::move(modelActivity)),
      m_themeDark(AppTheme::isDark())
{
    m_stack = new RowStack(this);
    m_stack->setContentsMargins(12, 12, 12, 12);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // The panel paints every pixel of its box, the page's ground at its corners: a
    // scrolling thread moves it by copying what is on screen, and as it grows only
    // the new part and its bottom edge are painted.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_StaticContents);

    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    connect(&m_frame, &QTimer::timeout, this, &LoopStream::draw);
    m_warm.setSingleShot(true);
    m_warm.setInterval(0);
    connect(&m_warm, &QTimer::timeout, this, [this] {
        if (warmAnswerFonts(m_warmStep++, width() - 24)) m_warm.start();
    });
    connect(&AppTheme::instance(), &AppTheme::changed, this, &LoopStream::themeChanged);
    draw();
}

void LoopStream::setInputs(EventLog events, bool live, std::function<bool()> clientToolsRunning,
                           std::optional<qint64> startedAtMs, bool modelBusy, int extraSteps)
{
    m_events = std::move(events);
    m_live = live;
    m_clientToolsRunning = std::move(clientToolsRunning);
    m_startedAtMs = startedAtMs;
    m_modelBusy = modelBusy;
    m_extraSteps = extraSteps;
    scheduleDraw();
}

void LoopStream::setEvents(EventLog events)
{
    m_events = std::move(events);
    scheduleDraw();
}

void LoopStream::setLive(bool live)
{
    if (live == m_live) return;
    m_live = live;
    scheduleDraw();
}

void LoopStream::flush()
{
    if (!m_frame.isActive()) return;
    m_frame.stop();
    draw();
}

QWidget *LoopStream::rowWidget(const LiveRowKey &key) const
{
    const auto it = m_cache.constFind(key);
    return it == m_cache.constEnd() ? nullptr : it->widget;
}

void LoopStream::scheduleDraw()
{
    if (m_frame.isActive()) return;
    const qint64 since = m_sinceDraw.isValid() ? m_sinceDraw.elapsed() : kFrameMs;
    m_frame.start(int(std::max<qint64>(0, kFrameMs - since)));
}

QWidget *LoopStream::keepRow(const LiveRow &row)
{
    m_used.insert(row.key);
    auto it = m_cache.find(row.key);
    if (it != m_cache.end() && !it->heading && it->kind == row.kind) {
        if (it->value != row.value) {
            switch (row.kind) {
            case LiveRowKind::card: static_cast<OutputCard *>(it->widget)->setCard(*row.card); break;
            case LiveRowKind::followup: static_cast<FollowupTaken *>(it->widget)->setText(row.text); break;
            default: static_cast<LiveRowView *>(it->widget)->setRow(row); break;
            }
            it->value = row.value;
        }
        return it->widget;
    }
    if (it != m_cache.end()) {
        delete it->widget;
        m_cache.erase(it);
    }
    QWidget *w = nullptr;
    switch (row.kind) {
    case LiveRowKind::card: w = new OutputCard(*row.card, this, m_pictures); break;
    case LiveRowKind::followup: w = new FollowupTaken(row.text, this); break;
    case LiveRowKind::answer: w = new LiveAnswerView(row, this); break;
    case LiveRowKind::marker: w = new MarkerRowView(row, this); break;
    default: w = new EventRowView(row, this); break;
    }
    w->setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_cache.insert(row.key, Cached{row.value, row.kind, false, w});
    return w;
}

LiveRowKey LoopStream::headingKey(const LiveRow &row)
{
    return LiveRowKey{QStringLiteral("heading:") + livePhaseKey(row.phase), row.index, -1};
}

QWidget *LoopStream::keepHeading(const LiveRow &row)
{
    const LiveRowKey key = headingKey(row);
    m_used.insert(key);
    const auto it = m_cache.constFind(key);
    if (it != m_cache.constEnd()) return it->widget;
    auto *w = new PhaseHeading(row.phase, this);
    m_cache.insert(key, Cached{{}, row.kind, true, w});
    return w;
}

void LoopStream::draw()
{
    Q_EMIT drawStarted();
    m_sinceDraw.start();
    ++m_drawings;
    // The rows of the last drawing are let go first: the builder then carries its
    // list on in place, where a list still shared would be copied whole, every row
    // of a long run at every drawing.
    m_rows = QList<LiveRow>();
    m_builder.update(m_events);
    m_rows = m_builder.rows();
    if (m_builder.startsOver() != m_startsOver) {
        // Made again from the start: every row is looked at, every widget may go.
        m_startsOver = m_builder.startsOver();
        m_settled = 0;
        m_settledWidgets.clear();
        m_openKeys = m_cache.keys();
    }
    // The rows settled at the last drawing are as they were; the others are kept,
    // updated or made.
    m_used.clear();
    const int settled = std::max(m_settled, m_builder.settledRows());
    QList<QWidget *> open;
    qsizetype newlySettled = 0;
    for (int r = m_settled; r < m_rows.size(); ++r) {
        if (r == settled) newlySettled = open.size();
        const LiveRow &row = m_rows.at(r);
        if (row.headed) open << keepHeading(row);
        QWidget *w = keepRow(row);
        // Only the answer still streaming in has a caret: not one a later step or the
        // turn's end (a stop too) has closed.
        if (row.kind == LiveRowKind::answer)
            static_cast<LiveAnswerView *>(w)->setStreaming(m_live && r == int(m_rows.size()) - 1);
        open << w;
    }
    if (settled >= m_rows.size()) newlySettled = open.size();
    m_rowsRedrawn = int(m_rows.size()) - m_settled;
    // Rows of the last drawing that this one did not use go (and leave the stack as they go).
    for (const LiveRowKey &key : std::as_const(m_openKeys)) {
        if (m_used.contains(key)) continue;
        const auto it = m_cache.find(key);
        if (it == m_cache.end()) continue;
        delete it->widget;
        m_cache.erase(it);
    }
    m_openKeys.clear();
    for (int r = settled; r < m_rows.size(); ++r) {
        const LiveRow &row = m_rows.at(r);
        if (row.headed) m_openKeys << headingKey(row);
        m_openKeys << row.key;
    }
    m_settledWidgets << open.mid(0, newlySettled);
    m_settled = std::min<int>(settled, int(m_rows.size()));
    QList<QWidget *> sequence = m_settledWidgets;
    sequence << open.mid(newlySettled);
    m_sequence = sequence;
    updateFooter();
    // The footer closes the panel.
    if (m_footer) sequence << m_footer;
    if (sequence != m_stack->widgets()) m_stack->setWidgets(sequence);
    if (m_footer) open << m_footer;
    m_stack->showWidgets(open);
    if (m_live && m_warmStep == 0 && !m_warm.isActive()) m_warm.start();
    for (const Cached &c : std::as_const(m_cache))
        if (c.kind == LiveRowKind::card && !c.heading) static_cast<OutputCard *>(c.widget)->setSettled(!m_live);
    Q_EMIT drawn();
}

void LoopStream::updateFooter()
{
    if (!m_live) {
        delete m_footer;
        m_footer = nullptr;
        return;
    }
    if (!m_footer) m_footer = new LiveFooter(m_clock, m_modelActivity, this);
    m_footer->setInputs(m_events, m_clientToolsRunning, m_startedAtMs, m_modelBusy, m_extraSteps);
}

void LoopStream::clearCache()
{
    for (const Cached &c : std::as_const(m_cache)) delete c.widget;
    m_cache.clear();
    m_sequence.clear();
    m_settled = 0;
    m_settledWidgets.clear();
    m_openKeys.clear();
}

void LoopStream::themeChanged()
{
    update();
    if (AppTheme::instance().animating()) return;
    if (AppTheme::isDark() == m_themeDark) return;
    m_themeDark = AppTheme::isDark();
    clearCache();
    scheduleDraw();
}

void LoopStream::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The rows' texts are in the language: made again.
        clearCache();
        m_builder.reset();
        scheduleDraw();
    }
    QWidget::changeEvent(event);
}

void LoopStream::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const QSize was = event->oldSize();
    if (!was.isValid() || was.width() != width()) {
        update();
        return;
    }
    // Taller or shorter: the rounded bottom edge moved; the rest of the panel stays.
    const int top = std::min(was.height(), height()) - kPanelRadius - 2;
    update(QRect(0, top, width(), std::abs(height() - was.height()) + kPanelRadius + 2));
}

void LoopStream::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(this);
        p.fillRect(event->rect(), toQColor(AppTheme::colors().background));
    }
    paintRoundedPanel(this, toQColor(AppTheme::qv().border), toQColor(AppTheme::qv().fill), kPanelRadius, event->rect());
}

}  // namespace qv
