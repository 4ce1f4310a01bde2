/*
 * Draws the rows of a live run: event lines, marker pills, the growing answer, phase headings and
 * the bubble of a follow-up. Row text goes through PiecesText, which joins coloured pieces into
 * one QTextLayout and keeps its measurements until text or direction changes. Views are built once
 * and then updated in place through setRow. LiveAnswerView keeps one markdown body for each block,
 * renders only those that differ, and lets a caret follow the plain tail through its laidOut
 * signal. warmAnswerFonts lays out samples step by step, so that their fonts are loaded before an
 * answer needs them.
 */
#include "ui/run/live_row_views.h"

#include "core/text_cut.h"
#include "i18n/tr.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/markdown_document.h"
#include "ui/run/markdown_style.h"
#include "ui/run/row_stack.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/paint_bands.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextLine>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace qv {

namespace {


// Scales the alpha the colour already has instead of replacing it: alpha 0.5 at opacity 0.4 ends
// at 0.2.
QColor withOpacity(QColor c, qreal opacity)
{
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

QString cssColour(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

constexpr qreal kRowText = 13.5;
constexpr QChar kFirstStrongIsolate(0x2068);
constexpr QChar kPopIsolate(0x2069);

}  // namespace

QColor Ink::colour() const
{
    QColor c;
    switch (role) {
    // darker(150) divides the brightness by 1.5, so a strongest channel of 252 becomes 168.
    case fixed:
        // The fixed inks are pale for a dark ground; on a light one they are drawn deeper.
        c = AppTheme::isDark() ? QColor::fromRgb(rgb) : QColor::fromRgb(rgb).darker(150);
        break;
    case body: c = toQColor(AppTheme::colors().text); break;
    case muted: c = toQColor(AppTheme::qv().muted); break;
    case accent: c = AppTheme::accent(); break;
    }
    return withOpacity(c, opacity);
}

// --- PiecesText ----------------------------------------------------------------

PiecesText::PiecesText(QWidget *parent) : QWidget(parent)
{
    // Wrapped text grows taller as it gets narrower, so layouts have to ask heightForWidth as well
    // as the size hint.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void PiecesText::setPieces(const QList<TextPiece> &pieces, qreal pixelSize)
{
    const int laidWidth = width();
    // The old text's height at the present width has to be taken before the text is replaced. It
    // is -1 when nothing was laid out to compare with, and the surrounding layout is then always
    // told.
    const int before = laidWidth > 0 && m_laidWidth > 0 ? int(layoutTo(laidWidth)) : -1;
    m_pieces = pieces;
    m_pixelSize = pixelSize;
    m_text.clear();
    QList<QTextLayout::FormatRange> formats;
    for (const TextPiece &piece : pieces) {
        // Each line of a piece is isolated so that it keeps its own reading direction
        // inside the row's (a Latin thought after an Arabic label, and the reverse).
        QStringList lines = piece.text.split(u'\n');
        for (QString &line : lines)
            if (!line.isEmpty()) line = kFirstStrongIsolate + line + kPopIsolate;
        // QTextLayout lays out a single paragraph and breaks it at line separators, not at newline
        // characters.
        const QString t = lines.join(QChar::LineSeparator);
        QTextLayout::FormatRange range;
        // Ranges are counted in m_text, where the isolate marks take up room too: the piece "ab"
        // covers four characters. Counting in the piece's own text would shift the colours of
        // every later piece.
        range.start = int(m_text.size());
        range.length = int(t.size());
        range.format.setForeground(piece.ink.colour());
        range.format.setFontWeight(piece.weight);
        formats << range;
        m_text += t;
    }
    m_layout.setText(m_text);
    m_layout.setFont(uiFont(pixelSize));
    m_layout.setFormats(formats);
    // Negative values mark the measurements as stale; layoutTo and sizeHint fill them again when
    // next asked.
    m_laidWidth = -1;
    m_natural = -1;
    m_heights.clear();
    // The column around is laid out again only when the height changed: a growing
    // line repaints itself alone.
    if (before < 0 || int(layoutTo(laidWidth)) != before) updateGeometry();
    update();
    Q_EMIT laidOut();
}

void PiecesText::setTextDirection(TextDirection direction)
{
    if (direction == m_direction) return;
    m_direction = direction;
    m_laidWidth = -1;
    m_natural = -1;
    m_heights.clear();
    updateGeometry();
    update();
}

QString PiecesText::plainText() const
{
    QString t;
    for (const TextPiece &piece : m_pieces) t += piece.text;
    return t;
}

// Breaks the text into lines at this width in the one shared m_layout and returns the height,
// rounded up. The layout keeps the lines of the last width asked, which may have been a size
// hint's, so painting and endLine call this with the widget's own width before they read it.
// Asking for the same width again costs nothing, and widths under 1 count as 1.
qreal PiecesText::layoutTo(qreal width) const
{
    width = std::max<qreal>(width, 1);
    if (width == m_laidWidth) return m_height;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const Qt::LayoutDirection along = m_direction ? *m_direction : layoutDirection();
    option.setTextDirection(along);
    // AlignAbsolute holds the side chosen here; without it Qt would mirror left and right once
    // more in right-to-left text.
    option.setAlignment(Qt::AlignAbsolute | (along == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    m_layout.setTextOption(option);
    m_layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    m_layout.endLayout();
    // An empty text takes the height of one line of its font, so the row does not collapse.
    if (m_text.isEmpty()) y = QFontMetricsF(uiFont(m_pixelSize)).height();
    m_laidWidth = width;
    m_height = std::ceil(y);
    return m_height;
}

int PiecesText::heightForWidth(int width) const
{
    // Layouts ask for a few widths over and over: each is laid out once per text.
    const auto it = m_heights.constFind(width);
    if (it != m_heights.constEnd()) return *it;
    const int h = int(layoutTo(width));
    // Keeps a window being resized from piling up entries: the check comes before the insert, so
    // the map holds at most nine widths and then starts again with one.
    if (m_heights.size() > 8) m_heights.clear();
    m_heights.insert(width, h);
    return h;
}

QSize PiecesText::sizeHint() const
{
    if (m_natural < 0) {
        // Laid out so wide that in practice only the text's own breaks remain, which makes the
        // longest line the natural width.
        layoutTo(100000);
        m_natural = std::ceil(m_layout.maximumWidth());
    }
    // Held to 640 pixels, with one more to spare for rounding: a natural width of 300 gives 301,
    // and one of 900 gives 641.
    const int w = int(std::min<qreal>(m_natural, 640)) + 1;
    return {w, heightForWidth(w)};
}

QSize PiecesText::minimumSizeHint() const
{
    return {std::min(40, sizeHint().width()), int(QFontMetricsF(uiFont(m_pixelSize)).height())};
}

QRectF PiecesText::endLine() const
{
    layoutTo(width());
    const int n = m_layout.lineCount();
    // Without any line, the spot is the edge where reading starts: the right one in right-to-left
    // text, else the left.
    if (n == 0) {
        const qreal h = QFontMetricsF(uiFont(m_pixelSize)).height();
        const bool rtl = (m_direction ? *m_direction : layoutDirection()) == Qt::RightToLeft;
        return QRectF(rtl ? width() : 0, 0, 0, h);
    }
    const QTextLine last = m_layout.lineAt(n - 1);
    // The position behind the last character, closing isolate included. The rectangle has no
    // width; it marks where further text would go on, for a caret to stand at.
    const qreal x = last.cursorToX(int(m_text.size()));
    return QRectF(x, last.y(), 0, last.height());
}

void PiecesText::paintEvent(QPaintEvent *)
{
    layoutTo(width());
    QPainter p(this);
    p.setPen(toQColor(AppTheme::colors().text));
    m_layout.draw(&p, QPointF(0, 0));
}

void PiecesText::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Another width breaks the lines elsewhere and moves the end of the text, so whoever follows
    // endLine has to hear of it as after new pieces.
    Q_EMIT laidOut();
}

void PiecesText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LayoutDirectionChange) {
        m_laidWidth = -1;
        m_heights.clear();
        update();
    }
    QWidget::changeEvent(event);
}

// --- event rows ----------------------------------------------------------------

namespace {

// A row's icon: 16 by 18, a pen of 1.4 in its ink.
GlyphView *rowIcon(Glyph glyph, Ink ink, QWidget *parent)
{
    // The lambda asks the ink on each call, so the colour follows the theme in force and is not
    // fixed when the icon is made.
    auto *view = new GlyphView(glyph, QSize(16, 18), [ink] { return ink.colour(); }, parent);
    view->setStroke(1.4);
    return view;
}

struct RowLook {
    Glyph icon;
    Ink iconInk;
    QList<TextPiece> pieces;
};

// Gives the icon, its ink and the coloured text for a row's kind. EventRowView takes the icon from
// it once, in its constructor, and the pieces at each setRow, so a view should only be given
// further rows of the kind it was made for.
RowLook lookOf(const LiveRow &row)
{
    const Ink violet = Ink::of(0xC4B5FD, 0.9);
    switch (row.kind) {
    case LiveRowKind::think: {
        QList<TextPiece> pieces;
        if (!row.lead.isEmpty()) pieces << TextPiece{row.lead + QStringLiteral("  "), Ink::of(0x7DD3FC), 500};
        pieces << TextPiece{row.text, Ink::ofRole(Ink::muted)};
        return {Glyph::head, Ink::of(0x38BDF8), pieces};
    }
    case LiveRowKind::say:
        return {Glyph::sparkle, Ink::ofRole(Ink::accent, 0.9), {TextPiece{row.text, Ink::ofRole(Ink::body)}}};
    case LiveRowKind::recall: return {Glyph::memory, Ink::of(0xC4B5FD), {TextPiece{row.text, violet}}};
    case LiveRowKind::subagentLine:
    case LiveRowKind::subagentLane: return {Glyph::tree, Ink::of(0xC4B5FD), {TextPiece{row.text, violet}}};
    case LiveRowKind::critique:
        return {Glyph::lines, Ink::of(0xF9A8D4), {TextPiece{row.text, Ink::of(0xF9A8D4, 0.9)}}};
    case LiveRowKind::mentor:
        return {Glyph::head, Ink::of(0xFCD34D), {TextPiece{row.text, Ink::of(0xFCD34D, 0.9)}}};
    case LiveRowKind::notice:
        return {Glyph::shieldCheck, Ink::ofRole(Ink::muted), {TextPiece{row.text, Ink::ofRole(Ink::muted)}}};
    case LiveRowKind::question: {
        QList<TextPiece> pieces{TextPiece{qv::tr(QStringLiteral("loop_question_asked")) + u' ', Ink::ofRole(Ink::muted)},
                                TextPiece{row.text, Ink::ofRole(Ink::body)}};
        // The answer gets a line of its own, and only once there is one; an open question shows
        // its first piece pair alone.
        if (!row.second.isEmpty())
            pieces << TextPiece{u'\n' + qv::tr(QStringLiteral("loop_question_answered")) + QStringLiteral(": ") + row.second,
                                Ink::ofRole(Ink::accent)};
        return {Glyph::questionCircle, Ink::ofRole(Ink::accent, 0.9), pieces};
    }
    case LiveRowKind::approvalGiven: {
        QList<TextPiece> pieces;
        if (!row.text.isEmpty())
            pieces << TextPiece{qv::tr(QStringLiteral("loop_you_approved")) + QStringLiteral(": ") + row.text,
                                Ink::of(0x6EE7B7)};
        // The line break is added only below an approved part, so a row with nothing but declined
        // calls does not start with an empty line.
        if (!row.second.isEmpty())
            pieces << TextPiece{QString(pieces.isEmpty() ? QString() : QStringLiteral("\n")) +
                                    qv::tr(QStringLiteral("loop_you_declined")) + QStringLiteral(": ") + row.second,
                                Ink::ofRole(Ink::muted)};
        return {Glyph::shield, Ink::of(0xE0A100), pieces};
    }
    case LiveRowKind::error:
        return {Glyph::infoCircle, Ink::of(0xFCA5A5), {TextPiece{row.text, Ink::of(0xFCA5A5)}}};
    default: return {Glyph::infoCircle, Ink::ofRole(Ink::muted), {TextPiece{row.text, Ink::ofRole(Ink::muted)}}};
    }
}

}  // namespace

EventRowView::EventRowView(const LiveRow &row, QWidget *parent) : LiveRowView(parent), m_kind(row.kind)
{
    const RowLook look = lookOf(row);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 3, 0, 3);
    layout->setSpacing(8);
    m_icon = rowIcon(look.icon, look.iconInk, this);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new PiecesText(this);
    layout->addWidget(m_text, 1);
    layout->addStretch(0);
    // The text, the chip and the accessible name are filled by the same path that later updates
    // take.
    setRow(row);
}

void EventRowView::setRow(const LiveRow &row)
{
    m_text->setPieces(lookOf(row).pieces, kRowText);
    const bool chipWanted = row.kind == LiveRowKind::error && !row.second.isEmpty();
    // The chip is made the first time an error brings a second text. Later rows without one only
    // hide it, so the layout is rearranged once.
    if (chipWanted && !m_chip) {
        m_chip = new QLabel(this);
        m_chip->setTextFormat(Qt::PlainText);
        m_chip->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_chip->setFont(monoFont(11));
        m_chip->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 4px;"
                                             " padding: 1px 5px; color: %3; }")
                                  .arg(cssColour(toQColor(AppTheme::qv().fill)), cssColour(toQColor(AppTheme::qv().border)),
                                       cssColour(toQColor(AppTheme::qv().muted))));
        m_chip->setToolTip(qv::tr(QStringLiteral("diag_id_help")));
        // The layout holds icon, text and stretch at 0, 1 and 2. The chip goes in at 2 and moves
        // the stretch to 3; handing the text's stretch factor to that last item keeps the chip
        // next to the text and not at the far edge.
        auto *row = static_cast<QHBoxLayout *>(layout());
        row->setStretchFactor(m_text, 0);
        row->insertWidget(2, m_chip, 0, Qt::AlignTop);
        row->setStretch(3, 1);
    }
    if (m_chip) {
        m_chip->setVisible(chipWanted);
        m_chip->setText(row.second);
    }
    setAccessibleName(shownText());
}

