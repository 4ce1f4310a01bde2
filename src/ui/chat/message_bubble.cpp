/*
 * Draws one chat message and the parts around it: the bubble, the assurance chips, the jump button
 * and the full-window image preview. MessageBubble::build() makes the child widgets from
 * m_message, with one branch for the user role and one for the rest; clear() tears them down so
 * that build() can run again after a change of message or direction. Image addresses go to a
 * PictureBudget, which decodes them and hands the result to a callback that stores it in the view
 * and repaints it. Heights follow widths from the text pieces up to the bubble, so a change of
 * text or fold has to reach updateGeometry().
 */
#include "ui/chat/message_bubble.h"

#include "i18n/tr.h"
#include "present/answer_direction.h"
#include "present/assurance.h"
#include "ui/chat/attachments.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/markdown_style.h"
#include "ui/run/status_parts.h"
#include "ui/run/wrap_layout.h"
#include "ui/widgets/bounded_image.h"
#include "ui/widgets/copy_button.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace qv {

namespace {

// Longest side, in pixels, that the decodes started here allow; it is set as bounds.maxSide for
// thumbnails, for the preview and for imageOfDataUrl().
constexpr int kMaxImageSide = 16384;

// A rounded, cropped-to-fill thumbnail that opens the preview when pressed.
class Thumbnail : public QAbstractButton {
public:
    // The picture is decoded at the size it is drawn, on the window's picture
    // workers; the thumbnail shows its ground until then (and for good when the
    // picture cannot be read), and a placeholder mark when the window's pictures
    // hold all their budget.
    Thumbnail(const QString &dataUrl, int side, PictureBudget &pictures, QWidget *parent)
        : QAbstractButton(parent), m_side(side)
    {
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        // m_picture is handed over by reference and filled later, so it has to be a member that
        // lives as long as this widget.
        decodeThumbnail(this, dataUrl, side, pictures, m_picture);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        p.setClipPath(clip);
        p.fillRect(rect(), AppTheme::color(AppTheme::qv().fill));
        const QPixmap &pixmap = m_picture.pixmap;
        if (!pixmap.isNull()) {
            // The picture is asked for at a size that covers the square, so the longer side
            // overhangs and the offset turns negative. With a side of 108 and a pixmap of 144 by
            // 108, x is (108 - 144) / 2 = -18, and the clip cuts 18 pixels off both ends.
            const QPoint at((m_side - pixmap.width()) / 2, (m_side - pixmap.height()) / 2);
            p.drawPixmap(at, pixmap);
        } else if (m_picture.spent) {
            paintPicturePlaceholder(p, QRectF(rect()));
        }
    }

private:
    int m_side;
    ThumbnailPicture m_picture;
};

// One stretch of the user's text: plain, selectable, wrapped at the box's width,
// also inside a word longer than the line; only as high as its text.
class UserTextPiece : public QTextEdit {
public:
    // The piece behaves like a label that can be selected: no frame, no scroll bars and no
    // background, so the box painted by UserText shows through. The zero document margin keeps the
    // measured height equal to that of the text, and stacked pieces join without a gap.
    UserTextPiece(const QString &text, QWidget *parent) : QTextEdit(parent)
    {
        setObjectName(QStringLiteral("user-text-piece"));
        setReadOnly(true);
        setAcceptRichText(false);
        setUndoRedoEnabled(false);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setFocusPolicy(Qt::ClickFocus);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        document()->setDocumentMargin(0);
        setFont(uiFont(15));
        document()->setDefaultFont(font());
        setPlainText(text);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // The last width and its height are remembered, because layouts ask for the same width
        // repeatedly. Width alone is enough as the key: the text is set once in the constructor,
        // and a font change resets the cache.
        if (width == m_hfwWidth) return m_hfwHeight;
        // Measured on a copy of the text: the view lays its own document out at its
        // own width whenever that document changes, in the middle of a measurement
        // too, so a view not yet given its width (a bubble built again in place)
        // would be measured at the width it has for now.
        if (!m_measure) m_measure.reset(document()->clone());
        m_measure->setTextWidth(width);
        m_hfwHeight = int(std::ceil(m_measure->size().height()));
        m_hfwWidth = width;
        return m_hfwHeight;
    }
    QSize sizeHint() const override { return {width(), heightForWidth(width())}; }
    // Lets the layout make the piece narrower than its current width; the text then wraps and
    // heightForWidth() gives the new height.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void changeEvent(QEvent *event) override
    {
        // The measuring copy was cloned with the old font, so it is dropped along with the
        // remembered width. Keeping either would leave the piece at a height that no longer fits
        // its text.
        if (event->type() == QEvent::FontChange) {
            document()->setDefaultFont(font());
            m_measure.reset();
            m_hfwWidth = -1;
        }
        QTextEdit::changeEvent(event);
    }
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }  // the thread scrolls
    void keyPressEvent(QKeyEvent *event) override
    {
        // Shown whole, the text has no page of its own: Page Up and Page Down alone
        // page the thread around it (with Shift they still select here).
        const bool pageKey = event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown;
        // The keypad modifier is masked out so that Page Up and Page Down on the numeric keypad
        // count too. Ignoring the event passes it on to the parent widget.
        if (pageKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            event->ignore();
            return;
        }
        QTextEdit::keyPressEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        QMenu *menu = createStandardContextMenu(event->pos());
        // popup() returns at once, so the menu has to delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());  // never a nested event loop
    }

private:
    mutable std::unique_ptr<QTextDocument> m_measure;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwHeight = 0;
};

