/*
 * Draws a card that asks the user to approve or reject pending calls, and reports the answer
 * through signals. The panel holds the state: the approval, the decisions by call key, the busy
 * flag and the error. A row emits decided(), the panel stores the choice under that row's key, and
 * refresh() pushes the whole state back down into the rows, so buttons show what the panel has
 * stored. New data enters through setInputs(), which must rebuild the rows before refreshing,
 * because refresh() pairs rows and calls by position. Sending waits until no pending call is left
 * undecided, while Always Allow approves and reports in one step.
 */
#include "ui/run/approval_panel.h"

#include "i18n/tr.h"
#include "present/answer_direction.h"
#include "present/approval_texts.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/markdown_style.h"
#include "ui/widgets/copy_button.h"
#include "ui/widgets/panel_parts.h"
#include "ui/widgets/qv_theme.h"
#include "ui/widgets/tab_order.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {

// These values carry no alpha byte. QColor built from a QRgb ignores alpha and is opaque, so
// translucency is added afterwards where it is wanted.
constexpr QRgb kRejectRed = 0xD32F2F;
constexpr QRgb kApproveGreen = 0x2E7D32;
constexpr QRgb kErrorRed = 0xE5484D;
constexpr QRgb kHandAmber = 0xB88400;
constexpr QRgb kFrameAmber = 0xE0A100;
constexpr int kTooltipChars = 2000;
// Unicode left-to-right isolate and its closing mark. They must be used as a pair, or the isolate
// would run on to the end of the paragraph.
constexpr QChar kIsolateLtr = QChar(0x2066);
constexpr QChar kPopIsolate = QChar(0x2069);

// These three read the theme at the moment of the call. A colour stored from them goes stale on a
// theme switch and has to be fetched again.
QColor amberText() { return QColor(AppTheme::isDark() ? kFrameAmber : kHandAmber); }
QColor muted() { return toQColor(AppTheme::qv().muted); }
QColor body() { return toQColor(AppTheme::colors().text); }

// Changes one role in a copy of the palette and sets the copy back, so the label's other colours
// stay. The colour is a snapshot, which is why the theme handlers call this again.
void setColour(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

QLabel *plainLabel(QWidget *parent, const QFont &font, bool wrap = true)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setFont(font);
    return label;
}

QFont monoBold(int px)
{
    QFont f = monoFont(px);
    f.setWeight(QFont::Bold);
    return f;
}

// Text of up to 2000 characters passes unchanged; 2500 characters come back as the first 2000 plus
// an ellipsis, 2001 in all.
QString capped(const QString &text)
{
    return text.size() > kTooltipChars ? text.left(kTooltipChars) + QStringLiteral("…") : text;
}

}  // namespace

// ---- ApprovalChoice ----

ApprovalChoice::ApprovalChoice(QString label, QColor colour, QWidget *parent)
    : QAbstractButton(parent), m_colour(std::move(colour))
{
    // A checkable button flips its own state on a click, before clicked() is emitted. Clicking an
    // already selected Approve therefore unchecks it for a moment; the panel then stores true
    // again and setSelected(true) checks it back, so a second click does not clear a decision.
    setCheckable(true);
    setText(label);
    setAccessibleName(label);
    setFont(uiFont(13, 600));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ApprovalChoice::setSelected(bool selected)
{
    if (selected == isChecked()) return;
    setChecked(selected);
    update();
}

void ApprovalChoice::setLabel(const QString &label)
{
    if (label == text()) return;
    setText(label);
    setAccessibleName(label);
    // The size policy is fixed and sizeHint() depends on the text, so the layout has to be told to
    // ask for the size again.
    updateGeometry();
}

// Text size plus 12 pixels at each side and 5 above and below: a text 50 wide in a font 16 high
// gives 74 by 26.
QSize ApprovalChoice::sizeHint() const
{
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2 * 12, fm.height() + 2 * 5};
}

