#pragma once
// The sign-in view, the whole window while nobody is signed in: the appliance
// address, its sign-in domains, user name and password, and the appliance's
// second step (a one-time code, or the notice that a second factor must first be
// set up in the browser). It reads and calls the session store, the appliance
// client and the session it is handed.

#include "core/api_client.h"
#include "core/models.h"
#include "state/app_context.h"

#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QComboBox;
class QSpacerItem;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace qv {

class AuthStore;

class BusyButton;
class CardFrame;

class LoginPage : public QWidget {
    Q_OBJECT
public:
    enum class Step { credentials, code, enrol };

    // Uses services.auth, services.api and services.session.
    explicit LoginPage(const AppContext &services, QWidget *parent = nullptr);
    ~LoginPage() override;

    Step step() const;
    bool busy() const { return m_busy; }
    std::optional<QString> error() const { return m_error; }
    QList<SignInDomain> domains() const { return m_domains; }
    QString domain() const { return m_domain; }
    bool domainsFailed() const { return m_domainsFailed; }
    // Readings of the sign-in domains whose outcome the page took up so far.
    int domainReadings() const { return m_domainReadings; }
    bool expiredNotice() const { return m_expiredNotice; }
    const std::optional<MfaChallenge> &challenge() const { return m_challenge; }
    // The address the enrol notice shows ("<address>/settings").
    QString enrolAddress() const;

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    void applyStyle();
    void retranslate();
    void refresh();
    void fitScrollBars();
    void placeCard();
    void alignFields();
    void fillDomainChoice();
    void startFirstReading();
    void loadDomains();
    void submit();
    void submitCode();
    void back();
    QCoro::Task<void> loadDomainsTask(QString address, quint64 generation);
    QCoro::Task<void> submitTask();
    QCoro::Task<void> submitCodeTask();
    // One request of the sign-in: busy while the appliance answers; a 401 answer
    // shows `refused`, another answer of the appliance its message, no answer
    // "server_unreachable". `apply` runs after a success, before the page redraws.
    // False when the page went away meanwhile.
    QCoro::Task<bool> runSignInRequest(std::function<QCoro::Task<void>(AuthStore *)> request, QString refused,
                                       std::function<void()> apply);

    AuthStore *m_auth;
    ApiClient *m_api;
    ApplianceSession *m_session;

    // State.
    QList<SignInDomain> m_domains;
    QString m_domain;
    bool m_domainsFailed = false;
    bool m_busy = false;
    std::optional<QString> m_error;
    bool m_expiredNotice = false;
    std::optional<MfaChallenge> m_challenge;
    quint64 m_domainsGeneration = 0;
    int m_domainReadings = 0;
    // Sign-in steps sent so far (counted from 1): what one of them said outlives a
    // reading of the domains asked before it ended.
    quint64 m_signInSteps = 1;
    bool m_domainsAsked = false;
    static constexpr int kFirstReadingLimitMs = 250;

    // Views.
    QScrollArea *m_scroll = nullptr;
    QSpacerItem *m_cardTop = nullptr;
    int m_cardTopSet = -1;
    CardFrame *m_card = nullptr;
    QLabel *m_tagline = nullptr;
    QLabel *m_expiredBox = nullptr;
    QWidget *m_credentials = nullptr;
    QLabel *m_serverLabel = nullptr;
    QLineEdit *m_server = nullptr;
    QLabel *m_usernameLabel = nullptr;
    QLineEdit *m_username = nullptr;
    QLabel *m_passwordLabel = nullptr;
    QLineEdit *m_password = nullptr;
    QWidget *m_domainBlock = nullptr;
    QLabel *m_domainLabel = nullptr;
    QComboBox *m_domainChoice = nullptr;
    QWidget *m_domainsFailedRow = nullptr;
    QLabel *m_domainsFailedText = nullptr;
    QPushButton *m_refresh = nullptr;
    QWidget *m_codeStep = nullptr;
    QLabel *m_codeLabel = nullptr;
    QLineEdit *m_code = nullptr;
    QWidget *m_enrolStep = nullptr;
    QLabel *m_enrolText = nullptr;
    QLabel *m_enrolLink = nullptr;
    QLabel *m_errorBox = nullptr;
    BusyButton *m_main = nullptr;
    QPushButton *m_back = nullptr;
    bool m_fillingChoice = false;
};

}  // namespace qv
