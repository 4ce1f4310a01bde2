/*
 * Paints the composer's toolbar chips, their popup menus and the command palette, and ties them to
 * the chat controller and store. A chip draws itself from the values its setter was given and, on
 * a click, builds a fresh menu of self-painted rows; the palette is made of the same rows. A
 * choice travels up as signals, from the row's action through the menu and its chip, or through
 * the palette, to ComposerControls, which calls the controller or rewrites the input text. State
 * comes back down through sync(), so a chip does not record a choice itself.
 */
#include "ui/chat/composer_chips.h"

#include "chat/chat_controller.h"
#include "chat/composer_actions.h"
#include "core/detach.h"
#include "core/theme.h"
#include "i18n/tr.h"
#include "state/chat_store.h"
#include "ui/widgets/qv_theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace qv {

namespace {

QColor blue() { return toQColor(kSeedColour); }
// Reads the theme at the time of the call. The chips are handed this function, not its result, so
// a repaint after a theme change takes the new colour.
QColor muted() { return AppTheme::color(AppTheme::qv().muted); }
QColor textColour() { return AppTheme::color(AppTheme::colors().text); }
QColor withAlpha(QColor c, qreal a)
{
    c.setAlphaF(a);
    return c;
}

// Mirrors a rectangle laid out left to right for a right-to-left widget.
QRectF visual(const QWidget *w, const QRectF &r)
{
    // Painting code computes positions as if left to right and passes them through here last. In a
    // right-to-left widget 288 wide, a rectangle at x 12 of width 16 ends at 28 and so moves to x
    // 260.
    if (w->layoutDirection() != Qt::RightToLeft) return r;
    return QRectF(w->width() - r.right(), r.top(), r.width(), r.height());
}

// Measures wrapped text. Without a line factor the height is the font's own; with one, the lines
// are counted from that height and given a height of font size times factor. Two lines with a size
// of 11.5 and a factor of 1.3 give 29.9, rounded to 30. Empty text takes no height.
int textHeight(const QFont &font, const QString &text, int width, qreal lineFactor = 0)
{
    if (text.isEmpty()) return 0;
    const QFontMetrics fm(font);
    const QRect r = fm.boundingRect(QRect(0, 0, width, 10'000), Qt::TextWordWrap, text);
    if (lineFactor <= 0) return r.height();
    const int lines = qMax(1, qRound(qreal(r.height()) / fm.lineSpacing()));
    return qRound(lines * fontPixels(font) * lineFactor);
}

// One row of a chip menu.
class MenuRow : public QWidget {
public:
    // Only choice and toggle rows are given an action. A choice closes its menu, while a toggle
    // flips in place and leaves the menu open.
    enum class Kind { caption, choice, divider, toggle, note };

    // The width is fixed first because fit() wraps the text to it. WA_Hover repaints the row when
    // the pointer enters or leaves, which the underMouse() test in paintEvent() relies on.
    MenuRow(Kind kind, int width, QWidget *parent) : QWidget(parent), m_kind(kind)
    {
        setFixedWidth(width);
        if (kind == Kind::choice || kind == Kind::toggle) setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

    Kind kind() const { return m_kind; }
    ChipMenu::Choice choice;
    QString key;  // value of a choice, key of a switch
    bool on = false;
    QString text;  // captions and notes
    // Letter spacing of a caption in pixels; the other kinds do not read it.
    qreal spacing = 0.4;
    std::function<void()> action;

    // Fixes the row's height from its fields, so it must run after they are filled in; a text
    // changed later would not change the height. A divider has no text to measure and gets its
    // height from addDivider().
    void fit()
    {
        // Leaves 12 px of padding on both sides. From the rest a row gives up 29 px for an icon (a
        // 17 px column and a 12 px gap), 40 for a switch (a 28 px track and a gap of 12) or 24 for
        // a check mark (16 and 8). A switch with an icon in a 288 px menu has 264 - 29 - 40 = 195
        // px for its text.
        const int inner = width() - 24;
        switch (m_kind) {
        case Kind::caption: setFixedHeight(QFontMetrics(uiFont(10.5, QFont::Medium)).height() + 18); break;
        case Kind::note: setFixedHeight(textHeight(uiFont(10.5), text, inner) + 14); break;
        case Kind::divider: break;
        case Kind::choice:
        case Kind::toggle: {
            // The width the text is drawn in (paintEvent): a choice keeps room at its end
            // only for its check mark.
            const int textWidth = inner - (choice.icon ? 29 : 0) - (m_kind == Kind::toggle ? 40 : (choice.ticked ? 24 : 0));
            // The 2 px between title and subtitle count only when there is a subtitle, as in
            // paintEvent(). The 16 px added below are the padding above and under the text, and
            // minHeight can only make the row taller.
            const int h = textHeight(titleFont(), choice.title, textWidth) + subtitleHeight(textWidth) +
                          (choice.subtitle.isEmpty() ? 0 : 2);
            setFixedHeight(qMax(choice.minHeight, h + 16));
            break;
        }
        }
        // Qt shows a tooltip that looks like markup as rich text; escaping makes angle brackets in
        // a name appear as characters.
        if (!choice.tooltip.isEmpty()) setToolTip(choice.tooltip.toHtmlEscaped());
    }

protected:
    QFont titleFont() const
    {
        if (choice.monoTitle) return monoFont(12.5, QFont::DemiBold);
        return uiFont(13, QFont::DemiBold);
    }
    QFont subtitleFont() const { return choice.subtitleOneLine ? uiFont(12) : uiFont(11.5); }
    // The height must agree with the way paintEvent() draws the subtitle: one line, cut with an
    // ellipsis, needs just the font's height, while a wrapped one is measured at the given width.
    int subtitleHeight(int width) const
    {
        if (choice.subtitle.isEmpty()) return 0;
        if (choice.subtitleOneLine) return QFontMetrics(subtitleFont()).height();
        return textHeight(subtitleFont(), choice.subtitle, width, 1.3);
    }

    // Dividers, captions and notes are drawn and left early; choices and switches share the rest.
    // The widths used here must stay equal to those in fit(), or the text would wrap into more
    // lines than the row has height for.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        if (m_kind == Kind::divider) {
            p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
            p.drawLine(QPointF(0, r.center().y()), QPointF(r.width(), r.center().y()));
            return;
        }
        if (m_kind == Kind::caption || m_kind == Kind::note) {
            QFont f = m_kind == Kind::caption ? uiFont(10.5, QFont::Medium) : uiFont(10.5);
            // Letter spacing would break the joining of Arabic letters.
            if (m_kind == Kind::caption && layoutDirection() == Qt::LeftToRight)
                f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
            p.setFont(f);
            p.setPen(muted());
            const QRectF box = r.adjusted(12, m_kind == Kind::caption ? 4 : 6, -12, m_kind == Kind::caption ? 0 : -4);
            // Qt::AlignLeft is the start side: it mirrors in a right-to-left widget.
            p.drawText(box, Qt::AlignVCenter | Qt::TextWordWrap | Qt::AlignLeft,
                       m_kind == Kind::caption ? text.toUpper() : text);
            return;
        }
        const bool enabled = choice.enabled;
        // The tint of a ticked row takes precedence over the hover fill, and a disabled row shows
        // no hover at all.
        if (choice.ticked) {
            p.fillRect(r, withAlpha(blue(), 0.10));
        } else if (enabled && underMouse()) {
            p.fillRect(r, AppTheme::color(AppTheme::qv().fill));
        }
        // Runs from the start side in left-to-right terms; visual() mirrors each rectangle only
        // when it is drawn.
        qreal x = 12;
        if (choice.icon) {
            const QColor c = m_kind == Kind::toggle ? (on ? blue() : muted()) : choice.iconColour;
            const qreal size = choice.iconSize;
            // Centres the glyph in the 17 px column, so titles line up whatever the icon size: a
            // 14 px icon starts at 12 + 1.5 = 13.5, and the text still begins at 41.
            paintGlyph(p, *choice.icon, visual(this, QRectF(x + (17 - size) / 2, (r.height() - size) / 2, size, size)),
                       enabled ? c : withAlpha(c, 0.45));
            x += 29;
        }
        // Where the text must stop. For a switch in a 288 px row this is 236; with the text
        // starting at 41, that leaves the 195 px fit() measured with.
        const qreal end = r.width() - 12 - (m_kind == Kind::toggle ? 40 : (choice.ticked ? 24 : 0));
        const QFont tf = titleFont();
        const QFont sf = subtitleFont();
        const int titleH = textHeight(tf, choice.title, int(end - x));
        const int subH = subtitleHeight(int(end - x));
        // Centres title and subtitle as one block, which matters when minHeight makes the row
        // taller than its text.
        qreal y = (r.height() - titleH - subH - (choice.subtitle.isEmpty() ? 0 : 2)) / 2;
        const Qt::Alignment side = Qt::AlignLeft;  // the start side, mirrored in right-to-left widgets
        p.setFont(tf);
        p.setPen(enabled ? textColour() : withAlpha(textColour(), 0.45));
        // Commands and paths read left to right in either direction.
        const QString title = choice.monoTitle ? QChar(0x2066) + choice.title + QChar(0x2069) : choice.title;
        p.drawText(visual(this, QRectF(x, y, end - x, titleH)), side | Qt::TextWordWrap, title);
        y += titleH + 2;
        if (!choice.subtitle.isEmpty()) {
            p.setFont(sf);
            p.setPen(muted());
            const QRectF box = visual(this, QRectF(x, y, end - x, subH + 2));
            if (choice.subtitleOneLine)
                p.drawText(box, side | Qt::TextSingleLine,
                           QFontMetrics(sf).elidedText(choice.subtitle, Qt::ElideRight, int(box.width())));
            else
                p.drawText(box, side | Qt::TextWordWrap, choice.subtitle);
        }
        if (m_kind == Kind::toggle) {
            const QRectF track = visual(this, QRectF(r.width() - 12 - 28, (r.height() - 16) / 2, 28, 16));
            p.setPen(Qt::NoPen);
            p.setBrush(on ? blue() : withAlpha(muted(), 0.25));
            p.drawRoundedRect(track, 8, 8);
            // The knob rests at the end side when on and at the start side when off, so
            // right-to-left flips it: on is right in a left-to-right row and left in a mirrored
            // one. The 14 below is the 12 px knob and a 2 px margin.
            const bool knobRight = on != (layoutDirection() == Qt::RightToLeft);
            const qreal kx = knobRight ? track.right() - 14 : track.left() + 2;
            p.setBrush(Qt::white);
            p.drawEllipse(QRectF(kx, track.top() + 2, 12, 12));
        } else if (choice.ticked) {
            paintGlyph(p, Glyph::check, visual(this, QRectF(r.width() - 12 - 16, (r.height() - 16) / 2, 16, 16)), blue());
        }
    }

    // Acts on the release, so a pointer dragged off the row before letting go chooses nothing. A
    // disabled choice keeps its action but never runs it from here, and rows without an action
    // stay inert.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && choice.enabled && action)
            action();
    }

private:
    Kind m_kind;
};

// A menu switch as assistive technology sees it: a check box whose state is the
// switch's, labelled with its title, toggled by its press action.
class MenuSwitchAccessible final : public QAccessibleWidget {
public:
    explicit MenuSwitchAccessible(MenuRow *row) : QAccessibleWidget(row, QAccessible::CheckBox) {}
    QAccessible::State state() const override
    {
        // Starts from the widget's usual state (focusable, visible and so on) and adds only the
        // check box part, read from the row at each query so that it cannot go stale.
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = row()->on;
        return s;
    }
    QStringList actionNames() const override { return {toggleAction(), pressAction()}; }
    // Both names do the same and go through the row's own action, so a toggle by assistive
    // technology repaints, announces and emits just as a click does.
    void doAction(const QString &name) override
    {
        if ((name == toggleAction() || name == pressAction()) && row()->action) row()->action();
    }

private:
    // The cast holds because menuSwitchAccessible() creates this interface for MenuRow objects
    // only.
    MenuRow *row() const { return static_cast<MenuRow *>(widget()); }
};

// Qt offers objects by the class name of their meta-object. MenuRow has no Q_OBJECT and goes by
// the name of QWidget, so the name is ignored and a dynamic_cast finds the rows. Returning null
// for anything but a switch leaves that object to the other factories.
QAccessibleInterface *menuSwitchAccessible(const QString &, QObject *object)
{
    auto *row = dynamic_cast<MenuRow *>(object);
    if (row && row->kind() == MenuRow::Kind::toggle) return new MenuSwitchAccessible(row);
    return nullptr;
}

constexpr int kChipHeight = 30;

// The soft shadow of a raised menu, drawn on the window under it: the menu is a
// window of its own and cannot paint past its edges. It sits over the window's
// other children and lets every click through.
class MenuShadow : public QWidget {
public:
    // reach is the margin kept around the menu's rectangle on each side; dropShadow() must enlarge
    // the geometry by the same amount.
    MenuShadow(QWidget *window, int reach) : QWidget(window), m_reach(reach)
    {
        setObjectName(QStringLiteral("chip-menu-shadow"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const bool dark = AppTheme::isDark();
        // The menu's own rectangle, with the light falling from above: the shadow
        // lies a little lower than the menu and fades out over the reach.
        const QRectF menu = QRectF(rect()).adjusted(m_reach, m_reach, -m_reach, -m_reach);
        // Stacks translucent rounded rectangles from the widest to the narrowest, so the shade
        // adds up towards the menu. With a reach of 8 the outermost has t = 1/8 and an alpha of
        // 1/64 of the full step; the innermost has t = 1 and the full 0.045, or 0.09 on a dark
        // theme, where a faint shadow would be lost.
        for (int i = m_reach; i >= 1; --i) {
            const qreal t = 1.0 - qreal(i - 1) / m_reach;
            QColor shade(0, 0, 0);
            shade.setAlphaF((dark ? 0.09 : 0.045) * t * t);
            p.setBrush(shade);
            p.drawRoundedRect(menu.adjusted(-i, -i + m_reach / 3.0, i, i + m_reach / 3.0), 5 + i, 5 + i);
        }
    }

private:
    int m_reach;
};

}  // namespace

// --- ChipMenu --------------------------------------------------------------------

ChipMenu::ChipMenu(int width, QWidget *parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), m_width(width)
{
    // A function-local static runs its initialiser once per process, so the factory is installed
    // with the first menu, before any switch row can be asked for its interface.
    static const bool switchesKnown = [] {
        QAccessible::installFactory(menuSwitchAccessible);
        return true;
    }();
    Q_UNUSED(switchesKnown);
    // Chips build a new menu at each opening, so a closed one has no further use and is deleted.
    setAttribute(Qt::WA_DeleteOnClose);
    // The window itself has round corners: it is cut to its rounded shape (a mask),
    // which holds also where windows are not composited (a see-through window would
    // show black there).
    setAttribute(Qt::WA_TranslucentBackground, false);
    setObjectName(QStringLiteral("chip-menu"));
    setFrameShape(QFrame::NoFrame);
    auto *outer = new QVBoxLayout(this);
    // The 1 px at the sides keeps the rows, which fill their whole width when ticked or hovered,
    // off the border painted by the menu. A menu of width 288 is therefore 290 wide.
    outer->setContentsMargins(1, 6, 1, 6);
    outer->setSpacing(0);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(0);
    outer->addLayout(m_rows);
    setAutoFillBackground(false);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ChipMenu::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Fills the square corners too; the mask set in resizeEvent() cuts them off.
    p.fillRect(rect(), AppTheme::color(AppTheme::qv().fill));
    p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
    p.setBrush(Qt::NoBrush);
    // Insetting by half a pixel puts the 1 px pen on whole pixels, and keeps the line inside the
    // widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
}

// The mask is made for one size, so it has to be cut again whenever the size changes.
void ChipMenu::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

// The shadow is a child of the window below, not of the menu, so it would outlive the menu unless
// deleted here.
ChipMenu::~ChipMenu() { delete m_shadow; }

// Takes the shadow away as soon as the popup hides, since the menu's own deletion comes later,
// from the event loop.
void ChipMenu::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    if (m_shadow) m_shadow->deleteLater();
}

// Needs the menu at its final place and size, because it reads pos() and size(). Without a window
// below there is nothing to draw on, and the menu goes without a shadow.
void ChipMenu::dropShadow()
{
    QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window || window == this) return;
    delete m_shadow;
    // A popup is a window, so pos() is in screen coordinates and has to be mapped into the window
    // that carries the shadow.
    const QRect over(window->mapFromGlobal(pos()), size());
    m_shadow = new MenuShadow(window, kElevation);
    m_shadow->setGeometry(over.adjusted(-kElevation, -kElevation, kElevation, kElevation));
    m_shadow->show();
    m_shadow->raise();
}