// The user's text in its rounded box. A long text is drawn in stretches of a few
// hundred lines (no single view grows taller than the toolkit draws whole), and
// one longer than a screen or so is folded to its start with a control under it
// that shows the rest (and folds it again).
class UserText : public QWidget {
public:
    // The fold limits decide what is shown at first; the piece limits decide how the shown text is
    // split into views. In both pairs whichever limit is reached first applies, so one very long
    // line is held in check by the character limit although it has few newlines.
    static constexpr int kFoldLines = 40;
    static constexpr int kFoldChars = 4000;
    static constexpr int kPieceLines = 200;
    static constexpr int kPieceChars = 12000;

    UserText(const QString &text, QWidget *parent) : QWidget(parent), m_text(text)
    {
        setObjectName(QStringLiteral("user-text"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        inAnswerDirection(this, answerDirection(text));
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(14, 10, 14, 10);
        m_column->setSpacing(0);
        // Newlines plus one, so a text that ends in a newline counts the empty line after it. A
        // text of 41 lines, or of 4001 characters on one line, is foldable; 40 lines with 4000
        // characters in total are not.
        m_lines = int(text.count(QLatin1Char('\n'))) + 1;
        m_foldable = m_lines > kFoldLines || text.size() > kFoldChars;
        if (m_foldable) {
            m_toggle = new QPushButton(this);
            m_toggle->setObjectName(QStringLiteral("user-text-fold"));
            m_toggle->setCursor(Qt::PointingHandCursor);
            m_toggle->setAutoDefault(false);
            m_toggle->setFlat(true);
            m_toggle->setFont(uiFont(13, QFont::DemiBold));
            connect(m_toggle, &QPushButton::clicked, this, [this] { setFolded(!m_folded); });
        }
        connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { applyColours(); });
        // fill() has to come first: applyColours() sets the palette on the pieces that exist, and
        // fill() creates them. setFolded() keeps the same order.
        fill();
        applyColours();
    }
    // The box's width: its longest line (of the first ones) and the control, at most the bubble's.
    int naturalWidth() const
    {
        // A negative value means not measured yet; fitWidth() sets it back when the text of the
        // control may have changed.
        if (m_naturalWidth >= 0) return m_naturalWidth;
        const QFontMetrics fm(uiFont(15));
        const QMargins m = m_column->contentsMargins();
        int longest = m_toggle ? m_toggle->sizeHint().width() : 0;
        qsizetype at = 0;
        for (int n = 0; n < kFoldLines && at <= m_text.size(); ++n) {
            qsizetype next = m_text.indexOf(QLatin1Char('\n'), at);
            if (next < 0) next = m_text.size();
            // Measures at most 40 lines and 400 characters of a line, which bounds the work for
            // huge texts. If the widest is 200 pixels, the width is 200 + 14 + 14 + 4 = 232, cut
            // to kUserMaxWidth; the 4 is slack so that the line does not wrap by a rounding error.
            longest = std::max(longest, fm.horizontalAdvance(QStringView(m_text).mid(at, std::min<qsizetype>(next - at, 400)).toString()));
            at = next + 1;
        }
        m_naturalWidth = std::min(MessageBubble::kUserMaxWidth, longest + m.left() + m.right() + 4);
        return m_naturalWidth;
    }
    void setFolded(bool folded)
    {
        // A short text has no control and is shown whole, so folding it does nothing. Asking for
        // the present state returns early and avoids rebuilding the pieces.
        if (!m_foldable || folded == m_folded) return;
        m_folded = folded;
        fill();
        applyColours();
        // The bubble's height depends on this box, so its own layout hint has to be renewed as
        // well.
        if (auto *bubble = parentWidget()) bubble->updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    // The total includes the column's margins, its pieces and the control, measured at the width
    // they would get.
    int heightForWidth(int width) const override { return m_column->totalHeightForWidth(width); }
    QSize sizeHint() const override
    {
        const int w = naturalWidth();
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LanguageChange && m_toggle) {
            setToggleText();
            // The translated label may be wider or narrower, and it takes part in naturalWidth().
            fitWidth();
        }
    }
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::color(AppTheme::qv().bubble));
        if (height() <= 2000) {
            p.drawRoundedRect(QRectF(rect()), 16, 16);
            return;
        }
        // A tall box: only the part being painted, its rounded ends where they show.
        const QRect area = event->rect();
        // Both end caps are 40 high with a radius of 16, and the plain fill runs from 20 to height
        // - 20, so it starts below the curves and overlaps the caps. For a box 5000 high and an
        // area covering rows 1000 to 1599, the fill starts at 1000 and is min(4980, 1600) - 1000 =
        // 600 high.
        p.setClipRect(area);
        p.drawRoundedRect(QRectF(0, 0, width(), 40), 16, 16);
        p.drawRoundedRect(QRectF(0, height() - 40, width(), 40), 16, 16);
        p.fillRect(QRect(0, std::max(20, area.top()), width(), std::min(height() - 20, area.bottom() + 1) - std::max(20, area.top())),
                   AppTheme::color(AppTheme::qv().bubble));
    }

