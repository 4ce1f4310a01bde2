/*
 * Runs the sign-in page: one card whose widgets are built once and then shown or hidden by the
 * page's state. The step follows from m_challenge alone, and refresh() turns it, the busy flag,
 * the error and the domains into what is visible and then places the card again. Two kinds of
 * request run as coroutines: reading the sign-in domains, where a generation number drops outdated
 * answers, and the sign-in steps, which share runSignInRequest() and its busy flag. After waiting,
 * both touch the page only if it still exists.
 */
#include "ui/shell/login_page.h"

#include "core/server_address.h"

#include "core/api_client.h"
#include "core/appliance_session.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "state/auth_store.h"
#include "ui/shell/brand_wordmark.h"
#include "ui/shell/login_controls.h"
#include "ui/shell/window_title_bar.h"
#include "ui/widgets/qv_theme.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {

// The card: 380 px wide, 28 px inside, a 1 px border in the border colour, 12 px corners.
class CardFrame : public QWidget {
public:
    explicit CardFrame(QWidget *parent) : QWidget(parent)
    {
        setFixedWidth(380);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        paintRoundedPanel(this, toQColor(AppTheme::qv().border), toQColor(AppTheme::colors().surface));
    }
};

// The main button; while busy it is disabled and shows a small white spinner
// in place of its text.
class BusyButton : public FilledButton {
public:
    explicit BusyButton(QWidget *parent) : FilledButton(parent)
    {
        // A step of 12 degrees each 16 ms makes a full turn in 30 ticks, about half a second.
        m_timer.setInterval(16);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 12) % 360;
            update();
        });
    }
    void setBusy(bool busy)
    {
        // A second call with true must not get through: it would save the already emptied text as
        // the label and lose the real one.
        if (busy == m_busy) return;
        m_busy = busy;
        if (busy) {
            m_label = text();
            setText(QString());
            m_timer.start();
        } else {
            m_timer.stop();
            setText(m_label);
        }
        update();
    }
    bool isBusy() const { return m_busy; }
    void setLabel(const QString &label)
    {
        // While busy the new label is only remembered, and setBusy(false) puts it on the button. A
        // label changed by a language switch during a request is therefore not lost.
        m_label = label;
        if (!m_busy) setText(label);
    }

protected:
    void paintEvent(QPaintEvent *e) override
    {
        // The text is empty while busy, so the base class paints the bare ground and the spinner
        // goes on top.
        FilledButton::paintEvent(e);
        if (!m_busy) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        const QRectF r(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
        // Positive angles run anticlockwise, so the minus sign turns the spinner clockwise. The
        // arc covers 270 degrees, and the inset of 1 px keeps the 2 px pen inside the 18 px
        // square.
        p.drawArc(r.adjusted(1, 1, -1, -1), -m_angle * 16, 270 * 16);
    }

private:
    bool m_busy = false;
    QString m_label;
    int m_angle = 0;
    QTimer m_timer;
};

namespace {

QLabel *fieldLabel(QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QStringLiteral("field-label"));
    l->setTextFormat(Qt::PlainText);
    return l;
}

QLabel *noticeBox(QWidget *parent, const char *name, Argb text, Argb fill)
{
    auto *l = new NoticeLabel(toQColor(text), toQColor(fill), parent);
    l->setObjectName(QString::fromLatin1(name));
    // The error box also shows the message of an ApiException; as plain text, tags in it are not
    // taken for markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

// The amber of warnings and the red of errors, each on an 8 % tint of its own.
constexpr Argb kWarningText = rgb(0xB45309);
// The first byte is the opacity: 0x14 is 20 of 255, close to 8 %.
constexpr Argb kWarningFill = 0x14F59E0Bu;
constexpr Argb kErrorText = rgb(0xD32F2F);
constexpr Argb kErrorFill = 0x14E53935u;

void setLabelLook(QLabel *label, Argb colour, const QFont &font)
{
    QPalette p = label->palette();
    // A label draws its text in the WindowText role.
    p.setColor(QPalette::WindowText, toQColor(colour));
    label->setPalette(p);
    label->setFont(font);
}

}  // namespace

