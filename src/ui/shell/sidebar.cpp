/*
 * Draws the sidebar and turns clicks in it into store calls, navigation and dialogs. The stores
 * own the data: their changed signals make RecentChats::redraw() and Sidebar::refreshTiles()
 * derive the display again. A row's actions pass from ChatRow through the callbacks of RecentChats
 * to Sidebar, which runs renaming and deleting as detached coroutines around a dialog. A store
 * call can redraw the list while a row's handler is still running, and a widget can vanish during
 * an await, so handlers copy their callbacks and test QPointers before going on.
 */
#include "ui/shell/sidebar.h"

#include "chat/chat_settle.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/history_compose.h"
#include "core/models.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "present/recent_chats.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr Argb kAccent = rgb(0x2563EB);

// ChatRow::paintEvent() uses fixed offsets that fit this height: the title takes y 6 to 25 and the
// subtitle 25 to 42. Change them together.
constexpr int kRowHeight = 48;
constexpr int kRowButton = 22;

QColor accent() { return toQColor(kAccent); }
// Read from the theme on each call and not cached, so a plain repaint after a theme switch is
// enough to pick up the new colours.
QColor muted() { return toQColor(AppTheme::qv().muted); }
QColor bodyText() { return toQColor(AppTheme::colors().text); }

// A missing or unknown status gives an invalid colour. ChatRow::paintEvent() tests isValid() to
// decide both whether to draw the dot and how far to indent the text.
QColor statusColour(const std::optional<QString> &status)
{
    if (!status) return {};
    if (*status == QLatin1String("running")) return toQColor(rgb(0xFBBF24));
    if (*status == QLatin1String("done")) return toQColor(rgb(0x34D399));
    if (*status == QLatin1String("error")) return toQColor(rgb(0xF87171));
    return {};
}

// A section label: an icon and an upper-case text, 700, spaced, muted.
class SectionLabel : public QWidget {
public:
    SectionLabel(Glyph glyph, QString text, QWidget *parent) : QWidget(parent), m_glyph(glyph), m_text(std::move(text))
    {
        setFixedHeight(28);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // Positions are written for left-to-right and mirrored by visualRect(). In a label 260
        // wide the icon lies at x 10, or at 260 - 10 - 12 = 238 when the layout runs right to
        // left.
        const QRect icon = QStyle::visualRect(layoutDirection(), rect(), QRect(10, 12, 12, 12));
        paintGlyph(p, m_glyph, icon, muted());
        QFont f = pageFont(11, 700);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        p.setFont(f);
        p.setPen(muted());
        const QRect textRect = QStyle::visualRect(layoutDirection(), rect(), QRect(28, 8, width() - 36, 20));
        // AlignAbsolute stops Qt from swapping left and right by itself in a right-to-left layout;
        // the side has already been chosen here, and a second swap would undo it.
        p.drawText(textRect, (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(m_text, Qt::ElideRight, textRect.width()));
    }

private:
    Glyph m_glyph;
    QString m_text;
};

// A page tile: icon and label; selected with the hover fill, accent icon, body text 600;
// otherwise no background, also under the pointer.
class MenuTile : public QAbstractButton {
public:
    // The key serves twice: as part of the object name, which stays the same in every language,
    // and as the translation key that retranslate() looks up again.
    MenuTile(Glyph glyph, QString key, AppView view, QWidget *parent)
        : QAbstractButton(parent), m_glyph(glyph), m_key(std::move(key)), m_view(view)
    {
        setFixedHeight(38);
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("tile-") + m_key);
        setText(qv::tr(m_key));
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    AppView view() const { return m_view; }
    void setSelected(bool selected)
    {
        m_selected = selected;
        update();
    }
    bool selected() const { return m_selected; }
    void retranslate() { setText(qv::tr(m_key)); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(8, 2, -8, -2);
        // Only the selected tile has a background; hovering another changes nothing
        // but the pointer.
        if (m_selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(AppTheme::qv().fill));
            p.drawRoundedRect(area, 8, 8);
        }
        const QRect icon = QStyle::visualRect(layoutDirection(), rect(), QRect(20, (height() - 18) / 2, 18, 18));
        paintGlyph(p, m_glyph, icon, m_selected ? accent() : muted());
        p.setFont(pageFont(13.5, m_selected ? 600 : 500));
        p.setPen(m_selected ? bodyText() : muted());
        // The text starts at 48, past the icon that ends at 38, and its width leaves 12 pixels
        // free at the far edge.
        const QRect label = QStyle::visualRect(layoutDirection(), rect(), QRect(48, 0, width() - 60, height()));
        p.drawText(label,
                   Qt::AlignVCenter | Qt::AlignAbsolute |
                       (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft),
                   text());
    }

private:
    Glyph m_glyph;
    QString m_key;
    AppView m_view;
    bool m_selected = false;
};

