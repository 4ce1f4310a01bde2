/*
 * Draws one run card: a painted header row above a body that exists only while the card is open. A
 * changed card or a tap on the header leads to refresh(), which finds the picture bytes, decides
 * whether the card can open, fixes the header's height and has refreshOpened() replace the body
 * with a picture, diff rows or text. fitOpened() then sizes text and diff bodies, and runs again
 * on a resize and when a picture arrives. The header keeps no data of its own and asks the card
 * for its strings while painting, so the card must be up to date before the header is. Decoding
 * goes through a picture budget, and the last result is kept with its bytes, so that opening the
 * card again can reuse it.
 */
#include "ui/run/output_card.h"

#include "i18n/tr.h"
#include "present/card_view.h"
#include "ui/run/output_card_parts.h"
#include "ui/widgets/bounded_image.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/paint_bands.h"
#include "ui/widgets/qv_theme.h"

#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {

QFont mono(qreal px, int weight = QFont::Normal) { return monoFont(px, weight); }

QFont ui(qreal px, int weight = QFont::Normal) { return uiFont(px, weight); }

// Sets the opacity outright instead of scaling it, so an alpha the colour already had is lost. The
// colour comes in by value, and the caller's stays as it was.
QColor alpha(QColor c, qreal a)
{
    c.setAlphaF(float(a));
    return c;
}

QColor muted() { return toQColor(AppTheme::qv().muted); }
QColor failure() { return toQColor(kFailureColour); }
// The text of an opened body. The darkened ground under it leaves the light
// theme's muted grey too faint there (about 2.7:1): a deeper grey of the same hue.
QColor openedText() { return AppTheme::isDark() ? muted() : QColor(0x49, 0x49, 0x51); }

Glyph kindGlyph(CardKind kind)
{
    // There is no default label, so a compiler that checks enum switches can report a new kind
    // here. A kind with no glyph of its own ends at the wrench.
    switch (kind) {
    case CardKind::diff: return Glyph::document;
    case CardKind::terminal: return Glyph::terminal;
    case CardKind::test: return Glyph::checkCircle;
    case CardKind::search: return Glyph::search;
    case CardKind::browser: return Glyph::globe;
    case CardKind::tool: break;
    }
    return Glyph::wrench;
}

// The product is 17.25, kept as a whole 17 so that the row positions, the size hint and the range
// of rows to repaint all divide and multiply by the same integer.
constexpr int kDiffRow = 17;  // 11.5 with line height 1.5
// These two invisible marks belong together: text between them takes its direction from its own
// first strong character and does not disturb the text around it. An opened isolate needs its pop.
constexpr QChar kFirstStrongIsolate(0x2068);
constexpr QChar kPopIsolate(0x2069);

}  // namespace

PictureAsk cardImageAsk()
{
    PictureAsk ask;
    // 1600 by 380 becomes a box of 3200 by 760 pixels.
    ask.drawn = QSize(kCardImageDrawnWidth, kCardImageHeight) * 2;  // twice over for dense screens
    ask.mode = Qt::KeepAspectRatio;
    ask.bounds.allocationMb = kCardImageAllocationMb;
    return ask;
}

// Reads the declared size first, derives from it the size to decode to, and hands the decoder both
// that and the bounds. It shares cardImageAsk() with the request made in refreshOpened(), so both
// ask for the same size and limits.
QImage decodeCardImage(const QByteArray &bytes)
{
    const PictureAsk ask = cardImageAsk();
    return decodeBounded(bytes, ask.bounds, drawnSize(declaredImageSize(bytes), ask)).image;
}

// --- header ------------------------------------------------------------------

OutputCardHeader::OutputCardHeader(OutputCard *card) : QWidget(card), m_card(card)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize OutputCardHeader::sizeHint() const
{
    const int line1 = std::max(QFontMetrics(mono(12)).height(), QFontMetrics(mono(10)).height());
    int column = line1;
    if (!m_card->firstLineText().isEmpty()) column += 2 + QFontMetrics(ui(11)).height();
    return {320, 8 + std::max(28, column) + 8};
}

void OutputCardHeader::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt sends the release to the widget that got the press even when the pointer has left it, so
    // the rect() test lets a user slide off the header to cancel. toggle() runs inside this emit;
    // the header outlives it, because only the body is rebuilt.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT tapped();
    QWidget::mouseReleaseEvent(event);
}

void OutputCardHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const RunCard &card = m_card->card();
    const CardMeta meta = cardMeta(card.kind);
    // A call the user declined is their choice, not a fault: it is drawn quietly.
    const bool declined = card.refusal == CardRefusal::declined;
    const QColor kindColour = card.ok ? QColor::fromRgb(meta.rgb) : declined ? muted() : failure();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // All positions below are worked out left to right and mirrored only here. In a header 320
    // wide, the badge from 10 to 38 lands at 320 - 38 = 282 and ends at 310. Drawing that skips
    // this helper would stay on the wrong side in a right-to-left window.
    auto visual = [&](const QRectF &r) {
        return rtl ? QRectF(width() - r.right(), r.top(), r.width(), r.height()) : r;
    };

    const qreal h = height();
    // left and right close in as the badge, chevron and tag take their room; the text column gets
    // what remains between them. The parts must therefore be placed before the text is.
    qreal left = 10;
    qreal right = width() - 10;

    // Badge.
    const QRectF badge(left, (h - 28) / 2, 28, 28);
    p.setPen(QPen(toQColor(AppTheme::qv().border), 1));
    p.setBrush(toQColor(AppTheme::qv().fill));
    // Half a pixel in on each side puts the 1 px outline on whole pixels; on the edge itself it
    // would be smeared over two.
    p.drawRoundedRect(visual(badge).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QRectF icon(badge.center().x() - 7.5, badge.center().y() - 7.5, 15, 15);
    if (card.ok) paintGlyph(p, kindGlyph(card.kind), visual(icon), kindColour, 1.5);
    else paintGlyph(p, Glyph::close, visual(icon), kindColour, 1.8);
    left = badge.right() + 10;

    // Chevron.
    if (m_card->canOpen()) {
        const QRectF chevron(right - 15, (h - 15) / 2, 15, 15);
        paintGlyph(p, m_card->isOpen() ? Glyph::chevronUp : Glyph::chevronDown, visual(chevron), muted(), 1.5);
        right = chevron.left() - 6;
    }
    // Failed tag, or the tag of a call no result came for.
    if (!card.ok || m_card->showsNoResultTag()) {
        const QFont tagFont = ui(9, QFont::DemiBold);
        // showsNoResultTag() requires card.ok, so inside this block ok alone tells the two tags
        // apart.
        const QString tag = card.ok ? m_card->noResultTagText() : m_card->failedTagText();
        const QColor tagColour = card.ok || declined ? muted() : failure();
        const QFontMetricsF fm(tagFont);
        const QRectF box(right - fm.horizontalAdvance(tag) - 12, (h - fm.height() - 4) / 2,
                         fm.horizontalAdvance(tag) + 12, fm.height() + 4);
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(tagColour, 0.15));
        p.drawRoundedRect(visual(box), 4, 4);
        p.setFont(tagFont);
        p.setPen(tagColour);
        p.drawText(visual(box), Qt::AlignCenter, tag);
        right = box.left() - 6;
    }

    // The column of two lines.
    const QString first = m_card->firstLineText();
    const QFont labelFont = [] {
        QFont f = mono(10, QFont::DemiBold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        return f;
    }();
    const QFont toolFont = mono(10);
    const QFont targetFont = mono(12);
    const QFont firstFont = ui(11);
    // Centres the one or two lines in the header. The 2 px gap and the second line's height are
    // the ones sizeHint() reserved room for, so a change here needs the same change there.
    const qreal line1 = std::max(QFontMetricsF(targetFont).height(), QFontMetricsF(labelFont).height());
    const qreal column = line1 + (first.isEmpty() ? 0 : 2 + QFontMetricsF(firstFont).height());
    const qreal top = (h - column) / 2;
    qreal x = left;
    // Draws one piece of the first line at x and moves x past it. Text too long for maxWidth is
    // elided, and with no room left nothing is drawn and x stays, so callers may pass a zero or
    // negative width.
    auto text = [&](const QFont &font, const QColor &colour, const QString &s, qreal maxWidth, int direction = 0) {
        if (s.isEmpty() || maxWidth <= 0) return;
        const QFontMetricsF fm(font);
        const QString shown = fm.elidedText(s, Qt::ElideRight, maxWidth);
        const qreal w = std::min(fm.horizontalAdvance(shown), maxWidth);
        p.setFont(font);
        p.setPen(colour);
        p.drawText(visual(QRectF(x, top, w + 1, line1)), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine | direction,
                   shown);
        x += w;
    };
    // Label, tool name and target are drawn in turn, each with the room the earlier ones left;
    // when space is short, the target is the first to shrink.
    text(labelFont, kindColour, m_card->labelText(), right - x);
    if (!m_card->toolText().isEmpty()) {
        x += 6;
        text(toolFont, alpha(muted(), 0.7), m_card->toolText(), right - x, Qt::TextForceLeftToRight);
    }
    if (!m_card->targetText().isEmpty()) {
        x += 6;
        // A command or a path reads left to right in every window.
        text(targetFont, muted(), m_card->targetText(), right - x, Qt::TextForceLeftToRight);
    }
    if (!first.isEmpty()) {
        // The text is elided first and wrapped in the isolates afterwards, so the cut cannot take
        // the closing mark away.
        const QFontMetricsF fm(firstFont);
        // Isolated, so that a line of output keeps its own direction in the card's
        // (".cache/" stays ".cache/" in a right-to-left window).
        const QString shown = kFirstStrongIsolate + fm.elidedText(first, Qt::ElideRight, right - left) + kPopIsolate;
        p.setFont(firstFont);
        p.setPen(alpha(muted(), 0.7));
        p.drawText(visual(QRectF(left, top + line1 + 2, right - left, fm.height())),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    }
}

// --- edit preview --------------------------------------------------------------

DiffBody::DiffBody(QWidget *parent) : QWidget(parent) {}

void DiffBody::setLines(const QList<DiffLine> &lines)
{
    m_lines = lines;
    const QFontMetrics fm(mono(11.5));
    int widest = 0;
    for (const DiffLine &l : m_lines) widest = std::max(widest, fm.horizontalAdvance(l.text));
    // Left margin, sign column, widest text, right margin: a widest line of 200 px gives 229. With
    // no lines the width is 29 and the height 0.
    m_width = 8 + 13 + widest + 8;
    // At least its lines' size; wider when the preview is (the rows then span it).
    setMinimumSize(sizeHint());
    QWidget::update();
}

QSize DiffBody::sizeHint() const { return {m_width, int(m_lines.size()) * kDiffRow}; }

void DiffBody::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QFont font = mono(11.5);
    p.setFont(font);
    const QColor red = failure();
    const QColor green(0x34, 0xD3, 0x99);
    // Only rows touched by the exposed area are painted: a rect from 40 to 90 covers rows 40 / 17
    // = 2 to 90 / 17 = 5. With no lines last is -1 and the loop does not run.
    const int first = std::max(0, event->rect().top() / kDiffRow);
    const int last = std::min(int(m_lines.size()) - 1, event->rect().bottom() / kDiffRow);
    for (int i = first; i <= last; ++i) {
        const DiffLine &l = m_lines.at(i);
        // Only "-" makes a red row; a line with any other sign is drawn green.
        const bool minus = l.sign == QLatin1String("-");
        const QRect row(0, i * kDiffRow, width(), kDiffRow);
        p.fillRect(row, alpha(minus ? red : green, minus ? 0.13 : 0.14));
        p.setPen(minus ? red : green);
        p.drawText(QRect(8, row.top(), 13, kDiffRow), Qt::AlignVCenter | Qt::AlignLeft, l.sign);
        p.setPen(muted());
        p.drawText(QRect(8 + 13, row.top(), width() - 21, kDiffRow), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   l.text);
    }
}

