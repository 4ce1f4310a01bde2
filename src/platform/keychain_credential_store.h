#pragma once
// The operating system's credential store through QtKeychain (Credential
// Manager on Windows, the Secret Service on Linux), with no plain-text fallback.
// When no credential store answers (an error other than "not found", or no
// answer within the time limit), the secret is kept in memory for this process
// only, and the store is not asked again for the rest of the process, so a
// missing service costs one time limit at most.

#include "platform/credential_store.h"

namespace qv {

class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(QString service = QStringLiteral("Quorvane"), int answerLimitMs = 3000);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString secret) override;
    QCoro::Task<void> remove(QString key) override;

    // False once the credential store failed to answer; secrets then live in memory.
    bool available() const { return m_available; }

private:
    QString m_service;
    int m_limitMs;
    bool m_available = true;
    MemoryCredentialStore m_memory;
};

}  // namespace qv