void ChipMenu::addCaption(const QString &text, qreal letterSpacing)
{
    auto *row = new MenuRow(MenuRow::Kind::caption, m_width, this);
    row->text = text;
    row->spacing = letterSpacing;
    row->fit();
    m_rows->addWidget(row);
}

void ChipMenu::addChoice(const Choice &choice)
{
    auto *row = new MenuRow(MenuRow::Kind::choice, m_width, this);
    row->choice = choice;
    row->key = choice.value;
    row->setObjectName(QStringLiteral("menu:") + choice.value);
    row->setAccessibleName(choice.title);
    // The action runs long after this call has returned, so it keeps a copy of the value and not
    // the reference to the caller's choice.
    const QString value = choice.value;
    row->action = [this, value] {
        // Emitted before close(), so the receivers run while the menu is still open.
        Q_EMIT chosen(value);
        close();
    };
    row->fit();
    m_rows->addWidget(row);
}

// The height includes the space around the line, which is painted in the middle: a height of 9
// puts it 4.5 px down.
void ChipMenu::addDivider(int height)
{
    auto *row = new MenuRow(MenuRow::Kind::divider, m_width, this);
    row->setFixedHeight(height);
    m_rows->addWidget(row);
}

void ChipMenu::addSwitch(const QString &key, Glyph icon, const QString &title, const QString &subtitle, bool on)
{
    auto *row = new MenuRow(MenuRow::Kind::toggle, m_width, this);
    row->choice.icon = icon;
    row->choice.title = title;
    row->choice.subtitle = subtitle;
    // Lets the text alone decide the height of a switch row.
    row->choice.minHeight = 0;
    row->key = key;
    row->on = on;
    row->setObjectName(key);
    row->setProperty("qv-key", key);
    row->setAccessibleName(title);
    // The row flips its own state at once and does not wait for the controller. The menu stays
    // open, so both switches can be changed in one visit.
    row->action = [this, row] {
        row->on = !row->on;
        row->update();
        QAccessible::State changed;
        // In this event the flags name which states changed, not their new values. The reader then
        // asks MenuSwitchAccessible::state(), so row->on must already be flipped here.
        changed.checked = true;
        QAccessibleStateChangeEvent event(row, changed);
        QAccessible::updateAccessibility(&event);
        Q_EMIT switched(row->key, row->on);
    };
    row->fit();
    m_rows->addWidget(row);
}

