/*
 * Builds the frame of a full-window page and the small themed widgets that fill it. The
 * custom-painted widgets ask AppTheme for their colours while painting, so a theme change only has
 * to repaint them, while labels keep the colour in their palette and must be recoloured. Width
 * flows downwards: the scroll area stretches a holder to its viewport, CentredLayout gives the
 * column its share of that, and the column's height for that width decides how far the page
 * scrolls. PageNotice stands outside these layouts and places itself by watching the page's
 * resizes.
 */
#include "ui/shell/page_scaffold.h"

#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QTimerEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

QFont pageFont(qreal pixels, int weight) { return uiFont(pixels, weight); }

QFont pageMonoFont(qreal pixels) { return monoFont(pixels); }

HairLine::HairLine(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(1);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void HairLine::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), toQColor(AppTheme::qv().border));
}

// --- ThemedLabel ---------------------------------------------------------------

ThemedLabel::ThemedLabel(const QString &text, QWidget *parent, Tone tone) : QLabel(parent), m_tone(tone)
{
    // The format is set before the text, so markup in a string is shown literally.
    setTextFormat(Qt::PlainText);
    setText(text);
    recolour();
    alignToReadingSide();
    connect(&AppTheme::instance(), &AppTheme::changed, this, &ThemedLabel::recolour);
}

// Replaces the horizontal flag and keeps the vertical one: in a right-to-left window, left with
// vertical centre becomes right with vertical centre. AlignAbsolute stops Qt from mirroring the
// chosen side a second time. It runs at construction and on a change of direction, so an alignment
// set in between stands until the next such change.
void ThemedLabel::alignToReadingSide()
{
    const Qt::Alignment a = alignment();
    if (a & Qt::AlignHCenter) return;
    const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    setAlignment((a & Qt::AlignVertical_Mask) | side | Qt::AlignAbsolute);
}

void ThemedLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LayoutDirectionChange) alignToReadingSide();
    QLabel::changeEvent(event);
}

ElidedLine::ElidedLine(QWidget *parent, Tone tone) : ThemedLabel(QString(), parent, tone)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLine::setFullText(const QString &text)
{
    m_full = text;
    setToolTip(text.toHtmlEscaped());
    refit();
    // The size hint is measured from the full text, so the layout must be told even when the shown
    // text stays the same.
    updateGeometry();
}

// Measures m_full and not the shown text. Measured from the elided text, the hint would shrink
// with each cut and the line would not ask for its room back. A text 120 px wide without margins
// asks for 121 px.
QSize ElidedLine::sizeHint() const
{
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(m_full) + m.left() + m.right() + 1, ThemedLabel::sizeHint().height()};
}

// An unwrapped QLabel would demand the width of its text as its minimum, and the layout could then
// not make the line narrow enough to need an ellipsis.
QSize ElidedLine::minimumSizeHint() const { return {0, ThemedLabel::minimumSizeHint().height()}; }

void ElidedLine::resizeEvent(QResizeEvent *event)
{
    ThemedLabel::resizeEvent(event);
    refit();
}

void ElidedLine::changeEvent(QEvent *event)
{
    ThemedLabel::changeEvent(event);
    // The same text has another width in another font, so both the cut and the size hint are out
    // of date.
    if (event->type() == QEvent::FontChange) {
        refit();
        updateGeometry();
    }
}

void ElidedLine::refit()
{
    // Until a layout has given it a width, the line holds its whole text.
    if (!testAttribute(Qt::WA_Resized)) {
        // WA_Resized is unset until the widget has been given a size; cutting to the width before
        // that would elide against a meaningless number.
        if (text() != m_full) setText(m_full);
        return;
    }
    const QRect box = contentsRect();
    // Margins wider than the widget make the contents width negative, hence the floor of 0.
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, box.width()));
    // setText() asks for a new layout. Skipping equal text, and hints that depend on m_full alone,
    // let the resizing settle instead of going round again.
    if (shown != text()) setText(shown);
}

void ThemedLabel::setTone(Tone tone)
{
    m_tone = tone;
    recolour();
}

// Switches the tone as well, so theme changes put back this same colour until setTone() picks a
// themed one.
void ThemedLabel::setFixedColour(QColor colour)
{
    m_fixed = colour;
    m_tone = Tone::fixed;
    recolour();
}