// --- image -------------------------------------------------------------------------

CardImage::CardImage(QWidget *parent) : QWidget(parent) {}

void CardImage::setImage(const QImage &image, QSize natural, bool spent)
{
    m_image = image;
    // A null image also drops the declared size, so a picture that could not be read takes no
    // room. Without a valid declared size the image's own is used.
    m_natural = image.isNull() ? QSize() : (natural.isValid() ? natural : image.size());
    // An image that did arrive wins over spent, so the placeholder can never replace it.
    m_spent = spent && image.isNull();
    updateGeometry();
    QWidget::update();
}

// The placeholder has no picture to take its proportions from, so it is laid out as if it were 380
// by 190.
QSize CardImage::shownSize() const { return m_spent ? QSize(kCardImageHeight, kCardImageHeight / 2) : m_natural; }

int CardImage::heightForWidth(int width) const
{
    const QSize shown = shownSize();
    if (!shown.isValid() || shown.isEmpty()) return 0;
    // Fits the size into the width less 8 px on each side and at most 380 high. For 1600 by 800 in
    // a width of 816 the box is 800 by 380; height is the tighter limit, so the picture is 760 by
    // 380 and the result 396. The lower bound of 1 keeps a very narrow widget from giving a
    // negative box.
    const QSizeF fit = QSizeF(shown).scaled(QSizeF(std::max(1, width - 16), kCardImageHeight), Qt::KeepAspectRatio);
    return int(std::ceil(fit.height())) + 16;
}