private:
    // The text shown now, in stretches, then the control.
    void fill()
    {
        // The old pieces are deleted here and replaced, since a fold changes where the text is
        // cut. Taking a widget out of the layout does not delete it, hence both steps.
        for (QTextEdit *piece : std::as_const(m_pieces)) {
            m_column->removeWidget(piece);
            delete piece;
        }
        m_pieces.clear();
        // The control is taken out of the layout but kept alive, because fill() can run from its
        // own clicked signal. It is added again below the new pieces.
        if (m_toggle) m_column->removeWidget(m_toggle);
        QStringView rest(m_text);
        if (m_foldable && m_folded) {
            // The first 40 lines, or fewer when they hold more than 4000 characters. A single line
            // of 10000 characters gives a cut of 10000, finds no newline in its first 4000
            // characters and is cut at 4000. Testing for lineEnd above 0 keeps a leading newline
            // from producing an empty fold.
            qsizetype cut = cutAfterLines(rest, kFoldLines);
            if (cut > kFoldChars) {
                // At a line's end when one lies within the first stretch.
                const qsizetype lineEnd = rest.first(kFoldChars).lastIndexOf(QLatin1Char('\n'));
                cut = lineEnd > 0 ? lineEnd : kFoldChars;
            }
            rest = rest.first(cut);
        }
        // A text of 450 short lines, unfolded, becomes pieces of 200, 200 and 50 lines. The cut is
        // at least 1 for a text that is not empty, so the loop ends.
        while (!rest.isEmpty()) {
            qsizetype cut = cutAfterLines(rest, kPieceLines);
            if (cut > kPieceChars) {
                // At the last line's end within the stretch; inside a line only when one line is longer.
                const qsizetype lineEnd = rest.first(kPieceChars).lastIndexOf(QLatin1Char('\n'));
                cut = lineEnd > 0 ? lineEnd + 1 : kPieceChars;
            }
            QString piece = rest.first(cut).toString();
            // The step from one view to the next already breaks the line; keeping the newline as
            // well would show an empty line between two pieces. Just one is removed, so blank
            // lines that belong to the text remain.
            if (piece.endsWith(QLatin1Char('\n'))) piece.chop(1);
            auto *view = new UserTextPiece(piece, this);
            m_column->addWidget(view);
            m_pieces.append(view);
            rest = rest.mid(cut);
        }
        if (m_toggle) {
            setToggleText();
            m_column->addWidget(m_toggle, 0, Qt::AlignLeading);
        }
        // Comes after setToggleText(), because the width of the control is part of the
        // measurement.
        fitWidth();
    }
    // No wider than its text: the row it stands in gives it that width, and its
    // height for that width (an aligned item would be measured at the row's).
    void fitWidth()
    {
        m_naturalWidth = -1;
        setMaximumWidth(naturalWidth());
        updateGeometry();
    }
    void setToggleText()
    {
        // The number passed is the line count of the whole text, not of the hidden part.
        m_toggle->setText(m_folded ? qv::tr(QStringLiteral("user_text_more"), {TrArg(QStringLiteral("n"), m_lines)})
                                   : qv::tr(QStringLiteral("user_text_less")));
    }
    // Where the text after `lines` whole lines starts (all of it when it has fewer).
    static qsizetype cutAfterLines(QStringView text, int lines)
    {
        // For "a\nb\nc" and 2 lines, the newlines at 1 and 3 move the position to 2 and then to 4,
        // where "c" starts. With 3 lines the third search finds nothing and the whole length, 5,
        // is returned.
        qsizetype at = 0;
        for (int n = 0; n < lines; ++n) {
            const qsizetype next = text.indexOf(QLatin1Char('\n'), at);
            if (next < 0) return text.size();
            at = next + 1;
        }
        return at;
    }
    void applyColours()
    {
        const QColor ink = AppTheme::color(AppTheme::colors().text);
        for (QTextEdit *piece : std::as_const(m_pieces)) {
            QPalette pal = piece->palette();
            pal.setColor(QPalette::Text, ink);
            // A transparent base lets the bubble colour painted by UserText show behind the text.
            pal.setColor(QPalette::Base, Qt::transparent);
            piece->setPalette(pal);
        }
        if (m_toggle)
            m_toggle->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1;"
                                                   " padding: 6px 0px 0px 0px; text-align: left; }")
                                        .arg(AppTheme::accent().name()));
        update();
    }

    QString m_text;
    mutable int m_naturalWidth = -1;
    QVBoxLayout *m_column;
    QList<QTextEdit *> m_pieces;
    // Null unless the text is foldable, so code that uses it checks it first.
    QPushButton *m_toggle = nullptr;
    int m_lines = 1;
    bool m_foldable = false;
    // Long texts start folded. The value has no effect when m_foldable is false.
    bool m_folded = true;
};