QString EventRowView::shownText() const
{
    QString t = m_text->plainText();
    // isVisibleTo asks whether the chip will show once the row does. Plain isVisible would leave
    // it out of the accessible name that is set before the row is on screen.
    if (m_chip && m_chip->isVisibleTo(this)) t += u' ' + m_chip->text();
    return t;
}

void EventRowView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange && m_chip) m_chip->setToolTip(qv::tr(QStringLiteral("diag_id_help")));
    LiveRowView::changeEvent(event);
}

// --- markers ---------------------------------------------------------------------

MarkerRowView::MarkerRowView(const LiveRow &row, QWidget *parent) : LiveRowView(parent)
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 3, 0, 3);
    outer->setSpacing(0);
    m_pill = new QWidget(this);
    auto *inner = new QHBoxLayout(m_pill);
    inner->setContentsMargins(8, 3, 10, 3);
    inner->setSpacing(6);
    inner->addWidget(rowIcon(Glyph::shield, Ink::of(0xFB7185), m_pill), 0, Qt::AlignTop);
    m_text = new PiecesText(m_pill);
    // Titles and details are the same English texts in every language.
    m_text->setTextDirection(Qt::LeftToRight);
    inner->addWidget(m_text, 1);
    outer->addWidget(m_pill, 0);
    outer->addStretch(1);
    setRow(row);
}