LoginPage::LoginPage(const AppContext &services, QWidget *parent)
    : QWidget(parent), m_auth(services.auth), m_api(services.api), m_session(services.session)
{
    setObjectName(QStringLiteral("login-page"));
    buildUi();
    if (AuthStore *a = m_auth) {
        m_server->setText(a->backend());
        m_domain = a->domain();
        // The flag is read first and then cleared in the store. This page keeps its own copy, so
        // the notice stays for the page's lifetime but does not come back on the next one.
        m_expiredNotice = a->sessionExpired();
        a->resetSessionExpired();
        // The user name field starts empty: at a shared machine the page does not
        // tell the next person who signed in last.
    }
    m_server->setPlaceholderText(AuthStore::kDefaultBackend);
    // The fonts are set before the texts, because retranslate() ends in refresh(), which measures
    // the labels to place the card.
    applyStyle();
    retranslate();
    connect(&AppTheme::instance(), &AppTheme::changed, this, &LoginPage::applyStyle);
    // The first reading of the domains starts once the page is on screen (or
    // after a moment when it is not shown).
    QTimer::singleShot(kFirstReadingLimitMs, this, &LoginPage::startFirstReading);
    // The focus is set once the event loop runs, and the step is asked again at that point.
    QTimer::singleShot(0, this, [this] {
        if (step() == Step::credentials) m_username->setFocus();
    });
}

LoginPage::~LoginPage() = default;

