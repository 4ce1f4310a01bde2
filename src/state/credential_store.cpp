/*
 * Hands out one process-wide credential store, falling back to a function-local in-memory one
 * while no pointer is installed.
 */
#include "state/credential_store.h"

namespace qv {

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