void ApprovalChoice::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    // Inset by half of the 1.2 wide pen, so the outline is not cut off at the widget's edge. Half
    // the box height as radius makes the ends round.
    const QRectF box = QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6);
    const qreal radius = box.height() / 2;
    QColor ink = on ? m_colour : muted();
    if (on) {
        p.setPen(QPen(m_colour, 1.2));
        p.setBrush(withAlphaF(m_colour, 0.14));
    } else {
        p.setPen(QPen(toQColor(AppTheme::qv().border), 1.2));
        p.setBrush(Qt::NoBrush);
    }
    p.drawRoundedRect(box, radius, radius);
    // The ring depends on how focus arrived, so a mouse click that gives focus does not draw it.
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(withAlphaF(AppTheme::accent(), 0.85), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
    if (!isEnabled()) ink = withAlphaF(ink, 0.5);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void ApprovalChoice::focusInEvent(QFocusEvent *event)
{
    // Stored before the base handler runs, so that painting caused by the focus change finds the
    // new value.
    m_keyboardFocus = focusFromKeyboard(event->reason());
    QAbstractButton::focusInEvent(event);
}

// ---- ExpandToggle ----

ExpandToggle::ExpandToggle(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
    refreshTexts();
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

// The texts follow m_open, so it is set before refreshTexts(); otherwise the accessible name and
// tooltip would describe the previous state.
void ExpandToggle::setOpen(bool open)
{
    if (open == m_open) return;
    m_open = open;
    refreshTexts();
    update();
}

void ExpandToggle::refreshTexts()
{
    const QString text = qv::tr(m_open ? QStringLiteral("approval_hide_call") : QStringLiteral("approval_show_call"));
    setAccessibleName(text);
    setToolTip(panelTooltip(text));
}

void ExpandToggle::changeEvent(QEvent *event)
{
    // The texts are translated when set, not when shown, so a language switch has to set them
    // again.
    if (event->type() == QEvent::LanguageChange) refreshTexts();
    QAbstractButton::changeEvent(event);
}

void ExpandToggle::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool ring = hasFocus() && m_keyboardFocus;
    // Hover and keyboard focus share the filled ground; the accent outline is added for keyboard
    // focus alone.
    if (underMouse() || ring) {
        p.setPen(ring ? QPen(withAlphaF(AppTheme::accent(), 0.85), 1.5) : Qt::NoPen);
        p.setBrush(toQColor(AppTheme::qv().fill));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    paintGlyph(p, m_open ? Glyph::chevronUp : Glyph::chevronDown, QRectF(3, 3, 16, 16), muted());
}

void ExpandToggle::focusInEvent(QFocusEvent *event)
{
    m_keyboardFocus = focusFromKeyboard(event->reason());
    QAbstractButton::focusInEvent(event);
}

// ---- ApprovalCallRow ----

ApprovalCallRow::ApprovalCallRow(Clock &clock, const PendingApproval &approval, PendingCall call, QWidget *parent)
    : QWidget(parent), m_call(std::move(call))
{
    // The constructor builds the widgets and their fixed traits once. Texts, glyphs and visibility
    // that depend on the call are filled in by refresh(), which also runs for later data.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 8, 10, 8);
    outer->setSpacing(6);

    auto *top = new QHBoxLayout;
    top->setSpacing(12);
    top->setContentsMargins(0, 0, 0, 0);
    auto *left = new QVBoxLayout;
    left->setSpacing(3);
    left->setContentsMargins(0, 0, 0, 0);

    m_labelArea = new QWidget(this);
    m_labelArea->setObjectName(QStringLiteral("approval-label-area"));
    auto *labelRow = new QHBoxLayout(m_labelArea);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    m_icon = new GlyphView(std::nullopt, 16, [] { return muted(); }, m_labelArea);
    labelRow->addWidget(m_icon, 0, Qt::AlignTop);
    m_label = new ClampedText(m_labelArea);
    m_label->setTextFont(monoBold(13));
    m_label->setColour([] { return body(); });
    labelRow->addWidget(m_label, 1);
    m_toggle = new ExpandToggle(m_labelArea);
    labelRow->addWidget(m_toggle, 0, Qt::AlignTop);
    m_badgeLabel = plainLabel(m_labelArea, uiFont(11, 600), false);
    labelRow->addWidget(m_badgeLabel, 0, Qt::AlignTop);
    // Both widgets are watched because a click on the text is delivered to the label first, while
    // a click on the space around it goes to the area.
    m_labelArea->installEventFilter(this);
    m_label->installEventFilter(this);
    left->addWidget(m_labelArea);

    m_detail = new ClampedText(this);
    m_detail->setTextFont(monoFont(12));
    m_detail->setColour([] { return muted(); });
    m_detail->setMaxLines(2);
    left->addWidget(m_detail);

    m_reasonLabel = plainLabel(this, uiFont(12));
    left->addWidget(m_reasonLabel);
    top->addLayout(left, 1);

    auto *choices = new QHBoxLayout;
    choices->setSpacing(6);
    choices->setContentsMargins(0, 0, 0, 0);
    m_reject = new ApprovalChoice(qv::tr(QStringLiteral("reject")), QColor(kRejectRed), this);
    m_approve = new ApprovalChoice(qv::tr(QStringLiteral("approve")), QColor(kApproveGreen), this);
    choices->addWidget(m_reject);
    choices->addWidget(m_approve);
    top->addLayout(choices);
    top->setAlignment(choices, Qt::AlignTop);
    outer->addLayout(top);

    // The whole call, shown while expanded.
    m_fullPart = new QWidget(this);
    auto *fullRow = new QHBoxLayout(m_fullPart);
    fullRow->setContentsMargins(0, 0, 0, 0);
    fullRow->setSpacing(4);
    m_full = new PanelText(m_fullPart);
    m_full->setObjectName(QStringLiteral("approval-full-call"));
    m_full->setTextFont(monoFont(12));
    // A call reads left to right whatever the window's language, so its direction is pinned and
    // not derived from the text.
    m_full->setFixedDirection(Qt::LeftToRight);
    m_full->setMaxHeight(220);
    m_full->setGround([] { return toQColor(AppTheme::qv().fill); });
    fullRow->addWidget(m_full, 1);
    m_copy = new CopyAnswerButton(clock, QString(), QStringLiteral("approval_copy_call"), m_fullPart);
    fullRow->addWidget(m_copy, 0, Qt::AlignTop);
    // Keeps the copy button at the right of the call, even in a window that is laid out right to
    // left.
    m_fullPart->setLayoutDirection(Qt::LeftToRight);
    outer->addWidget(m_fullPart);

    m_content = new PanelText(this);
    m_content->setObjectName(QStringLiteral("approval-edit-content"));
    m_content->setTextFont(monoFont(12));
    m_content->setFixedDirection(Qt::LeftToRight);
    m_content->setMaxHeight(220);
    m_content->setGround([] { return toQColor(AppTheme::qv().fill); });
    outer->addWidget(m_content);
    m_contentCut = plainLabel(this, uiFont(11));
    outer->addWidget(m_contentCut);

    m_request = new PanelText(this);
    m_request->setObjectName(QStringLiteral("approval-request"));
    m_request->setTextFont(uiFont(13));
    m_request->setMaxHeight(220);
    outer->addWidget(m_request);

    // The buttons are disabled while busy as well; this check keeps a click that still gets
    // through from becoming a decision.
    connect(m_reject, &QAbstractButton::clicked, this, [this] {
        if (!m_busy) Q_EMIT decided(false);
    });
    connect(m_approve, &QAbstractButton::clicked, this, [this] {
        if (!m_busy) Q_EMIT decided(true);
    });
    connect(m_toggle, &QAbstractButton::clicked, this, &ApprovalCallRow::toggleExpanded);
    // Whether a text is clamped can change with the row's width after refresh() has run, so the
    // toggle is worked out again when either text reports a change.
    connect(m_label, &ClampedText::clampedChanged, this, &ApprovalCallRow::refreshExpand);
    connect(m_detail, &ClampedText::clampedChanged, this, &ApprovalCallRow::refreshExpand);
    // These labels hold their colours in palettes, which do not follow the theme by themselves.
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] {
        setColour(m_reasonLabel, amberText());
        setColour(m_badgeLabel, amberText());
        setColour(m_contentCut, muted());
        update();
    });
    // Passes m_call because the parameter was moved from in the initializer list and no longer
    // holds the call. The row starts undecided and not busy until the panel's refresh() gives it
    // the real state.
    setInputs(approval, m_call, std::nullopt, false);
}

