/*
 * Lists the appliance's accounts and carries out the changes made to them. The load coroutine
 * fetches the list and sets the loading, error and loaded state; redraw turns that state and the
 * list into widgets, building the rows anew. The row menu and the dialogs wrap an API call in a
 * closure and hand it to guard or guardInDialog, which awaits it and then either shows a notice
 * and loads again, or reports the refusal. The page may be destroyed during an await, so the
 * coroutines hold a QPointer to it and test that before touching a member again.
 */
#include "ui/shell/users_page.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "ui/shell/form_dialog.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/settings_controls.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr Argb kAccent = rgb(0x2563EB);
constexpr Argb kRed = rgb(0xD32F2F);

// A small label on a 12 % fill of its own colour.
QLabel *tag(const QString &text, const QColor &colour, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Shown literally: by default a QLabel guesses the format and would render text that looks
    // like markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(pageFont(10.5, 600));
    QColor fill = colour;
    fill.setAlphaF(0.12);
    // HexArgb writes the alpha in front, as #AARRGGBB; a plain name() would drop it and the fill
    // would be opaque.
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 5px; padding: 2px 7px; }")
                         .arg(colour.name(), fill.name(QColor::HexArgb)));
    return l;
}

// A round badge with one letter, in the accent colour for accounts with admin rights and in theme
// colours otherwise. The theme is read while painting, so a theme change needs no more than a
// repaint.
class Badge : public QWidget {
public:
    Badge(QString letter, bool admin, QWidget *parent) : QWidget(parent), m_letter(std::move(letter)), m_admin(admin)
    {
        setFixedSize(32, 32);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_admin ? toQColor(kAccent) : toQColor(AppTheme::qv().fill));
        p.drawEllipse(rect());
        p.setPen(m_admin ? QColor(0xF0, 0xF0, 0xF0) : toQColor(AppTheme::qv().muted));
        p.setFont(pageFont(13, 600));
        p.drawText(rect(), Qt::AlignCenter, m_letter);
    }

private:
    QString m_letter;
    bool m_admin;
};

// The rounded background behind the account rows. Like the badge it reads the theme while painting
// and only repaints when that changes.
class Panel : public QWidget {
public:
    explicit Panel(QWidget *parent) : QWidget(parent)
    {
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        paintRoundedPanel(this, toQColor(AppTheme::qv().border), toQColor(AppTheme::colors().background), 12);
    }
};

// "anna" gives "A"; an empty name gives "?" so that the badge is not blank.
QString badgeLetter(const QString &name) { return name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper(); }

// Builds a line edit for the dialogs, left to right in right-to-left languages too. A secret field
// masks its text and asks the input method not to store, predict or capitalise it.
QLineEdit *dialogField(QWidget *parent, const char *name, const QString &hint, bool secret)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setPlaceholderText(hint);
    e->setLayoutDirection(Qt::LeftToRight);
    if (secret) {
        e->setEchoMode(QLineEdit::Password);
        e->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    }
    return e;
}

}  // namespace

// --- UsersPage -------------------------------------------------------------------