void MarkerRowView::setRow(const LiveRow &row)
{
    QList<TextPiece> pieces{TextPiece{row.text, Ink::of(0xFB7185), 500}};
    // The detail uses the title's ink at 0.7 opacity and the normal weight, so that the title
    // stands out.
    if (!row.second.isEmpty()) pieces << TextPiece{QStringLiteral(" · ") + row.second, Ink::of(0xFB7185, 0.7)};
    m_text->setPieces(pieces, 12.5);
    setAccessibleName(shownText());
}

QString MarkerRowView::shownText() const { return m_text->plainText(); }

// The row paints the pill's ground itself, from the geometry of m_pill, which only holds the
// layout. Being a child, the content is drawn over it afterwards.
void MarkerRowView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xF4, 0x3F, 0x5E, 64), 1));
    p.setBrush(QColor(0xF4, 0x3F, 0x5E, 26));
    p.drawRoundedRect(QRectF(m_pill->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// --- caret -----------------------------------------------------------------------

PulsingCaret::PulsingCaret(QWidget *parent) : QWidget(parent), m_pulse(new QVariantAnimation(this))
{
    setFixedSize(2, 15);
    // Clicks go through the caret to the text beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // One round sinks from 0.85 to 0.15 at its middle and climbs back to 0.85. The end meets the
    // start, so the endless loop shows no jump.
    m_pulse->setDuration(1200);
    m_pulse->setKeyValueAt(0.0, 0.85);
    m_pulse->setKeyValueAt(0.5, 0.15);
    m_pulse->setKeyValueAt(1.0, 0.85);
    m_pulse->setEasingCurve(QEasingCurve::InOutSine);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_opacity = v.toReal();
        update();
    });
}