QString ApprovalCallRow::key() const { return approvalCallKey(m_call); }

// Takes the complete state in one go. The reason and the badge are derived from the new call
// before refresh() shows them, so the row does not mix two calls.
void ApprovalCallRow::setInputs(const PendingApproval &approval, const PendingCall &call,
                                std::optional<bool> decision, bool busy)
{
    m_call = call;
    m_decision = decision;
    m_busy = busy;
    m_reason = approvalReason(approval, call);
    m_badge = approvalShowsAdminBadge(approval, call);
    refresh();
}

QString ApprovalCallRow::reasonText() const { return m_reason; }
bool ApprovalCallRow::showsAdminBadge() const { return m_badge; }

void ApprovalCallRow::refresh()
{
    const ApprovalCallKind kind = approvalCallKind(m_call);
    setObjectName(QStringLiteral("approval-call:") + key());

    // The label: commands and tool names left to right; a file name isolated left
    // to right inside the words of the window's language.
    switch (kind) {
    case ApprovalCallKind::fileEdit: {
        // Relies on the label starting with this same translated word and one separator. With
        // "edit" and "edit a.txt", mid(5) gives "a.txt", which is wrapped in the isolate marks so
        // that its dots and slashes keep their order inside right-to-left words.
        const QString edit = qv::tr(QStringLiteral("edit"));
        const QString label = approvalCallLabel(m_call);
        m_label->setFixedDirection(std::nullopt);
        m_label->setText(edit + u' ' + kIsolateLtr + label.mid(edit.size() + 1) + kPopIsolate);
        m_icon->setGlyph(Glyph::document);
        break;
    }
    case ApprovalCallKind::plan:
        m_label->setFixedDirection(std::nullopt);
        m_label->setText(approvalCallLabel(m_call));
        m_icon->setGlyph(Glyph::document);
        break;
    case ApprovalCallKind::schedule:
        m_label->setFixedDirection(std::nullopt);
        m_label->setText(approvalCallLabel(m_call));
        m_icon->setGlyph(Glyph::repeat);
        break;
    case ApprovalCallKind::other:
        m_label->setFixedDirection(Qt::LeftToRight);
        m_label->setText(approvalCallLabel(m_call));
        m_icon->setGlyph(std::nullopt);
        break;
    }
    m_icon->setVisible(kind != ApprovalCallKind::other);
    m_label->setMaxLines(m_call.privileged ? 0 : 2);

    // Under the label: the schedule's words or the arguments line.
    if (kind == ApprovalCallKind::schedule) {
        // Both branches set direction and font, since the same widget serves both forms and would
        // otherwise keep the settings of the previous call.
        m_detail->setFixedDirection(std::nullopt);
        m_detail->setTextFont(uiFont(12));
        m_detail->setText(scheduleWords(m_call.arguments));
    } else {
        m_detail->setFixedDirection(Qt::LeftToRight);
        m_detail->setTextFont(monoFont(12));
        m_detail->setText(approvalArgumentsLine(m_call));
    }
    m_detail->setVisible(!m_detail->text().isEmpty());

    m_reasonLabel->setText(m_reason);
    m_reasonLabel->setVisible(!m_reason.isEmpty());
    setColour(m_reasonLabel, amberText());
    m_badgeLabel->setText(qv::tr(QStringLiteral("approval_admin_badge")));
    m_badgeLabel->setVisible(m_badge);
    setColour(m_badgeLabel, amberText());

    m_reject->setLabel(qv::tr(QStringLiteral("reject")));
    m_approve->setLabel(qv::tr(QStringLiteral("approve")));
    // Three states: no decision leaves both buttons off, false lights Reject and true lights
    // Approve. Testing the optional first keeps an undecided call from looking rejected.
    m_reject->setSelected(m_decision && !*m_decision);
    m_approve->setSelected(m_decision && *m_decision);
    m_reject->setEnabled(!m_busy);
    m_approve->setEnabled(!m_busy);

    // What stays reachable in full.
    const QString full = approvalCallFullText(m_call);
    // The cap applies to the tooltip alone; the expanded view below gets the full text.
    const QString tip = panelTooltip(capped(full));
    m_label->setToolTip(tip);
    m_detail->setToolTip(tip);
    m_full->setContent(full);
    m_copy->setText(approvalCallCopyText(m_call));
    const QString content = approvalEditContent(m_call);
    m_content->setContent(content);
    // Compares the raw argument with what is shown: 5000 characters against 4000 shown gives n =
    // 1000. A missing or non-string argument counts as 0, and a result of 0 or less leaves the
    // note empty, which keeps it hidden.
    const QJsonValue rawContent = m_call.arguments.value(QLatin1String("content"));
    const qsizetype more = rawContent.isString() ? rawContent.toString().size() - content.size() : 0;
    m_contentCut->setText(more > 0 ? qv::tr(QStringLiteral("approval_content_cut"), {{QStringLiteral("n"), more}})
                                   : QString());
    setColour(m_contentCut, muted());

    // Below the row: the plan and the schedule's request.
    if (kind == ApprovalCallKind::plan) {
        const QString plan = approvalPlanText(m_call);
        // Built on the first plan the row shows, so rows of other kinds carry no markdown view.
        // Afterwards the view is kept and new data goes into it.
        if (!m_plan) {
            m_plan = new AnswerMarkdown(plan, qvMarkdownStyle());
            m_plan->followTheme([] { return qvMarkdownStyle(); });
            auto *scroll = new CappedScroll(m_plan, 360, this);
            m_planScroll = scroll;
            static_cast<QVBoxLayout *>(layout())->addWidget(scroll);
        } else if (m_plan->data() != plan) {
            m_plan->setData(plan);
        }
        m_planScroll->setVisible(!plan.isEmpty());
    } else if (m_planScroll) {
        m_planScroll->hide();
    }
    // Empty for kinds other than schedule, which hides the field further down. A request of
    // nothing but whitespace is hidden as well.
    const QString request = kind == ApprovalCallKind::schedule ? approvalRequestText(m_call) : QString();
    m_request->setFixedDirection(answerDirection(request));
    m_request->setContent(request);
    m_request->setVisible(!request.trimmed().isEmpty());
    // Has to come last: it reads the content, the cut note and the clamped state of the texts set
    // above.
    refreshExpand();
}

