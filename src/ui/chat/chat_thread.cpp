/*
 * Draws a conversation as a scrolled column of rows, and the welcome view shown in place of an
 * empty one. ChatThread::setInputs turns its inputs into a keyed row list, carries over widgets
 * whose key and kind match, and schedules a layout; placeRows then measures and places the rows
 * around a fixed point of the view. Message bubbles are made near the viewport and dropped far
 * from it, so a row may be just a height. Scrolling, resizing and child layout requests lead back
 * into the same layout, with m_laying barring re-entry. RunTrace is the foldable row of one run.
 */
#include "ui/chat/chat_thread.h"

#include "core/followups.h"
#include "i18n/tr.h"
#include "present/live_rows.h"
#include "present/run_status.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/follow_scroll.h"
#include "ui/run/live_row_views.h"
#include "ui/run/loop_stream.h"
#include "ui/run/question_panel.h"
#include "ui/run/run_markers.h"
#include "ui/run/status_parts.h"
#include "ui/run/thinking_status.h"
#include "ui/run/wrap_layout.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kSidePadding = 20;
constexpr int kRowGap = 10;

// The tones of a trace's label. The dark theme's pale shades read on its dark
// ground; on the light ground the same hues are drawn deep enough for small text
// (at least 4.5:1 against white).
enum class TraceTone { muted, good, bad, held };

// Muted leaves the switch by its break and shares the final return, so the function has a result
// on each path. The theme is asked at the call, so a caller that stores the result keeps the old
// theme's shade.
QColor traceToneColour(TraceTone tone)
{
    const bool dark = AppTheme::isDark();
    switch (tone) {
    case TraceTone::good: return dark ? QColor(0x6E, 0xE7, 0xB7) : QColor(0x04, 0x78, 0x57);
    case TraceTone::bad: return dark ? QColor(0xFC, 0xA5, 0xA5) : QColor(0xB9, 0x1C, 0x1C);
    case TraceTone::held: return dark ? QColor(0xFC, 0xD3, 0x4D) : QColor(0xB4, 0x53, 0x09);
    case TraceTone::muted: break;
    }
    return AppTheme::color(AppTheme::qv().muted);
}

// The jump-to-latest button's distance from the thread's bottom edge.
constexpr int kJumpGap = 10;

// The thread's scroll area, which can keep a band at its bottom free of content:
// the jump-to-latest button sits there, over nothing the user reads.
class ThreadScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // setViewportMargins is protected in QAbstractScrollArea, which is why the thread needs a
    // subclass to reach it. Changing the margin resizes the viewport, and the thread's event
    // filter answers that with a new layout.
    void reserveBottom(int height) { setViewportMargins(0, 0, 0, height); }
};