bool PulsingCaret::pulsing() const { return m_pulse->state() == QAbstractAnimation::Running; }

void PulsingCaret::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), withOpacity(AppTheme::accent(), m_opacity));
}

void PulsingCaret::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_pulse->start();
}

void PulsingCaret::hideEvent(QHideEvent *event)
{
    // A hidden caret needs no animation, so none keeps asking for repaints; showEvent starts it
    // again from the beginning.
    m_pulse->stop();
    QWidget::hideEvent(event);
}

// --- live answer -------------------------------------------------------------------

LiveAnswerView::LiveAnswerView(const LiveRow &row, QWidget *parent) : LiveRowView(parent)
{
    // Paints nothing itself: as the answer grows, only its new and changed parts are painted.
    setAttribute(Qt::WA_StaticContents);
    m_stack = new RowStack(this);
    m_stack->setContentsMargins(0, 3, 0, 3);
    m_stack->setSpacing(8);
    m_tailRow = new QWidget(this);
    auto *tailLayout = new QHBoxLayout(m_tailRow);
    tailLayout->setContentsMargins(0, 0, 4, 0);
    m_tail = new PiecesText(m_tailRow);
    tailLayout->addWidget(m_tail);
    // A child of the tail, so that placeCaret can use endLine's coordinates as they are.
    m_caret = new PulsingCaret(m_tail);
    m_stack->setWidgets({m_tailRow});
    // Connected before the first setRow, whose pieces then place the caret already.
    connect(m_tail, &PiecesText::laidOut, this, &LiveAnswerView::placeCaret);
    m_ahead = new QTimer(this);
    m_ahead->setSingleShot(true);
    // An interval of zero fires when the event loop has dealt with what is waiting, so the spare
    // body is built after the current update and does not lengthen it.
    m_ahead->setInterval(0);
    connect(m_ahead, &QTimer::timeout, this, &LiveAnswerView::makeSpare);
    setRow(row);
    // Made whole at once (a stored run, or the first drawing of a live one): only
    // an answer seen growing a block makes one ahead.
    m_grown = false;
    // The setRow above has started the timer if the row came with blocks, so it is stopped as well
    // as the flag cleared.
    m_ahead->stop();
}