// Expanding is offered when the short form leaves something out: the call itself hides detail, or
// either line did not fit.
bool ApprovalCallRow::canExpand() const
{
    return approvalCallHidesDetail(m_call) || m_label->isClamped() || m_detail->isClamped();
}

void ApprovalCallRow::toggleExpanded()
{
    // The check applies to opening alone. A row that was opened and then widened until nothing is
    // clamped can still be closed.
    if (!m_expanded && !canExpand()) return;
    m_expanded = !m_expanded;
    refreshExpand();
}

void ApprovalCallRow::refreshExpand()
{
    // An open row keeps its toggle even when nothing is hidden any more, otherwise there would be
    // no visible way to close it.
    m_toggle->setVisible(canExpand() || m_expanded);
    m_toggle->setOpen(m_expanded);
    m_labelArea->setCursor(canExpand() || m_expanded ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_fullPart->setVisible(m_expanded);
    const bool hasContent = !m_content->content().isEmpty();
    // The edit content and its cut note need two conditions, an open row and something to show, so
    // no empty box appears.
    m_content->setVisible(m_expanded && hasContent);
    m_contentCut->setVisible(m_expanded && !m_contentCut->text().isEmpty());
}

bool ApprovalCallRow::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_labelArea || watched == m_label) && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        auto *w = static_cast<QWidget *>(watched);
        // A release goes to the widget that was pressed, even when the pointer has left it. The
        // rectangle check lets the user drag off to cancel.
        if (mouse->button() == Qt::LeftButton && w->rect().contains(mouse->position().toPoint())) {
            toggleExpanded();
            // Consumes the release. If it went on from the label to its parent, the filter there
            // could toggle a second time and undo the first.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- ApprovalPanel ----

ApprovalPanel::ApprovalPanel(Clock &clock, PendingApproval approval, bool busy,
                             std::optional<ApprovalDecisions> keptDecisions, std::optional<QStringList> keptAlways,
                             std::optional<QString> error, QWidget *parent)
    : QWidget(parent), m_clock(clock), m_approval(std::move(approval)), m_busy(busy),
      m_decisions(keptDecisions.value_or(ApprovalDecisions{})),
      m_keptAlways(keptAlways.value_or(QStringList{})), m_error(std::move(error))
{
    // Decisions handed in as kept are already in m_decisions here, so a rebuilt card shows earlier
    // choices from its first refresh().
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 14);
    column->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->setContentsMargins(0, 0, 0, 0);
    m_hand = new GlyphView(Glyph::hand, 18, [] { return QColor(kHandAmber); }, this);
    header->addWidget(m_hand);
    m_title = plainLabel(this, uiFont(14, QFont::Bold), false);
    header->addWidget(m_title);
    m_hint = new ClampedText(this);
    m_hint->setMaxLines(1);
    m_hint->setTextFont(uiFont(13));
    m_hint->setColour([] { return muted(); });
    header->addWidget(m_hint, 1, Qt::AlignVCenter);
    m_approveAll = new PanelButton(PanelButton::Look::text, qv::tr(QStringLiteral("approve_all")), std::nullopt, this);
    m_approveAll->setObjectName(QStringLiteral("approval-approve-all"));
    header->addWidget(m_approveAll);
    column->addLayout(header);

    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(8);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_rowsLayout);

    m_errorLabel = plainLabel(this, uiFont(12));
    column->addWidget(m_errorLabel);

    m_footer = new QWidget(this);
    auto *footer = new QHBoxLayout(m_footer);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(10);
    m_alwaysHint = plainLabel(m_footer, uiFont(12));
    footer->addWidget(m_alwaysHint, 1);
    // Takes the free width when the hint is hidden, which keeps the buttons at the end of the
    // footer.
    footer->addStretch(0);
    m_always = new PanelButton(PanelButton::Look::outlined, qv::tr(QStringLiteral("approval_always_allow")),
                               std::nullopt, m_footer);
    m_always->setObjectName(QStringLiteral("approval-always"));
    footer->addWidget(m_always);
    m_send = new PanelButton(PanelButton::Look::filled, qv::tr(QStringLiteral("send")), Glyph::send, m_footer);
    m_send->setObjectName(QStringLiteral("approval-send"));
    footer->addWidget(m_send);
    column->addWidget(m_footer);

    connect(m_approveAll, &QAbstractButton::clicked, this, &ApprovalPanel::approveAll);
    connect(m_always, &QAbstractButton::clicked, this, &ApprovalPanel::alwaysAllow);
    connect(m_send, &QAbstractButton::clicked, this, &ApprovalPanel::send);
    // refresh() renews the label palettes here and in the rows; update() is for the frame and
    // grounds drawn in paintEvent().
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] {
        refresh();
        update();
    });

    // The rows must exist before refresh(), which hands them their decisions and the busy state.
    rebuildRows();
    refresh();
}