// A rounded outline with a glyph and a short text, used by AssuranceChips. The text is fixed when
// the chip is made, so a change of language needs new chips; colours are read while painting, so a
// theme change needs no more than a repaint.
class Chip : public QWidget {
public:
    Chip(Glyph glyph, QString text, bool good, QWidget *parent)
        : QWidget(parent), m_glyph(glyph), m_text(std::move(text)), m_good(good)
    {
        setFont(uiFont(12));
        // Escaped so that markup in the text appears as characters and is not rendered by the
        // tooltip.
        setToolTip(m_text.toHtmlEscaped());
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    QString text() const { return m_text; }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        // Must agree with the boxes in paintEvent(). A text 60 pixels wide gives a chip of 60 + 34
        // = 94; its text box starts at 25 and is 94 - 31 = 63 wide, which leaves 3 pixels to
        // spare.
        return {fm.horizontalAdvance(m_text) + 12 + 14 + 6 + 2, 24};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_good ? QColor(0x6E, 0xE7, 0xB7) : AppTheme::color(AppTheme::qv().muted);
        p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The glyph's drawing fills the middle 12 of a 16-pixel square.
        const QRectF icon(rtl ? width() - 8 - 14 : 6, 4, 16, 16);
        paintGlyph(p, m_glyph, icon, colour, 1.4);
        p.setPen(colour);
        const QRectF textBox(rtl ? 6 : 8 + 12 + 5, 0, width() - 12 - 8 - 5 - 6, height());
        // AlignAbsolute stops Qt from mirroring the alignment a second time: the box and the side
        // have already been chosen by hand for right-to-left.
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), m_text);
    }