// Builds the widgets of all three steps into the one card, in the order they appear from top to
// bottom. Nothing is created later: refresh() only switches visibility, so the other methods can
// use these pointers without a check once this has run.
void LoginPage::buildUi()
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(new WindowTitleBar(nullptr, nullptr, this));

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    // The window's own ground shows through the page.
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *holder = new QWidget(m_scroll);
    holder->setObjectName(QStringLiteral("login-holder"));
    auto *centre = new QVBoxLayout(holder);
    centre->setContentsMargins(16, 16, 16, 16);
    centre->setSpacing(0);
    // The card's top edge stays put while lines come and go under its fields (a
    // warning, an error): it is placed from the height of the step alone, and
    // what the lines add grows the card downwards.
    m_cardTop = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    centre->addSpacerItem(m_cardTop);
    m_card = new CardFrame(holder);
    centre->addWidget(m_card, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    m_scroll->setWidget(holder);
    page->addWidget(m_scroll, 1);

    auto *card = new QVBoxLayout(m_card);
    card->setContentsMargins(28, 28, 28, 28);
    card->setSpacing(12);
    card->addWidget(new BrandWordmark(40, m_card), 0, Qt::AlignHCenter);
    m_tagline = new QLabel(m_card);
    m_tagline->setObjectName(QStringLiteral("tagline"));
    m_tagline->setAlignment(Qt::AlignHCenter);
    m_tagline->setTextFormat(Qt::PlainText);
    card->addWidget(m_tagline);
    card->addSpacing(4);
    m_expiredBox = noticeBox(m_card, "expired-notice", kWarningText, kWarningFill);
    card->addWidget(m_expiredBox);

    // Credentials step.
    m_credentials = new QWidget(m_card);
    auto *cred = new QVBoxLayout(m_credentials);
    cred->setContentsMargins(0, 0, 0, 0);
    cred->setSpacing(6);
    m_serverLabel = fieldLabel(m_credentials);
    m_server = new FilledField(m_credentials);
    m_server->setObjectName(QStringLiteral("server"));
    m_usernameLabel = fieldLabel(m_credentials);
    m_username = new FilledField(m_credentials);
    m_username->setObjectName(QStringLiteral("username"));
    m_passwordLabel = fieldLabel(m_credentials);
    m_password = new FilledField(m_credentials);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    // Addresses and user names are typed left to right in every language (where
    // the page reads right to left they sit at its reading edge, see alignFields).
    for (QLineEdit *e : {m_server, m_username, m_password}) e->setLayoutDirection(Qt::LeftToRight);
    cred->addWidget(m_serverLabel);
    cred->addWidget(m_server);
    cred->addSpacing(6);
    cred->addWidget(m_usernameLabel);
    cred->addWidget(m_username);
    cred->addSpacing(6);
    cred->addWidget(m_passwordLabel);
    cred->addWidget(m_password);

    m_domainBlock = new QWidget(m_credentials);
    auto *dom = new QVBoxLayout(m_domainBlock);
    // The gap above the domain belongs to the block itself, so it goes away together with the
    // block when that is hidden.
    dom->setContentsMargins(0, 6, 0, 0);
    dom->setSpacing(6);
    m_domainLabel = fieldLabel(m_domainBlock);
    m_domainChoice = new FilledChoice(m_domainBlock);
    m_domainChoice->setObjectName(QStringLiteral("domain"));
    dom->addWidget(m_domainLabel);
    dom->addWidget(m_domainChoice);
    cred->addWidget(m_domainBlock);

    card->addWidget(m_credentials);

    // Under the credentials, in the card itself: a passing line (see placeCard).
    m_domainsFailedRow = new QWidget(m_card);
    auto *failedRow = new QHBoxLayout(m_domainsFailedRow);
    failedRow->setContentsMargins(0, 0, 0, 0);
    m_domainsFailedText = new QLabel(m_domainsFailedRow);
    m_domainsFailedText->setObjectName(QStringLiteral("domains-unreadable"));
    m_domainsFailedText->setWordWrap(true);
    m_domainsFailedText->setTextFormat(Qt::PlainText);
    m_refresh = new TextButton(m_domainsFailedRow);
    m_refresh->setObjectName(QStringLiteral("text-button"));
    m_refresh->setCursor(Qt::PointingHandCursor);
    failedRow->addWidget(m_domainsFailedText, 1);
    failedRow->addWidget(m_refresh, 0);
    card->addWidget(m_domainsFailedRow);

    // Code step.
    m_codeStep = new QWidget(m_card);
    auto *code = new QVBoxLayout(m_codeStep);
    code->setContentsMargins(0, 0, 0, 0);
    code->setSpacing(6);
    m_codeLabel = fieldLabel(m_codeStep);
    m_code = new FilledField(m_codeStep);
    m_code->setObjectName(QStringLiteral("mfa-code"));
    m_code->setInputMethodHints(Qt::ImhPreferNumbers);
    m_code->setLayoutDirection(Qt::LeftToRight);
    code->addWidget(m_codeLabel);
    code->addWidget(m_code);
    card->addWidget(m_codeStep);

    // Enrol notice.
    m_enrolStep = new QWidget(m_card);
    auto *enrol = new QVBoxLayout(m_enrolStep);
    enrol->setContentsMargins(0, 0, 0, 0);
    enrol->setSpacing(8);
    m_enrolText = new QLabel(m_enrolStep);
    m_enrolText->setObjectName(QStringLiteral("muted"));
    m_enrolText->setWordWrap(true);
    m_enrolText->setTextFormat(Qt::PlainText);
    m_enrolLink = new QLabel(m_enrolStep);
    m_enrolLink->setObjectName(QStringLiteral("enrol-address"));
    m_enrolLink->setTextFormat(Qt::PlainText);
    // The user has to open this address elsewhere, so it can be selected by mouse or keyboard for
    // copying.
    m_enrolLink->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_enrolLink->setWordWrap(true);
    m_enrolLink->setLayoutDirection(Qt::LeftToRight);
    enrol->addWidget(m_enrolText);
    enrol->addWidget(m_enrolLink);
    card->addWidget(m_enrolStep);

    m_errorBox = noticeBox(m_card, "error-box", kErrorText, kErrorFill);
    card->addWidget(m_errorBox);

    m_main = new BusyButton(m_card);
    m_main->setObjectName(QStringLiteral("sign-in"));
    m_main->setAutoDefault(false);
    m_main->setCursor(Qt::PointingHandCursor);
    card->addWidget(m_main);
    m_back = new TextButton(m_card);
    m_back->setObjectName(QStringLiteral("text-button"));
    m_back->setCursor(Qt::PointingHandCursor);
    card->addWidget(m_back, 0, Qt::AlignHCenter);

    // What refresh() shows only in some steps starts hidden: the first styling then
    // lays out (and loads the fonts of) only what the first step shows.
    for (QWidget *w : std::initializer_list<QWidget *>{m_expiredBox, m_domainBlock, m_domainsFailedRow, m_codeStep,
                                                       m_enrolStep, m_errorBox, m_back})
        w->hide();

    // Return in the server field reads the domains of that server instead of signing in, since the
    // choice of domain depends on the address.
    connect(m_server, &QLineEdit::returnPressed, this, &LoginPage::loadDomains);
    connect(m_username, &QLineEdit::returnPressed, this, &LoginPage::submit);
    connect(m_password, &QLineEdit::returnPressed, this, &LoginPage::submit);
    connect(m_code, &QLineEdit::returnPressed, this, &LoginPage::submitCode);
    connect(m_refresh, &QPushButton::clicked, this, &LoginPage::loadDomains);
    connect(m_back, &QPushButton::clicked, this, &LoginPage::back);
    connect(m_main, &QPushButton::clicked, this, [this] {
        // One button serves all three steps, so the step is asked at the moment of the click.
        switch (step()) {
        case Step::credentials: submit(); break;
        case Step::code: submitCode(); break;
        case Step::enrol: back(); break;
        }
    });
    connect(m_domainChoice, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Clearing and filling the list also change its index. Without the flag, adding the first
        // entry would overwrite m_domain with the empty id of the local account before the
        // remembered domain could be selected again.
        if (m_fillingChoice || index < 0) return;
        m_domain = m_domainChoice->itemData(index).toString();
    });
}