QString ApprovalPanel::keyFor(const PendingApproval &approval)
{
    return QStringLiteral("approval:") + approval.approvalId;
}

void ApprovalPanel::setInputs(const PendingApproval &approval, bool busy, std::optional<QString> error,
                              std::optional<QStringList> keptAlways)
{
    // m_decisions is left alone, so choices survive new data for the same keys. An absent error
    // clears the old one, while an absent keptAlways leaves the earlier list in place.
    m_approval = approval;
    m_busy = busy;
    m_error = std::move(error);
    if (keptAlways) m_keptAlways = *keptAlways;
    rebuildRows();
    refresh();
}

QStringList ApprovalPanel::pendingKeys() const
{
    // Calls with equal keys share one decision, so a key is listed once, in order of first
    // appearance: A, B, A gives A, B.
    QStringList keys;
    for (const PendingCall &c : m_approval.pending) {
        const QString k = approvalCallKey(c);
        if (!keys.contains(k)) keys << k;
    }
    return keys;
}

bool ApprovalPanel::everyCallDecided() const
{
    // Looks for a stored entry, not for approval, so a rejected call counts as decided. An empty
    // pending list counts as decided too.
    for (const PendingCall &c : m_approval.pending)
        if (!m_decisions.contains(approvalCallKey(c))) return false;
    return true;
}