private:
    Glyph m_glyph;
    QString m_text;
    bool m_good;
};

// A ready label wins over a translation key; the params become the arguments of the translation.
// With neither, the text is empty.
QString chipText(const AssuranceChip &chip)
{
    if (chip.label) return *chip.label;
    if (!chip.key) return {};
    TrArgs args;
    for (auto it = chip.params.cbegin(); it != chip.params.cend(); ++it) args.append(TrArg(it.key(), it.value()));
    return qv::tr(*chip.key, args);
}

}  // namespace

// Accepts a data address or bare base64 text, which is taken whole when there is no comma. An
// empty result stands for no payload as well as for one over the limit, so callers test for empty
// bytes. The length test up front is rough and avoids decoding an oversized text; the exact limit
// is checked on the decoded bytes.
QByteArray decodeDataUrl(const QString &dataUrl)
{
    const qsizetype comma = dataUrl.indexOf(QLatin1Char(','));
    const QStringView payload = comma < 0 ? QStringView(dataUrl) : QStringView(dataUrl).mid(comma + 1);
    // Base64 grows by 4/3: a longer text holds more than an attachment may.
    if (payload.size() > (kMaxImageBytes + 2) / 3 * 4 + 4) return {};
    const auto decoded = QByteArray::fromBase64Encoding(payload.toLatin1());
    if (!decoded) return {};
    return decoded.decoded.size() > kMaxImageBytes ? QByteArray() : decoded.decoded;
}

// Decodes in the calling thread and without a PictureBudget, unlike decodeThumbnail(). The image
// is null when the address yields no bytes.
QImage imageOfDataUrl(const QString &dataUrl)
{
    QByteArray bytes = decodeDataUrl(dataUrl);
    if (bytes.isEmpty()) return {};
    ImageBounds bounds;
    bounds.maxSide = kMaxImageSide;
    return decodeBounded(bytes, bounds).image;
}

// Returns before the picture is ready. `into` is captured by reference and must therefore live as
// long as `view`; Thumbnail passes one of its own members. The address is captured by value, since
// the bytes are decoded from it later.
void decodeThumbnail(QWidget *view, const QString &dataUrl, int side, PictureBudget &pictures, ThumbnailPicture &into)
{
    PictureAsk ask;
    ask.drawn = QSize(side, side);
    ask.mode = Qt::KeepAspectRatioByExpanding;
    ask.bounds.maxSide = kMaxImageSide;
    pictures.decodeFor(view, [dataUrl] { return decodeDataUrl(dataUrl); }, ask, [view, &into](DecodedImage decoded) {
        // Set for a lack of budget alone, which is what the placeholder mark stands for. After
        // another refusal the pixmap stays null and just the ground is painted.
        into.spent = decoded.refusal == ImageRefusal::overBudget;
        if (!decoded.image.isNull()) {
            into.pixmap = QPixmap::fromImage(decoded.image);
            // Kept beside the pixmap so that the two are released together.
            into.hold = decoded.hold;
        }
        view->update();
    });
}

// --- the bubble ------------------------------------------------------------------

MessageBubble::MessageBubble(Clock &clock, ChatMessage message, BubbleLinkTap onLink, ImagePreview onPreview,
                             QWidget *parent, PictureBudget *pictures)
    : QWidget(parent), m_clock(clock), m_pictures(pictures), m_message(std::move(message)), m_onLink(std::move(onLink)), m_onPreview(std::move(onPreview))
{
    setObjectName(QStringLiteral("message-bubble"));
    // The column has to exist before build(), which fetches it with layout() and casts it to
    // QVBoxLayout. clear() empties it but leaves it in place for the next build().
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(6);
    build();
}

MessageBubble::~MessageBubble() = default;