QColor ThemedLabel::colour() const
{
    switch (m_tone) {
    case Tone::text: return toQColor(AppTheme::colors().text);
    case Tone::muted: return toQColor(AppTheme::qv().muted);
    case Tone::fixed: return m_fixed;
    }
    return {};
}

// Starts from the current palette so that the other roles survive. WindowText is the role a QLabel
// draws plain text with.
void ThemedLabel::recolour()
{
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour());
    pal.setColor(QPalette::Text, colour());
    setPalette(pal);
}

// --- GlyphButton ---------------------------------------------------------------

GlyphButton::GlyphButton(Glyph glyph, int iconSize, QWidget *parent)
    : QToolButton(parent), m_glyph(glyph), m_iconSize(iconSize)
{
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    // Leaves 8 px around the icon on each side: a 20 px icon makes a 36 px square button.
    setFixedSize(iconSize + 16, iconSize + 16);
    // Reachable with Tab, but a click does not take the focus away from the field being edited.
    setFocusPolicy(Qt::TabFocus);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void GlyphButton::setGlyph(Glyph glyph)
{
    m_glyph = glyph;
    update();
}

void GlyphButton::setUpright(bool upright)
{
    m_upright = upright;
    update();
}

void GlyphButton::setColour(QColor colour)
{
    m_colour = colour;
    update();
}

// Replaces the whole QToolButton drawing, so a text or icon set on the base class would not
// appear.
void GlyphButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_hover && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(AppTheme::qv().fill));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    QColor c = m_colour.isValid() ? m_colour : toQColor(AppTheme::qv().muted);
    // Scales the colour's own alpha and does not overwrite it: a colour at 0.5 is drawn at 0.2
    // while disabled.
    if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.4);
    const QRectF box((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize, m_iconSize);
    if (m_upright) {
        // Moves the origin to the icon's centre for the turn and back again. A bare rotate() would
        // swing the glyph around the widget's corner and out of view.
        p.translate(box.center());
        p.rotate(90);
        p.translate(-box.center());
    }
    paintGlyph(p, m_glyph, box, c);
}

void GlyphButton::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    update();
    QToolButton::enterEvent(event);
}

void GlyphButton::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QToolButton::leaveEvent(event);
}

// --- PageHeader ----------------------------------------------------------------

PageHeader::PageHeader(QString title, std::function<void()> onClose, QWidget *parent)
    : QWidget(parent), m_onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("page-header"));
    setFixedHeight(52);
    m_row = new QHBoxLayout(this);
    // The 1 px bottom margin keeps the controls off the line that paintEvent() draws there.
    m_row->setContentsMargins(20, 0, 20, 1);
    m_row->setSpacing(4);
    m_title = new ThemedLabel(title, this);
    m_title->setObjectName(QStringLiteral("page-title"));
    m_title->setFont(pageFont(16, 700));
    m_row->addWidget(m_title);
    m_row->addStretch(1);
    m_close = new GlyphButton(Glyph::close, 20, this);
    m_close->setObjectName(QStringLiteral("page-close"));
    m_row->addWidget(m_close);
    connect(m_close, &QToolButton::clicked, this, [this] {
        // An empty callback is allowed; the button then does nothing.
        if (m_onClose) m_onClose();
    });
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void PageHeader::setTitle(const QString &title) { m_title->setText(title); }
QString PageHeader::title() const { return m_title->text(); }

void PageHeader::addAction(QWidget *control)
{
    // Looks up the close button's current place each time. Title and stretch take 0 and 1, so the
    // first action goes in at 2 and moves the close button to 3, where the second action then goes
    // in.
    m_row->insertWidget(m_row->indexOf(m_close), control);
}

void PageHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), toQColor(AppTheme::qv().border));
}

// --- PageScaffold ----------------------------------------------------------------