void ChipMenu::addNote(const QString &text)
{
    auto *row = new MenuRow(MenuRow::Kind::note, m_width, this);
    row->text = text;
    row->fit();
    m_rows->addWidget(row);
}

// Rows are direct children of the menu, next to its layout, which the cast skips. With equal keys
// the first row added wins; no match gives null.
QWidget *ChipMenu::row(const QString &valueOrKey) const
{
    for (QObject *o : children()) {
        auto *r = dynamic_cast<MenuRow *>(o);
        if (r && r->key == valueOrKey) return r;
    }
    return nullptr;
}

// Opens the menu 4 px below the anchor with their start edges aligned, or above it when there is
// no room. The size is settled first because every step of the placing uses it.
void ChipMenu::popUnder(QWidget *anchor)
{
    adjustSize();
    setLayoutDirection(anchor->layoutDirection());
    QPoint at = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    // Lines up the right edges instead: for an anchor 100 wide and a menu of 290, the menu starts
    // 190 px further left.
    if (anchor->layoutDirection() == Qt::RightToLeft) at.rx() += anchor->width() - width();
    if (const QScreen *screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // An anchor with its top at 1000 and a height of 30 puts a 200 px menu at 1034, ending at
        // 1234. On a screen ending at 1079 it goes above instead, to 1000 - 200 - 4 = 796.
        if (at.y() + height() > area.bottom()) at.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - height() - 4);
        // The inner qMax keeps the upper bound from falling below the lower one when the menu is
        // wider than the screen; the left edge then wins. The next line does the same for the top
        // edge.
        at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() - width())));
        at.setY(qMax(area.top(), at.y()));
    }
    move(at);
    show();
    // Comes last, as the shadow is placed from the menu's final position.
    dropShadow();
}