// The labels' colours and sizes; the fields, buttons and boxes colour themselves.
void LoginPage::applyStyle()
{
    // The muted and text colours come from the theme and change with it; the warning colour is the
    // same in both themes.
    const ThemeColors &t = AppTheme::colors();
    const Argb muted = t.qv.muted;
    for (QLabel *l : {m_serverLabel, m_usernameLabel, m_passwordLabel, m_domainLabel, m_codeLabel})
        setLabelLook(l, muted, uiFont(12));
    for (QLabel *l : {m_tagline, m_enrolText}) setLabelLook(l, muted, uiFont(13));
    setLabelLook(m_domainsFailedText, kWarningText, uiFont(12));
    setLabelLook(m_enrolLink, t.text, monoFont(13));
}

void LoginPage::retranslate()
{
    m_tagline->setText(qv::tr(QStringLiteral("login_tagline")));
    m_expiredBox->setText(qv::tr(QStringLiteral("session_expired")));
    m_serverLabel->setText(qv::tr(QStringLiteral("quorvane_server")));
    m_usernameLabel->setText(qv::tr(QStringLiteral("username")));
    m_passwordLabel->setText(qv::tr(QStringLiteral("password")));
    m_domainLabel->setText(qv::tr(QStringLiteral("sign_in_with")));
    m_domainsFailedText->setText(qv::tr(QStringLiteral("domains_unreadable")));
    m_refresh->setText(qv::tr(QStringLiteral("refresh")));
    m_codeLabel->setText(qv::tr(QStringLiteral("mfa_code_label")));
    m_code->setPlaceholderText(qv::tr(QStringLiteral("mfa_code_hint")));
    m_enrolText->setText(qv::tr(QStringLiteral("mfa_enrol_needed")));
    m_back->setText(qv::tr(QStringLiteral("mfa_back")));
    // The list's first entry is a translated text, so the list is rebuilt; the selection comes
    // back from m_domain.
    fillDomainChoice();
    alignFields();
    refresh();
}