QSize CardImage::sizeHint() const
{
    const QSize shown = shownSize();
    if (!shown.isValid() || shown.isEmpty()) return {0, 0};
    return {shown.width() + 16, heightForWidth(width() > 0 ? width() : shown.width() + 16)};
}

void CardImage::paintEvent(QPaintEvent *)
{
    const QSize shown = shownSize();
    if (!shown.isValid() || shown.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The same fit as in heightForWidth(); if the two differed, the picture would be cut off or
    // leave a gap below it.
    const QSizeF fit = QSizeF(shown).scaled(QSizeF(std::max(1, width() - 16), kCardImageHeight), Qt::KeepAspectRatio);
    const QRectF target(8, 8, fit.width(), fit.height());
    QPainterPath clip;
    clip.addRoundedRect(target, 8, 8);
    p.setClipPath(clip);
    // A null image gets this far only when m_spent is set; otherwise setImage() left m_natural
    // invalid and the early return above was taken.
    if (m_image.isNull()) {
        // The window's pictures hold all their budget: a placeholder, plainly.
        p.fillPath(clip, toQColor(AppTheme::qv().fill));
        paintPicturePlaceholder(p, target);
        return;
    }
    p.drawImage(target, m_image);
}

// --- the card ------------------------------------------------------------------------

OutputCard::OutputCard(RunCard card, QWidget *parent, PictureBudget *pictures)
    : QWidget(parent), m_pictures(pictures), m_card(std::move(card)), m_header(new OutputCardHeader(this)), m_opened(new QWidget(this))
{
    // Has to be set before refresh() below, which reads it to decide whether a body is built.
    // After this only toggle() changes it.
    m_open = cardStartsOpen(m_card);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_header);
    layout->addWidget(m_opened);
    auto *inner = new QVBoxLayout(m_opened);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_opened->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Leaves 3 px above and below the frame, which paintEvent() draws inside contentsRect().
    setContentsMargins(0, 3, 0, 3);
    connect(m_header, &OutputCardHeader::tapped, this, &OutputCard::toggle);
    // The header and the diff rows look up their colours while painting, so a repaint is enough
    // for them. The text body carries its colour in the document's character format and has to be
    // built again.
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] {
        QWidget::update();
        m_header->update();
        if (m_diff) m_diff->update();
        if (m_text) refreshOpened();
    });
    refresh();
}

OutputCard::~OutputCard() = default;

void OutputCard::setCard(const RunCard &card)
{
    // refresh() rebuilds an open body and would lose its selection and scroll position, so an
    // equal card must not get that far.
    if (card == m_card) return;
    m_card = card;
    refresh();
}

void OutputCard::toggle()
{
    if (!m_canOpen) return;
    m_open = !m_open;
    // The full refresh is needed, not just the body's: firstLineText() is empty while open, which
    // changes the header's height as well as its chevron.
    refresh();
}

