/*
 * Draws the chat input area and turns what the user does there into signals; sending, stopping and
 * picking files are left to whoever listens. State comes in through setInputs, which stores a
 * snapshot and rebuilds the rows above the box from it, while the typed text lives in the
 * QTextEdit and goes out through textEdited. An event filter on that input handles Enter, paste,
 * focus and resize. The buttons and the box are small painted widgets private to the unnamed
 * namespace; Composer keeps them as base-class pointers and casts back when it needs their own
 * methods.
 */
#include "ui/chat/composer.h"

#include "i18n/tr.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/quiet_spinner.h"
#include "ui/run/status_parts.h"
#include "ui/run/typed_direction.h"
#include "ui/run/wrap_layout.h"
#include "ui/widgets/bounded_image.h"
#include "ui/widgets/client_style.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/panel_parts.h"
#include "ui/widgets/qv_theme.h"
#include "ui/widgets/tab_order.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWidgetAction>

namespace qv {

namespace {

const QColor kBlue(0x25, 0x63, 0xEB);
const QColor kFocus(0x3B, 0x82, 0xF6);
const QColor kAmber(0xD2, 0x99, 0x22);

QColor withAlpha(QColor c, qreal a)
{
    c.setAlphaF(c.alphaF() * a);
    return c;
}

// Looks the theme colour up at the moment of the call. Code that stores the result has to ask
// again after a theme change.
QColor muted(qreal a = 1.0) { return withAlpha(AppTheme::color(AppTheme::qv().muted), a); }

// The rounded box around the input, its border blue while the input has focus;
// the border and its glow fade between the two looks.
class ComposerBox : public QWidget {
public:
    explicit ComposerBox(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("composer-box"));
        // The overload without arguments has to be picked by hand because QWidget::update has
        // several. A repaint is enough here, since paintEvent reads the theme colours afresh.
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
        m_fade.setDuration(Composer::kFocusFadeMs);
        m_fade.setStartValue(0.0);
        m_fade.setEndValue(1.0);
        // The animation runs over 0 to 1 and each step lands in m_level, the one number paintEvent
        // uses to place the look between resting and focused.
        connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            m_level = v.toReal();
            update();
        });
    }
    void setFocused(bool focused)
    {
        // Asking for the state already held leaves a running fade alone.
        if (focused == m_focused) return;
        m_focused = focused;
        m_fade.stop();
        m_fade.setDirection(focused ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
        // Start from where the look is now, so a quick refocus does not jump.
        m_fade.setCurrentTime(int(m_level * m_fade.duration()));
        m_fade.start();
    }
    bool focused() const { return m_focused; }
    // 0: the resting look, 1: the focused look.
    qreal focusLevel() const { return m_level; }
    const QVariantAnimation &fade() const { return m_fade; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The inset puts the one-pixel border on half-pixel centres, where it draws sharp, and
        // leaves room for the glow: its 4-wide pen on a rectangle grown by 1 reaches 3 beyond the
        // box.
        const QRectF box = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
        if (m_level > 0) {
            // Drawn before the box, so the panel fill below covers the inner part of this stroke
            // and the glow shows outside the border.
            p.setPen(QPen(withAlpha(kFocus, 0.15 * m_level), 4));
            p.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 17, 17);
        }
        const QColor rest = AppTheme::color(AppTheme::qv().border);
        const QColor focus = withAlpha(kFocus, 0.5);
        // Linear blend by the fade level, applied to alpha as well as to red, green and blue: from
        // a resting alpha of 1 to the focused 0.5, level 0.5 gives 0.75.
        const auto mix = [this](qreal a, qreal b) { return a + (b - a) * m_level; };
        const QColor border = QColor::fromRgbF(float(mix(rest.redF(), focus.redF())), float(mix(rest.greenF(), focus.greenF())),
                                               float(mix(rest.blueF(), focus.blueF())),
                                               float(mix(rest.alphaF(), focus.alphaF())));
        p.setPen(QPen(border, 1));
        p.setBrush(AppTheme::color(AppTheme::qv().panel));
        p.drawRoundedRect(box, 16, 16);
    }

private:
    bool m_focused = false;
    qreal m_level = 0;
    QVariantAnimation m_fade;
};