void LoginPage::alignFields()
{
    // The direction is the page's, because the fields themselves are fixed to left to right.
    // AlignAbsolute keeps left and right as they are said here, without mirroring.
    const Qt::Alignment edge = Qt::AlignVCenter | Qt::AlignAbsolute |
                               (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    for (QLineEdit *e : {m_server, m_username, m_password, m_code}) e->setAlignment(edge);
}

void LoginPage::changeEvent(QEvent *event)
{
    // A change of direction alone also matters, since alignFields() depends on it.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) retranslate();
    QWidget::changeEvent(event);
}

void LoginPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The card goes first: the height of its spacer is part of the size that fitScrollBars()
    // compares.
    placeCard();
    fitScrollBars();
}

// The card is centred as the current step would stand without the lines that come
// and go under its fields (the error box, the unreadable-domains warning, the
// domain choice once the domains are read); those then only lengthen it.
void LoginPage::placeCard()
{
    // A resize can arrive before the scroll area has its contents.
    if (!m_cardTop || !m_scroll || !m_scroll->widget()) return;
    QLayout *card = m_card->layout();
    const QMargins inner = card->contentsMargins();
    // With the fixed width of 380 and margins of 28 this is 324 px, the width at which wrapped
    // texts are measured.
    const int contentWidth = m_card->width() - inner.left() - inner.right();
    auto heightOf = [](QWidget *w, int width) {
        const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
        // A layout respects the widget's limits, so the measurement does too; refresh() gives the
        // error box a minimum height that counts here.
        return qBound(w->minimumHeight(), h, w->maximumHeight());
    };
    int steady = card->hasHeightForWidth() ? card->totalHeightForWidth(m_card->width()) : card->totalSizeHint().height();
    // Each passing line is taken off with the gap next to it. A card of 520 px with an error box
    // of 40 px counts as 520 - 40 - 12 = 468, the same as without the box. isHidden() is asked
    // because it gives the right answer before the page is on screen.
    for (QWidget *passing : {static_cast<QWidget *>(m_errorBox), m_domainsFailedRow})
        if (!passing->isHidden()) steady -= heightOf(passing, contentWidth) + card->spacing();
    // The domain choice comes in when the domains are read, under the password.
    if (!m_credentials->isHidden() && !m_domainBlock->isHidden())
        steady -= heightOf(m_domainBlock, contentWidth) + m_credentials->layout()->spacing();
    QLayout *centre = m_scroll->widget()->layout();
    const QMargins outer = centre->contentsMargins();
    const int room = m_scroll->viewport()->height() - outer.top() - outer.bottom();
    // With 768 px of room and a steady height of 468 the card starts 150 px down. A card taller
    // than the room starts at the top and is scrolled.
    const int top = qMax(0, (room - steady) / 2);
    // refresh() comes here on every change of state; an unchanged position needs no new layout.
    if (top == m_cardTopSet) return;
    m_cardTopSet = top;
    m_cardTop->changeSize(0, top, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // A spacer does not report a changed size, so the layout has to be told to measure again.
    centre->invalidate();
}

// The page scrolls only when the card does not fit. Decided here from the sizes
// themselves: the scroll area's own guess can keep a bar it showed at an earlier,
// smaller size until its next layout, and draw it once for nothing.
void LoginPage::fitScrollBars()
{
    const QWidget *holder = m_scroll->widget();
    if (!holder) return;
    const QSize needed = holder->minimumSizeHint();
    // The whole scroll area is measured, not its viewport, which gets smaller when a bar is
    // showing and would then argue for keeping that bar. The area has no frame, so nothing has to
    // be taken off.
    const QSize room = m_scroll->size();
    m_scroll->setVerticalScrollBarPolicy(needed.height() <= room.height() ? Qt::ScrollBarAlwaysOff
                                                                          : Qt::ScrollBarAsNeeded);
    m_scroll->setHorizontalScrollBarPolicy(needed.width() <= room.width() ? Qt::ScrollBarAlwaysOff
                                                                          : Qt::ScrollBarAsNeeded);
}

// The step is not stored but read from the challenge, so the two cannot disagree: setting
// m_challenge moves the page on and resetting it leads back to the credentials.
LoginPage::Step LoginPage::step() const
{
    if (!m_challenge) return Step::credentials;
    return m_challenge->enrol ? Step::enrol : Step::code;
}

QString LoginPage::enrolAddress() const { return m_server->text().trimmed() + QStringLiteral("/settings"); }

void LoginPage::fillDomainChoice()
{
    // Silences the handler of currentIndexChanged until the remembered domain is selected again.
    m_fillingChoice = true;
    m_domainChoice->clear();
    // The local account carries an empty id, and an empty m_domain means the same thing.
    m_domainChoice->addItem(qv::tr(QStringLiteral("local_account")), QString());
    bool listed = m_domain.isEmpty();
    for (const SignInDomain &d : m_domains) {
        // A domain without a name is shown by its id, so that no entry is blank.
        m_domainChoice->addItem(d.name.isEmpty() ? d.id : d.name, d.id);
        if (d.id == m_domain) listed = true;
    }
    // A remembered domain that is not in the list is added by its id. This happens after a failed
    // reading, when m_domains is empty: the user still sees what will be sent and can switch to
    // the local account.
    if (!listed) m_domainChoice->addItem(m_domain, m_domain);
    // findData() gives -1 when nothing matches, which becomes the first entry, the local account.
    m_domainChoice->setCurrentIndex(qMax(0, m_domainChoice->findData(m_domain)));
    m_fillingChoice = false;
}

// The one place where the page's state becomes visible. Code that changes the challenge, the
// error, the busy flag or the domains calls it afterwards; calling it once too often does no harm.
void LoginPage::refresh()
{
    const Step s = step();
    m_expiredBox->setVisible(m_expiredNotice);
    m_credentials->setVisible(s == Step::credentials);
    m_codeStep->setVisible(s == Step::code);
    m_enrolStep->setVisible(s == Step::enrol);
    // With no domains there is nothing to choose, so the block stays away, unless the reading
    // failed while a domain is remembered. During the later steps it is out of sight with the
    // credentials around it.
    m_domainBlock->setVisible(!m_domains.isEmpty() || (m_domainsFailed && !m_domain.isEmpty()));
    m_domainsFailedRow->setVisible(m_domainsFailed && s == Step::credentials);
    m_errorBox->setVisible(m_error.has_value());
    if (m_error) {
        m_errorBox->setText(*m_error);
        // A wrapped error takes the height its lines need: the card grows rather
        // than squeezing the fields.
        const QMargins margins = m_card->layout()->contentsMargins();
        m_errorBox->setMinimumHeight(m_errorBox->heightForWidth(m_card->width() - margins.left() - margins.right()));
    }
    if (s == Step::enrol) m_enrolLink->setText(enrolAddress());

    switch (s) {
    case Step::credentials: m_main->setLabel(qv::tr(QStringLiteral("login"))); break;
    case Step::code: m_main->setLabel(qv::tr(QStringLiteral("mfa_continue"))); break;
    case Step::enrol: m_main->setLabel(qv::tr(QStringLiteral("mfa_back"))); break;
    }
    m_main->setObjectName(s == Step::enrol ? QStringLiteral("enrol-back") : QStringLiteral("sign-in"));
    // In the enrol step the main button leads back and waits for nothing, so it is never shown as
    // busy.
    const bool mainBusy = m_busy && s != Step::enrol;
    // After the label, because on becoming busy the button saves the text it shows at that moment.
    m_main->setBusy(mainBusy);
    m_main->setEnabled(!mainBusy);
    m_back->setVisible(s == Step::code);
    m_back->setEnabled(!m_busy);
    // Last, since the card's height depends on all the visibilities and texts set above.
    placeCard();
    fitScrollBars();
}

bool LoginPage::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // The reading is put off until the event loop runs again, because loadDomains() can change
    // texts and layout, which must not happen during painting. Several paints may queue several
    // calls; only the first one starts a reading.
    if (event->type() == QEvent::Paint && !m_domainsAsked)
        QTimer::singleShot(0, this, &LoginPage::startFirstReading);
    return handled;
}