// The trace header: an arrow and the label, pressing toggles.
class TraceHeader : public QAbstractButton {
public:
    explicit TraceHeader(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFont(uiFont(12.5, QFont::Medium));
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    void set(const QString &label, TraceTone tone, bool open)
    {
        if (label == text() && tone == m_tone && open == m_open) return;
        // A trace is told its inputs at every pass of a live run: the rows around
        // it are laid out again only when the label's width can have changed.
        const bool relabelled = label != text();
        setText(label);
        m_tone = tone;
        m_open = open;
        if (relabelled) {
            m_hintWidth = -1;
            updateGeometry();
        }
        update();
    }
    // Measured once for a label and font: a layout pass of the thread asks often.
    QSize sizeHint() const override
    {
        // The label is drawn from x = 22 on, so the 28 extra pixels are that arrow column plus 6
        // of slack. A label 100 px wide gives a header 128 px wide.
        if (m_hintWidth < 0) m_hintWidth = fontMetrics().horizontalAdvance(text()) + 28;
        return {m_hintWidth, 26};
    }

protected:
    void changeEvent(QEvent *event) override
    {
        // The cached width belongs to the old font. It is dropped before the base class handles
        // the event, so a size asked for during that handling is measured afresh.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) m_hintWidth = -1;
        QAbstractButton::changeEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QColor arrow = AppTheme::color(AppTheme::qv().muted);
        p.setPen(QPen(arrow, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The arrow is centred 9 px from the leading edge: x = 9 in a left-to-right layout,
        // width() - 9 in a right-to-left one.
        const qreal cx = rtl ? width() - 9 : 9, cy = height() / 2.0;
        if (m_open) {
            p.drawPolyline(QPolygonF{{cx - 4, cy - 2}, {cx, cy + 2}, {cx + 4, cy - 2}});
        } else {
            // The folded arrow points along the reading direction. With cx = 9 and d = 1 its
            // points run x = 7, 11, 7; with d = -1 the same offsets are mirrored about cx.
            const qreal d = rtl ? -1 : 1;
            p.drawPolyline(QPolygonF{{cx - 2 * d, cy - 4}, {cx + 2 * d, cy}, {cx - 2 * d, cy + 4}});
        }
        // Found at paint time: the label follows a switch of theme.
        p.setPen(traceToneColour(m_tone));
        // The side is worked out by hand here, hence AlignAbsolute in the call below: without it
        // Qt would swap left and right again for a right-to-left layout.
        const QRectF box(rtl ? 0 : 22, 0, width() - 22, height());
        p.drawText(box, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), text());
    }

private:
    TraceTone m_tone = TraceTone::muted;
    bool m_open = false;
    mutable int m_hintWidth = -1;
};

// A row already where it belongs is left alone: setting even the same geometry
// again marks what the column covers to be found again before the next paint.
void place(QWidget *w, const QRect &r)
{
    // WA_Resized records that a widget was given a size explicitly. Without it Qt picks a size
    // itself when the widget is shown, so a row lacking the flag gets setGeometry even if its
    // rectangle already matches.
    if (w->geometry() != r || !w->testAttribute(Qt::WA_Resized)) w->setGeometry(r);
}

// Gives the height a widget needs at this width. Widgets whose height does not depend on width
// answer with their size hint, both kinds are held to at least their minimum height, and null
// counts as 0.
int childHeight(QWidget *w, int width)
{
    if (!w) return 0;
    if (w->hasHeightForWidth()) return std::max(w->heightForWidth(width), w->minimumHeight());
    return std::max(w->sizeHint().height(), w->minimumHeight());
}

// The scrolled column paints the page's ground itself: scrolling then moves what is
// on screen instead of painting the thread again, and a growing column paints only
// its new part.
class ThreadColumn : public QWidget {
public:
    ThreadColumn()
    {
        // This attribute promises Qt that paintEvent covers each pixel it is asked for, so no
        // background is drawn beneath. The fill of the whole event rectangle below keeps that
        // promise; painting less would leave stale pixels.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_StaticContents);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.fillRect(event->rect(), toQColor(AppTheme::colors().background));
    }
};

// A lasting empty message, so code that picks between a real message and none can hold a reference
// either way without copying or binding to a temporary.
const ChatMessage &noMessage()
{
    static const ChatMessage none;
    return none;
}

// The events that say what the user chose while the run was held.
QList<LoopEvent> choiceEvents(const QList<LoopEvent> &events)
{
    // Keeps the order of the run's events. The trace turns the result into lines of text with
    // userChoices while it is folded.
    QList<LoopEvent> out;
    for (const LoopEvent &e : events)
        if (e.kind() == LoopKind::approvalGiven || e.kind() == LoopKind::question) out.append(e);
    return out;
}

// The same text: the very string (cheap), else an equal one.
bool sameText(const QString &a, const QString &b) { return a.constData() == b.constData() ? a.size() == b.size() : a == b; }

}  // namespace

// --- RunTrace -------------------------------------------------------------------------

RunTrace::RunTrace(Inputs inputs, std::function<QWidget *(QWidget *)> body, QWidget *parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_open(m_inputs.working), m_makeBody(std::move(body))
{
    // A trace starts open exactly when its run is working. The body factory is only stored here;
    // refresh() calls it the first time the trace is open, so a finished trace that nobody unfolds
    // builds no body.
    setObjectName(QStringLiteral("run-trace"));
    // Paints nothing itself: as its body grows, only the new part is painted.
    setAttribute(Qt::WA_StaticContents);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *header = new TraceHeader(this);
    m_header = header;
    connect(header, &QAbstractButton::clicked, this, &RunTrace::toggle);
    // The leading alignment keeps the header at its hinted width rather than stretching it across
    // the row, so the area that takes clicks ends with the label.
    column->addWidget(header, 0, Qt::AlignLeading);
    m_takenHost = new QWidget(this);
    auto *taken = new QVBoxLayout(m_takenHost);
    taken->setContentsMargins(0, 0, 0, 0);
    taken->setSpacing(6);
    column->addWidget(m_takenHost);
    // The user's own choices stay in sight while the trace is folded.
    auto *choices = new ThemedText(mutedColour(), uiFont(12), this);
    choices->setObjectName(QStringLiteral("trace-choices"));
    // The text is shown literally: a choice containing markup characters must not be interpreted
    // as rich text.
    choices->setTextFormat(Qt::PlainText);
    choices->setWordWrap(true);
    choices->hide();
    m_choices = choices;
    column->addWidget(m_choices);
    refresh();
}

// The open state follows the run only when working changes. If the user folds a working trace,
// later passes with working still true leave it folded; when the run ends it closes, even if the
// user had opened it.
void RunTrace::setInputs(const Inputs &inputs)
{
    const bool wasWorking = m_inputs.working;
    m_inputs = inputs;
    if (wasWorking != inputs.working) m_open = inputs.working;
    refresh();
}

void RunTrace::setOpen(bool open)
{
    if (open == m_open) return;
    m_open = open;
    refresh();
}

// The cases are tried in order: working, held for the user, answered without steps or tools, then
// the way the turn ended. One step uses the "_one" key and other counts the plural: a failed turn
// with 1 step reads loop_failed_step_one, with 3 steps loop_failed_steps with n = 3, and 0 also
// takes the plural.
QString RunTrace::labelText() const
{
    const int n = m_inputs.steps;
    // The qualification matters: inside a QObject class a plain tr would find QObject::tr, not
    // this program's lookup by key.
    if (m_inputs.working) return qv::tr(QStringLiteral("loop_working"));
    // Held for the user: not over, so neither worked nor answered yet.
    if (!m_inputs.ended && m_inputs.held != Held::no) {
        const QString stem = m_inputs.held == Held::approval ? QStringLiteral("loop_held_approval_step")
                                                             : QStringLiteral("loop_held_answer_step");
        return n == 1 ? qv::tr(stem + QStringLiteral("_one")) : qv::tr(stem + QStringLiteral("s"), {TrArg(QStringLiteral("n"), n)});
    }
    // A turn with no recorded end that is neither working nor held is worded as worked. The test
    // below asks m_inputs.ended itself, so such a turn still gets the step wording and not
    // "answered from the conversation".
    const TurnEnd end = m_inputs.ended.value_or(TurnEnd::worked);
    if (m_inputs.ended == TurnEnd::worked && n == 0 && !m_inputs.usedTool)
        return qv::tr(QStringLiteral("loop_answered_from_conversation"));
    const QString stem = end == TurnEnd::failed    ? QStringLiteral("loop_failed_step")
                         : end == TurnEnd::stopped ? QStringLiteral("loop_stopped_step")
                         : end == TurnEnd::left    ? QStringLiteral("loop_left_step")
                                                   : QStringLiteral("loop_worked_step");
    return n == 1 ? qv::tr(stem + QStringLiteral("_one")) : qv::tr(stem + QStringLiteral("s"), {TrArg(QStringLiteral("n"), n)});
}

namespace {

// Checks the states in the same order as labelText(), so that words and colour agree. A new state
// or TurnEnd value needs a place in both functions.
TraceTone labelTone(const RunTrace::Inputs &in)
{
    if (in.working) return TraceTone::muted;
    if (!in.ended && in.held != RunTrace::Held::no) return TraceTone::held;
    const TurnEnd end = in.ended.value_or(TurnEnd::worked);
    if (end == TurnEnd::failed) return TraceTone::bad;
    if (end == TurnEnd::stopped || end == TurnEnd::left) return TraceTone::muted;
    return TraceTone::good;
}

}  // namespace

QColor RunTrace::labelColour() const { return traceToneColour(labelTone(m_inputs)); }

// Brings each part in line with the inputs and the open state, and can be run any number of times.
// Follow-ups and choices show while folded, the body while open. The body is made once and
// afterwards only hidden, so folding keeps its state.
void RunTrace::refresh()
{
    static_cast<TraceHeader *>(m_header)->set(labelText(), labelTone(m_inputs), m_open);
    QLayout *taken = m_takenHost->layout();
    // The texts on screen are read back from the layout and compared with the wanted ones, so the
    // labels are rebuilt only when the list differs, not at each pass of a live run.
    const QStringList shownTaken = m_open ? QStringList() : m_inputs.taken;
    QStringList current;
    for (int i = 0; i < taken->count(); ++i)
        if (auto *f = qobject_cast<FollowupTaken *>(taken->itemAt(i)->widget())) current.append(f->text());
    if (current != shownTaken) {
        // takeAt() hands over only the layout item, so the widget inside has to be deleted
        // separately, and before the item that leads to it.
        while (QLayoutItem *item = taken->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const QString &t : shownTaken) taken->addWidget(new FollowupTaken(t, m_takenHost));
    }
    m_takenHost->setVisible(!shownTaken.isEmpty());
    const QString choices = m_open ? QString() : userChoices(m_inputs.choices).join(QLatin1Char('\n'));
    if (m_choices->text() != choices) m_choices->setText(choices);
    m_choices->setVisible(!choices.isEmpty());
    if (m_open && !m_body && m_makeBody) {
        m_body = m_makeBody(this);
        static_cast<QVBoxLayout *>(layout())->addWidget(m_body);
    }
    if (m_body) m_body->setVisible(m_open);
    // The column has no layout of its own, so Qt answers this with a layout request to the column.
    // ChatThread::eventFilter picks that up and measures the rows again.
    updateGeometry();
}

int RunTrace::heightForWidth(int width) const
{
    // Summed here: the layout's own answer lags behind a part just shown or hidden.
    const int gap = layout()->spacing();
    // Only parts that are not hidden add their height and one gap. With the header at 26, a gap of
    // 6 and an open body of 200 the sum is 232. isHidden() is asked rather than isVisible(), which
    // would also be false while a parent is hidden.
    int h = m_header->sizeHint().height();
    if (!m_takenHost->isHidden()) h += gap + childHeight(m_takenHost, width);
    if (!m_choices->isHidden()) h += gap + childHeight(m_choices, width);
    if (m_body && !m_body->isHidden()) h += gap + childHeight(m_body, width);
    return h;
}

void RunTrace::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The label and choices are translated when they are set, so a new language needs them set
    // again.
    if (event->type() == QEvent::LanguageChange) refresh();
}

// --- ChatThread -------------------------------------------------------------------------

ChatThread::ChatThread(Clock &clock, LiveFooter::ActivityProbe modelActivity, QWidget *parent, PictureBudget *pictures)
    : QWidget(parent), m_clock(clock), m_pictures(pictures), m_modelActivity(std::move(modelActivity))
{
    setObjectName(QStringLiteral("chat-thread"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new ThreadScroll(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area must not size the column: placeRows gives it the viewport's width and the
    // summed height of the rows.
    m_scroll->setWidgetResizable(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_column = new ThreadColumn;
    m_column->setObjectName(QStringLiteral("thread-column"));
    m_scroll->setWidget(m_column);
    // Layout requests sent to the column and resizes of the viewport reach the thread only through
    // these filters. The rows get the same filter in makeRow.
    m_column->installEventFilter(this);
    m_scroll->viewport()->installEventFilter(this);
    layout->addWidget(m_scroll);

    m_follow = new FollowScroll(m_scroll, this);
    m_jump = new JumpToLatest(this);
    connect(m_jump, &QAbstractButton::clicked, this, [this] { scrollToEnd(true); });
    m_jump->hide();
    connect(m_follow, &FollowScroll::followingChanged, this, [this](bool following) {
        // While the button shows, the list ends above it: the button never covers
        // the text being read, and the text does not move.
        static_cast<ThreadScroll *>(m_scroll)->reserveBottom(following ? 0 : m_jump->height() + 2 * kJumpGap);
        m_jump->setVisible(!following);
        if (!following) m_jump->raise();
        placeJump();
    });
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatThread::scrolled);
    // A zero-interval single shot gathers all layout requests of one turn of the event loop into a
    // single layout.
    m_frame.setSingleShot(true);
    m_frame.setInterval(0);
    connect(&m_frame, &QTimer::timeout, this, &ChatThread::layoutRows);
    m_ahead.setObjectName(QStringLiteral("rows-ahead"));
    // Bubbles outside the view are made on a timer of their own, one for each timeout, so that
    // filling them in does not hold up the layout the user is waiting for.
    m_ahead.setSingleShot(true);
    m_ahead.setInterval(0);
    connect(&m_ahead, &QTimer::timeout, this, &ChatThread::makeAhead);
}

// Runs while the thread's own members still exist; its child objects are deleted later, in the
// base class destructor.
ChatThread::~ChatThread() { m_follow->dispose(); }

void ChatThread::scrollToEnd(bool force)
{
    // A waiting layout is done first, since otherwise the end scrolled to would be that of the
    // column before its latest rows.
    if (m_frame.isActive()) layoutRows();
    m_follow->scrollToEnd(force);
}

int ChatThread::contentWidth() const
{
    const int vw = m_scroll->viewport()->width();
    // The width of a row inside both side paddings, floored at 120. Where kMaxWidth does not bind,
    // a viewport of 500 gives 460, while one of 130 gives 120 instead of 90. The floor also keeps
    // the divisions in estimateHeight away from tiny widths.
    return std::max(120, std::min(kMaxWidth, vw) - 2 * kSidePadding);
}

QStringList ChatThread::rowKeys() const
{
    QStringList keys;
    for (const Row &r : m_rows) keys.append(r.key);
    return keys;
}

// Returns null both for an unknown key and for a bubble that is not made at the moment, so a
// caller cannot tell the two apart by the result.
QWidget *ChatThread::rowWidget(const QString &key) const
{
    for (const Row &r : m_rows)
        if (r.key == key) return r.widget;
    return nullptr;
}

int ChatThread::madeBubbles() const
{
    int n = 0;
    for (const Row &r : m_rows) n += isBubble(r.kind) && r.widget ? 1 : 0;
    return n;
}

void ChatThread::flush()
{
    // The timer is stopped because its work is done right here; left running, it would lay the
    // rows out a second time.
    if (m_frame.isActive()) m_frame.stop();
    layoutRows();
}

void ChatThread::setInputs(ThreadInputs inputs)
{
    // Compared before the move below overwrites the old inputs.
    const bool otherChat = inputs.chatId != m_inputs.chatId;
    m_inputs = std::move(inputs);
    const ThreadInputs &in = m_inputs;

    // The rows this drawing shows, in order.
    QList<Row> wanted;
    // A held-back answer is the last message and is drawn after the live trace instead of in the
    // loop. With no messages and the flag set this is -1, which the loop below and the max(0, ...)
    // in keptAt both tolerate.
    const int visible = int(in.messages.size()) - (in.holdBackAnswer ? 1 : 0);
    // Adds what finished turns show in the gap after n messages. Positions are clamped to the
    // visible messages: with 4 messages and the last held back, visible is 3, so a turn recorded
    // after 4 lands in gap 3, above the live row. A stop mark may stand in a later gap than its
    // trace.
    const auto keptAt = [&](int n) {
        for (int k = 0; k < in.kept.size(); ++k) {
            const KeptTurn &turn = in.kept[k];
            const auto at = [visible](int after) { return std::clamp(after, 0, std::max(0, visible)); };
            const bool trace = at(turn.after) == n;
            const bool mark = turn.end == TurnEnd::stopped && at(turn.markAfter.value_or(turn.after)) == n;
            if (!trace && !mark) continue;
            // The key joins the run with its recorded position, so one run kept at two places gets
            // two rows. A turn without a run id is told apart by its place in the list.
            const QString id = QStringLiteral("kept:") + turn.runId.value_or(QString::number(k)) + QLatin1Char('@') +
                               QString::number(turn.after);
            if (trace && !turn.events.isEmpty()) wanted.append(makeSpec(id, Kind::kept, k));
            if (trace && turn.endLine) wanted.append(makeSpec(id + QStringLiteral(":end"), Kind::keptEnd, k));
            if (mark) wanted.append(makeSpec(id + QStringLiteral(":stop"), Kind::keptStop, k));
        }
    };
    keptAt(0);
    for (int i = 0; i < visible; ++i) {
        const ChatMessage &m = in.messages[i];
        // A follow-up the trace already shows gets no bubble of its own. The index still advances,
        // so the other messages keep their keys, and the finished turns of that gap are still
        // added.
        const bool inTrace = m.role == QLatin1String("user") && m.clientTurnId && in.followupsInTrace.contains(*m.clientTurnId);
        if (!inTrace) wanted.append(makeSpec(QStringLiteral("msg:") + QString::number(i), Kind::message, i));
        keptAt(i + 1);
    }
    if (in.live) wanted.append(makeSpec(QStringLiteral("live"), Kind::live, -1));
    // The held answer has the key its message would have, but another kind. Since matching below
    // uses both, releasing the answer makes a new row at its normal place rather than reusing this
    // one.
    if (in.holdBackAnswer && !in.messages.isEmpty())
        wanted.append(makeSpec(QStringLiteral("msg:") + QString::number(in.messages.size() - 1), Kind::heldAnswer,
                               int(in.messages.size() - 1)));
    if (in.modelWait) wanted.append(makeSpec(QStringLiteral("model-wait"), Kind::modelWait, -1));
    if (in.rideOut) wanted.append(makeSpec(QStringLiteral("ride-out"), Kind::rideOut, -1));
    if (in.stopped) wanted.append(makeSpec(QStringLiteral("stopped"), Kind::stopped, -1));
    if (in.approval) wanted.append(makeSpec(ApprovalPanel::keyFor(*in.approval), Kind::approval, -1));
    if (in.question) wanted.append(makeSpec(QuestionPanel::keyFor(*in.question), Kind::question, -1));

    // Reconcile by key: a kept widget is updated in place, the rest is dropped.
    QHash<QString, Row> old;
    // Message keys are positions, so "msg:0" occurs in any conversation that has messages. Nothing
    // is carried over to another chat: its rows would otherwise inherit bubbles and heights of
    // foreign messages.
    if (otherChat) {
        for (Row &r : m_rows) delete r.widget.data();
    } else {
        for (Row &r : m_rows) old.insert(r.key + QLatin1Char('#') + QString::number(int(r.kind)), r);
    }
    for (Row &row : wanted) {
        const QString id = row.key + QLatin1Char('#') + QString::number(int(row.kind));
        const auto it = old.find(id);
        if (it != old.end()) {
            // The height and the text it was found for travel along even when no widget exists, so
            // an unmade row need not be estimated again and the scroll position stays steady. Rows
            // taken over leave the hash; those left in it are deleted below.
            row.widget = it->widget;
            row.height = it->height;
            row.estimated = it->estimated;
            row.deferred = it->deferred;
            row.sizedWidth = it->sizedWidth;
            row.sizedRole = it->sizedRole;
            row.sizedText = it->sizedText;
            row.sizedImages = it->sizedImages;
            old.erase(it);
            if (row.widget) updateRow(row);
        }
    }
    for (Row &r : old) delete r.widget.data();
    m_rows = std::move(wanted);
    // Rows that are not bubbles are always made; bubbles wait for the viewport.
    for (Row &row : m_rows)
        if (!row.widget && (!isBubble(row.kind) || row.kind == Kind::heldAnswer)) makeRow(row);
    // Nothing is measured here. Positions change when the timer fires, or earlier through flush()
    // or scrollToEnd().
    scheduleLayout();
}

// Called when the live trace is first open, which may be long after its row was made, so it reads
// the inputs of that moment. The pointer kept for each kind lets updateRow tell which body the
// trace holds.
QWidget *ChatThread::makeLiveBody(QWidget *parent)
{
    const LiveTraceInputs live = m_inputs.live.value_or(LiveTraceInputs{});
    if (m_inputs.showLogs) {
        auto *stream = new LoopStream(m_clock, live.events, live.working, live.toolsRunning, live.startedAtMs, live.modelBusy,
                                      live.resumedSteps, m_modelActivity, parent, m_pictures);
        m_liveStream = stream;
        return stream;
    }
    auto *status = new ThinkingStatus(m_clock, live.events, live.working, live.startedAtMs, live.modelBusy, live.resumedSteps, parent);
    m_liveStatus = status;
    return status;
}

QWidget *ChatThread::makeKeptBody(int kept, QWidget *parent)
{
    // value() yields an empty turn when the index is out of range, so a body asked for late never
    // reads past the list.
    const KeptTurn turn = m_inputs.kept.value(kept);
    if (m_inputs.showLogs) return new LoopStream(m_clock, turn.events, false, {}, std::nullopt, false, 0, {}, parent, m_pictures);
    return new ThinkingStatus(m_clock, turn.events, false, std::nullopt, false, turn.resumedSteps, parent);
}

// Builds the widget for a row's kind, as a child of the column. The inputs must already hold what
// the kind needs, because optionals such as approval and question are dereferenced unchecked;
// setInputs adds those rows only when they are set.
QWidget *ChatThread::makeRow(Row &row)
{
    const ThreadInputs &in = m_inputs;
    QWidget *w = nullptr;
    // The callbacks given to the child widgets reach the thread through this guarded pointer, so
    // one that runs after the thread is gone does nothing.
    QPointer<ChatThread> self(this);
    switch (row.kind) {
    case Kind::message:
    case Kind::heldAnswer: {
        const std::optional<QString> workspace = std::nullopt;
        w = new MessageBubble(
            m_clock, in.messages.value(row.index),
            [self](const QString &href, const QString &label) {
                if (self) Q_EMIT self->linkTapped(href, label, std::nullopt);
            },
            [self](const QString &url) {
                if (self) Q_EMIT self->imagePreviewRequested(url);
            },
            m_column, m_pictures);
        break;
    }
    case Kind::kept: {
        const KeptTurn &turn = in.kept[row.index];
        RunTrace::Inputs t;
        // Steps made before a resume count too: 3 in these events and 2 resumed are labelled as 5.
        t.steps = runSteps(turn.events) + turn.resumedSteps;
        if (in.showLogs)
            for (const auto &f : takenFollowups(turn.events)) {
                const QString text = f.text.trimmed();
                if (!text.isEmpty()) t.taken.append(text);
            }
        t.ended = turn.end;
        t.usedTool = turn.usedTool;
        t.choices = choiceEvents(turn.events);
        const int index = row.index;
        w = new RunTrace(t, [self, index](QWidget *parent) { return self ? self->makeKeptBody(index, parent) : nullptr; },
                         m_column);
        break;
    }
    case Kind::keptStop: w = new StoppedMarker(std::nullopt, false, m_column); break;
    case Kind::keptEnd: {
        const KeptTurn &turn = in.kept[row.index];
        w = new RideOutLine(RideOutEnded{turn.endLine.value_or(GiveUp::lost)}, false, m_column);
        break;
    }
    case Kind::live: {
        // Made with empty inputs; the updateRow call below passes the real ones, and a working run
        // then opens the trace and has its body built.
        w = new RunTrace({}, [self](QWidget *parent) { return self ? self->makeLiveBody(parent) : nullptr; }, m_column);
        break;
    }
    case Kind::modelWait: w = new ModelWaitLine(m_column); break;
    case Kind::rideOut: {
        auto *line = new RideOutLine(*in.rideOut, false, m_column);
        connect(line, &RideOutLine::resumeRequested, this, &ChatThread::resumeRequested);
        connect(line, &RideOutLine::runAgainRequested, this, &ChatThread::runAgainRequested);
        w = line;
        break;
    }
    case Kind::stopped: {
        auto *marker = new StoppedMarker(std::nullopt, false, m_column);
        connect(marker, &StoppedMarker::runAgainRequested, this, &ChatThread::runAgainRequested);
        w = marker;
        break;
    }
    case Kind::approval: {
        auto *panel = new ApprovalPanel(m_clock, *in.approval, in.approving, in.keptDecisions, in.keptAlways, in.approvalError,
                                        m_column);
        connect(panel, &ApprovalPanel::submitted, this, &ChatThread::approvalSubmitted);
        connect(panel, &ApprovalPanel::alwaysAsked, this, &ChatThread::approvalSubmitted);
        w = panel;
        break;
    }
    case Kind::question: {
        auto *panel = new QuestionPanel(*in.question, in.answering, in.questionError, in.keptReply, m_column);
        connect(panel, &QuestionPanel::answered, this, &ChatThread::questionAnswered);
        w = panel;
        break;
    }
    }
    row.widget = w;
    // A row with an inner layout receives layout requests itself. The filter turns them into a
    // layout of the thread when its content grows.
    w->installEventFilter(this);
    updateRow(row);
    // A child added to a parent that is already on screen stays hidden until it is shown
    // explicitly.
    w->show();
    return w;
}

// Passes the current inputs to an existing widget. The casts rely on makeRow pairing each kind
// with one widget class, so the two switches have to change together, and row.widget must not be
// null.
void ChatThread::updateRow(Row &row)
{
    const ThreadInputs &in = m_inputs;
    switch (row.kind) {
    case Kind::message:
    case Kind::heldAnswer:
        static_cast<MessageBubble *>(row.widget.data())->setMessage(in.messages.value(row.index));
        break;
    case Kind::live: {
        const LiveTraceInputs live = in.live.value_or(LiveTraceInputs{});
        RunTrace::Inputs t;
        t.working = live.working;
        // Counted on from the events counted at the last pass.
        m_liveTally.update(live.events);
        t.steps = m_liveTally.steps() + live.resumedSteps;
        if (in.showLogs) t.taken = m_liveTally.taken();
        t.ended = live.ended;
        t.usedTool = live.usedTool;
        t.held = live.held;
        t.choices = choiceEvents(live.events.list());
        auto *trace = static_cast<RunTrace *>(row.widget.data());
        // A trace that has never been open has no body and so is never wrong: makeLiveBody will
        // pick the right kind when it opens.
        const bool wrongBody = (in.showLogs && m_liveStatus && trace->body() == m_liveStatus) ||
                               (!in.showLogs && m_liveStream && trace->body() == m_liveStream);
        if (wrongBody) {
            // The switch of details swaps the body: a fresh trace of the other kind.
            delete row.widget.data();
            // makeRow fills the row with a new trace and calls updateRow for it, hence the return.
            // This does not repeat, since the new body is chosen by the same showLogs flag.
            row.widget = nullptr;
            makeRow(row);
            return;
        }
        // This comes before the body is updated because it may open the trace and create the body.
        // The comparisons below then find it and pass it the same inputs as a later pass would.
        trace->setInputs(t);
        if (m_liveStream && trace->body() == m_liveStream)
            m_liveStream->setInputs(live.events, live.working, live.toolsRunning, live.startedAtMs, live.modelBusy,
                                    live.resumedSteps);
        if (m_liveStatus && trace->body() == m_liveStatus)
            m_liveStatus->setInputs(live.events, live.working, live.startedAtMs, live.modelBusy, live.resumedSteps);
        break;
    }
    case Kind::rideOut:
        static_cast<RideOutLine *>(row.widget.data())->set(*in.rideOut, in.rideOutResumable);
        static_cast<RideOutLine *>(row.widget.data())->setRunAgain(in.runAgainPrompt, in.runAgainEnabled);
        break;
    case Kind::stopped:
        static_cast<StoppedMarker *>(row.widget.data())->set(in.runAgainPrompt, in.runAgainEnabled);
        break;
    case Kind::approval:
        static_cast<ApprovalPanel *>(row.widget.data())
            ->setInputs(*in.approval, in.approving, in.approvalError, in.keptAlways);
        break;
    case Kind::question:
        static_cast<QuestionPanel *>(row.widget.data())->setInputs(*in.question, in.answering, in.questionError);
        break;
    case Kind::keptEnd:
        static_cast<RideOutLine *>(row.widget.data())
            ->set(RideOutEnded{in.kept[row.index].endLine.value_or(GiveUp::lost)}, false);
        break;
    // These rows keep what makeRow gave them; a later drawing with the same key leaves them as
    // they are.
    case Kind::kept:
    case Kind::keptStop:
    case Kind::modelWait: break;
    }
}

// Tells whether a row without a widget can keep its height: same width, role, text and number of
// images as when the height was found. Rows that stand for no message always answer false.
bool ChatThread::sizedFor(Row &row, int width) const
{
    if (row.sizedWidth != width || row.index < 0 || row.index >= m_inputs.messages.size()) return false;
    const ChatMessage &m = m_inputs.messages.at(row.index);
    if (m.role != row.sizedRole || (m.images ? m.images->size() : 0) != row.sizedImages || !sameText(m.content, row.sizedText))
        return false;
    row.sizedText = m.content;  // the string shown now: the next look is a cheap one
    return true;
}

void ChatThread::markSized(Row &row, int width) const
{
    const ChatMessage &m = row.index >= 0 && row.index < m_inputs.messages.size() ? m_inputs.messages.at(row.index) : noMessage();
    row.sizedWidth = width;
    row.sizedRole = m.role;
    row.sizedText = m.content;
    row.sizedImages = m.images ? m.images->size() : 0;
}

// A rough height that lets the scroll bar and the rows below take their places before a bubble
// exists. It is replaced by the measured height once the bubble is made and laid out.
int ChatThread::estimateHeight(const ChatMessage &m, int width) const
{
    if (m.role == QLatin1String("user")) {
        const int imageRows = m.images && !m.images->isEmpty() ? MessageBubble::kThumbSize + 8 : 0;
        const int chars = int(m.content.size());
        // Assumes 8 px a character. With 300 px left for text, 100 characters give 800 / 300 = 2,
        // plus 1 = 3 lines, so 3 * 24 + 28 = 100 px. Images add the height of one thumbnail row,
        // however many there are.
        const int lines = std::max(1, chars * 8 / std::max(1, std::min(width, MessageBubble::kUserMaxWidth) - 28) + 1);
        return imageRows + (m.content.trimmed().isEmpty() ? 0 : lines * 24 + 28);
    }
    // Markdown: about 7.5 px a character along the line, 24 px a line, code 19 px a line.
    int lines = 0;
    bool inCode = false;
    for (const QStringView line : QStringView(m.content).split(u'\n')) {
        // Each fence switches code mode and counts as a line. Inside code a line is counted once
        // whatever its length, so long code lines are not taken to wrap.
        if (line.startsWith(u"```")) {
            inCode = !inCode;
            lines += 1;
            continue;
        }
        if (inCode) {
            lines += 1;
            continue;
        }
        // Blank lines add nothing. 200 characters at a width of 700 give 1500 / 700 = 2, plus 1 =
        // 3 lines; a message of just that line is estimated at 3 * 24 + 60 = 132 px.
        lines += line.trimmed().isEmpty() ? 0 : 1 + int(line.size() * 7.5) / std::max(1, width);
    }
    return lines * 24 + 60;
}

// Makes missing bubbles around the view and reports whether it made one, in which case the caller
// has to lay out again. Without ahead it makes each missing bubble in view; with ahead just the
// nearest in a wider range.
bool ChatThread::makeNearRows(bool ahead)
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    const int viewHeight = m_scroll->viewport()->height();
    // While the view glides to the end, the rows it passes on the way are shown for a
    // frame at most: only those at the end are made.
    const int at = m_follow->animating() ? bar->maximum() : bar->value();
    // With a view 600 high scrolled to 3000, the plain range is 3000 to 3600 and the range ahead
    // 1800 to 4200: two views upwards and one beyond the lower edge.
    const int top = ahead ? at - 2 * viewHeight : at;
    const int bottom = ahead ? at + 2 * viewHeight : at + viewHeight;
    bool made = false;
    Row *nearest = nullptr;
    int nearestGap = 0;
    bool nearestShown = false;
    int y = 0;
    for (Row &row : m_rows) {
        const int h = row.height;
        if (isBubble(row.kind) && !row.widget && y + h >= top && y <= bottom) {
            if (!ahead) {
                makeRow(row);
                made = true;
            } else {
                // Distance from the top of the view: a row starting below it counts from its own
                // top, one above it from its bottom, and one across it as 0. At 3000, a row ending
                // at 2700 has gap 300 and wins over one starting at 3700 with gap 700.
                const int gap = y > at ? y - at : std::max(0, at - (y + h));
                if (!nearest || gap < nearestGap) {
                    nearest = &row, nearestGap = gap;
                    nearestShown = y + h > at && y < at + viewHeight;
                }
            }
        }
        // Rows are stacked downwards, so none after this one can reach into the range.
        if (y > bottom) break;
        y += h + kRowGap;
    }
    if (nearest) {
        makeRow(*nearest);
        // A bubble made out of view keeps its row's estimated slot for now, so finding its true
        // height does not shift the page while the user reads. One that is in view takes its
        // height at the next layout.
        nearest->deferred = !nearestShown;
        made = true;
    }
    return made;
}

void ChatThread::makeAhead()
{
    if (m_laying) return;
    // One bubble a pass: the loop goes back to input and painting between two.
    if (makeNearRows(true)) layoutRows();
}

void ChatThread::dropFarBubbles()
{
    // Bounds the number of live bubbles however long the thread is. The count includes a held
    // answer, but only ordinary messages are candidates for dropping below.
    if (madeBubbles() <= kKeptBubbles) return;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    const int mid = bar->value() + m_scroll->viewport()->height() / 2;
    QList<QPair<int, int>> far;  // distance, row
    int y = 0;
    for (int i = 0; i < m_rows.size(); ++i) {
        const Row &row = m_rows[i];
        if (row.kind == Kind::message && row.widget) far.append({std::abs(y + row.height / 2 - mid), i});
        y += row.height + kRowGap;
    }
    std::sort(far.begin(), far.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    // The list is sorted farthest first, so with three candidates more than kKeptBubbles the first
    // three go. The size is signed: with fewer candidates the bound is negative and the loop does
    // not run.
    for (qsizetype i = 0; i < far.size() - kKeptBubbles; ++i) {
        Row &row = m_rows[far[i].second];
        delete row.widget.data();
        row.widget = nullptr;
        row.deferred = false;  // its row keeps the height it has
    }
}

void ChatThread::scheduleLayout()
{
    // A timer already running is left alone, so repeated requests do not push the layout back.
    if (!m_frame.isActive()) m_frame.start();
}

void ChatThread::scrolled(int value)
{
    // placeRows moves the bar itself; those moves are part of its own work and it records the
    // final value when done.
    if (m_laying) return;
    const int was = m_shownValue;
    m_shownValue = value;
    // The rows made ahead take their own heights now, as if they had before the view
    // moved: what was at the top of the view stays where the move put it.
    if (std::any_of(m_rows.cbegin(), m_rows.cend(), [](const Row &r) { return r.deferred; })) {
        // The anchor is looked up at the old scroll value and the user's move is added afterwards.
        // Going from 3000 to 2950 while a row above the anchor turns out 80 px taller ends at 3000
        // + 80 - 50 = 3030, so on screen only the 50 px move is seen.
        placeRows(true, was, value - was);
        return;
    }
    if (makeNearRows())
        scheduleLayout();
    else if (!m_ahead.isActive())
        m_ahead.start();
}

// settleAll makes each made row take its measured height, even those waiting out of view.
// anchorValue is the scroll value at which the steady row is looked up, negative for the current
// one, and shift is a move to add on top.
void ChatThread::placeRows(bool settleAll, int anchorValue, int shift)
{
    if (m_laying) return;
    m_laying = true;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    const int width = contentWidth();
    const int viewWidth = m_scroll->viewport()->width();
    const int viewHeight = m_scroll->viewport()->height();
    const int left = std::max(0, (viewWidth - std::min(kMaxWidth, viewWidth)) / 2) + kSidePadding;
    // Read before anything is resized, because resizing the column changes the bar's range and
    // value and with them the answer.
    const bool atEnd = m_follow->following();
    // At another width every row is measured again.
    if (width != m_laidWidth) settleAll = true;
    m_laidWidth = width;

    // Real heights can bring further unmade rows into view, which makeNearRows then makes, so the
    // layout is repeated until none is added, three times at most.
    for (int pass = 0; pass < 3; ++pass) {
        // The row at the top of the view keeps its place on screen while heights change.
        const int from = pass == 0 && anchorValue >= 0 ? anchorValue : bar->value();
        // After the first pass the bar already contains the user's move; adding it again would
        // scroll twice.
        const int moved = pass == 0 ? shift : 0;
        const int viewTop = bar->value();
        // The anchor is the first row whose bottom lies below the scroll value, and the offset is
        // how far the value lies into it. It is negative in the 12 px margin: at value 0 the first
        // row starts at 12, the offset is -12, and the view returns to 0.
        int anchorRow = -1, anchorOffset = 0, y = 12;
        for (int i = 0; i < m_rows.size(); ++i) {
            if (y + m_rows[i].height > from) {
                anchorRow = i;
                anchorOffset = from - y;
                break;
            }
            y += m_rows[i].height + kRowGap;
        }
        y = 12;
        int anchorY = 0;
        for (int i = 0; i < m_rows.size(); ++i) {
            Row &row = m_rows[i];
            if (row.widget) {
                const int h = childHeight(row.widget, width);
                // A bubble dropped later keeps the height measured here.
                if (isBubble(row.kind)) markSized(row, width);
                const bool above = y + row.height <= viewTop;
                // A row waits only while it is wholly out of view and its height would really
                // change. Once it comes into view, or settleAll is set, it takes its measured
                // height.
                const bool keepSlot = row.deferred && h != row.height && !settleAll && (above || y >= viewTop + viewHeight);
                if (keepSlot) {
                    // Out of view, against the side of its row nearest to the view.
                    place(row.widget, QRect(left, above ? y + row.height - h : y, width, h));
                } else {
                    row.height = h;
                    row.estimated = false;
                    row.deferred = false;
                    place(row.widget, QRect(left, y, width, row.height));
                }
            } else if (!sizedFor(row, width)) {
                // Estimated once for this width and text, not at every pass.
                const bool message = row.index >= 0 && row.index < m_inputs.messages.size();
                row.height = estimateHeight(message ? m_inputs.messages.at(row.index) : noMessage(), width);
                row.estimated = true;
                markSized(row, width);
            }
            // Recorded before y moves on, so it holds the anchor row's new top, with the height
            // changes of the rows above it included.
            if (i == anchorRow) anchorY = y;
            y += row.height + kRowGap;
        }
        const int total = y + 12;
        // Resized, never moved: the scroll area keeps the column at the scrolled offset.
        m_column->resize(viewWidth, std::max(total, m_scroll->viewport()->height()));
        // Puts the same point of the anchor row back at the top of the view. A view that follows
        // the end is left out here and taken to the end after the loop.
        if (!atEnd && anchorRow >= 0) bar->setValue(anchorY + anchorOffset + moved);
        if (!makeNearRows()) break;
    }
    // Done after the last pass, when heights and scroll value are settled and the distances to the
    // view are right.
    dropFarBubbles();
    // Cleared before the scroll to the end, so that scrolled() handles that move like any other
    // and makes the rows it uncovers.
    m_laying = false;
    if (atEnd) m_follow->scrollToEnd(false);
    // Moves made while m_laying was set did not pass through scrolled(), so the value is noted
    // here; the next scroll would otherwise compute its shift from an outdated one.
    m_shownValue = bar->value();
    placeJump();
    if (!m_ahead.isActive()) m_ahead.start();
}

void ChatThread::placeJump()
{
    const QSize s = m_jump->sizeHint();
    // Centred in the thread itself, not the viewport, with kJumpGap beneath it. The band reserved
    // for it is its height plus twice that gap, which leaves the same gap above.
    m_jump->setGeometry((width() - s.width()) / 2, height() - s.height() - kJumpGap, s.width(), s.height());
}

void ChatThread::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeJump();
    scheduleLayout();
}

bool ChatThread::eventFilter(QObject *watched, QEvent *event)
{
    // Covers requests sent to the column as well as those sent to a row directly. Scheduling only
    // starts a timer, so a burst of them costs one layout.
    if (event->type() == QEvent::LayoutRequest && (watched == m_column || watched->parent() == m_column))
        scheduleLayout();
    // The viewport also changes size when the band for the jump button appears or goes, without
    // the thread itself being resized.
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) scheduleLayout();
    return QWidget::eventFilter(watched, event);
}

// --- EmptyState ---------------------------------------------------------------------------

namespace {

enum class StarterIcon { search, map, terminal, document };

// A button painted entirely by hand, with an icon tile on the leading side and a title above a
// description. It stores translation keys rather than texts and looks them up whenever it measures
// or paints.
class StarterCard : public QAbstractButton {
public:
    // What remains of the 288 px card after the 14 px margin, the 32 px tile, the 12 px gap and
    // the 12 px end margin: 218 px.
    static constexpr int kTextWidth = 288 - 14 - 32 - 12 - 12;
    StarterCard(StarterIcon icon, QString titleKey, QString descKey, QWidget *parent)
        : QAbstractButton(parent), m_icon(icon), m_title(std::move(titleKey)), m_desc(std::move(descKey))
    {
        setCursor(Qt::PointingHandCursor);
        setFixedWidth(288);
        setMinimumHeight(72);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    // Tall enough for the description's lines in the current language (Arabic
    // lines are taller), never below 76; the state is built again for a new language.
    QSize sizeHint() const override
    {
        const QFontMetrics fm(uiFont(12));
        // The tall rectangle leaves the wrapped text unlimited in height, and the width equals the
        // one used for painting, so both break lines alike. A description 32 px high gives 34 + 32
        // + 10 = 76, one of 48 px gives 92.
        const QRect desc = fm.boundingRect(QRect(0, 0, kTextWidth, 10'000), Qt::TextWordWrap, qv::tr(m_desc));
        return {288, std::max(76, 34 + desc.height() + 10)};
    }

protected:
    void enterEvent(QEnterEvent *) override { m_hover = true, update(); }
    void leaveEvent(QEvent *) override { m_hover = false, update(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
        p.setBrush(m_hover ? AppTheme::color(AppTheme::qv().fill) : AppTheme::color(AppTheme::colors().surface));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QRectF tile(rtl ? width() - 14 - 32 : 14, 14, 32, 32);
        QColor tint(0x25, 0x63, 0xEB);
        tint.setAlphaF(0.12);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(tile, 8, 8);
        paintIcon(p, tile.adjusted(8, 8, -8, -8));
        // Left to right, the text starts after the tile at 58. Right to left, the tile sits at the
        // right edge and the text starts at the 12 px end margin; the width is the same both ways.
        const int textLeft = rtl ? 12 : 14 + 32 + 12;
        const int textWidth = kTextWidth;
        p.setPen(AppTheme::color(AppTheme::colors().text));
        p.setFont(uiFont(13.5, QFont::DemiBold));
        const int align = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::TextWordWrap;
        p.drawText(QRect(textLeft, 12, textWidth, 22), align, qv::tr(m_title));
        p.setPen(AppTheme::color(AppTheme::qv().muted));
        p.setFont(uiFont(12));
        p.drawText(QRect(textLeft, 34, textWidth, height() - 38), align, qv::tr(m_desc));
    }

private:
    // The box is the 32 px tile less 8 px on each side, so 16 by 16. Some shapes use fixed pixel
    // offsets within it and would not scale with a larger tile.
    void paintIcon(QPainter &p, const QRectF &b) const
    {
        p.setPen(QPen(QColor(0x25, 0x63, 0xEB), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        switch (m_icon) {
        case StarterIcon::search:
            p.drawEllipse(QRectF(b.left(), b.top(), b.width() * 0.7, b.height() * 0.7));
            // The handle starts about on the circle's rim: centre and radius are both 0.35 of the
            // box, so the rim crosses the diagonal near 0.6.
            p.drawLine(QPointF(b.left() + b.width() * 0.6, b.top() + b.height() * 0.6), b.bottomRight());
            break;
        case StarterIcon::map:
            p.drawPolygon(QPolygonF{b.topLeft() + QPointF(0, 2), {b.center().x(), b.top()}, b.topRight() + QPointF(0, 2),
                                    b.bottomRight(), {b.center().x(), b.bottom() - 2}, b.bottomLeft()});
            p.drawLine(QPointF(b.center().x(), b.top()), QPointF(b.center().x(), b.bottom() - 2));
            break;
        case StarterIcon::terminal:
            p.drawRoundedRect(b, 2, 2);
            p.drawPolyline(QPolygonF{b.topLeft() + QPointF(3, 4), b.topLeft() + QPointF(7, 8), b.topLeft() + QPointF(3, 12)});
            break;
        case StarterIcon::document:
            p.drawRoundedRect(b.adjusted(2, 0, -2, 0), 2, 2);
            p.drawLine(b.topLeft() + QPointF(5, 6), b.topRight() + QPointF(-5, 6));
            p.drawLine(b.topLeft() + QPointF(5, 10), b.topRight() + QPointF(-5, 10));
            break;
        }
    }

    StarterIcon m_icon;
    QString m_title;
    QString m_desc;
    bool m_hover = false;
};

class EmptyBadge : public QWidget {
public:
    explicit EmptyBadge(QWidget *parent) : QWidget(parent) { setFixedSize(56, 56); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, width(), 0);
        g.setColorAt(0, QColor(0x25, 0x63, 0xEB));
        g.setColorAt(1, QColor(0x5A, 0x4B, 0xD6));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(rect()), 14, 14);
        // A circuit board: a chip with its pins.
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const QRectF chip(18, 18, 20, 20);
        p.drawRoundedRect(chip, 3, 3);
        // Three pins on each side, at 22, 28 and 34, which spaces them evenly about the middle of
        // a chip reaching from 18 to 38. Each is 6 px long and ends at the chip's edge.
        for (int i = 0; i < 3; ++i) {
            const qreal at = 22 + i * 6;
            p.drawLine(QPointF(at, 12), QPointF(at, 18));
            p.drawLine(QPointF(at, 38), QPointF(at, 44));
            p.drawLine(QPointF(12, at), QPointF(18, at));
            p.drawLine(QPointF(38, at), QPointF(44, at));
        }
    }
};

}  // namespace

EmptyState::EmptyState(QWidget *parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("empty-state"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    build();
}

// Builds the whole content anew, for the constructor and again after a change of language, because
// the title texts and the card heights are fixed when it runs.
void EmptyState::build()
{
    // The old cards are deleted along with the old content at the end, so their pointers must not
    // stay in the list.
    m_cards.clear();
    auto *outer = new QWidget;
    outer->setAutoFillBackground(false);
    auto *centre = new QHBoxLayout(outer);
    auto *host = new QWidget(outer);
    host->setMaximumWidth(620);
    centre->addWidget(host);
    auto *column = new QVBoxLayout(host);
    column->setSpacing(12);
    // Free height is shared 1 to 2 between this stretch and the last one, which puts the content
    // above the middle: of 300 spare pixels, 100 go above and 200 below.
    column->addStretch(1);
    column->addWidget(new EmptyBadge(host), 0, Qt::AlignHCenter);
    auto *title = new ThemedText(bodyColour(), uiFont(26, QFont::DemiBold), host);
    title->setText(qv::tr(QStringLiteral("empty_title")));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *subtitle = new ThemedText(mutedColour(), uiFont(14), host);
    subtitle->setText(qv::tr(QStringLiteral("empty_subtitle")));
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);
    column->addSpacing(12);
    auto *cardsHost = new QWidget(host);
    auto *wrap = new WrapLayout(cardsHost, 12, 12);
    wrap->setContentsMargins(0, 0, 0, 0);
    const struct {
        StarterIcon icon;
        const char *stem;
    } starters[] = {{StarterIcon::search, "explore"}, {StarterIcon::map, "plan"}, {StarterIcon::terminal, "test"},
                    {StarterIcon::document, "explain"}};
    for (const auto &s : starters) {
        // One stem names the card and leads to its three texts: "plan" gives starter_plan_title,
        // starter_plan_desc and starter_plan_prompt.
        const QString stem = QStringLiteral("starter_") + QString::fromLatin1(s.stem);
        auto *card = new StarterCard(s.icon, stem + QStringLiteral("_title"), stem + QStringLiteral("_desc"), cardsHost);
        card->setObjectName(stem);
        const QString promptKey = stem + QStringLiteral("_prompt");
        // The prompt is looked up at the click, so what is sent out is in the language in use at
        // that moment.
        connect(card, &QAbstractButton::clicked, this, [this, promptKey] { Q_EMIT starterChosen(qv::tr(promptKey)); });
        wrap->addWidget(card);
        m_cards.append(card);
    }
    // Measured only after all cards exist, since the tallest one sets the height of all of them.
    int tallest = 0;
    for (QAbstractButton *card : std::as_const(m_cards)) tallest = std::max(tallest, card->sizeHint().height());
    for (QAbstractButton *card : std::as_const(m_cards)) card->setFixedHeight(tallest);  // even rows
    auto *cardRow = new QHBoxLayout;
    cardRow->addStretch(1);
    cardRow->addWidget(cardsHost);
    cardRow->addStretch(1);
    // Exactly two cards and the gap between them, 588 px, so the four cards wrap into two rows of
    // two.
    cardsHost->setFixedWidth(288 * 2 + 12);
    column->addLayout(cardRow);
    column->addStretch(2);
    // takeWidget() returns null on the first build, and deleting null does nothing. On a rebuild
    // it hands back the old content, which is deleted here with its cards.
    delete takeWidget();
    setWidget(outer);
}

void EmptyState::changeEvent(QEvent *event)
{
    QScrollArea::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) build();
}

}  // namespace qv