// A square icon button of the toolbar (plus, withdraw, close badges).
class IconButton : public QAbstractButton {
public:
    // Inside this class the name Glyph means this enum and hides the line-icon Glyph that infoRow
    // and the plus menu use.
    enum class Glyph { plus, close, stop };
    IconButton(Glyph glyph, int side, int iconSize, QWidget *parent)
        : QAbstractButton(parent), m_glyph(glyph), m_side(side), m_icon(iconSize)
    {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(side, side);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    // Swaps the icon for a spinner and back. It changes the drawing only; a caller that wants
    // clicks refused must disable the button too, as setInputs does.
    void setBusy(bool busy)
    {
        // The spinner pointer doubles as the busy flag, so it must be null whenever no spinner
        // exists. Repeated calls with the same state then neither stack spinners nor delete twice.
        if (busy == bool(m_spinner)) return;
        if (busy) {
            m_spinner = new QuietSpinner(14, 2, std::nullopt, this);
            // Centred by hand, as the button has no layout: in the 32-pixel plus button the
            // 14-pixel spinner sits at 9, 9.
            m_spinner->move((width() - 14) / 2, (height() - 14) / 2);
            m_spinner->show();
        } else {
            delete m_spinner;
            m_spinner = nullptr;
        }
        update();
    }

protected:
    void enterEvent(QEnterEvent *) override { m_hover = true, update(); }
    void leaveEvent(QEvent *) override { m_hover = false, update(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (m_hover && isEnabled()) {
            p.setPen(Qt::NoPen);
            p.setBrush(AppTheme::color(AppTheme::qv().fill));
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        // The hover fill above is still painted while busy; the icon is left out because the
        // spinner child takes its place.
        if (m_spinner) return;
        const QColor c = isEnabled() ? muted() : muted(0.4);
        p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
        const QPointF mid(width() / 2.0, height() / 2.0);
        const qreal r = m_icon / 2.0;
        if (m_glyph == Glyph::plus) {
            p.drawLine(mid - QPointF(r, 0), mid + QPointF(r, 0));
            p.drawLine(mid - QPointF(0, r), mid + QPointF(0, r));
        } else if (m_glyph == Glyph::close) {
            // A diagonal is √2 longer than its side, so 0.7 makes the arms of the cross about as
            // long as those of the plus: with r = 7, k is 4.9 and each arm is about 6.9.
            const qreal k = r * 0.7;
            p.drawLine(mid + QPointF(-k, -k), mid + QPointF(k, k));
            p.drawLine(mid + QPointF(k, -k), mid + QPointF(-k, k));
        }
    }

private:
    Glyph m_glyph;
    int m_side;
    int m_icon;
    bool m_hover = false;
    QuietSpinner *m_spinner = nullptr;
};

// The small close button of a waiting follow-up or the queued turn.
IconButton *withdrawButton(QWidget *parent, std::function<void()> action)
{
    auto *b = new IconButton(IconButton::Glyph::close, 26, 14, parent);
    b->setToolTip(qv::tr(QStringLiteral("withdraw_waiting")));
    // An empty action is allowed and gives a disabled button without a connection. rebuildRows
    // uses that for a follow-up whose withdrawal has already been asked for.
    b->setEnabled(bool(action));
    if (action) QObject::connect(b, &QAbstractButton::clicked, b, std::move(action));
    return b;
}

// Send: a 36 × 36 rounded square, filled blue when ready.
class SendButton : public QAbstractButton {
public:
    explicit SendButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("composer-send"));
        setFixedSize(36, 36);
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        // Margins of 10 on each side of the 36-pixel button leave 16 × 16, the fixed size of
        // SendMark.
        row->setContentsMargins(10, 10, 10, 10);
        m_mark = new SendMark(muted(0.7), this);
        row->addWidget(m_mark);
        setToolTip(qv::tr(QStringLiteral("send")));
        setAccessibleName(qv::tr(QStringLiteral("send")));
        // The mark stores its colour instead of looking it up, so a theme change has to hand it a
        // new one. The readiness is unchanged then, which is why the call is forced past the early
        // return in setReady.
        connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { setReady(m_ready, true); });
    }
    // Changes the look only. The button stays enabled when not ready, so a click still goes out as
    // sendRequested.
    void setReady(bool ready, bool force = false)
    {
        if (ready == m_ready && !force) return;
        m_ready = ready;
        m_mark->setColour(ready ? QColor(0xF0, 0xF0, 0xF0) : muted(0.7));
        update();
    }
    bool ready() const { return m_ready; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (m_ready) {
            p.setPen(Qt::NoPen);
            p.setBrush(kBlue);
        } else {
            p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
            p.setBrush(withAlpha(AppTheme::color(AppTheme::qv().fill), 0.6));
        }
        p.drawRoundedRect(box, 10, 10);
    }

private:
    SendMark *m_mark;
    bool m_ready = false;
};

// Stop: a text button with a stop square, 36 high.
class StopButton : public QAbstractButton {
public:
    explicit StopButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("composer-stop"));
        setCursor(Qt::PointingHandCursor);
        setFont(uiFont(13, QFont::Medium));
        retranslate();
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    void retranslate()
    {
        setText(qv::tr(QStringLiteral("stop")));
        setToolTip(qv::tr(QStringLiteral("stop")));
        updateGeometry();
    }
    // From the leading edge: 12 of margin, the 10-pixel square, a gap of 6, the text, then 14 of
    // margin. A text 30 wide gives 72. paintEvent places things by the same numbers, so change
    // both together.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 12 + 10 + 6 + 14, 36}; }

