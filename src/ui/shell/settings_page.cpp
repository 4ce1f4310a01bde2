/*
 * Builds the settings page from a stack of cards and keeps it in step with the account, theme and
 * locale stores. The constructor makes every widget first, since restyle() and refresh() use them
 * without null checks, then starts the health and version reads. Button slots start coroutines
 * that write their progress and outcome into state members and call refresh(), which redraws the
 * state-dependent parts from those members and the stores. Fixed texts are closures in m_texts,
 * run again by retranslate() on a language change. After a co_await the page may be gone, so the
 * coroutines check a QPointer before touching a member again.
 */
#include "ui/shell/settings_page.h"

#include "core/api_client.h"
#include "core/build_info.h"
#include "core/detach.h"
#include "core/models.h"
#include "i18n/tr.h"
#include "present/settings_rules.h"
#include "state/auth_store.h"
#include "state/locale_controller.h"
#include "state/theme_controller.h"
#include "ui/shell/mcp_section.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/settings_controls.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/shell/sovereignty_section.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>


namespace qv {

namespace {

// Colour of the health line when a check has failed; a fixed value, so it does not follow the
// theme as the other text colours do.
constexpr Argb kRed = rgb(0xD32F2F);

// Has no co_await, so it finishes in the call itself; it is a coroutine only to match
// AppVersionSource. An empty application version gives nullopt, which leaves the page's
// placeholder in place.
QCoro::Task<std::optional<AppVersion>> readApplicationVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) co_return std::nullopt;
    co_return AppVersion{version, QString::fromLatin1(buildNumber())};
}

// Icon beside the health line. It keeps only the look and picks glyph and colour at paint time, so
// a theme change needs a repaint and nothing else.
class HealthIcon : public QWidget {
public:
    explicit HealthIcon(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(18, 18);
        // The muted colour is read from the theme in paintEvent, hence the repaint on a change.
        // qOverload picks the update() without arguments among its overloads, and passing this as
        // context ends the connection with the widget.
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    void setLook(HealthLine::Look look)
    {
        m_look = look;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The green and amber are fixed values; only the noStatus look takes its colour from the
        // current theme.
        switch (m_look) {
        case HealthLine::Look::healthy: paintGlyph(p, Glyph::checkCircle, rect(), toQColor(rgb(0x2E7D32))); break;
        case HealthLine::Look::noStatus: paintGlyph(p, Glyph::questionCircle, rect(), toQColor(AppTheme::qv().muted)); break;
        case HealthLine::Look::other: paintGlyph(p, Glyph::warning, rect(), toQColor(rgb(0xB45309))); break;
        }
    }

private:
    HealthLine::Look m_look = HealthLine::Look::noStatus;
};

// Makes a masked field that stays left to right even when the page is laid out for Arabic. The
// input hints ask input methods not to store, predict or capitalise what is typed, since a changed
// first letter would be invisible behind the mask. Colours and font come later from restyle().
QLineEdit *passwordField(QWidget *parent, const char *name)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setEchoMode(QLineEdit::Password);
    e->setLayoutDirection(Qt::LeftToRight);
    e->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return e;
}

// Makes a button without text or colours: refresh() sets the text, which depends on whether a save
// is running, and restyle() sets the fill. Auto-default is off so that Enter inside a dialog does
// not press it.
QPushButton *filledButton(QWidget *parent, const char *name)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Returns the widget and hands its layout back through the pointer. Margins and spacing are zero,
// so the gaps between rows are exactly the addSpacing() calls of the card bodies.
QWidget *column(QWidget *parent, QVBoxLayout **layout)
{
    auto *w = new QWidget(parent);
    *layout = new QVBoxLayout(w);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(0);
    return w;
}

}  // namespace

// The lambda captures nothing and only calls the free coroutine, so no coroutine state depends on
// the closure staying alive.
AppVersionSource applicationVersionSource() { return [] { return readApplicationVersion(); }; }