QString OutputCard::labelText() const { return cardLabel(m_card); }
QString OutputCard::toolText() const { return cardShowsToolName(m_card) ? m_card.tool : QString(); }
QString OutputCard::targetText() const { return cardShownTarget(m_card).value_or(QString()); }
QString OutputCard::firstLineText() const { return m_open ? QString() : cardFirstLine(m_card); }
QString OutputCard::failedTagText() const
{
    switch (m_card.refusal) {
    case CardRefusal::declined: return qv::tr(QStringLiteral("card_declined")).toUpper();
    case CardRefusal::blocked: return qv::tr(QStringLiteral("card_blocked")).toUpper();
    case CardRefusal::denied: return qv::tr(QStringLiteral("card_denied")).toUpper();
    case CardRefusal::none: break;
    }
    return qv::tr(QStringLiteral("failed")).toUpper();
}
QString OutputCard::noResultTagText() const { return qv::tr(QStringLiteral("card_no_result")).toUpper(); }

void OutputCard::setSettled(bool settled)
{
    if (settled == m_settled) return;
    m_settled = settled;
    // A repaint is enough, because the tag takes width from the text and plays no part in the
    // header's height.
    m_header->update();
}

void OutputCard::refresh()
{
    // The order matters: whether the card can open depends on the picture bytes, and
    // refreshOpened() relies on both.
    m_imageBytes = cardImageBytes(m_card);
    m_canOpen = cardCanOpen(m_card, m_imageBytes.has_value());
    m_header->setCursor(m_canOpen ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_header->updateGeometry();
    m_header->setFixedHeight(m_header->sizeHint().height());
    refreshOpened();
    m_header->update();
    QWidget::update();
}

void OutputCard::refreshOpened()
{
    auto *layout = static_cast<QVBoxLayout *>(m_opened->layout());
    delete m_scroll;
    m_scroll = nullptr;
    delete m_text;
    m_text = nullptr;
    // The scroll area owns its widget, so the rows were deleted with m_scroll above; deleting them
    // here would free them twice.
    m_diff = nullptr;
    delete m_image;
    m_image = nullptr;
    // m_open can stay true while the card has nothing to open. The body is then hidden, and it
    // appears without another tap once an updated card can open.
    const bool shown = m_open && m_canOpen;
    m_opened->setVisible(shown);
    if (!shown) {
        updateGeometry();
        return;
    }
    if (m_imageBytes) {
        m_image = new CardImage(m_opened);
        layout->addWidget(m_image);
        // Compares the bytes' content, so a changed card with the same picture, or one that is
        // opened again, reuses the decoded image.
        if (m_decodedFor == m_imageBytes) {
            m_image->setImage(m_decoded.image, m_decoded.declared, m_decoded.refusal == ImageRefusal::overBudget);
            Q_EMIT m_image->decoded();
        } else {
            // Decoded on the window's picture workers at the size it is drawn; the
            // box stays empty until the picture is in. The call goes with the box.
            CardImage *view = m_image;
            // The lambdas hold their own copy, because setCard() may replace m_imageBytes before
            // the decoding is done. The result is then stored under the bytes it really came from.
            const QByteArray bytes = *m_imageBytes;
            pictureBudgetOr(m_pictures, m_ownPictures)
                .decodeFor(view, [bytes] { return bytes; }, cardImageAsk(), [this, view, bytes](DecodedImage decoded) {
                    // A picture the budget had no room for is asked for again when the card opens again.
                    if (decoded.refusal == ImageRefusal::overBudget) m_decodedFor.reset();
                    else m_decodedFor = bytes;
                    m_decoded = std::move(decoded);
                    view->setImage(m_decoded.image, m_decoded.declared, m_decoded.refusal == ImageRefusal::overBudget);
                    // The box had no size until now, so the layouts must be told to ask for its
                    // height again.
                    fitOpened();
                    Q_EMIT view->decoded();
                });
        }
    } else if (cardShowsChange(m_card)) {
        m_diff = new DiffBody;
        m_diff->setLines(parseDiffLines(m_card.body.value_or(QString())));
        m_scroll = new QScrollArea(m_opened);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidget(m_diff);
        // QScrollArea::setWidget() switches this on, so it has to be switched off after that call;
        // an opaque ground would cover what the card paints beneath.
        m_diff->setAutoFillBackground(false);
        // The rows fill the preview's width; code reads left to right in every window.
        m_scroll->setWidgetResizable(true);
        m_scroll->setLayoutDirection(Qt::LeftToRight);
        m_scroll->viewport()->setAutoFillBackground(false);
        m_scroll->setAutoFillBackground(false);
        layout->addWidget(m_scroll);
    } else {
        m_text = new QTextEdit(m_opened);
        m_text->setReadOnly(true);
        m_text->setAcceptRichText(false);
        m_text->setFrameShape(QFrame::NoFrame);
        m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Selecting by keyboard would bring up a text caret even in a read-only view; at width 0
        // it is not seen.
        m_text->setCursorWidth(0);
        m_text->viewport()->setAutoFillBackground(false);
        m_text->setAutoFillBackground(false);
        m_text->document()->setDocumentMargin(8);  // with the blocks' 2: 10 to each side
        m_text->document()->setDefaultFont(mono(11.5));
        m_text->setPlainText(cardShownBody(cardBodyText(m_card).value_or(QString())));
        // The formats are merged into text that is already there, so this must follow
        // setPlainText(), which replaces the whole content. The fixed line height is 11.5 × 1.4 =
        // 16.1, rounded to 16.
        QTextCursor all(m_text->document());
        all.select(QTextCursor::Document);
        QTextBlockFormat bf;
        bf.setLineHeight(std::lround(11.5 * 1.4), QTextBlockFormat::FixedHeight);
        bf.setLeftMargin(2);
        bf.setRightMargin(2);
        all.mergeBlockFormat(bf);
        QTextCharFormat cf;
        cf.setForeground(openedText());
        all.mergeCharFormat(cf);
        layout->addWidget(m_text);
    }
    fitOpened();
    updateGeometry();
}

void OutputCard::fitOpened()
{
    // Before the first layout the width says little, so 480 is used for a first height;
    // resizeEvent() corrects it once the real width is known. Pictures are not sized here, as they
    // answer through heightForWidth().
    const int w = width() > 100 ? width() : 480;
    if (m_text) {
        // The wrap width is the card's, less room for a scroll bar.
        m_text->setLineWrapMode(QTextEdit::FixedPixelWidth);
        m_text->setLineWrapColumnOrWidth(w - m_text->verticalScrollBar()->sizeHint().width());
        // Measured after the wrap width is set, since wrapping decides how many lines there are.
        // The height is rounded up so that the last line is not cut, and past 300 the view
        // scrolls.
        const int h = int(std::ceil(m_text->document()->size().height()));
        m_text->setFixedHeight(std::min(300, h));
    }
    if (m_scroll && m_diff) {
        const QSize needed = m_diff->sizeHint();
        const bool wide = needed.width() > w;
        // A horizontal bar takes its height from the viewport, so it is added when the rows are
        // wider than the card. Ten rows need 170, or 184 with a bar 14 high; twenty rows need 340
        // and are held at 300.
        const int bar = wide ? m_scroll->horizontalScrollBar()->sizeHint().height() : 0;
        m_scroll->setFixedHeight(std::min(300, needed.height() + bar));
    }
    m_opened->updateGeometry();
    updateGeometry();
}

void OutputCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Wrapping and the need for a horizontal bar depend on the width. A resize that changes only
    // the height arrives at the same heights again, so this settles.
    fitOpened();
}

void OutputCard::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(contentsRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = toQColor(AppTheme::qv().fill);
    fill.setAlphaF(0.5f);
    const QColor edge = m_card.ok || m_card.refusal == CardRefusal::declined ? toQColor(AppTheme::qv().border)
                                                                              : alpha(failure(), 0.45);
    QPainterPath shape;
    shape.addRoundedRect(card, 8, 8);
    const bool opened = m_opened->isVisible();
    // m_opened is a direct child of the card, so its geometry is already in the coordinates this
    // painter uses.
    const QRectF openedBox(m_opened->geometry());
    paintInBands(p, event->rect(), kShapeBandLines, [&] {
        p.fillPath(shape, fill);
        if (opened) {
            // Black at 22 % under the opened part, its lower corners rounded.
            p.save();
            // Intersecting keeps whatever clip is already set on the painter in force.
            p.setClipPath(shape, Qt::IntersectClip);
            p.fillRect(openedBox, QColor(0, 0, 0, 56));
            // The clip is lifted before the edge is drawn: half of the edge's pen lies outside the
            // shape and would be cut away.
            p.restore();
        }
        p.setPen(QPen(edge, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    });
}

}  // namespace qv