// Hands out the spare body if there is one, else a new one. m_spare is cleared so that the same
// widget is never handed out twice.
MarkdownBody *LiveAnswerView::takeBlock()
{
    MarkdownBody *body = m_spare ? m_spare : new MarkdownBody(this);
    m_spare = nullptr;
    return body;
}

void LiveAnswerView::makeSpare()
{
    if (m_spare) return;
    m_spare = new MarkdownBody(this);
    // Styled now too, not when it is first shown.
    m_spare->ensurePolished();
}

// Brings the bodies in line with the row's blocks by index. m_blocks and m_shown have the same
// length throughout: surplus entries go from the end, equal ones stay as they are, and changed or
// new ones are rendered. The tail is set last, in its own direction.
void LiveAnswerView::setRow(const LiveRow &row)
{
    const qsizetype had = m_blocks.size();
    bool blocksChanged = false;
    while (m_blocks.size() > row.blocks.size()) {
        blocksChanged = true;
        delete m_blocks.takeLast();
        m_shown.removeLast();
    }
    for (qsizetype j = 0; j < row.blocks.size(); ++j) {
        const LiveAnswerBlock &block = row.blocks.at(j);
        // With nine blocks unchanged and a tenth new, only the tenth is rendered. The index is
        // tested first because m_shown has no entry yet for a new block.
        if (j < m_blocks.size() && m_shown.at(j) == block) continue;
        if (j >= m_blocks.size()) {
            m_blocks << takeBlock();
            m_shown << block;
        }
        MarkdownBody *body = m_blocks.at(j);
        // Clears what the earlier content had set, so that its direction does not linger if this
        // block brings none.
        body->unsetLayoutDirection();
        inAnswerDirection(body, block.direction);
        body->render(block.markdown, qvMarkdownStyle(), MarkdownBuilders{}, block.direction, false);
        body->setAccessibleName(block.markdown);
        m_shown[j] = block;
        ++m_renders;
        blocksChanged = true;
    }
    if (blocksChanged) {
        QStringList parts;
        for (const LiveAnswerBlock &b : std::as_const(m_shown)) parts << b.markdown;
        m_shownBlocks = parts.join(u'\n');
    }
    if (m_blocks.size() != had) {
        QList<QWidget *> order(m_blocks.cbegin(), m_blocks.cend());
        // The tail has to stay below all blocks, so the whole order is given again whenever their
        // number changes; this also takes deleted bodies out of the order.
        order << m_tailRow;
        m_stack->setWidgets(order);
    }
    // A streaming answer that grew a block grows more: the next one is made ahead.
    if (m_blocks.size() > had) m_grown = true;
    if (m_grown && !m_spare) m_ahead->start();
    // setTextDirection does not emit laidOut, but setPieces does. In this order the caret is
    // placed on the layout of the new direction.
    m_tail->setTextDirection(row.tailDirection);
    m_tail->setPieces({TextPiece{row.tail, Ink::ofRole(Ink::body)}}, 14.5);
    setAccessibleName(shownText());
}