void MessageBubble::clear()
{
    QLayout *column = layout();
    while (QLayoutItem *item = column->takeAt(0)) {
        if (QWidget *w = item->widget()) delete w;
        if (QLayout *l = item->layout()) {
            // A nested row is emptied before it is deleted, because deleting a layout leaves its
            // widgets alive. One level is enough for the rows build() makes. A stretch has no
            // widget, and deleting null does nothing. The row itself goes with `delete item`, as a
            // layout is its own item.
            while (QLayoutItem *inner = l->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    // These pointed to widgets that have just been deleted. setMessage() tests m_answer and
    // m_copy, and changeEvent() tests the thumbnail list, so stale values would be used there.
    m_answer = nullptr;
    m_copy = nullptr;
    m_chips = nullptr;
    m_textBox = nullptr;
    m_thumbs.clear();
}

void MessageBubble::build()
{
    auto *column = static_cast<QVBoxLayout *>(layout());
    if (m_message.role == QLatin1String("user")) {
        if (m_message.images && !m_message.images->isEmpty()) {
            auto *wrapHost = new QWidget(this);
            auto *wrap = new WrapLayout(wrapHost, 6, 6);
            wrap->setContentsMargins(0, 0, 0, 0);
            // The thumbnails sit at the end of the line, in the order they were attached.
            wrap->setLinesAtEnd(true);
            for (const QString &url : *m_message.images) {
                auto *thumb = new Thumbnail(url, kThumbSize, pictureBudgetOr(m_pictures, m_ownPictures), wrapHost);
                connect(thumb, &QAbstractButton::clicked, this, [this, url] {
                    if (m_onPreview) m_onPreview(url);
                });
                wrap->addWidget(thumb);
                m_thumbs.append(thumb);
            }
            column->addWidget(wrapHost);
        }
        // A message with images and blank text gets no empty box.
        if (!m_message.content.trimmed().isEmpty()) {
            auto *text = new UserText(m_message.content, this);
            m_textBox = text;
            // At the end of the line: the row follows the bubble's direction, whatever
            // the direction of the text inside the box.
            auto *row = new QHBoxLayout;
            row->setContentsMargins(0, 0, 0, 0);
            row->addStretch(1);
            row->addWidget(text);
            column->addLayout(row);
        }
        // m_answer stays null for a user message, so setMessage() takes the rebuilding path for
        // it.
        return;
    }
    const MarkdownBuilders builders{{QStringLiteral("code"), CodeHighlightBuilder(CodeHighlightBuilder::defaultBase(), 1.4)}};
    QPointer<MessageBubble> self(this);
    m_answer = new AnswerMarkdown(
        m_message.content, qvMarkdownStyle(),
        [self](const QString &text, const QString &href, const QString &) {
            // The callback gets the text before the address, while m_onLink takes the address
            // first. The QPointer guards against a bubble that is already gone.
            if (self && !href.isEmpty() && self->m_onLink) self->m_onLink(href, text);
        },
        builders, true, this);
    m_answer->followTheme([] { return qvMarkdownStyle(); });
    column->addWidget(m_answer);
    auto *tools = new QHBoxLayout;
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(6);
    // A blank answer has nothing to copy. setMessage() relies on this same condition to tell
    // whether the button has to appear or go.
    if (!m_message.content.trimmed().isEmpty()) {
        m_copy = new CopyAnswerButton(m_clock, m_message.content, QStringLiteral("copy_answer"), this);
        // At the start of the line also when no chips follow it.
        tools->addWidget(m_copy, 0, Qt::AlignTop | Qt::AlignLeading);
    }
    m_chips = new AssuranceChips(m_message, this);
    tools->addWidget(m_chips, 1);
    column->addLayout(tools);
}

void MessageBubble::setMessage(const ChatMessage &message)
{
    if (message == m_message) return;
    // Worked out before m_message is replaced, as it compares with the old message. When an answer
    // grows from "Hel" to "Hello" the widgets stay and take the new text; going from empty to "H"
    // rebuilds the bubble, because the copy button is missing.
    const bool sameShape = message.role == m_message.role && message.images == m_message.images && m_answer &&
                           message.verdict == m_message.verdict && message.confidence == m_message.confidence &&
                           message.modelUsed == m_message.modelUsed && bool(m_copy) == !message.content.trimmed().isEmpty();
    m_message = message;
    if (sameShape) {
        m_answer->setData(message.content);
        if (m_copy) m_copy->setText(message.content);
        return;
    }
    clear();
    build();
}

int MessageBubble::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

void MessageBubble::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Builds the thumbnails again for the new direction. Bubbles without thumbnails keep their
    // widgets.
    if (event->type() == QEvent::LayoutDirectionChange && !m_thumbs.isEmpty()) {
        clear();
        build();
    }
}

// --- chips -------------------------------------------------------------------------

AssuranceChips::AssuranceChips(const ChatMessage &message, QWidget *parent) : QWidget(parent), m_message(message)
{
    // Installed before build(), which fills whatever layout() returns.
    auto *wrap = new WrapLayout(this, 6, 6);
    wrap->setContentsMargins(0, 0, 0, 0);
    build();
}

void AssuranceChips::build()
{
    QLayout *wrap = layout();
    // Empties the row first, since build() also runs again on a change of language.
    while (QLayoutItem *item = wrap->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<AssuranceChip> chips = assuranceChips(m_message);
    // Without chips the row hides itself, so it takes no space in the bubble.
    setVisible(!chips.isEmpty());
    for (const AssuranceChip &chip : chips) {
        Glyph glyph = Glyph::infoCircle;
        bool good = false;
        switch (chip.kind) {
        case AssuranceKind::verdict: {
            const QString verdict = m_message.verdict.value_or(QString());
            // "verified" gets the check mark and the green colour, "revised" the bolt. A different
            // verdict, or none, gets the shield in the muted colour.
            good = verdict == QLatin1String("verified");
            glyph = good ? Glyph::check : verdict == QLatin1String("revised") ? Glyph::bolt : Glyph::shield;
            break;
        }
        case AssuranceKind::confidence: glyph = Glyph::gauge; break;
        case AssuranceKind::model: glyph = Glyph::asterisk; break;
        case AssuranceKind::mentor: glyph = Glyph::cap; break;
        }
        wrap->addWidget(new Chip(glyph, chipText(chip), good, this));
    }
}

QStringList AssuranceChips::texts() const
{
    QStringList out;
    for (const QObject *child : children())
        if (const auto *chip = dynamic_cast<const Chip *>(child)) out.append(chip->text());
    return out;
}

int AssuranceChips::heightForWidth(int width) const { return layout()->heightForWidth(width); }

void AssuranceChips::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The chips hold translated text from when they were made, so they are made again.
    if (event->type() == QEvent::LanguageChange) build();
}

// --- jump to latest -----------------------------------------------------------------

JumpToLatest::JumpToLatest(QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("jump-to-latest"));
    setCursor(Qt::PointingHandCursor);
    setToolTip(qv::tr(QStringLiteral("jump_to_latest")));
    setAccessibleName(qv::tr(QStringLiteral("jump_to_latest")));
    setFixedSize(36, 36);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void JumpToLatest::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A soft shadow under the raised button.
    p.setPen(Qt::NoPen);
    // The shadow sits 2 pixels lower than the button, which then covers all but its lower edge.
    // The surface is painted before the fill, so a fill with transparency shows the surface and
    // not the shadow.
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(2, 3, width() - 4, height() - 4));
    p.setBrush(AppTheme::color(AppTheme::colors().surface));
    p.drawEllipse(QRectF(2, 1, width() - 4, height() - 4));
    p.setBrush(AppTheme::color(AppTheme::qv().fill));
    p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
    // The half-pixel offset puts the one-pixel border on pixel centres, where it is drawn sharp.
    p.drawEllipse(QRectF(2.5, 1.5, width() - 5, height() - 5));
    p.setPen(QPen(AppTheme::color(AppTheme::colors().text), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Moved up by 1 to match the raised disc: with a height of 36 the disc runs from 1 to 33, so
    // its middle is at 17. The shaft then goes from 11 to 23 and the head meets its lower end.
    const QPointF c(width() / 2.0, height() / 2.0 - 1);
    p.drawLine(c + QPointF(0, -6), c + QPointF(0, 6));
    p.drawPolyline(QPolygonF{c + QPointF(-5, 1), c + QPointF(0, 6), c + QPointF(5, 1)});
}

void JumpToLatest::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        setToolTip(qv::tr(QStringLiteral("jump_to_latest")));
        setAccessibleName(qv::tr(QStringLiteral("jump_to_latest")));
    }
}

