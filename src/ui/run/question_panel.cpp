/*
 * Shows a pending question with its options, a field for a typed answer and a send button, and
 * emits answered() with the reply. The panel owns the picks: a tap or typed text changes m_picked,
 * and refresh() writes that state back to the rows, field and button, so a row's checked state is
 * only a copy. Picks and typed text push each other out, as tapping an option clears the field and
 * typing more than spaces clears the picks. The send button's state and the sending itself both go
 * through currentReply(), so they agree on what counts as an answer. setInputs() brings in a new
 * question, busy flag or error, and rebuildRows() reuses rows whose label is still there.
 */
#include "ui/run/question_panel.h"

#include "i18n/tr.h"
#include "present/answer_direction.h"
#include "ui/run/typed_direction.h"
#include "ui/widgets/panel_parts.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {

constexpr int kMarkSize = 17;
constexpr QRgb kErrorRed = 0xE5484D;

QFont uiPx(qreal px, int weight = QFont::Normal)
{
    return uiFont(px, weight);
}

// The colour is stored in the label's own palette and does not follow the theme by itself;
// refresh() sets it again after a theme change.
void setColour(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

QLabel *plainLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    // A label left to detect the format itself could render text that looks like markup; this
    // shows it as written.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// ---- QuestionOptionRow ----

QuestionOptionRow::QuestionOptionRow(QuestionOption option, bool multiSelect, QWidget *parent)
    : QAbstractButton(parent), m_option(std::move(option)), m_multi(multiSelect)
{
    setCheckable(true);
    // Auto-exclusive buttons with the same parent act as one group, so in a single-choice question
    // checking one row unchecks the others.
    setAutoExclusive(!m_multi);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The texts may wrap, so the row's height depends on the width it gets; without this flag the
    // layout would not ask for it.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(0);
    // Keeps the mark's place free, as paintEvent() draws it and the layout knows nothing of it.
    // The texts start at 10 + 17 + 10 = 37 from the edge.
    row->addSpacing(kMarkSize + 10);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    m_label = new ClampedText(this);
    m_label->setTextFont(uiPx(13.5, 600));
    m_label->setAlignToWindow(true);
    m_label->setColour([] { return toQColor(AppTheme::colors().text); });
    // The texts cover most of the row. Letting the mouse through them sends the press to the
    // button beneath, so a click on a word picks the option too.
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_description = new ClampedText(this);
    m_description->setTextFont(uiPx(12));
    m_description->setAlignToWindow(true);
    m_description->setColour([] { return toQColor(AppTheme::qv().muted); });
    m_description->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(m_label);
    column->addWidget(m_description);
    row->addLayout(column, 1);
    connect(&AppTheme::instance(), &AppTheme::changed, this, &QuestionOptionRow::refresh);
    refresh();
}

void QuestionOptionRow::setOption(const QuestionOption &option, bool multiSelect)
{
    m_option = option;
    if (multiSelect != m_multi) {
        m_multi = multiSelect;
        setAutoExclusive(!m_multi);
    }
    refresh();
}

QString QuestionOptionRow::key() const { return QStringLiteral("question-option:") + m_option.label; }

void QuestionOptionRow::setPicked(bool picked)
{
    // refresh() calls this for each row every time, so a row already in the right state is left
    // alone.
    if (picked == isChecked()) return;
    // An auto-exclusive button cannot be unchecked directly: the panel owns the picks.
    const bool exclusive = autoExclusive();
    if (!picked && exclusive) setAutoExclusive(false);
    // When a pick moves from the first row to the second, the first is unchecked here with
    // exclusivity lifted for a moment, and the second is checked after it. In the other direction
    // checking the first already unchecks the second, and its own call returns early.
    setChecked(picked);
    if (!picked && exclusive) setAutoExclusive(true);
    update();
}

void QuestionOptionRow::refresh()
{
    setObjectName(key());
    m_label->setFixedDirection(answerDirection(m_option.label));
    m_label->setText(m_option.label);
    m_description->setFixedDirection(answerDirection(m_option.description));
    m_description->setText(m_option.description);
    // A hidden text takes no room in the layout, so a row without a description shrinks to its
    // label.
    m_description->setVisible(!m_option.description.isEmpty());
    setAccessibleName(m_option.label);
    setAccessibleDescription(m_option.description);
    update();
}

void QuestionOptionRow::focusInEvent(QFocusEvent *event)
{
    // The reason is known only at the moment focus arrives, so it is kept for paintEvent(), which
    // draws the focus ring only when focus came from the keyboard.
    m_keyboardFocus = focusFromKeyboard(event->reason());
    QAbstractButton::focusInEvent(event);
}

// These four answer from the row's layout by way of QWidget, so the size follows the two texts and
// their margins, not a button's label or icon.
bool QuestionOptionRow::hasHeightForWidth() const { return QWidget::hasHeightForWidth(); }
int QuestionOptionRow::heightForWidth(int width) const { return QWidget::heightForWidth(width); }
QSize QuestionOptionRow::sizeHint() const { return QWidget::sizeHint(); }
QSize QuestionOptionRow::minimumSizeHint() const { return QWidget::minimumSizeHint(); }

void QuestionOptionRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = AppTheme::accent();
    const bool on = isChecked();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(on ? withAlphaF(accent, 0.5) : toQColor(AppTheme::qv().border), 1));
    p.setBrush(on ? withAlphaF(accent, 0.10) : QColor(Qt::transparent));
    p.drawRoundedRect(box, 8, 8);
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(withAlphaF(accent, 0.85), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }

    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // The mark is centred on the label's first line, not on the whole row, so it stays beside the
    // start of a wrapped text. With a line spacing of 21 its top is at 8 + (21 - 17) / 2 = 10. The
    // font has to be the one given to m_label.
    const int lineHeight = QFontMetrics(uiPx(13.5, 600)).lineSpacing();
    const QRectF mark(rtl ? width() - 10 - kMarkSize : 10, 8 + std::max(0, (lineHeight - kMarkSize) / 2), kMarkSize,
                      kMarkSize);
    QColor ink = on ? accent : toQColor(AppTheme::qv().muted);
    if (!isEnabled()) ink = withAlphaF(ink, 0.5);
    if (m_multi) {
        const QRectF sq = mark.adjusted(1.5, 1.5, -1.5, -1.5);
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawRoundedRect(sq, 3, 3);
            p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath tick;
            // Within the 14 px square the tick runs from (3, 7) down to (5.8, 10.5) and up to (11,
            // 3.5).
            tick.moveTo(sq.left() + 3, sq.center().y());
            tick.lineTo(sq.left() + 5.8, sq.bottom() - 3.5);
            tick.lineTo(sq.right() - 3, sq.top() + 3.5);
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick);
        } else {
            p.setPen(QPen(ink, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(sq, 3, 3);
        }
    } else {
        p.setPen(QPen(ink, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(mark.adjusted(1.5, 1.5, -1.5, -1.5));
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            // A dot 9 px across inside the 14 px ring, which leaves a gap between them.
            p.drawEllipse(mark.center(), 4.5, 4.5);
        }
    }
}

// ---- QuestionAnswerField ----

QuestionAnswerField::QuestionAnswerField(QWidget *parent) : QPlainTextEdit(parent)
{
    // Tab moves on to the next control and is not typed into the answer.
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFont(uiPx(14));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height comes from sizeHint(), which counts lines, so the layout must ask again when the
    // text changes and, through the second connection, when the document's size does.
    connect(this, &QPlainTextEdit::textChanged, this, [this] { updateGeometry(); });
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
    connect(&AppTheme::instance(), &AppTheme::changed, this, &QuestionAnswerField::restyle);
    restyle();
}

void QuestionAnswerField::restyle()
{
    const ThemeColors &t = AppTheme::colors();
    // The style sheet holds the colours as fixed text, so it has to be written again for each
    // theme. HexArgb keeps the fill's alpha, which a plain name() would drop.
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; border-radius: 8px;"
                                 " padding: 6px 8px; }")
                      .arg(toQColor(t.fieldFill).name(QColor::HexArgb), toQColor(t.text).name()));
    QPalette pal = palette();
    pal.setColor(QPalette::PlaceholderText, toQColor(AppTheme::qv().muted));
    setPalette(pal);
}