// --- ToolbarChip ---------------------------------------------------------------------

ToolbarChip::ToolbarChip(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kChipHeight);
    setAttribute(Qt::WA_Hover);
    m_font = uiFont(12.5, QFont::Medium);
    // A repaint is enough for a new theme, since icon and label colours are kept as functions and
    // called in paintEvent().
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

// Only repaints, although the icon size counts in sizeHint(). The chips here call setLabel() right
// after it, and its updateGeometry() makes the layout ask for the new size.
void ToolbarChip::setIcon(Glyph glyph, ThemeColour colour, int size)
{
    m_glyph = glyph;
    m_iconColour = std::move(colour);
    m_iconSize = size;
    update();
}

void ToolbarChip::setLabel(const QString &text, ThemeColour colour, QFont font)
{
    m_label = text;
    m_labelColour = std::move(colour);
    m_font = font;
    setAccessibleName(text);
    updateGeometry();
    update();
}

// A count of zero or less shows no pill and takes no room.
void ToolbarChip::setCount(int count)
{
    if (m_count == count) return;
    m_count = count;
    updateGeometry();
    update();
}

// Adds up the same parts, in the same order, as paintEvent() draws; a change to one needs the same
// change in the other. A 14 px icon, a 60 px label, a one-digit count in the smallest pill and the
// arrow give 10 + 20 + 60 + 22 + 16 + 8 = 136. A long label counts for kLabelMax at most.
QSize ToolbarChip::sizeHint() const
{
    const QFontMetrics fm(m_font);
    int w = 10 + (m_glyph ? m_iconSize + 6 : 0) + qMin(kLabelMax, fm.horizontalAdvance(m_label));
    if (m_count > 0) w += 6 + qMax(16, QFontMetrics(uiFont(10, QFont::DemiBold)).horizontalAdvance(QString::number(m_count)) + 8);
    if (m_arrow) w += 4 + 12;
    return {w + 8, kChipHeight};
}

void ToolbarChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The keyboard focus is shown by the style's focus mark, over the chip.
    if (underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::color(AppTheme::qv().fill));
        p.drawRoundedRect(r, 5, 5);
    }
    p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 5, 5);
    qreal x = 10;
    if (m_glyph) {
        // As in the menu rows, x advances from the start side and visual() mirrors each part when
        // it is drawn.
        paintGlyph(p, *m_glyph, visual(this, QRectF(x, (height() - m_iconSize) / 2.0, m_iconSize, m_iconSize)),
                   m_iconColour ? m_iconColour() : QColor());
        x += m_iconSize + 6;
    }
    const QFontMetrics fm(m_font);
    const int labelW = qMin(kLabelMax, fm.horizontalAdvance(m_label));
    p.setFont(m_font);
    p.setPen(m_labelColour ? m_labelColour() : QColor());
    p.drawText(visual(this, QRectF(x, 0, labelW + 1, height())), Qt::AlignVCenter | Qt::AlignLeft,
               fm.elidedText(m_label, Qt::ElideRight, kLabelMax));
    x += labelW;
    if (m_count > 0) {
        const QFont cf = uiFont(10, QFont::DemiBold);
        const QString n = QString::number(m_count);
        // A pill as wide as it is high looks round for one digit; longer numbers widen it, with 4
        // px at either side.
        const qreal w = qMax(16, QFontMetrics(cf).horizontalAdvance(n) + 8);
        const QRectF pill = visual(this, QRectF(x + 6, (height() - 16) / 2.0, w, 16));
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(blue(), 0.25));
        p.drawRoundedRect(pill, 8, 8);
        p.setFont(cf);
        p.setPen(toQColor(kBrandAccentDark));
        p.drawText(pill, Qt::AlignCenter, n);
        x += 6 + w;
    }
    if (m_arrow) paintGlyph(p, Glyph::chevronDown, visual(this, QRectF(x + 4, (height() - 12) / 2.0, 12, 12)), muted());
}

void ToolbarChip::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    // Each chip's retranslate() runs its setter again with the values it holds, so its texts are
    // looked up in the new language.
    if (event->type() == QEvent::LanguageChange) retranslate();
}

// --- ModeToggle --------------------------------------------------------------------------

namespace {

Glyph modeGlyph(const QString &mode)
{
    if (mode == QLatin1String("auto")) return Glyph::bolt;
    if (mode == QLatin1String("plan")) return Glyph::map;
    // Any other mode gets the glyph of "ask", in keeping with the label that setValues() falls
    // back to.
    return Glyph::shield;
}

}  // namespace

ModeToggle::ModeToggle(QWidget *parent) : ToolbarChip(parent)
{
    setObjectName(QStringLiteral("mode-toggle"));
    connect(this, &QAbstractButton::clicked, this, &ModeToggle::open);
    // Gives the chip a label and an icon from the members' initial values, before any state has
    // been pushed in.
    setValues(m_mode, m_supervisor, m_logs);
}

void ModeToggle::setValues(const QString &mode, bool supervisor, bool showLogs)
{
    m_mode = mode;
    m_supervisor = supervisor;
    m_logs = showLogs;
    // An unknown mode is labelled as "ask", so no missing text key is looked up. m_mode keeps the
    // name as given, and open() then ticks no row.
    const QString known = chatModes().contains(mode) ? mode : QStringLiteral("ask");
    setIcon(modeGlyph(mode), blue, 14);
    setLabel(qv::tr(QStringLiteral("mode_") + known), textColour, uiFont(12.5, QFont::DemiBold));
    setCount(modeOptionCount(supervisor, showLogs));
    setProperty("qv-count-key", QStringLiteral("mode-menu-count"));
}

void ModeToggle::retranslate() { setValues(m_mode, m_supervisor, m_logs); }

