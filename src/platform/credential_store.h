#pragma once
// Secrets (the session token, environment values of MCP servers) live in the
// operating system's credential store, never in the preference store or a log.
// The interface is asynchronous because the credential stores are.

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace qv {

class CredentialStore {
public:
    virtual ~CredentialStore();
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // False when the secret could not be stored (it is then kept for this process only).
    virtual QCoro::Task<bool> write(QString key, QString secret) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps secrets in memory for this process only: the store of the tests, and
// the stand-in where no credential store answers.
class MemoryCredentialStore final : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString secret) override;
    QCoro::Task<void> remove(QString key) override;

    // Synchronous views for tests.
    bool contains(const QString &key) const { return m_secrets.contains(key); }
    QString value(const QString &key) const { return m_secrets.value(key); }

private:
    QHash<QString, QString> m_secrets;
};

}  // namespace qv