int QuestionAnswerField::lineCount() const
{
    int lines = 0;
    // Counts lines as wrapped, not paragraphs: one paragraph wrapped into three lines and an empty
    // one make 4. A block not laid out yet counts as one. The field grows up to four lines and
    // scrolls beyond that.
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        lines += b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineCount() : 1;
    return std::clamp(lines, 1, 4);
}

QSize QuestionAnswerField::sizeHint() const
{
    const int line = QFontMetrics(font()).lineSpacing();
    // The 6 is the vertical padding set in restyle() and must change with it. Two lines of 17 with
    // a document margin of 4 give 34 + 12 + 8 + 2 = 56.
    const int h = lineCount() * line + 2 * 6 + 2 * int(document()->documentMargin()) + 2;
    return {240, h};
}

QSize QuestionAnswerField::minimumSizeHint() const { return {80, sizeHint().height()}; }

void QuestionAnswerField::keyPressEvent(QKeyEvent *event)
{
    // Enter alone sends; with Shift, Ctrl or Alt it goes on to the editor. The keypad modifier is
    // not in the mask, so the keypad's Enter sends as well.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
        Q_EMIT submitted();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void QuestionAnswerField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // A new width can wrap the text into more or fewer lines, which changes the height asked for.
    updateGeometry();
}

