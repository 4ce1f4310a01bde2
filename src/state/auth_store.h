#pragma once
// The session: who is signed in, with which bearer token, against which
// appliance address. Signs in (with a second step when the appliance asks),
// keeps the session across restarts, renews the token when less than two hours
// are left, and signs out on request or when the appliance refuses the token
// (put off while a run still works and the token has not been replaced).
//
// The token is a secret: it lives in the credential store (credentials()), never
// in the preference store or a log. The other fields are preferences.

#include "core/api_client.h"
#include "core/models.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace qv {

// The chat page's answer to "does any conversation have a working run?".
// Compared by identity when it is removed.
using RunInFlightProbe = std::shared_ptr<const std::function<bool()>>;

class AuthStore : public QObject {
    Q_OBJECT
public:
    static inline const QString kDefaultBackend = QStringLiteral("http://127.0.0.1:8000");
    static inline const QString kTokenSecret = QStringLiteral("qv_token");

    explicit AuthStore(QObject *parent = nullptr);
    ~AuthStore() override;

    const std::optional<QString> &token() const { return m_token; }
    QString userId() const { return m_userId; }
    QString username() const { return m_username; }
    QString role() const { return m_role; }
    QString email() const { return m_email; }
    QString backend() const { return m_backend; }
    QString domain() const { return m_domain; }
    bool sessionExpired() const { return m_sessionExpired; }
    // The login page takes the notice over and resets the flag (without notifying).
    void resetSessionExpired() { m_sessionExpired = false; }

    bool isAuthed() const { return m_token && !m_token->isEmpty(); }
    bool isAdmin() const;

    RunInFlightProbe runInFlight;
    void clearRunInFlight(const RunInFlightProbe &probe);

    // Loads the session, hands address and token to the API client, installs the
    // session-expired and renewal hooks; notifies. The same as loadSaved() followed
    // by restoreSession(), with one notification.
    QCoro::Task<void> init();
    // The saved account from the preferences (user, address, sign-in domain): the
    // address goes to the API client and the hooks are installed. Reads no secret,
    // so it is quick enough to run before the first page is drawn; notifies.
    void loadSaved();
    // Whether an account was saved signed in (its user id is kept until sign-out).
    bool hasSavedAccount() const { return !m_userId.isEmpty(); }
    // Reads the stored session token from the credential store (moving one left in
    // the preferences by older versions there) and hands it to the API client. A
    // session begun meanwhile by signing in stands. Notifies.
    QCoro::Task<void> restoreSession();
    // A challenge when the appliance asks for a second step; none when signed in.
    QCoro::Task<std::optional<MfaChallenge>> login(QString backend, QString username, QString password,
                                                   std::optional<QString> domain);
    QCoro::Task<void> completeSecondStep(MfaChallenge challenge, QString code, std::optional<QString> domain);
    QCoro::Task<void> setBackend(QString url);
    QCoro::Task<void> setEmail(QString email);
    QCoro::Task<void> logout();
    // Renews the token when it has not expired and less than 2 hours are left.
    // Single-flight; never fails.
    QCoro::Task<void> ensureFreshToken();
    // The user id, asked of the appliance when only a token is known; empty on failure.
    QCoro::Task<QString> resolveUserId();

    // Work to start when a session begins (at start with a stored token, and at
    // every completed sign-in): sending the spooled error reports.
    static void setOnSessionBegan(std::function<void()> hook);

    // The session-expired path (the API client's hook calls it on a 401 answer).
    void handleSessionExpired();
    bool graceRunning() const;

Q_SIGNALS:
    void changed();
    void renewalDone();
    // Emitted when a sign-out begins (asked for or after expiry), before the token
    // is forgotten: holders of session secrets kept in memory (the sudo password,
    // the cached box key) drop them here. Nothing waits for a run.
    void signingOut();

private:
    void readSaved();
    QCoro::Task<void> establish(TokenResponse response, QString typedUsername, std::optional<QString> domain);
    QCoro::Task<void> renew();
    void signOutExpired();
    void graceTick();
    void stopGrace();

    std::optional<QString> m_token;
    QString m_userId;
    QString m_username;
    QString m_role = QStringLiteral("user");
    QString m_email;
    QString m_backend = kDefaultBackend;
    QString m_domain;
    bool m_sessionExpired = false;

    bool m_renewing = false;
    QTimer *m_grace = nullptr;
    std::optional<QString> m_graceToken;
};

}  // namespace qv
