#include "state/credential_store.h"

namespace qv {

CredentialStore::~CredentialStore() = default;

QCoro::Task<std::optional<QString>> MemoryCredentialStore::read(QString key)
{
    auto it = m_secrets.constFind(key);
    if (it == m_secrets.constEnd()) co_return std::nullopt;
    co_return *it;
}

QCoro::Task<bool> MemoryCredentialStore::write(QString key, QString secret)
{
    m_secrets.insert(key, secret);
    co_return true;
}

QCoro::Task<void> MemoryCredentialStore::remove(QString key)
{
    m_secrets.remove(key);
    co_return;
}

namespace {
CredentialStore *g_credentials = nullptr;
}

CredentialStore &credentials()
{
    static MemoryCredentialStore fallback;
    return g_credentials ? *g_credentials : fallback;
}

void setCredentials(CredentialStore *store) { g_credentials = store; }

}  // namespace qv