// The order matters: all card bodies come first, then the connections, then restyle() and
// retranslate(), which reach into those bodies, and last the two reads, which call refresh()
// themselves.
SettingsPage::SettingsPage(AppContext context, std::function<void()> onClose, std::shared_ptr<ShellDialogs> dialogs,
                           AppVersionSource version, QWidget *parent)
    : QWidget(parent),
      m_context(std::move(context)),
      m_onClose(std::move(onClose)),
      m_dialogs(std::move(dialogs)),
      m_alive(std::make_shared<bool>(true))
{
    setObjectName(QStringLiteral("settings-page"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scaffold = new PageScaffold(qv::tr(QStringLiteral("settings")), m_onClose, this);
    layout->addWidget(m_scaffold);

    struct CardSpec {
        const char *key;
        QWidget *body;
    };
    // One key serves as the title's translation key and as the end of the object name: "account"
    // gives "card-account". The title closure keeps the raw pointer and runs at each language
    // change, so keys must be string literals or otherwise outlive the page.
    const auto addCard = [this](const char *key, QWidget *body, QWidget *trailing = nullptr) {
        auto *card = new SettingsCard(qv::tr(QString::fromLatin1(key)), trailing, m_scaffold->columnWidget());
        card->setObjectName(QStringLiteral("card-") + QString::fromLatin1(key));
        card->addChild(body);
        m_texts.append([card, key] { card->setTitle(qv::tr(QString::fromLatin1(key))); });
        m_scaffold->addChild(card);
        m_cards.append(card);
        return card;
    };
    addCard("account", accountBody());
    addCard("appearance", appearanceBody());
    m_sovereignty = new SovereigntySection(m_context, m_dialogs, this);
    addCard("sovereignty", m_sovereignty);
    m_allowances = new AutoAllowancesSection(m_context, this);
    addCard("auto_allowances", m_allowances);
    m_mcp = new McpSection(m_context, m_dialogs, this);
    addCard("mcp_servers", m_mcp);
    addCard("connection", connectionBody());
    // Made before its card because it goes into the card's header as the trailing widget;
    // refresh() disables it while a check runs.
    m_refreshHealth = new GlyphButton(Glyph::refresh, 18);
    m_refreshHealth->setObjectName(QStringLiteral("health-refresh"));
    // Kept apart from the other cards because refresh() shows or hides this one by role.
    m_healthCard = addCard("server_status", healthBody(), m_refreshHealth);
    connect(m_refreshHealth, &QToolButton::clicked, this, &SettingsPage::loadHealth);

    // Read once: the field is not refilled when the store changes later.
    if (m_context.auth) {
        m_email->setText(m_context.auth->email());
        connect(m_context.auth, &AuthStore::changed, this, &SettingsPage::refresh);
    }
    if (m_context.theme) connect(m_context.theme, &ThemeController::changed, this, &SettingsPage::refresh);
    if (m_context.locale)
        // The page and its sections follow through one change event handed down from
        // the page (never sent to a list of children taken beforehand, which a section
        // rebuilding its rows would leave holding freed widgets).
        connect(m_context.locale, &LocaleController::changed, this, [this] {
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(this, &change);
        });
    connect(&AppTheme::instance(), &AppTheme::changed, this, &SettingsPage::restyle);
    // Neither call waits for a signal: the stores may never change while the page is open, so the
    // first colours and texts have to be applied here.
    restyle();
    retranslate();
    // Runs whatever the role is; the role only decides in refresh() whether the card is visible.
    // Until this call the health line reads as unreachable, because there is neither a result nor
    // a running check, but no paint happens in between.
    loadHealth();
    // The source is moved into the coroutine's own parameter, so it lives as long as the read
    // does, even past the constructor.
    detach(loadVersionTask(std::move(version)), QStringLiteral("reading the client version"));
}

// Runs before QWidget deletes the children, so the field pointers are still valid here.
SettingsPage::~SettingsPage()
{
    *m_alive = false;
    // Nothing typed into a password field outlives the page.
    if (m_currentPassword) m_currentPassword->clear();
    if (m_newPassword) m_newPassword->clear();
}

// Builds the account card: who is signed in, the e-mail row and the password rows, each row with a
// message line under it that refresh() shows only when there is something to say. Labels start
// empty and get their text from m_texts. The closures hold raw pointers to children of the page,
// which is sound because m_texts is only run by the page itself.
QWidget *SettingsPage::accountBody()
{
    QVBoxLayout *col = nullptr;
    QWidget *body = column(this, &col);
    auto *signedInLabel = new FieldLabel(QString(), body);
    m_texts.append([signedInLabel] { signedInLabel->setText(qv::tr(QStringLiteral("signed_in_as"))); });
    col->addWidget(signedInLabel);
    m_signedIn = new ThemedLabel(QString(), body);
    m_signedIn->setObjectName(QStringLiteral("signed-in-as"));
    m_signedIn->setFont(pageFont(13.5, 600));
    col->addWidget(m_signedIn);
    col->addSpacing(16);
    auto *emailLabel = new FieldLabel(QString(), body);
    m_texts.append([emailLabel] { emailLabel->setText(qv::tr(QStringLiteral("email"))); });
    col->addWidget(emailLabel);
    auto *emailRow = new QHBoxLayout;
    emailRow->setSpacing(10);
    m_email = new QLineEdit(body);
    m_email->setObjectName(QStringLiteral("email"));
    // An e-mail address reads left to right in every interface language, so the field does not
    // mirror with the page.
    m_email->setLayoutDirection(Qt::LeftToRight);
    emailRow->addWidget(m_email, 1);
    m_saveEmail = filledButton(body, "save-email");
    emailRow->addWidget(m_saveEmail);
    col->addLayout(emailRow);
    m_emailLine = mutedLine(QString(), body);
    m_emailLine->setObjectName(QStringLiteral("email-message"));
    m_emailLine->setContentsMargins(0, 8, 0, 0);
    col->addWidget(m_emailLine);
    col->addSpacing(18);
    auto *passwordLabel = new FieldLabel(QString(), body);
    m_texts.append([passwordLabel] { passwordLabel->setText(qv::tr(QStringLiteral("change_password"))); });
    col->addWidget(passwordLabel);
    m_currentPassword = passwordField(body, "current-password");
    col->addWidget(m_currentPassword);
    col->addSpacing(8);
    auto *newRow = new QHBoxLayout;
    newRow->setSpacing(10);
    m_newPassword = passwordField(body, "new-password");
    newRow->addWidget(m_newPassword, 1);
    m_update = filledButton(body, "update-password");
    newRow->addWidget(m_update);
    col->addLayout(newRow);
    m_passwordLine = mutedLine(QString(), body);
    m_passwordLine->setObjectName(QStringLiteral("password-message"));
    m_passwordLine->setContentsMargins(0, 8, 0, 0);
    col->addWidget(m_passwordLine);
    m_texts.append([this] {
        m_currentPassword->setPlaceholderText(qv::tr(QStringLiteral("current_password")));
        m_newPassword->setPlaceholderText(qv::tr(QStringLiteral("new_password_hint")));
    });
    connect(m_saveEmail, &QPushButton::clicked, this, &SettingsPage::saveEmail);
    connect(m_update, &QPushButton::clicked, this, &SettingsPage::savePassword);
    return body;
}

// Builds the theme and language selectors. A pick goes to the controller and not into a member of
// the page; refresh() reads the mode and code back, so the selector shows what the controller
// holds even when the change came from elsewhere.
QWidget *SettingsPage::appearanceBody()
{
    QVBoxLayout *col = nullptr;
    QWidget *body = column(this, &col);
    auto *themeLabel = new FieldLabel(QString(), body);
    col->addWidget(themeLabel);
    m_theme = new SegmentedSelector(body);
    m_theme->setObjectName(QStringLiteral("theme-selector"));
    // The values must be the names that themeModeFromName() and themeModeName() exchange: a pick
    // is parsed by the first, and the selected segment is set from the second.
    m_theme->setSegments({{QStringLiteral("system"), QString(), Glyph::brightnessAuto},
                          {QStringLiteral("light"), QString(), Glyph::sun},
                          {QStringLiteral("dark"), QString(), Glyph::moon}});
    col->addWidget(m_theme);
    col->addSpacing(16);
    auto *languageLabel = new FieldLabel(QString(), body);
    col->addWidget(languageLabel);
    m_language = new SegmentedSelector(body);
    m_language->setObjectName(QStringLiteral("language-selector"));
    // These values are the locale codes themselves, passed to setCode() unchanged and compared
    // with code() on the way back.
    m_language->setSegments({{QStringLiteral("en"), QString(), std::nullopt}, {QStringLiteral("ar"), QString(), std::nullopt}});
    col->addWidget(m_language);
    // setLabels() gets bare texts without values, so their order must match the segments above:
    // system, light, dark and en, ar. A segment added to one list needs its label at the same
    // place in the other.
    m_texts.append([this, themeLabel, languageLabel] {
        themeLabel->setText(qv::tr(QStringLiteral("theme")));
        languageLabel->setText(qv::tr(QStringLiteral("language")));
        m_theme->setLabels({qv::tr(QStringLiteral("system")), qv::tr(QStringLiteral("light")), qv::tr(QStringLiteral("dark"))});
        m_language->setLabels({qv::tr(QStringLiteral("english")), qv::tr(QStringLiteral("arabic"))});
    });
    connect(m_theme, &SegmentedSelector::picked, this, [this](const QString &value) {
        if (m_context.theme) m_context.theme->setMode(themeModeFromName(value));
    });
    connect(m_language, &SegmentedSelector::picked, this, [this](const QString &value) {
        if (m_context.locale) m_context.locale->setCode(value);
    });
    return body;
}

// Builds the connection card: client version, server address and the sign-out button. The version
// starts as an ellipsis and is replaced once loadVersionTask() has an answer; the address is
// filled by refresh() from the auth store.
QWidget *SettingsPage::connectionBody()
{
    QVBoxLayout *col = nullptr;
    QWidget *body = column(this, &col);
    auto *desktop = new FieldLabel(QString(), body);
    col->addWidget(desktop);
    m_versionLine = new ThemedLabel(QStringLiteral("…"), body);
    m_versionLine->setObjectName(QStringLiteral("client-version"));
    m_versionLine->setFont(pageFont(13, 600));
    col->addWidget(m_versionLine);
    col->addSpacing(12);
    auto *server = new FieldLabel(QString(), body);
    col->addWidget(server);
    m_address = new ThemedLabel(QString(), body);
    m_address->setObjectName(QStringLiteral("server-address"));
    m_address->setFont(monoFont(13));
    // The address keeps its left-to-right order under Arabic, and it can be selected with the
    // mouse for copying.
    m_address->setLayoutDirection(Qt::LeftToRight);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(m_address);
    col->addSpacing(6);
    auto *hint = mutedLine(QString(), body);
    col->addWidget(hint);
    col->addSpacing(14);
    m_signOut = new QPushButton(body);
    m_signOut->setObjectName(QStringLiteral("settings-sign-out"));
    m_signOut->setAutoDefault(false);
    m_signOut->setCursor(Qt::PointingHandCursor);
    m_signOut->setIconSize(QSize(16, 16));
    auto *row = new QHBoxLayout;
    row->addWidget(m_signOut);
    row->addStretch(1);
    col->addLayout(row);
    m_texts.append([this, desktop, server, hint] {
        desktop->setText(qv::tr(QStringLiteral("quorvane_desktop")));
        server->setText(qv::tr(QStringLiteral("quorvane_server")));
        hint->setText(qv::tr(QStringLiteral("sign_out_hint")));
        m_signOut->setText(qv::tr(QStringLiteral("logout")));
    });
    connect(m_signOut, &QPushButton::clicked, this, [this] {
        // Forgets the token (and the session's secrets); the root view then shows the login page.
        if (m_context.auth) detach(m_context.auth->logout(), QStringLiteral("signing out"));
    });
    return body;
}

// Builds the health row. The text takes all the stretch and wraps, so a long failure message grows
// downwards and does not widen the card.
QWidget *SettingsPage::healthBody()
{
    auto *body = new QWidget(this);
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_healthIcon = new HealthIcon(body);
    row->addWidget(m_healthIcon);
    m_healthLine = new ThemedLabel(QString(), body);
    m_healthLine->setObjectName(QStringLiteral("health-line"));
    m_healthLine->setFont(pageFont(13.5, 600));
    m_healthLine->setWordWrap(true);
    row->addWidget(m_healthLine, 1);
    return body;
}

// Uses isHidden(), which is true only for a widget hidden explicitly, and not isVisible(), which
// is false for every card until the page itself is on screen. So the list is right before the
// first show, and leaves out the health card when refresh() has hidden it.
QStringList SettingsPage::cardTitles() const
{
    QStringList out;
    for (SettingsCard *c : m_cards)
        if (!c->isHidden()) out.append(c->title());
    return out;
}

QString SettingsPage::healthText() const { return m_healthLine->text(); }

// The page renews its own texts first; QWidget then passes the same event on to the children,
// which is how the sections learn of the change.
void SettingsPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// Ends with refresh() because the button captions, the health line and the role label depend on
// state and so are not in m_texts. E-mail and password messages are stored as finished text and
// keep the language they were made in.
void SettingsPage::retranslate()
{
    m_scaffold->setTitle(qv::tr(QStringLiteral("settings")));
    for (const auto &apply : m_texts) apply();
    refresh();
}

// Rebuilds the style sheets from the current theme colours, which are baked into the strings as
// text and would otherwise stay at their old values after a theme change.
void SettingsPage::restyle()
{
    const ThemeColors &t = AppTheme::colors();
    // On focus a 1 px border appears and the padding drops by the same 1 px, from 10 and 12 to 9
    // and 11, so the text does not shift. The fill is written with its alpha (HexArgb), which
    // plain name() would drop.
    const QString field = QStringLiteral(
        "QLineEdit { background: %1; color: %2; border: none; border-radius: 8px; padding: 10px 12px;"
        " lineedit-password-character: 8226; }"
        "QLineEdit:focus { border: 1px solid %3; padding: 9px 11px; }")
        .arg(toQColor(t.fieldFill).name(QColor::HexArgb), toQColor(t.text).name(), toQColor(t.primary).name());
    // The minimum width keeps the button from collapsing when refresh() swaps its caption for an
    // ellipsis during a save.
    const QString filled = QStringLiteral(
        "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 10px 16px;"
        " font-weight: 600; min-width: 56px; }"
        "QPushButton:disabled { background: %3; }")
        .arg(toQColor(t.primary).name(), toQColor(t.onPrimary).name(),
             toQColor(lerpArgb(t.primary, t.background, 0.45)).name());
    // Sized in code: a style sheet drops a fractional pixel size.
    for (QLineEdit *e : findChildren<QLineEdit *>()) {
        // findChildren() searches all descendants, so line edits inside the sections get this look
        // too, as far as they exist at the time of the call.
        e->setFont(uiFont(13.5));
        e->setStyleSheet(field);
    }
    for (QPushButton *b : {m_saveEmail, m_update}) b->setStyleSheet(filled);
    m_signOut->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                            " border-radius: 8px; padding: 8px 14px; font-weight: 600; }"
                                            "QPushButton:hover { background: %3; }")
                                 .arg(toQColor(t.text).name(), toQColor(t.qv.border).name(),
                                      toQColor(t.qv.fill).name(QColor::HexArgb)));
    // The icon is drawn in the text colour of the moment, so it has to be made anew with each
    // theme change.
    m_signOut->setIcon(glyphIcon(Glyph::logout, toQColor(t.text), 16));
}