protected:
    void enterEvent(QEnterEvent *) override { m_hover = true, update(); }
    void leaveEvent(QEvent *) override { m_hover = false, update(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (m_hover) {
            p.setPen(Qt::NoPen);
            p.setBrush(AppTheme::color(AppTheme::qv().fill));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QColor c = AppTheme::color(AppTheme::colors().text);
        // Painting is not mirrored by Qt, so right-to-left is worked out here: at a width of 72
        // the square starts at 50 and ends at 60, 12 from the right edge.
        const QRectF square(rtl ? width() - 12 - 10 : 12, (height() - 10) / 2.0, 10, 10);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(square, 2, 2);
        p.setPen(c);
        // At a width of 72 the label area is 37 wide, from 28 to 65, or from 7 to 44 in
        // right-to-left, which keeps the gap of 6 to the square. It is 7 wider than a 30-pixel
        // text, so rounding does not cut the label.
        const QRectF label(rtl ? 7 : 12 + 10 + 6, 0, width() - 12 - 10 - 6 - 7, height());
        // AlignAbsolute stops Qt from swapping left and right by layout direction; the side has
        // already been chosen here.
        p.drawText(label, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), text());
    }

private:
    bool m_hover = false;
};

// A keyboard hint: the key in a small bordered box, then its label.
QWidget *keyHint(const QString &symbol, const QString &labelKey, QWidget *parent, QList<QWidget *> &labels)
{
    auto *w = new QWidget(parent);
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto *key = new ThemedText(mutedColour(), uiFont(10), w);
    key->setText(symbol);
    key->setContentsMargins(4, 0, 4, 0);
    key->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 3px;"));
    auto *label = new ThemedText(mutedColour(0.8), uiFont(10.5), w);
    label->setText(qv::tr(labelKey));
    // The translation key travels with the label, so Composer::retranslate can look its text up
    // again without knowing which label it is.
    label->setProperty("qv-key", labelKey);
    // The caller's list collects only the label. The key symbol is the same in each language and
    // is left out.
    labels.append(label);
    row->addWidget(key);
    row->addWidget(label);
    return w;
}

// One row in the list above the box: an icon, texts and an optional button.
QWidget *infoRow(QWidget *parent, const QString &key, std::optional<Glyph> icon, QColor iconColour,
                 const QStringList &texts, const QList<ColourFn> &colours, QWidget *trailing, bool boxed,
                 QColor boxFill = {})
{
    auto *row = new QWidget(parent);
    row->setObjectName(key);
    // boxFill matters only for a boxed row. Left at its default it is an invalid QColor, which
    // selects the theme's fill; HexArgb keeps the alpha, so a translucent tint such as the amber
    // one stays translucent.
    if (boxed) {
        row->setAttribute(Qt::WA_StyledBackground);
        row->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 10px; }")
                               .arg(key, boxFill.isValid() ? boxFill.name(QColor::HexArgb)
                                                           : AppTheme::color(AppTheme::qv().fill).name(QColor::HexArgb)));
    }
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 6, 6);
    layout->setSpacing(8);
    if (icon) layout->addWidget(new GlyphView(*icon, 14, [iconColour] { return iconColour; }, row), 0, Qt::AlignTop);
    // Colours are matched to texts by position, and a text without a colour of its own falls back
    // to the body colour.
    for (int i = 0; i < texts.size(); ++i) {
        auto *t = new ThemedText(colours.value(i, bodyColour()), uiFont(13), row);
        // These texts include what the user typed, so markup in them is shown as written instead
        // of being rendered.
        t->setTextFormat(Qt::PlainText);
        t->setWordWrap(true);
        t->setText(texts[i]);
        // The first text takes the spare width and pushes later texts and the trailing widget to
        // the far end.
        layout->addWidget(t, i == 0 ? 1 : 0);
    }
    if (trailing) {
        // Callers may pass a button made without a parent; from here the row owns it and it goes
        // when the row goes.
        trailing->setParent(row);
        layout->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

// A 54 × 54 attached image with its close badge.
class AttachedThumb : public QWidget {
public:
    // The picture is decoded at the size it is drawn, on the window's picture workers.
    AttachedThumb(const QString &dataUrl, std::function<void()> remove, PictureBudget &pictures, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("attached-image"));
        // The extra 8 pixels over the 54-pixel picture let the badge stand out at the corner: the
        // picture box covers x 0 to 54 and y 8 to 62, the badge x 44 to 62 and y 0 to 18.
        setFixedSize(62, 62);
        decodeThumbnail(this, dataUrl, 54, pictures, m_picture);
        m_badge = new IconButton(IconButton::Glyph::close, 18, 10, this);
        m_badge->setObjectName(QStringLiteral("remove-image"));
        connect(m_badge, &QAbstractButton::clicked, this, std::move(remove));
    }

protected:
    void resizeEvent(QResizeEvent *) override { m_badge->move(width() - m_badge->width(), 0); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        const QRectF box(0, 8, 54, 54);
        clip.addRoundedRect(box, 8, 8);
        // The rounded clip applies to the picture alone. It has to be lifted before the badge's
        // circle is drawn, as that reaches beyond the picture box.
        p.save();
        p.setClipPath(clip);
        p.fillRect(box, AppTheme::color(AppTheme::qv().fill));
        const QPixmap &pixmap = m_picture.pixmap;
        // With no pixmap there are two cases: until m_picture is marked spent the plain fill
        // shows, afterwards the placeholder does.
        if (!pixmap.isNull())
            p.drawPixmap(QPointF(box.left() + (54 - pixmap.width()) / 2.0, box.top() + (54 - pixmap.height()) / 2.0),
                         pixmap);
        else if (m_picture.spent)
            paintPicturePlaceholder(p, box);
        p.restore();
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::color(AppTheme::colors().surface));
        // The badge is a child and paints on top of this widget, so its backing is drawn here.
        // Without the circle the thin cross would lie straight on the picture.
        p.drawEllipse(QRectF(m_badge->geometry()).adjusted(1, 1, -1, -1));
    }