// Builds the menu from the values of this moment; later calls of setValues() change the chip but
// not a menu already open. While one is open, another click does nothing.
void ModeToggle::open()
{
    if (m_menu) return;
    auto *menu = new ChipMenu(288, this);
    menu->addCaption(qv::tr(QStringLiteral("mode_menu_title")));
    for (const QString &mode : chatModes()) {
        ChipMenu::Choice c;
        c.value = mode;
        c.icon = modeGlyph(mode);
        c.iconColour = mode == m_mode ? blue() : muted();
        c.title = qv::tr(QStringLiteral("mode_") + mode);
        c.subtitle = qv::tr(QStringLiteral("mode_") + mode + QStringLiteral("Desc"));
        c.ticked = mode == m_mode;
        c.minHeight = 0;
        menu->addChoice(c);
    }
    menu->addDivider(9);
    menu->addCaption(qv::tr(QStringLiteral("mode_menu_options")));
    menu->addSwitch(QStringLiteral("mode-menu-supervisor"), Glyph::people, qv::tr(QStringLiteral("supervisor")),
                    qv::tr(QStringLiteral("supervisor_says")), m_supervisor);
    menu->addSwitch(QStringLiteral("mode-menu-logs"), Glyph::eye, qv::tr(QStringLiteral("logs")),
                    qv::tr(QStringLiteral("logs_says")), m_logs);
    connect(menu, &ChipMenu::chosen, this, &ModeToggle::modeChosen);
    connect(menu, &ChipMenu::switched, this, [this](const QString &key, bool on) {
        // Every key but the supervisor's counts as the logs switch, so a third switch would need a
        // branch of its own.
        if (key == QLatin1String("mode-menu-supervisor")) Q_EMIT supervisorChanged(on);
        else Q_EMIT logsChanged(on);
    });
    m_menu = menu;
    menu->popUnder(this);
}

// --- WorkspaceChip -------------------------------------------------------------------------

WorkspaceChip::WorkspaceChip(QWidget *parent) : ToolbarChip(parent)
{
    setObjectName(QStringLiteral("workspace-chip"));
    connect(this, &QAbstractButton::clicked, this, &WorkspaceChip::open);
    retranslate();
}

void WorkspaceChip::retranslate()
{
    setToolTip(qv::tr(QStringLiteral("workspace_tip")).toHtmlEscaped());
    // Passes the member to the setter that assigns it to itself; the value stays and the label is
    // made anew.
    setWorkspace(m_workspace);
}

// No workspace means the home folder, shown muted; a chosen one is shown in blue under its short
// label.
void WorkspaceChip::setWorkspace(const std::optional<QString> &workspace)
{
    m_workspace = workspace;
    if (workspace) {
        setIcon(Glyph::folder, blue);
        setLabel(workspaceLabel(*workspace), textColour, uiFont(12.5, QFont::Medium));
    } else {
        setIcon(Glyph::home, muted);
        setLabel(qv::tr(QStringLiteral("home")), muted, uiFont(12.5, QFont::Medium));
    }
}

void WorkspaceChip::open()
{
    if (m_menu) return;
    auto *menu = new ChipMenu(240, this);
    ChipMenu::Choice home;
    home.value = QStringLiteral("home");
    home.icon = Glyph::home;
    home.iconColour = muted();
    home.title = qv::tr(QStringLiteral("home_default"));
    menu->addChoice(home);
    ChipMenu::Choice pick;
    pick.value = QStringLiteral("pick");
    pick.icon = Glyph::folderOpen;
    pick.iconColour = muted();
    pick.title = qv::tr(QStringLiteral("choose_folder"));
    menu->addChoice(pick);
    connect(menu, &ChipMenu::chosen, this, [this](const QString &value) {
        // The menu has just two values, so whatever is not "home" is the request to choose a
        // folder.
        if (value == QLatin1String("home")) Q_EMIT homeChosen();
        else Q_EMIT pickChosen();
    });
    m_menu = menu;
    menu->popUnder(this);
}

// --- ModelChip -------------------------------------------------------------------------

ModelChip::ModelChip(QWidget *parent) : ToolbarChip(parent)
{
    setObjectName(QStringLiteral("model-chip"));
    connect(this, &QAbstractButton::clicked, this, &ModelChip::open);
    retranslate();
}

void ModelChip::retranslate()
{
    setToolTip(qv::tr(QStringLiteral("model_tip")).toHtmlEscaped());
    setValues(m_pinned, m_models, m_failed);
}

// The failure flag does not alter the chip; it is kept for modelMenuEntries() when the menu is
// opened. No pinned model means the default one, shown muted.
void ModelChip::setValues(const std::optional<QString> &pinned, const QList<QJsonObject> &models, bool loadFailed)
{
    m_pinned = pinned;
    m_models = models;
    m_failed = loadFailed;
    setIcon(Glyph::model, pinned ? blue : muted);
    setLabel(modelChipLabel(pinned), pinned ? textColour : muted, uiFont(12.5, QFont::Medium));
}