void LoginPage::startFirstReading()
{
    if (!m_domainsAsked) loadDomains();
}

void LoginPage::loadDomains()
{
    // Set before the address is checked, so an empty or invalid address also ends the automatic
    // first reading. From then on the user asks for a reading.
    m_domainsAsked = true;
    const QString address = m_server->text().trimmed();
    // An empty field is not treated as a mistake here: no request and no message.
    if (address.isEmpty()) return;
    if (!isServerAddress(address)) {
        m_error = qv::tr(QStringLiteral("server_address_invalid"));
        refresh();
        return;
    }
    // The request itself takes no address, so the session has to point at the server before the
    // reading starts.
    if (m_session) m_session->setBase(address);
    // The number is raised first and the new value handed over, so readings still under way no
    // longer match m_domainsGeneration.
    detach(loadDomainsTask(address, ++m_domainsGeneration), QStringLiteral("reading the sign-in domains"));
}

QCoro::Task<void> LoginPage::loadDomainsTask(QString address, quint64 generation)
{
    Q_UNUSED(address);
    // The page can be destroyed while the coroutine waits, so this pointer is checked before a
    // member is touched again.
    QPointer<LoginPage> self(this);
    // A sign-in step that is under way, or one sent after this reading started,
    // answers later than this reading asked.
    const quint64 signInSteps = m_busy ? 0 : m_signInSteps;
    // Two results are kept apart: no value means the reading failed, an empty list means the
    // server answered and offers no domains. A missing client counts as a failure.
    std::optional<QList<SignInDomain>> read;
    ApiClient *api = m_api;
    try {
        if (api) read = co_await api->listDomains();
    } catch (...) {
        read.reset();
    }
    const bool failed = !read;
    QList<SignInDomain> list = read.value_or(QList<SignInDomain>{});
    // An answer to an older reading is dropped once a newer one was started.
    if (!self || generation != m_domainsGeneration) co_return;
    m_domains = list;
    m_domainsFailed = failed;
    // What the page said before is out of date now: the server answered, or the
    // warning below says that it did not. A sign-in step's own answer, given while
    // the domains were read, is newer than this reading and stays.
    if (!m_busy && signInSteps == m_signInSteps) m_error.reset();
    // Only a real answer can remove the remembered domain. After a failed reading it stays, and
    // fillDomainChoice() lists it on its own.
    if (!failed && !m_domain.isEmpty()) {
        const bool listed = std::any_of(m_domains.begin(), m_domains.end(),
                                        [this](const SignInDomain &d) { return d.id == m_domain; });
        if (!listed) m_domain.clear();
    }
    fillDomainChoice();
    ++m_domainReadings;
    refresh();
}