UsersPage::UsersPage(AppContext context, std::function<void()> onClose, std::shared_ptr<ShellDialogs> dialogs,
                     QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_dialogs(std::move(dialogs))
{
    setObjectName(QStringLiteral("users-page"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scaffold = new PageScaffold(qv::tr(QStringLiteral("users")), std::move(onClose), this);
    layout->addWidget(m_scaffold);

    auto *top = new QWidget;
    auto *row = new QHBoxLayout(top);
    row->setContentsMargins(0, 0, 0, 14);
    m_count = new ThemedLabel(QString(), top, ThemedLabel::Tone::muted);
    m_count->setObjectName(QStringLiteral("users-count"));
    m_count->setFont(pageFont(13));
    row->addWidget(m_count);
    row->addStretch(1);
    m_add = new QPushButton(top);
    m_add->setObjectName(QStringLiteral("add-user"));
    m_add->setAutoDefault(false);
    m_add->setCursor(Qt::PointingHandCursor);
    m_add->setIcon(glyphIcon(Glyph::plus, Qt::white, 16));
    m_add->setStyleSheet(QStringLiteral("QPushButton { background: #2563EB; color: white; border: none; border-radius: 8px;"
                                        " padding: 8px 14px; font-weight: 600; }"));
    row->addWidget(m_add);
    m_scaffold->addChild(top);

    // The ring sits in a holder that redraw shows and hides as a whole, so its 24 px margins
    // disappear together with it.
    auto *ringHolder = new QWidget;
    auto *ringRow = new QHBoxLayout(ringHolder);
    ringRow->setContentsMargins(0, 24, 0, 24);
    m_ring = new ProgressRing(22, 2.5, ringHolder);
    ringRow->addWidget(m_ring, 0, Qt::AlignHCenter);
    m_scaffold->addChild(ringHolder);
    m_error = new ThemedLabel(QString(), nullptr, ThemedLabel::Tone::fixed);
    m_error->setObjectName(QStringLiteral("users-error"));
    m_error->setFixedColour(toQColor(kRed));
    m_error->setWordWrap(true);
    m_scaffold->addChild(m_error);
    m_panel = new Panel(nullptr);
    m_panel->setObjectName(QStringLiteral("users-panel"));
    m_rows = new QVBoxLayout(m_panel);
    // One pixel on each side keeps the rows off the panel's edge, where its border is painted.
    m_rows->setContentsMargins(1, 1, 1, 1);
    m_rows->setSpacing(0);
    m_scaffold->addChild(m_panel);
    m_notice = new PageNotice(this);

    connect(m_add, &QPushButton::clicked, this, &UsersPage::openAddUser);
    m_ring->parentWidget()->setObjectName(QStringLiteral("users-loading"));
    // m_loading starts out true and m_loaded false, so this first pass shows the ring and hides
    // the count, the error and the panel until load has a result.
    redraw();
    detach(load(), QStringLiteral("listing the users"));
}

// isHidden looks at the label's own flag, so the text is returned even while the page is not on
// screen; isVisible would be false then.
QString UsersPage::countText() const { return m_count->isHidden() ? QString() : m_count->text(); }

QWidget *UsersPage::rowFor(const QString &id) const
{
    return m_panel->findChild<QWidget *>(QStringLiteral("user:") + id, Qt::FindDirectChildrenOnly);
}

void UsersPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // redraw renews the other texts of the page but not the title, so that is set here.
        m_scaffold->setTitle(qv::tr(QStringLiteral("users")));
        redraw();
    }
    QWidget::changeEvent(event);
}

void UsersPage::toast(const QString &text)
{
    // Kept besides being shown: notices() returns this list.
    m_notices.append(text);
    m_notice->show(text);
}

// Reads the list and ends with a redraw on success and failure alike. m_users is replaced only
// once listUsers has returned, so a failed reload keeps the earlier accounts in memory while the
// error takes the panel's place.
QCoro::Task<void> UsersPage::load()
{
    QPointer<UsersPage> self(this);
    ApiClient *api = m_context.api;
    m_loading = true;
    m_loadError.reset();
    redraw();
    try {
        QList<AdminUser> users = co_await api->listUsers();
        if (!self) co_return;
        m_users = std::move(users);
        m_loaded = true;
    } catch (const ApiException &e) {
        // A failure can also arrive after the page is gone, so this path needs the test as much as
        // the successful one.
        if (!self) co_return;
        m_loadError = e.message();
    } catch (...) {
        if (!self) co_return;
        m_loadError = failureDescription(std::current_exception());
    }
    m_loading = false;
    redraw();
}

// For changes started without a dialog: guardInDialog does the work and the success notice, and
// only a refusal is left to show here. The parameters are taken by value because the coroutine
// outlives the menu handler that starts it.
QCoro::Task<void> UsersPage::guard(std::function<QCoro::Task<void>()> action, QString done)
{
    QPointer<UsersPage> self(this);
    const std::optional<QString> refusal = co_await guardInDialog(std::move(action), done);
    if (self && refusal) toast(*refusal);
}

// Awaits the action and turns an exception into text; no value means success. On success it also
// shows the notice and waits for the reload, so a dialog's save step finishes only after the list
// was read again. The result concerns the action alone: if the reload fails, that shows as the
// list's error and still counts as success here.
QCoro::Task<std::optional<QString>> UsersPage::guardInDialog(std::function<QCoro::Task<void>()> action, QString done)
{
    QPointer<UsersPage> self(this);
    std::optional<QString> refusal;
    try {
        co_await action();
    } catch (const ApiException &e) {
        refusal = e.message();
    } catch (...) {
        refusal = failureDescription(std::current_exception());
    }
    // The action has run, so its outcome is returned even without a page; only the notice and the
    // reload are dropped.
    if (!self) co_return refusal;
    if (!refusal) {
        toast(done);
        co_await load();
    }
    co_return refusal;
}

void UsersPage::redraw()
{
    // The count needs one successful reading and no current error. It stays up during a reload,
    // with the old number, because load clears the error and leaves m_loaded alone.
    const bool showCount = m_loaded && !m_loadError;
    m_count->setVisible(showCount);
    const int n = int(m_users.size());
    // 1 takes the singular text; 0 and 5 both take the other one.
    m_count->setText(QString::number(n) + QLatin1Char(' ') +
                     qv::tr(n == 1 ? QStringLiteral("users_count_one") : QStringLiteral("users_count_other")));
    m_add->setText(qv::tr(QStringLiteral("add_user")));
    // Exactly one of ring, error and panel is visible: the ring while loading, afterwards the
    // error if there is one, else the panel.
    m_ring->parentWidget()->setVisible(m_loading);
    m_error->setVisible(!m_loading && m_loadError);
    m_error->setText(m_loadError.value_or(QString()));
    m_panel->setVisible(!m_loading && !m_loadError);

    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // Deleted from the event loop rather than at once, so a row that is still handling an
        // event is not destroyed beneath it.
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    bool first = true;
    for (const AdminUser &u : m_users) {
        // The line goes before each row but the first: three accounts get two lines, and none
        // trails at the end.
        if (!first) m_rows->addWidget(new HairLine(m_panel));
        first = false;
        auto *row = new QWidget(m_panel);
        // rowFor finds the row by this name, and openMenu finds the button inside it as
        // "user-menu"; change the names in both places.
        row->setObjectName(QStringLiteral("user:") + u.id);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(14, 10, 8, 10);
        line->setSpacing(0);
        const bool admin = isAdminCapable(u.role);
        line->addWidget(new Badge(badgeLetter(u.username), admin, row));
        line->addSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *head = new QHBoxLayout;
        head->setSpacing(0);
        auto *name = new ThemedLabel(u.username, row);
        name->setObjectName(QStringLiteral("user-name"));
        name->setFont(pageFont(14, 600));
        head->addWidget(name);
        head->addSpacing(8);
        QLabel *roleTag = tag(roleLabel(u.role), admin ? toQColor(kAccent) : toQColor(AppTheme::qv().muted), row);
        roleTag->setObjectName(QStringLiteral("user-role"));
        head->addWidget(roleTag);
        if (u.locked) {
            head->addSpacing(6);
            QLabel *locked = tag(qv::tr(QStringLiteral("locked")), toQColor(kRed), row);
            locked->setObjectName(QStringLiteral("user-locked"));
            head->addWidget(locked);
        }
        head->addStretch(1);
        texts->addLayout(head);
        auto *email = mutedLine(u.email, row);
        email->setObjectName(QStringLiteral("user-email"));
        texts->addWidget(email);
        line->addLayout(texts, 1);
        auto *menuButton = new GlyphButton(Glyph::dots, 18, row);
        menuButton->setUpright(true);  // three vertical dots
        menuButton->setObjectName(QStringLiteral("user-menu"));
        // The handler keeps a copy of the id, not a reference into m_users, which a reload
        // replaces. openMenu looks the account up again on each click.
        const QString id = u.id;
        connect(menuButton, &QToolButton::clicked, this, [this, id] { openMenu(id); });
        line->addWidget(menuButton, 0, Qt::AlignVCenter);
        m_rows->addWidget(row);
    }
}

// Returns null for an id that is not in the list. popup does not block, so the caller gets a menu
// that is still open; it deletes itself on closing, and the pointer must not be used after that.
QMenu *UsersPage::openMenu(const QString &id)
{
    const auto it = std::find_if(m_users.cbegin(), m_users.cend(), [&id](const AdminUser &u) { return u.id == id; });
    if (it == m_users.cend()) return nullptr;
    // The menu acts on the account it was opened for, also when the list reloads meanwhile.
    const AdminUser user = *it;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("user-row-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; padding: 0 18px; }"));
    ApiClient *api = m_context.api;
    QPointer<UsersPage> self(this);
    const bool admin = isAdminCapable(user.role);
    // The menu offers the opposite of the present state: an account with admin rights can become
    // "user", any other "admin".
    const QString role = admin ? QStringLiteral("user") : QStringLiteral("admin");
    QAction *roleAction = menu->addAction(qv::tr(admin ? QStringLiteral("make_user") : QStringLiteral("make_admin")));
    connect(roleAction, &QAction::triggered, this, [self, api, user, role] {
        if (!self) return;
        const QString done = qv::tr(QStringLiteral("role_updated"));
        // The closure holds its own copies of the account and the role, since the menu and its
        // actions are gone before the request is answered.
        detach(self->guard([api, user, role]() { return api->setUserRole(user.id, role); }, done),
               QStringLiteral("changing a role"));
    });
    // A locked account gives false here, so the entry reads "unlock" and setUserLock is called
    // with false.
    const bool lock = !user.locked;
    QAction *lockAction = menu->addAction(qv::tr(lock ? QStringLiteral("lock") : QStringLiteral("unlock")));
    connect(lockAction, &QAction::triggered, this, [self, api, user, lock] {
        if (!self) return;
        const QString done = qv::tr(lock ? QStringLiteral("user_locked") : QStringLiteral("user_unlocked"));
        detach(self->guard([api, user, lock]() { return api->setUserLock(user.id, lock); }, done),
               QStringLiteral("locking an account"));
    });
    QAction *reset = menu->addAction(qv::tr(QStringLiteral("reset_password")));
    connect(reset, &QAction::triggered, this, [self, user] {
        if (self) self->openReset(user);
    });
    QAction *remove = menu->addAction(qv::tr(QStringLiteral("delete")));
    connect(remove, &QAction::triggered, this, [self, user] {
        if (self) detach(self->confirmDelete(user), QStringLiteral("deleting an account"));
    });
    QWidget *row = rowFor(id);
    // If no row is found, the page itself serves as the anchor, and the menu opens at its lower
    // left corner.
    QWidget *anchor = row ? row->findChild<QWidget *>(QStringLiteral("user-menu")) : this;
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
    return menu;
}