QString LiveAnswerView::shownText() const
{
    // The blocks are joined once when they change, not at every drawing of the tail.
    return m_shown.isEmpty() ? m_tail->plainText() : m_shownBlocks + u'\n' + m_tail->plainText();
}

void LiveAnswerView::placeCaret()
{
    const QRectF end = m_tail->endLine();
    const bool rtl = (m_tail->pieces().isEmpty() ? layoutDirection() : m_tail->layoutDirection()) == Qt::RightToLeft;
    const bool tailRtl = end.x() < m_tail->width() / 2.0 && rtl;
    qreal x = tailRtl ? end.x() - 2 - m_caret->width() : end.x() + 2;
    // Kept inside the tail, which would clip its child: in a tail 300 wide, an end at 300 asks for
    // 302 and gets 298.
    x = std::clamp<qreal>(x, 0, std::max(0, m_tail->width() - m_caret->width()));
    const qreal y = end.y() + (end.height() - m_caret->height()) / 2;
    m_caret->move(int(std::lround(x)), int(std::lround(std::max<qreal>(0, y))));
}

// --- fonts of a streamed answer -------------------------------------------------------

bool warmAnswerFonts(int step, int width)
{
    // Each kind of block in the faces, weights and sizes the answer's style gives it.
    static const char *const kinds[] = {
        "Plain, *italic*, **bold** and ***both***, `code` and ~~struck~~ [text](x).",
        "# One\n\n## Two\n\n### Three",
        "#### Four\n\n##### Five\n\n###### Six",
        "```\nrun(jobs)\n```\n\n> A *quoted* **note**.",
        "| **name** | `value` |\n|---|---|\n| *a* | b |",
        "- an item\n  - under it\n1. one\n- [ ] to do\n- [x] done\n\n---",
    };
    static const char *const arabic[] = {
        "نص *مائل* و**غامق** و***كلاهما*** و`رمز` و~~محذوف~~.",
        "# واحد\n\n## اثنان\n\n### ثلاثة",
        "| **اسم** | `قيمة` |\n|---|---|\n| *أ* | ب |",
    };
    constexpr int latin = int(std::size(kinds));
    constexpr int all = latin + int(std::size(arabic));
    // Steps 0 to 5 take the Latin samples and 6 to 8 the Arabic ones. A step outside that range
    // does nothing and reports that there is no more to do.
    if (step < 0 || step >= all) return false;
    const bool rtl = step >= latin;
    const QString text = QString::fromUtf8(rtl ? arabic[step - latin] : kinds[step]);
    QTextDocument doc;
    buildMarkdownDocument(&doc, text, qvMarkdownStyle(), MarkdownBuilders{},
                          rtl ? TextDirection(Qt::RightToLeft) : TextDirection(Qt::LeftToRight));
    doc.setTextWidth(std::max(width, 200));
    doc.size();  // the layout, where the fonts are loaded
    // True asks the caller to come back with the next step; step 8, the last, gives false. One
    // sample for each call keeps the work in small portions.
    return step + 1 < all;
}