// --- image preview -------------------------------------------------------------------

namespace {

// A plain white cross, whatever the theme, because it lies on the preview's dark backdrop.
class PreviewClose : public QAbstractButton {
public:
    explicit PreviewClose(QWidget *parent) : QAbstractButton(parent)
    {
        setFixedSize(36, 36);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(11, 11), QPointF(25, 25));
        p.drawLine(QPointF(25, 11), QPointF(11, 25));
    }
};

}  // namespace

ImagePreviewDialog::ImagePreviewDialog(const QString &dataUrl, QWidget *parent, PictureBudget *pictures)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
{
    // Decoded on the window's picture workers: the backdrop shows at once, the
    // picture when it is read. It is kept at most at the size of the screen the
    // window is on, twice over for the zoom, and smaller when the window's pictures
    // hold most of their budget.
    PictureAsk ask;
    const QScreen *screen = parent && parent->window() ? parent->window()->screen() : QGuiApplication::primaryScreen();
    // Device pixels, so that a high-density screen gets a sharp picture: 1920 by 1080 at a ratio
    // of 2 is 3840 by 2160, and the size asked for is 7680 by 4320. Without a screen, 1920 by 1080
    // is assumed.
    const QSize screenPixels = screen ? screen->size() * screen->devicePixelRatio() : QSize(1920, 1080);
    ask.drawn = screenPixels * 2;
    ask.bounds.maxSide = kMaxImageSide;
    pictureBudgetOr(pictures, m_ownPictures)
        .decodeFor(this, [dataUrl] { return decodeDataUrl(dataUrl); }, ask, [this](DecodedImage decoded) {
            m_image = decoded.image;
            m_hold = decoded.hold;
            update();
        });
    setObjectName(QStringLiteral("image-preview"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The dialog deletes itself on closing, so it must be created with new and not be used after
    // that.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    if (parent && parent->window()) setGeometry(parent->window()->geometry());
    m_close = new PreviewClose(this);
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::accept);
}

ImagePreviewDialog::~ImagePreviewDialog() = default;

void ImagePreviewDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.88)));
    // Placed while painting, so the button keeps to the top right corner when the size changes.
    m_close->move(width() - m_close->width() - 12, 12);
    if (m_image.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The picture is fitted into 92 percent of the dialog, enlarged if it is small, then zoomed
    // about the centre and moved by the pan. In a dialog of 1000 by 800, an image of 2000 by 1000
    // is fitted to 920 by 460; at zoom 2 it is 1840 by 920 and starts at (-420, -60) plus the pan.
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()) * 0.92, Qt::KeepAspectRatio);
    const QSizeF shown = fitted * m_zoom;
    const QPointF origin = QPointF(width() - shown.width(), height() - shown.height()) / 2 + m_pan;
    p.drawImage(QRectF(origin, shown), m_image);
}