// The account tile: the avatar with the first letter, the user name over the role,
// and the sign-out button.
class AccountTile : public QWidget {
public:
    AccountTile(AuthStore *auth, QWidget *parent) : QWidget(parent), m_auth(auth)
    {
        setObjectName(QStringLiteral("account-tile"));
        setFixedHeight(52);
        auto *row = new QHBoxLayout(this);
        // placeRow() sets the margins through layout(), so it can run only once the row layout has
        // been installed on this widget.
        placeRow();
        row->setSpacing(6);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(0);
        m_name = new ThemedLabel(QString(), this);
        m_name->setObjectName(QStringLiteral("account-name"));
        m_name->setFont(pageFont(13, 600));
        m_role = new ThemedLabel(QString(), this, ThemedLabel::Tone::muted);
        m_role->setObjectName(QStringLiteral("account-role"));
        m_role->setFont(pageFont(11.5));
        texts->addWidget(m_name);
        texts->addWidget(m_role);
        row->addLayout(texts, 1);
        m_signOut = new GlyphButton(Glyph::logout, 18, this);
        m_signOut->setObjectName(QStringLiteral("sign-out"));
        row->addWidget(m_signOut);
        connect(m_signOut, &QToolButton::clicked, this, [this] {
            // At once, without a question; the root view then shows the login page.
            if (m_auth) detach(m_auth->logout(), QStringLiteral("signing out"));
        });
        // Without a store the tile still works: refresh() then shows an empty name and the "?"
        // avatar, and the sign-out button does nothing.
        if (m_auth) connect(m_auth, &AuthStore::changed, this, &AccountTile::refresh);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
        refresh();
    }
    // Runs at construction, on each change of the store and on a language switch, so it sets every
    // text again, including the translated role and tool tip.
    void refresh()
    {
        const QString name = m_auth ? m_auth->username() : QString();
        // The name is cut to 150 pixels so that a long one cannot push the sign-out button away;
        // the tool tip carries it in full.
        m_name->setText(fontMetrics().elidedText(name, Qt::ElideRight, 150));
        m_name->setToolTip(name.toHtmlEscaped());
        m_role->setText(roleLabel(m_auth ? m_auth->role() : QString()));
        m_signOut->setToolTip(qv::tr(QStringLiteral("log_out")));
        // A user "anna" gets "A". An empty name, as before signing in, gets a question mark
        // instead of an empty circle.
        m_initial = name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper();
        // The avatar is painted by the tile itself, so changing the labels would not redraw a new
        // initial.
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRect circle = QStyle::visualRect(layoutDirection(), rect(), QRect(14, (height() - 32) / 2, 32, 32));
        p.setPen(Qt::NoPen);
        p.setBrush(accent());
        p.drawEllipse(circle);
        p.setPen(Qt::white);
        p.setFont(pageFont(14, 700));
        p.drawText(circle, Qt::AlignCenter, m_initial);
    }
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange) refresh();
        if (event->type() == QEvent::LayoutDirectionChange) placeRow();
        QWidget::changeEvent(event);
    }

private:
    // Room for the avatar on the start side (a layout's margins are not mirrored).
    void placeRow()
    {
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The avatar covers 14 to 46 from the start edge, so a margin of 54 leaves 8 pixels before
        // the texts. For right-to-left the two side margins trade places.
        layout()->setContentsMargins(rtl ? 10 : 54, 6, rtl ? 54 : 10, 6);
    }

    // A guarded pointer: the store may be destroyed before the tile, and both refresh() and the
    // sign-out handler test it.
    QPointer<AuthStore> m_auth;
    ThemedLabel *m_name;
    ThemedLabel *m_role;
    GlyphButton *m_signOut;
    QString m_initial;
};

}  // namespace