// --- phase heading ---------------------------------------------------------------

PhaseHeading::PhaseHeading(LivePhase phase, QWidget *parent) : QWidget(parent), m_phase(phase)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(label());
}

QString PhaseHeading::label() const { return qv::tr(livePhaseKey(m_phase)).toUpper(); }

QFont PhaseHeading::headingFont() const
{
    QFont f = monoFont(10);
    f.setWeight(QFont::DemiBold);
    // Arabic letters join within a word and extra spacing would pull them apart, so Arabic gets
    // none.
    f.setLetterSpacing(QFont::AbsoluteSpacing, currentLanguage() == u"ar" ? 0 : 1.5);
    return f;
}

QSize PhaseHeading::sizeHint() const
{
    // Asked at every layout pass of the panel: the label is shaped once.
    if (!m_hint.isValid()) {
        const QFontMetrics fm(headingFont());
        // The 40 pixels leave room for the gap and a piece of the rule beside the label; 8 go
        // above it and 2 below. A label 60 wide and 14 high gives 100 by 24.
        m_hint = QSize(fm.horizontalAdvance(label()) + 40, 8 + fm.height() + 2);
    }
    return m_hint;
}

void PhaseHeading::changeEvent(QEvent *event)
{
    const QEvent::Type t = event->type();
    // Each of these can change the label or the width of its letters, so the stored hint is
    // dropped and the layout asks again.
    if (t == QEvent::LanguageChange || t == QEvent::FontChange || t == QEvent::StyleChange) {
        m_hint = QSize();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void PhaseHeading::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QFont f = headingFont();
    const QFontMetricsF fm(f);
    const QString text = label();
    const qreal textWidth = std::min<qreal>(fm.horizontalAdvance(text), width());
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRectF textBox(rtl ? width() - textWidth : 0, 8, textWidth, fm.height());
    p.setFont(f);
    const QColor colour = QColor::fromRgb(livePhaseRgb(m_phase, AppTheme::isDark()));
    // On a light ground the label is drawn deeper, except in the answer phase, whose colour is
    // taken as it comes. The rule below uses the undarkened colour in either case.
    p.setPen(AppTheme::isDark() || m_phase == LivePhase::answer ? colour : colour.darker(135));
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), text);
    // Moved to the middle of a pixel row: a label 14 high starting at 8 has its centre at 15,
    // which gives 15.5.
    const qreal y = std::floor(textBox.center().y()) + 0.5;
    // The rule in the phase's own colour, light enough to stay behind the label
    // and strong enough to be seen on both grounds.
    if (rtl) fillRowLine(p, 0, textBox.left() - 8, y, withOpacity(colour, 0.4));
    else fillRowLine(p, textBox.right() + 8, width(), y, withOpacity(colour, 0.4));
}

