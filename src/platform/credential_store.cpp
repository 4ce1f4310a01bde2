/*
 * In-memory secret store over one hash, whose coroutines await nothing.
 */
#include "platform/credential_store.h"

namespace qv {

CredentialStore::~CredentialStore() = default;

QCoro::Task<std::optional<QString>> MemoryCredentialStore::read(QString key)
{
    auto it = m_secrets.constFind(key);
    // A missing key yields nullopt, so a stored empty string stays distinguishable.
    if (it == m_secrets.constEnd()) co_return std::nullopt;
    co_return *it;
}

QCoro::Task<bool> MemoryCredentialStore::write(QString key, QString secret)
{
    // An existing secret is replaced.
    m_secrets.insert(key, secret);
    co_return true;
}

QCoro::Task<void> MemoryCredentialStore::remove(QString key)
{
    m_secrets.remove(key);
    co_return;
}

}  // namespace qv
