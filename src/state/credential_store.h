#pragma once
// The process's credential store (the interface and the in-memory store are in
// platform/credential_store.h).

#include "platform/credential_store.h"

namespace qv {

// The process-wide store; an in-memory one until another is installed.
CredentialStore &credentials();
void setCredentials(CredentialStore *store);

}  // namespace qv