namespace {

// Lays its one item out centred, at most kMaxColumnWidth wide (the full width
// less 20 px at either side when narrower), 20 px below the top and 24 px above
// the bottom.
class CentredLayout : public QLayout {
public:
    // The methods below use 20 and 44 (20 above plus 24 below) as plain numbers and do not read
    // these margins, so the values have to change together.
    CentredLayout(QWidget *parent, int maxWidth) : QLayout(parent), m_maxWidth(maxWidth) { setContentsMargins(0, 20, 0, 24); }
    // A QLayout subclass owns its items and must delete them itself. Deleting the item leaves its
    // widget alone; that belongs to its parent widget.
    ~CentredLayout() override { delete m_item; }
    void addItem(QLayoutItem *item) override
    {
        // There is room for one item: a second one replaces the first, whose widget is then no
        // longer laid out.
        delete m_item;
        m_item = item;
    }
    int count() const override { return m_item ? 1 : 0; }
    QLayoutItem *itemAt(int i) const override { return i == 0 ? m_item : nullptr; }
    QLayoutItem *takeAt(int i) override
    {
        if (i != 0) return nullptr;
        QLayoutItem *item = m_item;
        // The caller owns the item from here on; clearing the member keeps the destructor from
        // deleting it again.
        m_item = nullptr;
        return item;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    // At a width of 1000 the column is 680 wide, and content 300 high at that width gives 344. At
    // a width of 500 the column is 460, so wrapped text may need more height.
    int heightForWidth(int w) const override { return 44 + itemHeight(columnWidth(w)); }
    QSize sizeHint() const override { return {m_maxWidth, heightForWidth(m_maxWidth)}; }
    // A minimum width of 0 lets the holder follow a narrow viewport. With the horizontal scroll
    // bar off, anything wider would be cut off out of reach.
    QSize minimumSize() const override { return {0, 44 + (m_item ? m_item->minimumSize().height() : 0)}; }
    void setGeometry(const QRect &r) override
    {
        QLayout::setGeometry(r);
        if (!m_item) return;
        const int w = columnWidth(r.width());
        // Short content is stretched to the height left in the viewport, and long content keeps
        // its own height and scrolls. In a width of 1000 the 680 px column starts at x = 160.
        m_item->setGeometry(QRect(r.x() + (r.width() - w) / 2, r.y() + 20, w, std::max(itemHeight(w), r.height() - 44)));
    }

private:
    // On a window narrower than the column and its side space, the column keeps
    // the same 20 px from either edge as the header's title and close button.
    int columnWidth(int available) const { return std::min(m_maxWidth, std::max(0, available - 2 * kSideSpace)); }
    static constexpr int kSideSpace = 20;
    int itemHeight(int w) const
    {
        if (!m_item) return 0;
        // Items whose height does not depend on their width yield -1 here and fall back to their
        // size hint.
        const int h = m_item->hasHeightForWidth() ? m_item->heightForWidth(w) : -1;
        return h >= 0 ? h : m_item->sizeHint().height();
    }
    QLayoutItem *m_item = nullptr;
    int m_maxWidth;
};

}  // namespace

PageScaffold::PageScaffold(QString title, std::function<void()> onClose, QWidget *parent, int maxColumnWidth)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("page-scaffold"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_header = new PageHeader(std::move(title), std::move(onClose), this);
    page->addWidget(m_header);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("page-body"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Makes the scroll area resize the holder with the viewport, which is what passes the page's
    // width on to CentredLayout.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the column from shifting sideways when content grows past
    // the page height.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_columnWidget = new QWidget;
    m_columnWidget->setObjectName(QStringLiteral("page-column"));
    m_column = new QVBoxLayout(m_columnWidget);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_column->addStretch(1);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("page-holder"));
    (new CentredLayout(holder, maxColumnWidth))->addWidget(m_columnWidget);
    // The scroll area takes ownership of the holder. The holder needs its layout before this call,
    // or its content would not show.
    m_scroll->setWidget(holder);
    page->addWidget(m_scroll, 1);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void PageScaffold::addChild(QWidget *child)
{
    // Before the closing stretch, so the column keeps its content at the top.
    m_column->insertWidget(m_column->count() - 1, child);
}

void PageScaffold::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), toQColor(AppTheme::colors().background));
}

// --- SettingsCard ----------------------------------------------------------------