void ModelChip::open()
{
    // Asked for at each click, even with the menu open. The menu below is built once from the
    // models at hand, so a list that arrives later shows at the next opening.
    Q_EMIT reloadRequested();
    if (m_menu) return;
    auto *menu = new ChipMenu(300, this);
    for (const ModelMenuEntry &e : modelMenuEntries(m_pinned, m_models, m_failed)) {
        switch (e.kind) {
        case ModelMenuEntry::Kind::divider: menu->addDivider(9); break;
        case ModelMenuEntry::Kind::heading: menu->addCaption(e.label); break;
        case ModelMenuEntry::Kind::failure: {
            ChipMenu::Choice c;
            c.value = QStringLiteral("__failed__");
            c.icon = Glyph::warning;
            c.iconColour = QColor(0xD3, 0x2F, 0x2F);
            c.title = e.label;
            // Keeps the failure a plain message: a disabled row ignores clicks, so this value is
            // not emitted as a model.
            c.enabled = false;
            menu->addChoice(c);
            break;
        }
        case ModelMenuEntry::Kind::choice: {
            ChipMenu::Choice c;
            c.value = e.value;
            c.title = e.label;
            c.enabled = e.enabled;
            c.ticked = e.ticked;
            c.tooltip = e.tooltip;
            if (e.icon == ModelMenuEntry::Icon::refresh) {
                c.icon = Glyph::refresh;
                c.iconColour = muted();
            }
            menu->addChoice(c);
            break;
        }
        }
    }
    connect(menu, &ChipMenu::chosen, this, [this](const QString &value) {
        // Two reserved values share the list with real model names and must be told apart first:
        // one reloads, the other clears the pin by sending no model. Anything else is taken as the
        // model to pin.
        if (value == kRefreshModelsValue) Q_EMIT reloadRequested();
        else if (value == kDefaultModelValue) Q_EMIT modelPicked(std::nullopt);
        else Q_EMIT modelPicked(value);
    });
    m_menu = menu;
    menu->popUnder(this);
}

// --- ResourcesChip ----------------------------------------------------------------------

ResourcesChip::ResourcesChip(QWidget *parent) : ToolbarChip(parent)
{
    setObjectName(QStringLiteral("resources-chip"));
    setArrow(false);
    connect(this, &QAbstractButton::clicked, this, &ResourcesChip::open);
    retranslate();
}

void ResourcesChip::retranslate()
{
    setToolTip(qv::tr(QStringLiteral("resources_tip")).toHtmlEscaped());
    setResources(m_resources);
}

void ResourcesChip::setResources(const QList<QJsonObject> &resources)
{
    m_resources = resources;
    setIcon(Glyph::storage, blue);
    setLabel(qv::tr(QStringLiteral("resources_label")) + QStringLiteral(" (") + QString::number(resources.size()) +
                 QStringLiteral(")"),
             textColour, uiFont(12.5, QFont::Medium));
    // An empty list hides the chip, which is also how it starts out, as the constructor gets here
    // through retranslate().
    setVisible(!resources.isEmpty());
}

void ResourcesChip::open()
{
    if (m_menu || m_resources.isEmpty()) return;
    auto *menu = new ChipMenu(300, this);
    menu->addCaption(qv::tr(QStringLiteral("resources_title")), 0.6);
    for (const QJsonObject &resource : m_resources) {
        const ResourceEntry e = resourceEntry(resource);
        ChipMenu::Choice c;
        // The name doubles as the value, so resourceChosen carries the text that ComposerControls
        // works into the input.
        c.value = e.name;
        c.icon = e.icon == ResourceEntry::Icon::folder ? Glyph::folder
                 : e.icon == ResourceEntry::Icon::hub  ? Glyph::hub
                                                       : Glyph::storage;
        c.iconColour = muted();
        c.title = e.name;
        c.subtitle = e.detail;
        menu->addChoice(c);
    }
    menu->addDivider(16);
    menu->addNote(qv::tr(QStringLiteral("resources_note")));
    connect(menu, &ChipMenu::chosen, this, &ResourcesChip::resourceChosen);
    m_menu = menu;
    menu->popUnder(this);
}

// --- CommandPalette ----------------------------------------------------------------------

CommandPalette::CommandPalette(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("command-palette"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(1, 4, 1, 4);
    m_rows->setSpacing(0);
    hide();
}

void CommandPalette::setItems(const QList<PaletteItem> &items)
{
    const bool same = items.size() == m_items.size() &&
                      std::equal(items.begin(), items.end(), m_items.begin(), [](const auto &a, const auto &b) {
                          return a.kind == b.kind && a.label == b.label && a.description == b.description;
                      });
    // Called as the text changes, so equal items leave the visible rows alone. Equal items in a
    // hidden palette still go on, since they have to be shown again.
    if (same && (isVisible() || items.isEmpty())) return;
    m_items = items;
    // takeAt() hands over the layout item, which does not own its widget, so both are deleted.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Less the 1 px margins at the sides; 240 serves while the palette has not been given a real
    // width.
    const int width = qMax(240, this->width() - 2);
    for (int i = 0; i < items.size(); ++i) {
        const PaletteItem &it = items.at(i);
        auto *row = new MenuRow(MenuRow::Kind::choice, width, this);
        // Undoes the fixed width set by the MenuRow constructor so that the layout can stretch the
        // row. The current width stays as it is, and fit() below measures with it.
        row->setMinimumWidth(0);
        row->setMaximumWidth(QWIDGETSIZE_MAX);
        row->choice.icon = it.kind == PaletteItem::Kind::command ? Glyph::bolt : Glyph::file;
        row->choice.iconColour = blue();
        row->choice.title = it.label;
        row->choice.subtitle = it.description;
        row->choice.minHeight = 34;
        row->choice.monoTitle = true;
        row->choice.subtitleOneLine = true;
        row->choice.iconSize = 14;
        row->key = it.label;
        row->setObjectName(QStringLiteral("palette-item-%1").arg(i));
        // Holds a copy of the item, so it does not depend on the caller's list.
        row->action = [this, it] { Q_EMIT itemChosen(it); };
        row->fit();
        m_rows->addWidget(row);
    }
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::color(AppTheme::qv().fill));
    setPalette(pal);
    setAutoFillBackground(true);
    // The id selector limits the border to the palette; a bare rule would also apply to the rows
    // inside.
    setStyleSheet(QStringLiteral("#command-palette { border: 1px solid %1; border-radius: 8px; }")
                      .arg(AppTheme::color(AppTheme::qv().border).name()));
    setVisible(!items.isEmpty());
}