void ApprovalPanel::rebuildRows()
{
    // Rows are kept by call key and position among calls of that key, so what a row
    // has open survives new data.
    auto rowKey = [](const QString &key, int nth) { return key + u'#' + QString::number(nth); };
    QMap<QString, ApprovalCallRow *> old;
    {
        // Numbers the calls within their key: A, A, B become A#0, A#1, B#0. If the new data is A,
        // B, then A#0 and B#0 are reused and A#1 is dropped.
        QMap<QString, int> seen;
        for (ApprovalCallRow *r : m_rows) old.insert(rowKey(r->key(), seen[r->key()]++), r);
    }
    QList<ApprovalCallRow *> kept;
    QMap<QString, int> seen;
    for (const PendingCall &c : m_approval.pending) {
        const QString key = approvalCallKey(c);
        const QString id = rowKey(key, seen[key]++);
        // take() removes the entry and gives a null pointer when there is none. What remains in
        // old after the loop is therefore the set of rows without a call.
        ApprovalCallRow *row = old.take(id);
        if (!row) {
            row = new ApprovalCallRow(m_clock, m_approval, c, this);
            // The key is read from the row at the time of the click, so it matches the call the
            // row shows then.
            connect(row, &ApprovalCallRow::decided, this, [this, row](bool approve) { decide(row->key(), approve); });
        }
        kept << row;
    }
    // Deletes at once rather than later. decide() goes through refresh() and not through here, so
    // a row is not destroyed while its own signal is still running.
    for (ApprovalCallRow *r : std::as_const(old)) delete r;
    // Taking all the rows out and adding them again puts reused and new ones into the order of the
    // pending calls, which refresh() depends on.
    for (ApprovalCallRow *r : kept) m_rowsLayout->removeWidget(r);
    for (ApprovalCallRow *r : kept) m_rowsLayout->addWidget(r);
    m_rows = kept;
    // Rows made now come last in the focus chain: Tab goes through the card as drawn,
    // Approve all, each row's controls, then Always Allow and Send.
    orderTabsAsDrawn(this);
}