void QuestionAnswerField::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) restyle();
    QPlainTextEdit::changeEvent(event);
}

// ---- QuestionPanel ----

QuestionPanel::QuestionPanel(PendingQuestion question, bool busy, std::optional<QString> error,
                             std::optional<QuestionReply> keptReply, QWidget *parent)
    : QWidget(parent), m_question(std::move(question)), m_busy(busy), m_error(std::move(error))
{
    if (keptReply && keptReply->choice) m_picked = *keptReply->choice;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new GlyphView(Glyph::questionCircle, kMarkSize, [] { return AppTheme::accent(); }, this));
    m_header = plainLabel(this);
    m_header->setWordWrap(false);
    m_header->setFont(uiPx(12, 600));
    header->addWidget(m_header, 1);
    column->addLayout(header);

    column->addSpacing(8);
    m_text = new PanelText(this);
    m_text->setTextFont(uiPx(14));
    m_text->setLineHeight(1.45);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setFixedDirection(answerDirection(m_question.question));
    m_text->setContent(m_question.question);
    column->addWidget(m_text);

    column->addSpacing(10);
    // The rows have a layout of their own, so rebuildRows() can reorder them without touching the
    // parts above and below.
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(6);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_rowsLayout);

    column->addSpacing(10);
    auto *answer = new QHBoxLayout;
    answer->setSpacing(10);
    answer->setContentsMargins(0, 0, 0, 0);
    m_field = new QuestionAnswerField(this);
    m_field->setObjectName(QStringLiteral("question-other"));
    // The kept text is put in before textChanged is connected below. Otherwise typed() would run
    // now, clear the restored picks and call refresh() on labels not yet created.
    if (keptReply && keptReply->other) m_field->setPlainText(*keptReply->other);
    m_fieldDirection = new TypedDirection(m_field, TypedDirection::applyTo(m_field), this);
    answer->addWidget(m_field, 1);
    m_send = new PanelButton(PanelButton::Look::filled, qv::tr(QStringLiteral("send")), Glyph::send, this);
    m_send->setObjectName(QStringLiteral("question-send"));
    // Keeps the button level with the last line as the field grows upwards.
    answer->addWidget(m_send, 0, Qt::AlignBottom);
    column->addLayout(answer);

    m_errorLabel = plainLabel(this);
    m_errorLabel->setFont(uiPx(12));
    m_errorLabel->setContentsMargins(0, 8, 0, 0);
    column->addWidget(m_errorLabel);

    connect(m_field, &QPlainTextEdit::textChanged, this, &QuestionPanel::typed);
    connect(m_field, &QuestionAnswerField::submitted, this, &QuestionPanel::send);
    connect(m_send, &QAbstractButton::clicked, this, &QuestionPanel::send);
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] {
        refresh();
        update();
    });

    setObjectName(key());
    // Comes before refresh(), which puts the restored picks onto the rows and needs them to exist.
    rebuildRows();
    refresh();
}

QuestionPanel::~QuestionPanel() = default;

QString QuestionPanel::keyFor(const PendingQuestion &question)
{
    return QStringLiteral("question:") + question.requestId;
}

void QuestionPanel::setInputs(const PendingQuestion &question, bool busy, std::optional<QString> error)
{
    // Has to be worked out before m_question is replaced, as it compares the two. Options are
    // compared position by position, so a new order counts as a change too.
    const bool optionsChanged = [&] {
        if (question.multiSelect != m_question.multiSelect || question.options.size() != m_question.options.size())
            return true;
        for (qsizetype i = 0; i < question.options.size(); ++i)
            if (question.options[i].label != m_question.options[i].label
                || question.options[i].description != m_question.options[i].description)
                return true;
        return false;
    }();
    m_question = question;
    m_busy = busy;
    m_error = std::move(error);
    setObjectName(key());
    m_text->setFixedDirection(answerDirection(m_question.question));
    m_text->setContent(m_question.question);
    if (optionsChanged) rebuildRows();
    refresh();
}