// --- ChatRow ---------------------------------------------------------------------

ChatRow::ChatRow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chat-row"));
    setFixedHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
    m_pin = new GlyphButton(Glyph::pin, 15, this);
    m_pin->setObjectName(QStringLiteral("row-pin"));
    m_pin->setFixedSize(kRowButton, kRowButton);
    m_menuButton = new GlyphButton(Glyph::dots, 16, this);
    m_menuButton->setObjectName(QStringLiteral("row-menu"));
    m_menuButton->setFixedSize(kRowButton, kRowButton);
    connect(m_pin, &QToolButton::clicked, this, [this] {
        // A copy: the store's notification gives this row new actions meanwhile.
        const std::function<void()> toggle = m_actions.onTogglePin;
        if (toggle) toggle();
    });
    connect(m_menuButton, &QToolButton::clicked, this, [this] { openMenu(); });
    // The buttons keep the colours they were given, so these must be computed again; the rest of
    // the row reads the theme while painting and needs only update().
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] {
        restyleButtons();
        update();
    });
}

// Replaces everything the row shows and does. RecentChats::redraw() calls it on reused rows too,
// so nothing may be left over from the previous pass. The hover state is not touched, and a row
// under the pointer stays highlighted.
void ChatRow::setRow(const QString &title, qint64 updatedAt, std::optional<QString> answeredBy, bool pinned,
                     std::optional<QString> status, bool active, Actions actions)
{
    m_title = title;
    m_updatedAt = updatedAt;
    m_answeredBy = std::move(answeredBy);
    m_pinned = pinned;
    m_status = std::move(status);
    m_active = active;
    m_actions = std::move(actions);
    setToolTip(title.toHtmlEscaped());
    restyleButtons();
    update();
}

// Three cases: without an answering model only the age is shown; with an empty name a translated
// "not reported" text follows the dot; otherwise the shortened model name does. It is composed
// while painting, so it follows the current language.
QString ChatRow::subtitle() const
{
    QString s = timeAgo(m_updatedAt, m_now);
    if (m_answeredBy) {
        s += QStringLiteral(" · ");
        s += m_answeredBy->isEmpty() ? qv::tr(QStringLiteral("model_not_reported")) : shortModel(m_answeredBy);
    }
    return s;
}

void ChatRow::restyleButtons()
{
    // The active row shows its buttons as if the pointer were on it.
    const bool shown = m_hover || m_active;
    m_pin->setGlyph(m_pinned ? Glyph::pinFilled : Glyph::pin);
    QColor pin = m_pinned ? accent() : muted();
    // An unpinned row at rest has a fully transparent pin: the button keeps its place and still
    // takes clicks, it is merely not seen. A pinned row shows its filled pin in the accent colour
    // at all times.
    if (!m_pinned) pin.setAlphaF(shown ? 0.6 : 0.0);
    m_pin->setColour(pin);
    QColor dots = muted();
    dots.setAlphaF(shown ? 1.0 : 0.5);
    m_menuButton->setColour(dots);
}

// Returns at once, since popup() does not wait. The choice arrives later through triggered, and
// the menu deletes itself when it closes, so the returned pointer must not be kept.
QMenu *ChatRow::openMenu()
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("chat-row-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 36px; padding: 0 18px; }"));
    QAction *rename = menu->addAction(qv::tr(QStringLiteral("rename")));
    // The handler recognises an action by this data and not by its text, which changes with the
    // language.
    rename->setData(QStringLiteral("rename"));
    QAction *remove = menu->addAction(qv::tr(QStringLiteral("delete")));
    remove->setData(QStringLiteral("delete"));
    // Asked anew each time the menu opens; a row without canDelete allows deletion. A run can
    // still start after this, which is why Sidebar::deleteTask() handles a refusal as well.
    const bool allowed = !m_actions.canDelete || m_actions.canDelete();
    remove->setEnabled(allowed);
    if (!allowed) remove->setToolTip(qv::tr(QStringLiteral("delete_refused_running")));
    QPointer<ChatRow> self(this);
    connect(menu, &QMenu::triggered, this, [self](QAction *action) {
        if (!self) return;
        const QString choice = action->data().toString();
        // Copies: an action may replace this row's data.
        const Actions actions = self->m_actions;
        if (choice == QLatin1String("rename") && actions.onRename) actions.onRename();
        if (choice == QLatin1String("delete") && actions.onDelete) actions.onDelete();
    });
    menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
    return menu;
}