void LoginPage::submit()
{
    // The fields stay usable during a request, so Return can come in again; a second sign-in must
    // not start beside the first.
    if (m_busy) return;
    detach(submitTask(), QStringLiteral("signing in"));
}

// The frame around both sign-in steps: it marks the page busy, runs the request, turns a failure
// into a message and calls `apply` only after success. `refused` is the message for status 401,
// which differs between password and code. The result says whether the page still exists, not
// whether the request went well.
QCoro::Task<bool> LoginPage::runSignInRequest(std::function<QCoro::Task<void>(AuthStore *)> request, QString refused,
                                              std::function<void()> apply)
{
    QPointer<LoginPage> self(this);
    const QString unreachable = qv::tr(QStringLiteral("server_unreachable"));
    m_busy = true;
    // Lets a reading of the domains see that a step came after it. If a reading started at count 2
    // and this makes it 3, loadDomainsTask() finds the two different and leaves this step's error
    // in place.
    ++m_signInSteps;
    m_error.reset();
    refresh();
    std::optional<QString> error;
    try {
        AuthStore *store = m_auth;
        // Thrown inside the try block, so a missing store ends as the "server unreachable" message
        // like other unexpected failures.
        if (!store) throw std::runtime_error("no session store");
        QCoro::Task<void> task = request(store);
        co_await std::move(task);
    } catch (const ApiException &e) {
        // Status 401 means that what the user typed was refused and gets the step's own wording;
        // other answers show the exception's message.
        error = e.status() == 401 ? refused : e.message();
    } catch (...) {
        error = unreachable;
    }
    // Up to here only local variables were used after the wait, so a destroyed page has not been
    // touched.
    if (!self) co_return false;
    if (error)
        m_error = error;
    else if (apply)
        apply();
    // After `apply`, so that the refresh() below shows the new step and the end of the busy state
    // in one go.
    m_busy = false;
    refresh();
    co_return true;
}