QString QuestionPanel::otherText() const { return m_field->toPlainText(); }

std::optional<QuestionReply> QuestionPanel::currentReply() const
{
    return replyOf(m_question, m_picked, m_field->toPlainText());
}

QString QuestionPanel::headerText() const { return m_header->text(); }

// isVisibleTo(this) asks whether the label itself is hidden, so the error is reported even while
// the panel is not on screen.
QString QuestionPanel::errorText() const { return m_errorLabel->isVisibleTo(this) ? m_errorLabel->text() : QString(); }

void QuestionPanel::rebuildRows()
{
    // Rows are kept by label, so the one that has focus stays where it is.
    QList<QuestionOptionRow *> kept;
    QList<QuestionOptionRow *> old = m_rows;
    for (const QuestionOption &o : m_question.options) {
        QuestionOptionRow *row = nullptr;
        // A matched row is taken out of old, so two options with the same label get a row each,
        // and what is left at the end has no option any more. Going from A, B, C to C, A, D reuses
        // C and A, creates D and deletes B.
        for (QuestionOptionRow *r : old)
            if (r->option().label == o.label) {
                row = r;
                old.removeOne(r);
                break;
            }
        if (row) {
            row->setOption(o, m_question.multiSelect);
        } else {
            row = new QuestionOptionRow(o, m_question.multiSelect, this);
            // The handler holds the label, not the row or an index. That stays right when rows are
            // reordered, because a row is reused only for an option with the same label.
            const QString label = o.label;
            connect(row, &QAbstractButton::clicked, this, [this, label] { tapped(label); });
        }
        kept << row;
    }
    for (QuestionOptionRow *r : old) delete r;
    // Taking a widget out of the layout neither hides nor deletes it. Adding all rows again in
    // order gives them the new sequence.
    for (QuestionOptionRow *r : kept) m_rowsLayout->removeWidget(r);
    for (QuestionOptionRow *r : kept) m_rowsLayout->addWidget(r);
    m_rows = kept;
}

void QuestionPanel::tapped(const QString &label)
{
    if (m_busy) return;
    // clear() runs typed() at once; an empty field leaves the picks alone there, so pickedAfter()
    // still starts from the earlier ones. Spaces alone are cleared here as well.
    if (!m_field->toPlainText().isEmpty()) m_field->clear();
    m_picked = pickedAfter(m_question, m_picked, label);
    // The click has already changed the button's own check; this puts every row back in line with
    // m_picked.
    refresh();
}

void QuestionPanel::typed()
{
    if (!m_field->toPlainText().trimmed().isEmpty()) m_picked.clear();
    // Needed on each change of the text, because it decides whether there is a reply and with it
    // whether the button is enabled.
    refresh();
}

void QuestionPanel::send()
{
    // Enter in the field comes here without passing through the button, so its disabled state does
    // not cover that way in. m_busy is not set here; it changes only through setInputs().
    if (m_busy) return;
    const std::optional<QuestionReply> reply = currentReply();
    if (!reply) return;
    Q_EMIT answered(*reply);
}

void QuestionPanel::refresh()
{
    m_header->setText(qv::tr(m_busy ? QStringLiteral("question_continuing") : QStringLiteral("question_waiting")));
    setColour(m_header, AppTheme::accent());
    for (QuestionOptionRow *row : m_rows) {
        row->setEnabled(!m_busy);
        row->setPicked(m_picked.contains(row->option().label));
        row->setAccessibleDescription(row->option().description);
    }
    m_field->setEnabled(!m_busy);
    m_field->setPlaceholderText(qv::tr(QStringLiteral("question_other_placeholder")));
    m_field->setAccessibleName(qv::tr(QStringLiteral("question_other")));
    m_send->setLabel(qv::tr(QStringLiteral("send")));
    m_send->setBusy(m_busy);
    m_send->setEnabled(!m_busy && currentReply().has_value());
    // An error of nothing but spaces counts as none. The label is then hidden, so its 8 px top
    // margin takes no room either.
    const bool showError = m_error && !m_error->trimmed().isEmpty();
    m_errorLabel->setText(showError ? *m_error : QString());
    setColour(m_errorLabel, QColor(kErrorRed));
    m_errorLabel->setVisible(showError);
}

void QuestionPanel::paintEvent(QPaintEvent *)
{
    paintRoundedPanel(this, withAlphaF(AppTheme::accent(), 0.45), toQColor(AppTheme::qv().fill));
}

}  // namespace qv