// Sets both buttons by hand, counting from the end edge. In a row 260 wide the menu button starts
// at 260 - 6 - 22 = 232 and the pin at 232 - 2 - 22 = 208, each at y (48 - 22) / 2 = 13.
void ChatRow::placeButtons()
{
    const int y = (height() - kRowButton) / 2;
    const QRect menuRect(width() - 6 - kRowButton, y, kRowButton, kRowButton);
    const QRect pinRect(menuRect.left() - 2 - kRowButton, y, kRowButton, kRowButton);
    m_menuButton->setGeometry(QStyle::visualRect(layoutDirection(), rect(), menuRect));
    m_pin->setGeometry(QStyle::visualRect(layoutDirection(), rect(), pinRect));
}

void ChatRow::resizeEvent(QResizeEvent *) { placeButtons(); }

void ChatRow::changeEvent(QEvent *event)
{
    // Mirroring moves the buttons without any resize taking place, so they have to be placed again
    // here.
    if (event->type() == QEvent::LayoutDirectionChange) placeButtons();
    if (event->type() == QEvent::LanguageChange) update();
    QWidget::changeEvent(event);
}

void ChatRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Qt::LayoutDirection dir = layoutDirection();
    const Qt::Alignment along = Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    // A title or model keeps its own reading order, so its ellipsis comes at its own end.
    const auto ownOrder = [](const QString &text) {
        return text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    };
    if (m_active || m_hover) {
        QColor fill = toQColor(AppTheme::qv().fill);
        // Hovering uses the same fill as the active row at 60 percent of its opacity, so the two
        // stay distinguishable.
        if (!m_active) fill.setAlphaF(fill.alphaF() * 0.6);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 1, 0, -1), 8, 8);
    }
    // x is where the text begins. With a status dot it becomes 10 + 14 = 24, without one 10 + 6 =
    // 16, so rows without a status are indented less.
    int x = 10;
    const QColor dot = statusColour(m_status);
    if (dot.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(dot);
        p.drawEllipse(QStyle::visualRect(dir, rect(), QRect(x, (height() - 6) / 2, 6, 6)));
        x += 6 + 8;
    } else {
        x += 2 + 4;
    }
    // The same sums as in placeButtons(), plus a gap of 4: at width 260 the text ends at 204, just
    // before the pin at 208. Moving a button means changing both places.
    const int textRight = width() - 6 - 2 * kRowButton - 2 - 4;
    // A very narrow row would give a negative width; zero is used instead.
    const int textWidth = std::max(0, textRight - x);
    p.setFont(pageFont(13.5, m_active ? 600 : 400));
    p.setPen(m_active ? bodyText() : muted());
    const QRect titleRect = QStyle::visualRect(dir, rect(), QRect(x, 6, textWidth, 19));
    p.drawText(titleRect, along | Qt::AlignVCenter | ownOrder(m_title),
               p.fontMetrics().elidedText(m_title, Qt::ElideRight, textWidth));
    const QRect clockRect = QStyle::visualRect(dir, rect(), QRect(x, 28, 11, 11));
    paintGlyph(p, Glyph::clock, clockRect, muted());
    p.setFont(pageFont(11.5));
    p.setPen(muted());
    // The subtitle leaves 15 pixels for the clock, 11 for the glyph and 4 for the gap, and loses
    // the same amount of width.
    const QRect subRect = QStyle::visualRect(dir, rect(), QRect(x + 15, 25, std::max(0, textWidth - 15), 17));
    const QString sub = subtitle();
    p.drawText(subRect, along | Qt::AlignVCenter | ownOrder(sub),
               p.fontMetrics().elidedText(sub, Qt::ElideRight, subRect.width()));
}

void ChatRow::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    // Both calls are needed: the buttons carry their own colours, while the background is drawn in
    // the row's paintEvent().
    restyleButtons();
    update();
    QWidget::enterEvent(event);
}