// Writes the state members and store values into the widgets. It can be called at any time after
// construction and as often as needed, so code that changes a state member calls it afterwards and
// does not touch the widgets directly. It leaves the e-mail field alone, so a store change cannot
// overwrite what the user is typing.
void SettingsPage::refresh()
{
    AuthStore *auth = m_context.auth;
    if (auth) {
        m_signedIn->setText(auth->username() + QStringLiteral("  ·  ") + roleLabel(auth->role()));
        m_address->setText(auth->backend());
    }
    // Without an auth store there is no role to judge by, and the card stays hidden.
    m_healthCard->setVisible(auth && isAdminCapable(auth->role()));
    m_saveEmail->setEnabled(!m_savingEmail);
    m_saveEmail->setText(m_savingEmail ? QStringLiteral("…") : qv::tr(QStringLiteral("save")));
    m_update->setEnabled(!m_savingPassword);
    m_update->setText(m_savingPassword ? QStringLiteral("…") : qv::tr(QStringLiteral("update")));
    m_emailLine->setVisible(m_emailMessage.has_value());
    m_emailLine->setText(m_emailMessage.value_or(QString()));
    m_passwordLine->setVisible(m_passwordMessage.has_value());
    m_passwordLine->setText(m_passwordMessage.value_or(QString()));
    if (m_context.theme) m_theme->setSelected(themeModeName(m_context.theme->mode()));
    if (m_context.locale) m_language->setSelected(m_context.locale->code());
    m_versionLine->setText(m_version.isEmpty() ? QStringLiteral("…") : m_version);

    m_refreshHealth->setEnabled(!m_checkingHealth);
    // m_healthIcon is a plain QWidget pointer because HealthIcon exists only in this file's
    // unnamed namespace; healthBody() is the one place that sets it, which makes the cast valid.
    auto *icon = static_cast<HealthIcon *>(m_healthIcon);
    // A running check comes first, so an older result, which is still kept in m_health, is not
    // shown as current. Next comes a result, and last the failure text, or the general
    // "unreachable" text when no reason is stored. Each branch sets the colour itself, since the
    // previous state may have left the line red.
    if (m_checkingHealth) {
        icon->hide();
        m_healthLine->setTone(ThemedLabel::Tone::text);
        m_healthLine->setText(qv::tr(QStringLiteral("checking")));
    } else if (m_health) {
        const HealthLine line = healthLine(*m_health);
        icon->setLook(line.look);
        icon->show();
        m_healthLine->setTone(ThemedLabel::Tone::text);
        m_healthLine->setText(line.text);
    } else {
        icon->hide();
        m_healthLine->setFixedColour(toQColor(kRed));
        m_healthLine->setText(m_healthError.value_or(qv::tr(QStringLiteral("unreachable"))));
    }
}