void ApprovalPanel::decide(const QString &key, bool approve)
{
    // Choices are frozen while busy. The refresh updates all rows, so a second row with the same
    // key shows the same choice.
    if (m_busy) return;
    m_decisions.insert(key, approve);
    refresh();
}

void ApprovalPanel::approveAll()
{
    if (m_busy) return;
    // Overwrites earlier rejections, but does not submit; the user still has to press Send.
    for (const QString &k : pendingKeys()) m_decisions.insert(k, true);
    refresh();
}

void ApprovalPanel::alwaysAllow()
{
    if (m_busy || !approvalOffersAlways(m_approval)) return;
    // Carries the pending keys alone, each approved, and not the rest of m_decisions. Earlier
    // rejections are overwritten, and no prior decision is needed because this action makes them
    // all.
    ApprovalDecisions all;
    const QStringList keys = pendingKeys();
    for (const QString &k : keys) {
        m_decisions.insert(k, true);
        all.insert(k, true);
    }
    refresh();
    Q_EMIT alwaysAsked(all, keys);
}

void ApprovalPanel::send()
{
    if (m_busy || !everyCallDecided()) return;
    const ApprovalDecisions copy = m_decisions;
    QStringList always;
    // Keeps a remembered key only if it is approved now, and once. With A, B, A kept, A approved
    // and B rejected, the list is just A and alwaysAsked is emitted; if nothing remains, submitted
    // is. A key without a decision counts as not approved.
    for (const QString &k : m_keptAlways)
        if (copy.value(k, false) && !always.contains(k)) always << k;
    if (!always.isEmpty())
        Q_EMIT alwaysAsked(copy, always);
    else
        Q_EMIT submitted(copy, {});
}