void ChatRow::leaveEvent(QEvent *event)
{
    m_hover = false;
    restyleButtons();
    update();
    QWidget::leaveEvent(event);
}

void ChatRow::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    // A copy: opening redraws the list, which gives this row new actions.
    const std::function<void()> open = m_actions.onOpen;
    // Opens only if the left button is released inside the row, so dragging off it cancels the
    // click. The call comes last, and nothing of the row is used after the list may have been
    // redrawn.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && open) open();
}

// --- RecentChats -----------------------------------------------------------------

RecentChats::RecentChats(AppContext context, AppView view, NavigateAction go,
                         std::function<void(QString, QString)> rename, std::function<void(QString)> remove,
                         QWidget *parent)
    : QWidget(parent),
      m_context(std::move(context)),
      m_view(view),
      m_go(std::move(go)),
      m_rename(std::move(rename)),
      m_remove(std::move(remove))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("search-chats"));
    m_search->setFixedHeight(32);
    m_search->setFont(uiFont(13));
    m_search->setClearButtonEnabled(false);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(12, 0, 12, 0);
    searchRow->addWidget(m_search);
    column->addLayout(searchRow);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    m_listHost = new QWidget;
    m_listHost->setObjectName(QStringLiteral("recent-list"));
    m_list = new QVBoxLayout(m_listHost);
    m_list->setContentsMargins(8, 0, 8, 8);
    m_list->setSpacing(1);
    // One label serves every redraw. It stays a child of the list widget even while it is out of
    // the layout, and redraw() shows or hides it.
    m_empty = new ThemedLabel(QString(), m_listHost, ThemedLabel::Tone::muted);
    m_empty->setObjectName(QStringLiteral("recent-empty"));
    m_empty->setFont(pageFont(12.5));
    m_empty->setContentsMargins(8, 8, 8, 8);
    m_scroll->setWidget(m_listHost);
    // After setWidget, which turns filling on: the list lies on the sidebar's own
    // ground (a filled list kept the palette of the theme it was made in).
    m_listHost->setAutoFillBackground(false);
    column->addWidget(m_scroll, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The text is stored before the redraw, which filters by m_query and not by the field.
        m_query = text;
        redraw();
    });
    if (m_context.chats) connect(m_context.chats, &ChatStore::changed, this, &RecentChats::redraw);
    QAction *searchIcon = m_search->addAction(glyphIcon(Glyph::search, muted(), 16), QLineEdit::LeadingPosition);
    // The icon is coloured when it is made and the style sheet holds fixed colours, so a theme
    // switch has to produce both again. HexArgb keeps the transparency of the field's fill, which
    // a plain name() would drop.
    const auto restyle = [this, searchIcon] {
        const ThemeColors &t = AppTheme::colors();
        m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 8px;"
                                               " padding: 0 10px; }")
                                    .arg(toQColor(t.fieldFill).name(QColor::HexArgb), toQColor(t.text).name()));
        searchIcon->setIcon(glyphIcon(Glyph::search, muted(), 16));
    };
    connect(&AppTheme::instance(), &AppTheme::changed, this, restyle);
    restyle();
    m_search->setPlaceholderText(qv::tr(QStringLiteral("search_chats")));
    // The first fill comes last, because redraw() uses the list layout, the empty label and the
    // callbacks set up above.
    redraw();
}

void RecentChats::setView(AppView view)
{
    // The highlight depends on the view: the active chat is marked only while the chat itself is
    // shown, so a change of view redraws the rows.
    m_view = view;
    redraw();
}

QList<ChatRow *> RecentChats::rows() const { return m_order; }

QStringList RecentChats::sectionLabels() const
{
    QStringList out;
    // The cast holds because redraw() puts nothing but SectionLabel objects into m_labels.
    for (QWidget *w : m_labels) out.append(static_cast<SectionLabel *>(w)->text());
    return out;
}

// isVisibleTo() asks whether the label would show if the list did, so the answer is right even
// before the window is on screen.
QString RecentChats::emptyText() const { return m_empty->isVisibleTo(m_listHost) ? m_empty->text() : QString(); }

void RecentChats::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_search->setPlaceholderText(qv::tr(QStringLiteral("search_chats")));
        redraw();
    }
    QWidget::changeEvent(event);
}