void ImagePreviewDialog::wheelEvent(QWheelEvent *event)
{
    // One step for a wheel event, however large its delta. Starting from 1.0, fifteen steps up
    // would give about 8.14, which is held at 8.0.
    const qreal step = event->angleDelta().y() > 0 ? 1.15 : 1 / 1.15;
    m_zoom = std::clamp(m_zoom * step, 0.5, 8.0);
    update();
}

void ImagePreviewDialog::mousePressEvent(QMouseEvent *event)
{
    m_press = event->position().toPoint();
    m_dragged = false;
}

void ImagePreviewDialog::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint now = event->position().toPoint();
    // Up to 4 pixels of movement still count as a click. A press at x = 100 moved to 103 does
    // nothing; at 106 the picture moves by 6 and m_press becomes 106, so later moves add their own
    // distance. m_dragged stays set until the next press, so after that even one pixel pans.
    if ((now - m_press).manhattanLength() > 4) m_dragged = true;
    if (!m_dragged) return;
    m_pan += QPointF(now - m_press);
    m_press = now;
    update();
}

void ImagePreviewDialog::mouseReleaseEvent(QMouseEvent *)
{
    // A click that did not turn into a drag closes the preview, on the picture as well as beside
    // it.
    if (!m_dragged) accept();
}

void ImagePreviewDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape ends with accept(), like a click or the close button, where QDialog itself would call
    // reject().
    if (event->key() == Qt::Key_Escape) accept();
    else QDialog::keyPressEvent(event);
}

}  // namespace qv