QString ApprovalPanel::titleText() const { return m_title->text(); }
QString ApprovalPanel::hintText() const { return m_hint->text(); }
QString ApprovalPanel::alwaysHintText() const
{
    // isVisibleTo() tells whether the label would show along with the panel, so the result is
    // right even before the panel itself is on screen.
    return m_alwaysHint->isVisibleTo(this) ? m_alwaysHint->text() : QString();
}
QString ApprovalPanel::errorText() const { return m_errorLabel->isVisibleTo(this) ? m_errorLabel->text() : QString(); }

void ApprovalPanel::refresh()
{
    setObjectName(key());
    m_title->setText(approvalTitle(m_approval));
    setColour(m_title, body());
    m_hint->setText(approvalShownHint(m_approval));
    m_hint->setToolTip(panelTooltip(m_hint->text()));
    m_approveAll->setLabel(qv::tr(QStringLiteral("approve_all")));
    m_approveAll->setEnabled(!m_busy);

    // Relies on rebuildRows() having put the rows in the order of the pending calls. The double
    // bound keeps the index inside both lists.
    for (int i = 0; i < m_rows.size() && i < m_approval.pending.size(); ++i) {
        const PendingCall &c = m_approval.pending[i];
        const QString k = approvalCallKey(c);
        // contains() separates undecided from rejected; value() alone returns false for a missing
        // key and would light Reject.
        m_rows[i]->setInputs(m_approval, c, m_decisions.contains(k) ? std::optional<bool>(m_decisions.value(k))
                                                                    : std::nullopt,
                             m_busy);
    }

    // An error of nothing but whitespace is treated as none, so no blank line appears.
    const bool showError = m_error && !m_error->trimmed().isEmpty();
    m_errorLabel->setText(showError ? *m_error : QString());
    setColour(m_errorLabel, QColor(kErrorRed));
    m_errorLabel->setVisible(showError);

    const bool offers = approvalOffersAlways(m_approval);
    const QString what = alwaysAllowHintText(m_approval);
    m_alwaysHint->setText(offers ? qv::tr(QStringLiteral("approval_always_hint"), {{QStringLiteral("what"), what}})
                                 : QString());
    m_alwaysHint->setVisible(offers);
    setColour(m_alwaysHint, muted());
    m_always->setLabel(qv::tr(QStringLiteral("approval_always_allow")));
    m_always->setVisible(offers);
    m_always->setEnabled(!m_busy);
    m_send->setLabel(qv::tr(m_busy ? QStringLiteral("running_ellipsis") : QStringLiteral("send")));
    m_send->setBusy(m_busy);
    // Uses the same two conditions as send(), so the button is enabled exactly when a click would
    // submit.
    m_send->setEnabled(!m_busy && everyCallDecided());
}

void ApprovalPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor frame(kFrameAmber);
    frame.setAlphaF(0.6f);
    p.setPen(QPen(frame, 1.2));
    p.setBrush(toQColor(AppTheme::qv().panel));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 12, 12);
    // Each call on its own quiet ground.
    p.setPen(QPen(toQColor(AppTheme::qv().border), 1));
    p.setBrush(toQColor(AppTheme::colors().surface));
    // The panel paints the grounds itself, beneath the rows. The rows are its direct children, so
    // geometry() is already in the panel's coordinates; the half-pixel inset fits the pen of width
    // 1.
    for (ApprovalCallRow *row : m_rows)
        if (row->isVisible()) p.drawRoundedRect(QRectF(row->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

}  // namespace qv