// Rebuilds the list from the store and the search text. Section labels are made new each time,
// while a row whose chat is still listed is reused, so its widget, hover state and any open menu
// survive. It can run inside a row's own click handler, because pinning or opening changes the
// store.
void RecentChats::redraw()
{
    ChatStore *store = m_context.chats;
    const QList<Conversation> chats = store ? store->chats() : QList<Conversation>();
    const QList<RecentSection> sections = recentChatSections(chats, m_query);
    // One time for the whole pass, so that all rows measure their age from the same moment. The
    // system clock steps in when the context has none.
    const qint64 now = m_context.clock ? m_context.clock->wallMs() : QDateTime::currentMSecsSinceEpoch();
    const std::optional<QString> activeId = store ? store->activeId() : std::nullopt;

    // Take every item out; rows are kept by id and put back in the new order.
    while (QLayoutItem *item = m_list->takeAt(0)) delete item;
    // Deleting the layout items leaves their widgets alive, so the old labels have to be deleted
    // separately.
    qDeleteAll(m_labels);
    m_labels.clear();
    m_order.clear();
    QHash<QString, ChatRow *> kept;

    for (const RecentSection &section : sections) {
        if (section.label != RecentSection::Label::none) {
            const Glyph glyph = section.label == RecentSection::Label::pinned     ? Glyph::pin
                                : section.label == RecentSection::Label::workspace ? Glyph::folder
                                                                                   : Glyph::chat;
            auto *label = new SectionLabel(glyph, section.labelText(), m_listHost);
            // A child added to a parent that is already visible starts out hidden, hence the
            // explicit show().
            label->show();
            m_labels.append(label);
            m_list->addWidget(label);
        }
        for (const Conversation &c : section.rows) {
            // A chat that turns up in a second section is skipped: the first place wins. Otherwise
            // a second widget would be made for the same id and replace the first in kept.
            if (kept.contains(c.id)) continue;
            // Taking the row out of m_rows makes whatever remains there the set of rows no longer
            // needed.
            ChatRow *row = m_rows.take(c.id);
            if (!row) row = new ChatRow(m_listHost);
            const QString id = c.id;
            QPointer<RecentChats> self(this);
            ChatRow::Actions actions;
            actions.onOpen = [self, id] {
                if (!self || !self->m_context.chats) return;
                // Setting the active chat can trigger a redraw that gives the row new actions, so
                // the handler works on its own copies of self and id and tests self again before
                // navigating.
                self->m_context.chats->setActive(id);
                if (self && self->m_go) self->m_go(AppView::chat);
            };
            // The stored title is passed on, not the one shown, because Sidebar::renameTask()
            // compares the two.
            actions.onRename = [self, id, title = c.title] {
                if (self && self->m_rename) self->m_rename(id, title);
            };
            actions.onDelete = [self, id] {
                if (self && self->m_remove) self->m_remove(id);
            };
            // Evaluated when the menu opens, not now, so it reflects whether a run holds the chat
            // at that moment.
            actions.canDelete = [self, id] { return !(self && self->m_context.chats && self->m_context.chats->runHolds(id)); };
            actions.onTogglePin = [self, id] {
                if (self && self->m_context.chats) self->m_context.chats->togglePin(id);
            };
            row->setNow(now);
            row->setRow(shownChatTitle(c.title), c.updatedAt, answeredBy(c), c.pinned, c.status,
                        m_view == AppView::chat && activeId && *activeId == c.id, std::move(actions));
            row->show();
            kept.insert(c.id, row);
            m_order.append(row);
            m_list->addWidget(row);
        }
    }
    // Deletes the rows that were not taken. With rows a, b and c and a new order of c, a, the loop
    // takes c and a, and b is left to be deleted here.
    qDeleteAll(m_rows);
    m_rows = kept;

    const bool empty = m_order.isEmpty();
    // The message depends on the query, so it is chosen again on every pass.
    m_empty->setText(qv::tr(emptyRecentKey(m_query)));
    m_empty->setVisible(empty);
    if (empty) m_list->addWidget(m_empty);
    // The stretch takes up the spare height and keeps a short list at the top.
    m_list->addStretch(1);
}