// --- follow-up bubble --------------------------------------------------------------

FollowupTaken::FollowupTaken(QString text, QWidget *parent) : QWidget(parent), m_text(std::move(text))
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 3, 0, 3);
    outer->addStretch(1);
    m_bubble = new QWidget(this);
    // The bubble is a plain widget without a paint method of its own; eventFilter draws its
    // ground.
    m_bubble->installEventFilter(this);
    auto *inner = new QVBoxLayout(m_bubble);
    inner->setContentsMargins(12, 8, 12, 10);
    inner->setSpacing(4);
    m_caption = new QLabel(m_bubble);
    m_caption->setTextFormat(Qt::PlainText);
    m_caption->setWordWrap(true);
    m_caption->setFont(uiFont(11.5));
    m_body = new QLabel(m_bubble);
    m_body->setTextFormat(Qt::PlainText);
    m_body->setWordWrap(true);
    m_body->setFont(uiFont(14));
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    inner->addWidget(m_caption);
    inner->addWidget(m_body);
    outer->addWidget(m_bubble, 0);
    connect(&AppTheme::instance(), &AppTheme::changed, this, &FollowupTaken::restyle);
    // Sets the caption's words and both colours. setText comes after it, so the accessible name
    // and the final width are made with the caption in place.
    restyle();
    setText(m_text);
}

void FollowupTaken::setText(const QString &text)
{
    m_text = text;
    // Only the label gets the shortened text and m_text keeps the whole. shownText reads the
    // label, so the accessible name is the shortened one too.
    m_body->setText(headCut(text, 4000));
    setAccessibleName(shownText());
    fitBubble();
}

void FollowupTaken::fitBubble()
{
    // As wide as its longest line needs, at most 560 and the view's width.
    qreal natural = 0;
    for (QLabel *label : {m_caption, m_body}) {
        const QFontMetricsF fm(label->font());
        for (const QString &line : label->text().split(u'\n')) natural = std::max(natural, fm.horizontalAdvance(line));
    }
    const int available = width() > 0 ? width() : 560;
    // The 24 are the side margins of 12 each, and 2 are spare against an early wrap: a longest
    // line of 200.3 gives 201 + 26 = 227. The narrowest of the three limits wins.
    m_bubble->setFixedWidth(std::min({560, available, int(std::ceil(natural)) + 24 + 2}));
}

void FollowupTaken::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The width at hand is one of the bubble's limits, so it is fitted again whenever the view's
    // size changes.
    fitBubble();
}

QString FollowupTaken::shownText() const { return m_caption->text() + u'\n' + m_body->text(); }

// Runs at the start and on theme and language changes alike. The caption is translated anew here,
// and as its length may change with the language, the bubble is fitted again.
void FollowupTaken::restyle()
{
    m_caption->setText(qv::tr(QStringLiteral("loop_followup_taken")));
    fitBubble();
    QPalette cp = m_caption->palette();
    cp.setColor(QPalette::WindowText, toQColor(AppTheme::qv().muted));
    m_caption->setPalette(cp);
    QPalette bp = m_body->palette();
    bp.setColor(QPalette::WindowText, toQColor(AppTheme::colors().text));
    m_body->setPalette(bp);
    m_bubble->update();
}

void FollowupTaken::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) restyle();
    QWidget::changeEvent(event);
}

bool FollowupTaken::eventFilter(QObject *watched, QEvent *event)
{
    // Draws the ground before the bubble handles its own paint event, and returns false so that
    // the event still reaches it. The labels are children and are painted on top afterwards.
    if (watched == m_bubble && event->type() == QEvent::Paint) {
        QPainter p(m_bubble);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = AppTheme::accent();
        p.setPen(QPen(withOpacity(accent, 0.25), 1));
        p.setBrush(withOpacity(accent, 0.08));
        p.drawRoundedRect(QRectF(m_bubble->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace qv