// The guard matters although the button is disabled during a save, because this method is public
// and can be called directly. The task sets the flag before its first co_await, so a second call
// already finds it set.
void SettingsPage::saveEmail()
{
    if (m_savingEmail) return;
    detach(saveEmailTask(), QStringLiteral("saving the e-mail"));
}

void SettingsPage::savePassword()
{
    if (m_savingPassword) return;
    detach(savePasswordTask(), QStringLiteral("changing the password"));
}

void SettingsPage::loadHealth()
{
    if (m_checkingHealth) return;
    detach(loadHealthTask(), QStringLiteral("checking the appliance's health"));
}

// Copies all it needs after the wait (success text, store pointer, typed address) into locals up
// front, because the page and its m_context may be gone when the answer arrives. The busy flag is
// cleared on every path where the page still exists; if it is gone there is nothing to clear.
QCoro::Task<void> SettingsPage::saveEmailTask()
{
    QPointer<SettingsPage> self(this);
    const QString saved = qv::tr(QStringLiteral("saved"));
    ApiClient *api = m_context.api;
    AuthStore *auth = m_context.auth;
    const QString typed = m_email->text().trimmed();
    m_savingEmail = true;
    m_emailMessage.reset();
    refresh();
    try {
        AccountChanges changes;
        changes.email = typed;
        const QJsonObject answer = co_await api->updateMe(changes);
        const QJsonValue email = answer.value(QLatin1String("email"));
        // The server's own form of the address wins, for instance if it normalised it; when the
        // answer has no string there, the trimmed input is stored.
        const QString keep = email.isString() ? email.toString() : typed;
        // Stored also when the page was closed meanwhile.
        if (auth) co_await auth->setEmail(keep);
        if (!self) co_return;
        m_emailMessage = saved;
    } catch (const ApiException &e) {
        if (!self) co_return;
        m_emailMessage = e.message();
    } catch (...) {
        if (self) {
            m_savingEmail = false;
            refresh();
        }
        throw;
    }
    m_savingEmail = false;
    refresh();
}