// --- Sidebar ---------------------------------------------------------------------

Sidebar::Sidebar(AppContext context, AppView view, NavigateAction go, std::shared_ptr<ShellDialogs> dialogs,
                 QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_view(view), m_go(std::move(go)), m_dialogs(std::move(dialogs))
{
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 6);
    column->setSpacing(0);

    auto *newChat = new QPushButton(this);
    newChat->setObjectName(QStringLiteral("new-chat"));
    newChat->setCursor(Qt::PointingHandCursor);
    newChat->setFixedHeight(38);
    // Sized in code: a style sheet drops a fractional pixel size.
    newChat->setFont(uiFont(13.5, QFont::DemiBold));
    newChat->setAutoDefault(false);
    m_newChat = newChat;
    auto *newRow = new QHBoxLayout;
    newRow->setContentsMargins(12, 0, 12, 0);
    newRow->addWidget(newChat);
    column->addLayout(newRow);
    column->addSpacing(8);
    // The order matters: the fresh chat is made first, then its view is opened, and only then does
    // the signal go out, on which furnishShell() moves the focus to the chat page.
    connect(newChat, &QPushButton::clicked, this, [this] {
        if (m_context.chats) m_context.chats->freshChat();
        if (m_go) m_go(AppView::chat);
        Q_EMIT newChatStarted();
    });

    QPointer<Sidebar> self(this);
    // RecentChats knows nothing of the dialogs: it only reports which chat to rename or delete.
    // The tasks are detached because a click handler cannot wait for an answer.
    m_recent = new RecentChats(
        m_context, view, m_go,
        [self](QString id, QString title) {
            if (self) detach(self->renameTask(id, title), QStringLiteral("renaming a chat"));
        },
        [self](QString id) {
            if (self) detach(self->deleteTask(id), QStringLiteral("deleting a chat"));
        },
        this);
    column->addWidget(m_recent, 1);

    column->addWidget(new HairLine(this));
    column->addSpacing(4);
    const struct {
        Glyph glyph;
        const char *key;
        AppView view;
    } tiles[] = {{Glyph::clock, "scheduled", AppView::scheduled},
                 {Glyph::calendar, "calendar", AppView::calendar},
                 {Glyph::gear, "settings", AppView::settings},
                 {Glyph::people, "users", AppView::users}};
    // All four tiles are created for everyone; refreshTiles() later hides the users tile from
    // those who are not administrators.
    for (const auto &t : tiles) {
        auto *tile = new MenuTile(t.glyph, QString::fromLatin1(t.key), t.view, this);
        connect(tile, &QAbstractButton::clicked, this, [this, v = t.view] {
            if (m_go) m_go(v);
        });
        m_tiles.append(tile);
        column->addWidget(tile);
    }
    column->addSpacing(4);
    column->addWidget(new HairLine(this));
    m_account = new AccountTile(m_context.auth, this);
    column->addWidget(m_account);

    // A sign-in or a change of role can alter what isAdmin() says, so the tiles are checked again
    // on every change of the store.
    if (m_context.auth) connect(m_context.auth, &AuthStore::changed, this, &Sidebar::refreshTiles);
    const auto restyle = [this] {
        const ThemeColors &t = AppTheme::colors();
        // text-align keeps the icon and the label together in the middle; without it a
        // right-to-left button puts the label against its edge.
        m_newChat->setStyleSheet(QStringLiteral("QPushButton { text-align: center; background: transparent; color: %1; border: 1px solid %2;"
                                                " border-radius: 8px; }"
                                                "QPushButton:hover { background: %3; }")
                                     .arg(toQColor(t.text).name(), toQColor(t.qv.border).name(),
                                          toQColor(t.qv.fill).name(QColor::HexArgb)));
        // The icon is a picture in a fixed colour and does not follow the style sheet, so it is
        // drawn again for the new theme.
        static_cast<QPushButton *>(m_newChat)->setIcon(glyphIcon(Glyph::plus, toQColor(t.text), 16));
        update();
    };
    connect(&AppTheme::instance(), &AppTheme::changed, this, restyle);
    restyle();
    // Gives the new-chat button its first text; until this call it has none.
    retranslate();
    refreshTiles();
}

Sidebar::~Sidebar() = default;