private:
    ThumbnailPicture m_picture;
    IconButton *m_badge;
};

}  // namespace

// --- SendMark --------------------------------------------------------------------

SendMark::SendMark(QColor colour, QWidget *parent) : QWidget(parent), m_colour(colour)
{
    setFixedSize(16, 16);
    // Mouse events pass through to the button around the mark; otherwise a click on the icon
    // itself would not reach it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SendMark::setColour(const QColor &colour)
{
    if (colour == m_colour) return;
    m_colour = colour;
    update();
}

void SendMark::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal k = 16.0 / 24.0;
    // Maps a 24-unit drawing grid onto the 16 pixels and mirrors x for right-to-left: the tip at x
    // = 22 lands at 14.67, or at 1.33 when mirrored.
    const auto pt = [rtl, k](qreal x, qreal y) { return QPointF((rtl ? 24 - x : x) * k, y * k); };
    p.setPen(QPen(m_colour, 1.8 * k, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(pt(22, 2), pt(11, 13));
    // The polygon closes itself into the plane's outline. The line before it is the fold from the
    // tip to the inner corner.
    p.drawPolygon(QPolygonF{pt(22, 2), pt(15, 22), pt(11, 13), pt(2, 9)});
}

// --- Composer ----------------------------------------------------------------------

Composer::Composer(QWidget *parent, PictureBudget *pictures) : QWidget(parent), m_pictures(pictures)
{
    setObjectName(QStringLiteral("composer"));
    setMaximumWidth(kMaxWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 4, 16, 12);
    column->setSpacing(6);

    // Top to bottom the column holds this slot, the info rows and the input box. The slots are
    // empty containers with a layout of their own; nothing is put into them here.
    m_paletteSlot = new QWidget(this);
    m_paletteSlot->setObjectName(QStringLiteral("palette-slot"));
    auto *paletteLayout = new QVBoxLayout(m_paletteSlot);
    paletteLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_paletteSlot);

    m_rowsHost = new QWidget(this);
    m_rows = new QVBoxLayout(m_rowsHost);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(6);
    column->addWidget(m_rowsHost);

    auto *box = new ComposerBox(this);
    m_box = box;
    auto *inner = new QVBoxLayout(box);
    inner->setContentsMargins(14, 10, 10, 8);
    inner->setSpacing(6);

    m_input = new QTextEdit(box);
    m_input->setObjectName(QStringLiteral("composer-input"));
    // Pasted text loses its formatting, so what is shown matches what toPlainText hands out.
    m_input->setAcceptRichText(false);
    m_input->setFrameShape(QFrame::NoFrame);
    m_input->setFont(uiFont(kInputTextPx));
    // Tab leaves the input for the next control, so a tab character cannot be typed.
    m_input->setTabChangesFocus(true);
    // Its box is drawn focused while it has the keyboard.
    m_input->setProperty(kOwnFocusMarkProperty, true);
    m_input->viewport()->setAutoFillBackground(false);
    m_input->setAttribute(Qt::WA_TranslucentBackground);
    m_input->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    m_input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // From here on eventFilter sees the input's events before the input does, which is how Enter
    // can send instead of breaking the line.
    m_input->installEventFilter(this);
    m_direction = new TypedDirection(m_input, TypedDirection::applyTo(m_input), this);
    // Has to come before the connection below: QTextEdit reports format changes as textChanged
    // too, and the handler uses the send button, which does not exist yet.
    applyLineHeight();
    // Height and send look follow each change, including those from setText. Only textEdited is
    // held back then, so it reports the user's edits and not the program's own.
    connect(m_input, &QTextEdit::textChanged, this, [this] {
        fitInputHeight();
        refreshSend();
        if (!m_settingText) Q_EMIT textEdited(m_input->toPlainText());
    });
    inner->addWidget(m_input);

    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    auto *chips = new QWidget(box);
    auto *wrap = new WrapLayout(chips, 4, 4);
    wrap->setContentsMargins(0, 0, 0, 0);
    auto *plus = new IconButton(IconButton::Glyph::plus, 32, 14, chips);
    plus->setObjectName(QStringLiteral("composer-plus"));
    m_plus = plus;
    connect(plus, &QAbstractButton::clicked, this, &Composer::openPlusMenu);
    wrap->addWidget(plus);
    m_micSlot = new QWidget(chips);
    m_micSlot->setObjectName(QStringLiteral("mic-slot"));
    auto *micLayout = new QHBoxLayout(m_micSlot);
    micLayout->setContentsMargins(0, 0, 0, 0);
    m_micSlot->hide();
    wrap->addWidget(m_micSlot);
    m_chipSlot = new QWidget(chips);
    m_chipSlot->setObjectName(QStringLiteral("chip-slot"));
    // The chips wrap among themselves: a narrow composer (the smallest window with
    // the artifact panel open) puts them on more lines rather than cutting them.
    auto *chipLayout = new WrapLayout(m_chipSlot, 4, 4);
    chipLayout->setContentsMargins(0, 0, 0, 0);
    wrap->addWidget(m_chipSlot);
    // Aligned to the bottom so that when the chips wrap onto more lines, the plus and chips grow
    // upwards beside buttons that stay on the lowest line.
    toolbar->addWidget(chips, 1, Qt::AlignBottom);
    m_meterSlot = new QWidget(box);
    m_meterSlot->setObjectName(QStringLiteral("meter-slot"));
    (new QHBoxLayout(m_meterSlot))->setContentsMargins(0, 0, 0, 0);
    // Hidden, the slot takes neither width nor spacing in the toolbar.
    m_meterSlot->hide();
    toolbar->addWidget(m_meterSlot, 0, Qt::AlignBottom);
    auto *stop = new StopButton(box);
    m_stop = stop;
    stop->hide();
    connect(stop, &QAbstractButton::clicked, this, &Composer::stopRequested);
    toolbar->addWidget(stop, 0, Qt::AlignBottom);
    auto *send = new SendButton(box);
    m_send = send;
    // With a turn queued the send road refuses and says why; the text stays.
    connect(send, &QAbstractButton::clicked, this, &Composer::sendRequested);
    toolbar->addWidget(send, 0, Qt::AlignBottom);
    inner->addLayout(toolbar);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(6);
    auto *notice = new ThemedText(mutedColour(0.8), uiFont(11), box);
    notice->setProperty("qv-key", QStringLiteral("ai_notice"));
    m_hintLabels.append(notice);
    notice->setText(qv::tr(QStringLiteral("ai_notice")));
    footer->addWidget(notice, 1);
    // The key hints keep their own height beside a footer text that wraps.
    footer->addWidget(keyHint(QStringLiteral("↵"), QStringLiteral("composer_to_send"), box, m_hintLabels), 0, Qt::AlignVCenter);
    auto *dot = new ThemedText(mutedColour(0.8), uiFont(10.5), box);
    dot->setText(QStringLiteral("·"));
    footer->addWidget(dot, 0, Qt::AlignVCenter);
    footer->addWidget(keyHint(QStringLiteral("⇧↵"), QStringLiteral("composer_new_line"), box, m_hintLabels), 0,
                      Qt::AlignVCenter);
    inner->addLayout(footer);
    column->addWidget(box);

    // These calls come last because together they touch the input, the buttons, the hint labels
    // and the row layout, all of which must exist by now.
    retranslate();
    fitInputHeight();
    rebuildRows();
    refreshSend();
}

Composer::~Composer() = default;

QString Composer::text() const { return m_input->toPlainText(); }

// The cast holds because the constructor stores a ComposerBox in m_box; keep the two in step. The
// same goes for m_send, m_stop and m_plus and their classes.
qreal Composer::boxFocusLevel() const { return static_cast<ComposerBox *>(m_box)->focusLevel(); }

void Composer::setText(const QString &text)
{
    // Setting the same text again would throw away the undo history and move the cursor to the
    // end, so it is skipped. That matters when the owner echoes back what was just typed.
    if (text == m_input->toPlainText()) return;
    // The flag has to stay up until after applyLineHeight, since that change of format raises
    // textChanged as well and would otherwise go out as an edit by the user.
    m_settingText = true;
    m_input->setPlainText(text);
    applyLineHeight();
    m_input->moveCursor(QTextCursor::End);
    m_settingText = false;
}

void Composer::applyLineHeight()
{
    // Lines typed or pasted later take the format of the line they start from; a
    // new text replaces the blocks, so it is applied again there. Not an edit the
    // user could undo.
    QTextDocument *doc = m_input->document();
    const bool undo = doc->isUndoRedoEnabled();
    // Switching the history off also empties it. Both callers run on a fresh text, where nothing
    // is lost; called in the middle of typing, this would take the user's undo steps away.
    doc->setUndoRedoEnabled(false);
    QTextCursor all(doc);
    all.select(QTextCursor::Document);
    QTextBlockFormat f;
    f.setLineHeight(kInputLinePx, QTextBlockFormat::FixedHeight);
    // Merging sets the line height and leaves other block properties, such as direction and
    // alignment, as they are.
    all.mergeBlockFormat(f);
    doc->setUndoRedoEnabled(undo);
}

int Composer::inputLineHeight() const
{
    // Reads the first block only, which a document has even when empty, as applyLineHeight gives
    // the blocks the same format. Without a fixed height it falls back to the font's line spacing.
    const QTextBlockFormat f = m_input->document()->begin().blockFormat();
    return f.lineHeightType() == QTextBlockFormat::FixedHeight ? int(f.lineHeight()) : QFontMetrics(m_input->font()).lineSpacing();
}

// Text of nothing but spaces or line breaks does not count, and a queued turn blocks readiness
// whatever is typed. This steers only the look of the button: clicks and Enter emit sendRequested
// regardless, so the receiver has to check for itself.
bool Composer::sendReady() const { return !m_inputs.queued && !m_input->toPlainText().trimmed().isEmpty(); }

void Composer::refreshSend() { static_cast<SendButton *>(m_send)->setReady(sendReady()); }

// Estimates the lines from text widths instead of asking the document layout. Each block counts
// its width divided by the usable width, rounded up, and at least 1: at 300 usable pixels, blocks
// 650, 0 and 100 wide give 3 + 1 + 1 = 5 lines.
void Composer::fitInputHeight()
{
    const QFontMetrics fm(m_input->font());
    int lines = 0;
    // The input's own width: on its resize the viewport has not taken the new one yet.
    const int scrollBar = m_input->verticalScrollBar()->isVisible() ? m_input->verticalScrollBar()->width() : 0;
    // The floor of 50 keeps the divisor positive while the input is still very narrow or has not
    // been laid out.
    const int width = std::max(50, m_input->contentsRect().width() - scrollBar - 8);
    for (QTextBlock b = m_input->document()->begin(); b.isValid(); b = b.next())
        lines += std::max(1, int(std::ceil(fm.horizontalAdvance(b.text()) / qreal(width))));
    // An empty input shows its placeholder whole, on as many lines as it takes.
    if (m_input->document()->isEmpty() && !m_input->placeholderText().isEmpty())
        lines = std::max(lines, int(std::ceil(fm.horizontalAdvance(m_input->placeholderText()) / qreal(width))));
    // Beyond seven lines the input stops growing and scrolls instead.
    lines = std::clamp(lines, 1, 7);
    const int height = std::max(52, lines * kInputLinePx + 14);
    // A new height makes the input send a Resize, and eventFilter calls this method again. Setting
    // the height only when it differs lets that loop come to rest.
    if (m_input->height() != height) m_input->setFixedHeight(height);
}

void Composer::setInputs(const ComposerInputs &inputs)
{
    // The first call goes through even if its inputs equal the default ones, so the widgets are
    // brought into line once; later equal snapshots cost nothing and leave the rows, with any
    // focus in them, alone.
    if (!m_firstInputs && inputs == m_inputs) return;
    m_firstInputs = false;
    // Stored before the calls below, because rebuildRows and refreshSend read m_inputs and take no
    // arguments.
    m_inputs = inputs;
    m_stop->setVisible(inputs.working);
    static_cast<IconButton *>(m_plus)->setBusy(inputs.uploading);
    // The spinner alone would not stop a click, so the plus menu is also barred while an upload
    // runs.
    m_plus->setEnabled(!inputs.uploading);
    rebuildRows();
    refreshSend();
}

void Composer::rebuildRows()
{
    // A control of a row that goes had the keyboard: it goes back to the input.

    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // A rebuild can start inside the clicked signal of a button in one of these rows, so the
        // widget must outlive that signal. The layout item has no such tie and is deleted at once.
        // Old widgets are out of m_rows by then, and control() does not find them.
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    const ComposerInputs &in = m_inputs;
    // With images switched off, the attached ones are not shown even if the snapshot still holds
    // some.
    if (in.imagesOn && !in.images.isEmpty()) {
        auto *host = new QWidget(m_rowsHost);
        host->setObjectName(QStringLiteral("attached-images"));
        auto *wrap = new WrapLayout(host, 6, 6);
        wrap->setContentsMargins(0, 0, 0, 0);
        // Each remove button keeps its position in the list. The number stays right because a
        // changed list arrives through setInputs, which builds the thumbnails anew.
        for (int i = 0; i < in.images.size(); ++i)
            wrap->addWidget(new AttachedThumb(in.images[i], [this, i] { Q_EMIT removeImage(i); }, pictureBudgetOr(m_pictures, m_ownPictures), host));
        m_rows->addWidget(host);
    }
    if (!in.docs.isEmpty()) {
        auto *host = new QWidget(m_rowsHost);
        host->setObjectName(QStringLiteral("attached-docs"));
        auto *wrap = new WrapLayout(host, 6, 6);
        wrap->setContentsMargins(0, 0, 0, 0);
        for (const QJsonObject &doc : in.docs) {
            // A document without a name, or with one that is not a string, yields an empty label;
            // the chip and its button are still there to remove it.
            const QString name = doc.value(QStringLiteral("name")).toString();
            auto *chip = new QWidget(host);
            chip->setObjectName(QStringLiteral("doc-chip"));
            auto *row = new QHBoxLayout(chip);
            row->setContentsMargins(8, 2, 2, 2);
            row->setSpacing(6);
            row->addWidget(new GlyphView(Glyph::document, 14, mutedColour(), chip));
            auto *label = new ElidedText(bodyColour(), uiFont(13), chip);
            label->setText(name);
            label->setMaximumWidth(180);
            row->addWidget(label);
            // Unlike images, a document is reported as its whole JSON object, copied into the
            // handler, and not by its position.
            row->addWidget(withdrawButton(chip, [this, doc] { Q_EMIT removeDoc(doc); }));
            wrap->addWidget(chip);
        }
        m_rows->addWidget(host);
    }
    if (in.stalled) {
        // Created without a parent; infoRow adopts it. It emits the same stopRequested as the
        // toolbar's stop button.
        auto *stop = new PanelButton(PanelButton::Look::text, qv::tr(QStringLiteral("stalled_stop")));
        connect(stop, &QAbstractButton::clicked, this, &Composer::stopRequested);
        m_rows->addWidget(infoRow(m_rowsHost, QStringLiteral("stalled-notice"), Glyph::warning, kAmber,
                                  {qv::tr(QStringLiteral("stalled_notice"), {TrArg(QStringLiteral("mins"), in.stalledMins)})},
                                  {bodyColour()}, stop, true, withAlpha(kAmber, 0.14)));
    }
    if (in.historyUnsent)
        m_rows->addWidget(infoRow(m_rowsHost, QStringLiteral("history-notice"), Glyph::infoCircle, muted(),
                                  {qv::tr(QStringLiteral("history_not_sent"))}, {bodyColour()}, nullptr, false));
    for (const FollowupRow &row : in.followups) {
        // Only follow-ups still waiting and not yet read appear here. One that is waiting but
        // already read is skipped and gets its row in the loop further down while work goes on.
        if (row.state != FollowupState::waiting || row.withdraw == FollowupWithdraw::read) continue;
        // Copied because row refers into m_inputs, which the next setInputs overwrites, while the
        // button's handler needs the id later.
        const QString id = row.id;
        const bool asking = row.withdraw == FollowupWithdraw::asking;
        // While a withdrawal is being asked for, the empty function gives a greyed button, so the
        // same follow-up cannot be withdrawn twice.
        auto *button = withdrawButton(nullptr, asking ? std::function<void()>() : [this, id] { Q_EMIT withdrawFollowup(id); });
        m_rows->addWidget(infoRow(m_rowsHost, QStringLiteral("followup-waiting:") + id, Glyph::clock, muted(),
                                  {row.text, qv::tr(QStringLiteral("followup_waiting"))}, {bodyColour(), mutedColour()},
                                  button, true));
    }
    // The already-read rows have no button, as there is nothing left to take back, and they
    // disappear when the work ends.
    if (in.working) {
        for (const FollowupRow &row : in.followups) {
            if (row.withdraw != FollowupWithdraw::read) continue;
            m_rows->addWidget(infoRow(m_rowsHost, QStringLiteral("followup-already-read:") + row.id, Glyph::check,
                                      muted(), {row.text, qv::tr(QStringLiteral("followup_already_read"))},
                                      {mutedColour(), mutedColour()}, nullptr, true));
        }
    }
    if (in.queued) {
        auto *row = infoRow(m_rowsHost, QStringLiteral("queued-turn"), std::nullopt, {}, {in.queuedText},
                            {mutedColour()}, nullptr, true);
        // The cast relies on infoRow giving its row a QHBoxLayout. The finished row reads:
        // spinner, text, attachment count, state, send, withdraw, with spinner and send excluding
        // each other.
        auto *layout = static_cast<QHBoxLayout *>(row->layout());
        // A held turn is not about to start, so it gets no spinner. Index 0 puts the spinner ahead
        // of the text that infoRow already added.
        if (!in.queuedHeld) layout->insertWidget(0, new QuietSpinner(12, 2, std::nullopt, row), 0, Qt::AlignVCenter);
        if (in.queuedAttached > 0) {
            auto *count = new ThemedText(mutedColour(), uiFont(12), row);
            count->setObjectName(QStringLiteral("queued-attached"));
            count->setText(QStringLiteral("📎 ") + qv::tr(QStringLiteral("queued_attached"), {TrArg(QStringLiteral("n"), in.queuedAttached)}));
            layout->addWidget(count);
        }
        auto *next = new ThemedText(mutedColour(), uiFont(12), row);
        next->setObjectName(QStringLiteral("queued-state"));
        next->setText(qv::tr(in.queuedHeld ? QStringLiteral("queued_held") : QStringLiteral("queued_next")));
        layout->addWidget(next);
        if (in.queuedHeld) {
            // Nothing runs before it any more: it goes when the user says so.
            auto *send = new PanelButton(PanelButton::Look::text, qv::tr(QStringLiteral("send")), std::nullopt, row);
            send->setObjectName(QStringLiteral("queued-send"));
            connect(send, &QAbstractButton::clicked, this, [this] {
                Q_EMIT sendQueued();
            });
            layout->addWidget(send);
        }
        layout->addWidget(withdrawButton(row, [this] {
            Q_EMIT withdrawQueued();
        }));
        m_rows->addWidget(row);
    }
    // An empty host is hidden so that the column leaves no gap for it above the box.
    m_rowsHost->setVisible(m_rows->count() > 0);
    // Freshly made widgets join the end of Qt's focus chain, so the Tab order has to be set again
    // after each rebuild.
    orderTabs();
}

void Composer::orderTabs() { orderTabsAsDrawn(this); }

// Finds a control by name: the fixed ones first, then each row and what lies inside it, from the
// top. Names that repeat, such as remove-image, yield the first match; an unknown name yields
// null.
QWidget *Composer::control(const QString &key) const
{
    if (key == QLatin1String("composer-send")) return m_send;
    // isVisible is false while the window itself is not shown, whereas isHidden looks at the
    // button's own state. The second test therefore still finds a stop button that will appear
    // with its window.
    if (key == QLatin1String("composer-stop")) return m_stop->isVisible() || !m_stop->isHidden() ? m_stop : nullptr;
    if (key == QLatin1String("composer-box")) return m_box;
    if (key == QLatin1String("composer-plus")) return m_plus;
    for (int i = 0; i < m_rows->count(); ++i) {
        QWidget *w = m_rows->itemAt(i)->widget();
        if (!w) continue;
        if (w->objectName() == key) return w;
        if (QWidget *inner = w->findChild<QWidget *>(key)) return inner;
    }
    return nullptr;
}

void Composer::openPlusMenu()
{
    // A new menu is built for each click and deletes itself on closing, so its texts and the image
    // entry match the current language and inputs.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setMinimumWidth(300);
    menu->setMaximumWidth(320);
    const auto item = [menu](Glyph glyph, const QString &titleKey, const QString &hintKey) {
        auto *action = new QWidgetAction(menu);
        auto *w = new QWidget(menu);
        w->setMinimumHeight(48);
        auto *line = new QHBoxLayout(w);
        line->setContentsMargins(12, 6, 12, 6);
        line->setSpacing(10);
        auto *icon = new GlyphView(glyph, 18, mutedColour(), w);
        icon->setObjectName(QStringLiteral("item-icon"));
        line->addWidget(icon, 0, Qt::AlignVCenter);
        auto *col = new QVBoxLayout;
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        line->addLayout(col, 1);
        auto *title = new ThemedText(bodyColour(), uiFont(13), w);
        title->setText(qv::tr(titleKey));
        auto *hint = new ThemedText(mutedColour(), uiFont(11), w);
        hint->setText(qv::tr(hintKey));
        col->addWidget(title);
        col->addWidget(hint);
        // The action takes ownership of the widget here, and the action itself belongs to the
        // menu, so all of it goes when the menu closes.
        action->setDefaultWidget(w);
        menu->addAction(action);
        return action;
    };
    QAction *file = item(Glyph::paperclip, QStringLiteral("composer_add_file"), QStringLiteral("composer_add_file_hint"));
    file->setObjectName(QStringLiteral("file"));
    connect(file, &QAction::triggered, this, &Composer::pickDocsRequested);
    if (m_inputs.imagesOn) {
        QAction *image = item(Glyph::image, QStringLiteral("composer_add_image"), QStringLiteral("composer_add_image_hint"));
        image->setObjectName(QStringLiteral("image"));
        connect(image, &QAction::triggered, this, &Composer::pickImagesRequested);
    }
    // Measured after the entries are added, since their number decides the height.
    const QSize hint = menu->sizeHint();
    // Opens upwards: a menu 100 high starts 104 above the top of the plus button, which leaves a
    // gap of 4.
    menu->popup(m_plus->mapToGlobal(QPoint(0, -hint.height() - 4)));
}

bool Composer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_input) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            // Comes before the Shift test, so holding Shift and Enter also gives a single line
            // break.
            if (enter && key->isAutoRepeat()) return true;  // a held Enter sends once
            if (!key->isAutoRepeat()) {
                // The key press is not consumed: the request for an image goes out and the input
                // still does its own paste of text.
                if (key->key() == Qt::Key_V &&
                    (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
                    Q_EMIT pasteImageRequested();
                // Enter with Shift falls through to the input, which breaks the line. Returning
                // true for the others, Ctrl+Enter included, keeps a line break out of the text
                // being sent.
                if (enter && !(key->modifiers() & Qt::ShiftModifier)) {
                    Q_EMIT sendRequested();
                    return true;
                }
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            const bool focused = event->type() == QEvent::FocusIn;
            // Compared first so that focusChanged goes out once per real change, even if Qt
            // delivers two focus events of the same kind.
            if (focused != m_focused) {
                m_focused = focused;
                static_cast<ComposerBox *>(m_box)->setFocused(focused);
                Q_EMIT focusChanged(focused);
            }
        } else if (event->type() == QEvent::Resize) {
            // Another width wraps the text differently, so the number of lines is worked out
            // again.
            fitInputHeight();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Composer::retranslate()
{
    m_input->setPlaceholderText(qv::tr(QStringLiteral("composer_hint")));
    m_plus->setToolTip(qv::tr(QStringLiteral("composer_add")));
    m_send->setToolTip(qv::tr(QStringLiteral("send")));
    m_send->setAccessibleName(qv::tr(QStringLiteral("send")));
    static_cast<StopButton *>(m_stop)->retranslate();
    // Each label gets its text from the key stored in its qv-key property, so a label added to
    // this list must carry one.
    for (QWidget *w : std::as_const(m_hintLabels))
        if (auto *label = qobject_cast<QLabel *>(w)) label->setText(qv::tr(w->property("qv-key").toString()));
    fitInputHeight();  // the placeholder of another language can take other lines
}

void Composer::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        // The rows fetched their translated texts when they were built, so they are made again
        // from the stored inputs.
        rebuildRows();
    }
    if (event->type() == QEvent::PaletteChange) {
        // The placeholder colour is stored in the palette and has to be renewed when the palette
        // changes. It is set on the input and not on this widget, so it does not lead back into
        // this handler.
        QPalette pal = m_input->palette();
        pal.setColor(QPalette::PlaceholderText, muted(0.6));
        m_input->setPalette(pal);
    }
}

}  // namespace qv