// Follows the same pattern as saveEmailTask(), with a length check first. A password that is too
// short ends the task before the busy flag is set, so nothing has to be undone and no request is
// sent.
QCoro::Task<void> SettingsPage::savePasswordTask()
{
    QPointer<SettingsPage> self(this);
    const QString updated = qv::tr(QStringLiteral("password_updated"));
    if (!newPasswordLongEnough(m_newPassword->text())) {
        m_passwordMessage = qv::tr(QStringLiteral("password_min8"));
        refresh();
        co_return;
    }
    ApiClient *api = m_context.api;
    m_savingPassword = true;
    m_passwordMessage.reset();
    refresh();
    try {
        AccountChanges changes;
        // Unlike the e-mail, passwords are sent exactly as typed, since a leading or trailing
        // space may be part of them.
        changes.newPassword = m_newPassword->text();
        changes.currentPassword = m_currentPassword->text();
        QCoro::Task<QJsonObject> request = api->updateMe(std::move(changes));
        co_await std::move(request);
        if (!self) co_return;
        m_passwordMessage = updated;
        // The fields are emptied only on success; after a refusal the typed passwords stay, so the
        // user can correct one without retyping both.
        m_currentPassword->clear();
        m_newPassword->clear();
    } catch (const ApiException &e) {
        if (!self) co_return;
        m_passwordMessage = e.message();
    } catch (...) {
        if (self) {
            m_savingPassword = false;
            refresh();
        }
        throw;
    }
    m_savingPassword = false;
    refresh();
}