SettingsCard::SettingsCard(QString title, QWidget *trailing, QWidget *parent) : QFrame(parent), m_trailing(trailing)
{
    setObjectName(QStringLiteral("settings-card"));
    auto *outer = new QVBoxLayout(this);
    // 18 px inside the border, 16 px below the card before the next one.
    outer->setContentsMargins(18, 18, 18, 18 + 16);
    outer->setSpacing(0);
    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    m_title = new ThemedLabel(title, this);
    m_title->setObjectName(QStringLiteral("card-title"));
    m_title->setFont(pageFont(14, 700));
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    // The trailing control is optional; when given, it becomes a child of the card and is deleted
    // with it.
    if (trailing) {
        trailing->setParent(this);
        titleRow->addWidget(trailing);
    }
    outer->addLayout(titleRow);
    outer->addSpacing(12);
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(0);
    outer->addLayout(m_body);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void SettingsCard::setTitle(const QString &title) { m_title->setText(title); }
QString SettingsCard::title() const { return m_title->text(); }

void SettingsCard::addChild(QWidget *child) { m_body->addWidget(child); }

void SettingsCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(toQColor(AppTheme::qv().border), 1));
    p.setBrush(toQColor(AppTheme::colors().background));
    // Half a pixel of inset puts the 1 px border on whole pixels. The further 16 px at the bottom
    // are the gap below the card, matching the constructor's bottom margin: a widget 100 px high
    // has its border end at 83.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - 16), 12, 12);
}

// --- PageNotice ------------------------------------------------------------------

PageNotice::PageNotice(QWidget *page) : QWidget(page)
{
    setObjectName(QStringLiteral("page-notice"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setStyleSheet(QStringLiteral("color: white;"));
    row->addWidget(m_label);
    page->installEventFilter(this);
    // Hidden explicitly, because a child widget otherwise appears together with its parent.
    hide();
}

// Hides QWidget::show(), hence the qualified call inside. The text must be set before place(),
// which takes the height from it, and raise() brings the notice above its siblings.
void PageNotice::show(const QString &text)
{
    m_label->setText(text);
    place();
    QWidget::show();
    raise();
    // Drops the running countdown, so a notice that replaces another gets its full four seconds.
    if (m_timer) killTimer(m_timer);
    m_timer = startTimer(4000);
}

// isHidden() reports the notice's own state, so the text is also returned while the page itself is
// not on screen.
QString PageNotice::text() const { return isHidden() ? QString() : m_label->text(); }

// The 32 and 20 are the row's side and vertical margins added up. On a page 400 by 600 the notice
// is 368 wide and the label wraps at 336; if that takes 32 px of height, the notice is 52 high and
// stands at x = 16, y = 532.
void PageNotice::place()
{
    QWidget *page = parentWidget();
    const int w = std::min(560, page->width() - 32);
    const int h = m_label->heightForWidth(w - 32) + 20;
    setGeometry((page->width() - w) / 2, page->height() - h - 16, w, h);
}

bool PageNotice::eventFilter(QObject *watched, QEvent *event)
{
    // A hidden notice needs no placing, since show() places it first. The event is passed on, so
    // the page still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize && !isHidden()) place();
    return QWidget::eventFilter(watched, event);
}

void PageNotice::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x32, 0x32, 0x36));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

void PageNotice::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer) return;
    // A QObject timer repeats until it is killed; 0 then tells show() that none is running.
    killTimer(m_timer);
    m_timer = 0;
    hide();
}

// --- FieldLabel ----------------------------------------------------------------

FieldLabel::FieldLabel(const QString &text, QWidget *parent) : ThemedLabel(text, parent, Tone::muted)
{
    setObjectName(QStringLiteral("field-label"));
    setFont(pageFont(12.5, 500));
    setContentsMargins(0, 0, 0, 6);
}

ThemedLabel *mutedLine(const QString &text, QWidget *parent, qreal pixelSize)
{
    auto *l = new ThemedLabel(text, parent, ThemedLabel::Tone::muted);
    l->setFont(pageFont(pixelSize));
    // Wrapping ties the line's height to its width, which the page's column takes into account
    // through heightForWidth().
    l->setWordWrap(true);
    return l;
}

void addGap(QVBoxLayout *layout, int pixels) { layout->addSpacing(pixels); }

}  // namespace qv