namespace {

// The texts are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle while it waits. The challenge goes out through the shared pointer, as
// the task itself returns nothing.
QCoro::Task<void> signIn(AuthStore *store, QString address, QString user, QString password,
                         std::optional<QString> domain, std::shared_ptr<std::optional<MfaChallenge>> challenge)
{
    *challenge = co_await store->login(address, user, password, domain);
}

QCoro::Task<void> secondStep(AuthStore *store, MfaChallenge challenge, QString code, std::optional<QString> domain)
{
    co_await store->completeSecondStep(challenge, code, domain);
}

}  // namespace

QCoro::Task<void> LoginPage::submitTask()
{
    QPointer<LoginPage> self(this);
    const QString address = m_server->text().trimmed();
    if (!isServerAddress(address)) {
        m_error = qv::tr(QStringLiteral("server_address_invalid"));
        refresh();
        co_return;
    }
    // Spaces around the user name are dropped, but the password is sent exactly as typed, since
    // spaces may belong to it.
    const QString user = m_username->text().trimmed();
    const QString password = m_password->text();
    // No domain is passed as a missing value, not as an empty text.
    const std::optional<QString> domain = m_domain.isEmpty() ? std::nullopt : std::optional<QString>(m_domain);
    // Shared by the two functions below: the request writes the answer into it and `apply` reads
    // it afterwards.
    auto challenge = std::make_shared<std::optional<MfaChallenge>>();
    std::function<QCoro::Task<void>(AuthStore *)> request = [=](AuthStore *store) {
        return signIn(store, address, user, password, domain, challenge);
    };
    // Using `this` is sound here because runSignInRequest() checks that the page exists before it
    // calls `apply`.
    std::function<void()> apply = [this, challenge] {
        // Without a challenge no second step is needed, and the page stays on the credentials.
        if (!*challenge) return;
        m_challenge = *challenge;
        m_code->clear();
    };
    QCoro::Task<bool> step = runSignInRequest(std::move(request), qv::tr(QStringLiteral("invalid_credentials")),
                                              std::move(apply));
    // The wait comes first and the page is checked after it, before step() reads a member.
    if (!co_await std::move(step) || !self) co_return;
    // `this->` is needed because the local task has the same name. The enrol step has no field to
    // focus, and after a failure the focus stays where it was.
    if (this->step() == Step::code) m_code->setFocus();
}

void LoginPage::submitCode()
{
    // The task reads the challenge without a check of its own, so this is where its presence is
    // ensured.
    if (m_busy || !m_challenge) return;
    detach(submitCodeTask(), QStringLiteral("completing the second sign-in step"));
}

QCoro::Task<void> LoginPage::submitCodeTask()
{
    // Copied before the first wait, so the request does not depend on m_challenge staying set.
    const MfaChallenge challenge = *m_challenge;
    const QString code = m_code->text().trimmed();
    const std::optional<QString> domain = m_domain.isEmpty() ? std::nullopt : std::optional<QString>(m_domain);
    std::function<QCoro::Task<void>(AuthStore *)> request = [=](AuthStore *store) {
        return secondStep(store, challenge, code, domain);
    };
    // Nothing has to be applied after success. After a wrong code the challenge is still there, so
    // the page stays on this step and the user can try again.
    QCoro::Task<bool> step = runSignInRequest(std::move(request), qv::tr(QStringLiteral("mfa_wrong_code")), {});
    co_await std::move(step);
}

void LoginPage::back()
{
    // While a code is being checked the page cannot leave the step; the button is disabled then as
    // well.
    if (step() == Step::code && m_busy) return;
    m_challenge.reset();
    refresh();
    // After refresh(), because the field has to be shown again before it can take the focus.
    m_username->setFocus();
}

}  // namespace qv