// Leaves exactly one outcome behind: a result, a failure text, or neither. Both sides are reset as
// needed, so a failed check does not leave an old healthy result on display, nor a good one an old
// error.
QCoro::Task<void> SettingsPage::loadHealthTask()
{
    QPointer<SettingsPage> self(this);
    ApiClient *api = m_context.api;
    // Returns before the flag is set; otherwise the line would stay on "checking" and the refresh
    // button would stay disabled for good.
    if (!api) co_return;
    m_checkingHealth = true;
    refresh();
    try {
        QJsonObject answer = co_await api->health();
        if (!self) co_return;
        m_health = std::move(answer);
        m_healthError.reset();
    } catch (const ApiException &e) {
        if (!self) co_return;
        m_health.reset();
        m_healthError = healthFailureText(e.status(), e.message());
    } catch (...) {
        if (!self) co_return;
        m_health.reset();
        m_healthError.reset();
    }
    m_checkingHealth = false;
    refresh();
}

// Fills the version line once. An empty source, an exception or a nullopt all leave m_version
// empty, and refresh() then keeps showing the ellipsis.
QCoro::Task<void> SettingsPage::loadVersionTask(AppVersionSource source)
{
    QPointer<SettingsPage> self(this);
    if (!source) co_return;
    std::optional<AppVersion> v;
    try {
        v = co_await source();
    } catch (...) {
        co_return;
    }
    if (!self || !v) co_return;
    // Version 1.4.0 with build 27 becomes "v1.4.0 (build 27)".
    m_version = QStringLiteral("v") + v->version + QStringLiteral(" (build ") + v->build + QLatin1Char(')');
    refresh();
}

}  // namespace qv