// Only updates the display and does not call m_go, so the shell can report its view here without
// causing another navigation.
void Sidebar::setView(AppView view)
{
    m_view = view;
    m_recent->setView(view);
    refreshTiles();
}

QList<AppView> Sidebar::tiles() const
{
    QList<AppView> out;
    for (QWidget *w : m_tiles)
        if (!w->isHidden()) out.append(static_cast<MenuTile *>(w)->view());
    return out;
}

void Sidebar::refreshTiles()
{
    // Without an auth store nobody counts as an administrator, and the users tile stays hidden.
    const bool admin = m_context.auth && m_context.auth->isAdmin();
    for (QWidget *w : m_tiles) {
        auto *tile = static_cast<MenuTile *>(w);
        tile->setSelected(tile->view() == m_view);
        if (tile->view() == AppView::users) tile->setVisible(admin);
    }
}

// Covers only the button and the tiles; the chat list and the account tile react to the language
// change themselves.
void Sidebar::retranslate()
{
    static_cast<QPushButton *>(m_newChat)->setText(qv::tr(QStringLiteral("new_chat")));
    for (QWidget *w : m_tiles) static_cast<MenuTile *>(w)->retranslate();
}

void Sidebar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void Sidebar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), toQColor(AppTheme::qv().panel));
}

QCoro::Task<void> Sidebar::renameTask(QString id, QString title)
{
    QPointer<Sidebar> self(this);
    // A copy of the shared pointer keeps the dialogs alive until the await ends, even if the
    // sidebar and its member are destroyed meanwhile.
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    // The field holds the title as the row shows it; saved unchanged, a chat still
    // under the default title keeps it (so it goes on following the language).
    const QString shown = shownChatTitle(title);
    const std::optional<QString> text = co_await dialogs->renameChat(this, shown);
    // self is tested first, because reading m_context of a destroyed sidebar would be invalid. No
    // text means that the dialog was cancelled.
    if (!self || !text || !m_context.chats) co_return;
    // Applies only when the shown title stands in for a different stored one. If the row shows
    // "New chat" for such a chat and the field comes back as "New chat ", the trimmed text matches
    // and nothing is stored; "Trip" is stored.
    if (shown != title && text->trimmed() == shown) co_return;
    m_context.chats->renameChat(id, *text);
}

// dialogs is a reference, so the caller must keep the object alive until the answer is in;
// deleteTask() does so with its shared pointer.
QCoro::Task<bool> confirmChatDelete(ShellDialogs &dialogs, QWidget *parent, QString title)
{
    PageQuestion ask;
    ask.title = qv::tr(QStringLiteral("delete_chat_q"), {{QStringLiteral("title"), title}});
    ask.body = qv::tr(QStringLiteral("delete_chat_body"));
    ask.confirmLabel = qv::tr(QStringLiteral("delete"));
    ask.destructive = true;
    ask.themeErrorColour = true;
    co_return co_await dialogs.confirm(parent, ask);
}

QCoro::Task<void> Sidebar::deleteTask(QString id)
{
    QPointer<Sidebar> self(this);
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    // The chat may have gone between opening the menu and choosing from it; then there is nothing
    // to ask. The copy also supplies the title for the question.
    const std::optional<Conversation> chat = m_context.chats ? m_context.chats->byId(id) : std::nullopt;
    if (!chat) co_return;
    const bool yes = co_await confirmChatDelete(*dialogs, this, shownChatTitle(chat->title));
    // The shell may have closed meanwhile.
    if (!yes || !self || !m_context.chats) co_return;
    ApiClient *api = m_context.api;
    // Captures the client pointer and not the sidebar, so the request does not depend on this
    // widget. Without a client the remote step does nothing.
    const RemoteChatDelete remote = [api](QString conversationId) -> QCoro::Task<void> {
        if (api) co_await api->deleteConversation(conversationId);
    };
    // A run may have begun while the question was open, so a refusal is possible even though the
    // menu allowed deletion. It is reported through notice, which furnishShell() connects to the
    // shell.
    if (!deleteChatEverywhere(*m_context.chats, id, remote))
        Q_EMIT notice(qv::tr(QStringLiteral("delete_refused_running")));
}

}  // namespace qv