// Opens the form for a new account. open() returns at once; the request is made later by the save
// step, which reads the fields through pointers to children of the dialog.
void UsersPage::openAddUser()
{
    auto *dialog = new FormDialog(qv::tr(QStringLiteral("add_user")), qv::tr(QStringLiteral("create")), this);
    dialog->setObjectName(QStringLiteral("add-user-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedWidth(360);
    QLineEdit *username = dialogField(dialog, "new-username", qv::tr(QStringLiteral("username")), false);
    QLineEdit *email = dialogField(dialog, "new-email", qv::tr(QStringLiteral("email")), false);
    QLineEdit *password = dialogField(dialog, "new-password", qv::tr(QStringLiteral("password_min8_field")), true);
    dialog->content()->addWidget(username);
    dialog->content()->addWidget(email);
    dialog->content()->addWidget(password);
    auto *roleRow = new QHBoxLayout;
    roleRow->addWidget(new ThemedLabel(qv::tr(QStringLiteral("role")) + QLatin1Char(':'), dialog));
    roleRow->addSpacing(12);
    auto *role = new QComboBox(dialog);
    role->setObjectName(QStringLiteral("new-role"));
    // The item shows the translated name and carries the fixed key as its data; the save step
    // sends the key, so the language does not affect the request.
    role->addItem(qv::tr(QStringLiteral("user")), QStringLiteral("user"));
    role->addItem(qv::tr(QStringLiteral("admin")), QStringLiteral("admin"));
    roleRow->addWidget(role);
    roleRow->addStretch(1);
    dialog->content()->addSpacing(2);
    dialog->content()->addLayout(roleRow);
    ApiClient *api = m_context.api;
    QPointer<UsersPage> self(this);
    dialog->setSaveStep([self, api, username, email, password, role]() -> QCoro::Task<std::optional<QString>> {
        const QString done = qv::tr(QStringLiteral("user_created"));
        const QString u = username->text().trimmed();
        const QString e = email->text().trimmed();
        // Unlike the name and the address, the password is not trimmed: spaces at its ends are
        // part of it.
        const QString p = password->text();
        const QString r = role->currentData().toString();
        // An empty string rather than no value: no value is how guardInDialog reports success, and
        // nothing was created.
        if (!self) co_return QString();
        // A refusal keeps the dialog open with what was typed.
        std::function<QCoro::Task<void>()> create = [api, u, e, p, r]() { return api->createUser(u, e, p, r); };
        co_return co_await self->guardInDialog(std::move(create), done);
    });
    // finished is emitted on accepting and on cancelling, so the field is emptied in both cases.
    connect(dialog, &QDialog::finished, dialog, [password] { password->clear(); });
    dialog->open();
    username->setFocus();
}

// Works like the form for a new account, but for a fixed one: the save step holds a copy of it, so
// a list reloaded meanwhile does not change whose password is set.
void UsersPage::openReset(AdminUser user)
{
    const QString done = qv::tr(QStringLiteral("password_reset"));
    auto *dialog = new FormDialog(qv::tr(QStringLiteral("reset_password_for")) + QLatin1Char(' ') + user.username,
                                  qv::tr(QStringLiteral("reset")), this);
    dialog->setObjectName(QStringLiteral("reset-password-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumWidth(360);
    QLineEdit *field = dialogField(dialog, "reset-password", qv::tr(QStringLiteral("new_password_min8")), true);
    dialog->content()->addWidget(field);
    ApiClient *api = m_context.api;
    QPointer<UsersPage> self(this);
    dialog->setSaveStep([self, api, user, field, done]() -> QCoro::Task<std::optional<QString>> {
        // Read on each run of the save step, so another try after a refusal sends what the field
        // holds by then.
        const QString password = field->text();
        if (!self) co_return QString();
        std::function<QCoro::Task<void>()> reset = [api, user, password]() {
            return api->resetUserPassword(user.id, password);
        };
        co_return co_await self->guardInDialog(std::move(reset), done);
    });
    connect(dialog, &QDialog::finished, dialog, [field] { field->clear(); });
    dialog->open();
    field->setFocus();
}

// Takes the account by value: the coroutine waits for the answer to the question, and by then the
// menu handler that passed it may no longer exist.
QCoro::Task<void> UsersPage::confirmDelete(AdminUser user)
{
    QPointer<UsersPage> self(this);
    // This share keeps the dialogs object alive through the await, even if the page and its own
    // share are destroyed meanwhile.
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    const QString done = qv::tr(QStringLiteral("user_deleted"));
    PageQuestion ask{qv::tr(QStringLiteral("delete_user_q"), {{QStringLiteral("user"), user.username}}),
                     qv::tr(QStringLiteral("delete_user_body")), qv::tr(QStringLiteral("delete")), true};
    const bool yes = co_await dialogs->confirm(this, ask);
    if (!self || !yes) co_return;
    ApiClient *api = m_context.api;
    std::function<QCoro::Task<void>()> remove = [api, user]() { return api->deleteUser(user.id); };
    // The question is already answered, so there is no dialog left to hold a refusal; guard shows
    // it as a notice.
    co_await guard(std::move(remove), done);
}

}  // namespace qv