// An index outside the rows gives null, as QLayout::itemAt() does.
QWidget *CommandPalette::itemRow(int index) const
{
    QLayoutItem *item = m_rows->itemAt(index);
    return item ? item->widget() : nullptr;
}

// --- ComposerControls -----------------------------------------------------------------------

ComposerControls::ComposerControls(ChatController *controller, std::function<QString()> getText,
                                   std::function<void(const QString &)> setText, QWidget *parent)
    : QObject(parent), m_controller(controller), m_getText(std::move(getText)), m_setText(std::move(setText))
{
    // The widgets belong to the parent widget, not to this object, and nothing here puts them into
    // a layout.
    m_mode = new ModeToggle(parent);
    m_workspace = new WorkspaceChip(parent);
    m_model = new ModelChip(parent);
    m_resources = new ResourcesChip(parent);
    m_palette = new CommandPalette(parent);

    connect(m_mode, &ModeToggle::modeChosen, this, [this](const QString &mode) {
        if (m_controller) m_controller->setMode(mode);
    });
    connect(m_mode, &ModeToggle::supervisorChanged, this, [this](bool on) {
        if (m_controller) m_controller->setSupervisor(on);
    });
    connect(m_mode, &ModeToggle::logsChanged, this, [this](bool on) {
        if (m_controller) m_controller->setShowLogs(on);
    });
    connect(m_workspace, &WorkspaceChip::homeChosen, this, [this] {
        if (m_controller) setHomeWorkspace(*m_controller);
    });
    connect(m_workspace, &WorkspaceChip::pickChosen, this, [this] {
        if (m_controller) detach(pickWorkspace(m_controller), QStringLiteral("choosing a workspace"));
    });
    connect(m_model, &ModelChip::reloadRequested, this, [this] {
        if (m_controller) detach(m_controller->loadModels(), QStringLiteral("chat models"));
    });
    connect(m_model, &ModelChip::modelPicked, this, [this](const std::optional<QString> &model) {
        if (m_controller) pickModel(*m_controller, model);
    });
    connect(m_resources, &ResourcesChip::resourceChosen, this, [this](const QString &name) {
        m_setText(withResource(name, m_getText()));
    });
    connect(m_palette, &CommandPalette::itemChosen, this, [this](const PaletteItem &item) {
        const QString text = applyPaletteItem(m_getText(), item);
        m_setText(text);
        // The palette has to be told of the new text by hand: Composer::setText(), for one, emits
        // no textEdited(). The list is then matched against the completed text and closes if
        // nothing fits.
        textChanged(text);
    });
    if (m_controller) {
        // Both the page state and the conversation store feed the chips: mode, switches, models
        // and resources come from the first, workspace and pinned model from the second.
        connect(m_controller, &ChatController::pageChanged, this, &ComposerControls::sync);
        if (ChatStore *chats = m_controller->context().chats)
            connect(chats, &ChatStore::changed, this, &ComposerControls::sync);
    }
    sync();
}

// Pushes the whole state into every chip without asking what changed. The setters called here do
// not emit the chips' choice signals, so this does not loop back to the controller.
void ComposerControls::sync()
{
    if (!m_controller) return;
    const ChatPageState &s = m_controller->state();
    m_mode->setValues(s.mode, s.supervisor, s.showLogs);
    // Stays empty without a store or an active conversation; the chips then show the home folder
    // and the default model.
    std::optional<Conversation> active;
    if (ChatStore *chats = m_controller->context().chats) active = chats->active();
    m_workspace->setWorkspace(active ? active->workspace : std::nullopt);
    m_model->setValues(active ? active->model : std::nullopt, s.models, s.modelsFailed);
    m_resources->setResources(s.resources);
}

bool ComposerControls::event(QEvent *event)
{
    // QWidget sends LanguageChange on to all its child objects, not only widgets, so this plain
    // QObject receives it from its parent. The palette is worked out again from the current text,
    // and rows whose description changed are rebuilt.
    if (event->type() == QEvent::LanguageChange) textChanged(m_getText());
    return QObject::event(event);
}

// Offers palette rows for the text, using the files held for the active conversation. With no
// conversation, or none recorded for it, the file list is empty; an empty result hides the
// palette.
void ComposerControls::textChanged(const QString &text)
{
    if (!m_controller) return;
    QList<QJsonObject> files;
    if (ChatStore *chats = m_controller->context().chats)
        if (const auto id = chats->activeId()) files = m_controller->state().files.value(*id);
    m_palette->setItems(paletteItems(text, files));
}

}  // namespace qv
