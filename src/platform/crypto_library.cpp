/*
 * Opens libcrypto at run time and fills a table of its function pointers. The table is handed out
 * only when every name resolved. The accessor keeps the first outcome, so a failed load is not
 * retried.
 */
#include "platform/crypto_library.h"

#include <QLibrary>

#include <openssl/opensslv.h>

#include <optional>

namespace qv {

namespace {

template <typename F>
bool resolve(QLibrary &library, const char *name, F &entry)
{
    // F is deduced from the field, so the cast yields the type OpenSSL's header declares.
    entry = reinterpret_cast<F>(library.resolve(name));
    return entry != nullptr;
}

std::optional<CryptoLibrary> load()
{
#ifdef Q_OS_WIN
    QLibrary library(QStringLiteral("libcrypto-3-x64"));
#else
    // The headers' major version selects the file: 3 gives libcrypto.so.3 on Linux.
    QLibrary library(QStringLiteral("crypto"), OPENSSL_VERSION_MAJOR);
#endif
    if (!library.load()) return std::nullopt;
    CryptoLibrary c;
    // The chain stops at the first missing name, leaving later fields null.
    const bool complete = resolve(library, "EVP_Digest", c.digest) && resolve(library, "EVP_sha256", c.sha256)
        && resolve(library, "d2i_PUBKEY", c.readSubjectPublicKey) && resolve(library, "d2i_PublicKey", c.readPublicKey)
        && resolve(library, "EVP_PKEY_free", c.freeKey) && resolve(library, "EVP_PKEY_get_base_id", c.keyBaseId)
        && resolve(library, "EVP_PKEY_get_bits", c.keyBits) && resolve(library, "EVP_PKEY_get_size", c.keySize)
        && resolve(library, "EVP_MD_CTX_new", c.newDigestContext)
        && resolve(library, "EVP_MD_CTX_free", c.freeDigestContext)
        && resolve(library, "EVP_DigestVerifyInit", c.digestVerifyInit)
        && resolve(library, "EVP_DigestVerify", c.digestVerify)
        && resolve(library, "EVP_PKEY_CTX_set_rsa_padding", c.setRsaPadding)
        && resolve(library, "EVP_PKEY_CTX_set_rsa_mgf1_md", c.setRsaMgf1Digest)
        && resolve(library, "EVP_PKEY_CTX_set_rsa_pss_saltlen", c.setRsaPssSaltLength);
    // The library stays loaded for the rest of the process (QLibrary unloads only on unload()).
    if (!complete) return std::nullopt;
    return c;
}

}  // namespace

const CryptoLibrary *cryptoLibrary()
{
    // Initialisation of a local static runs once even when threads race here; the others wait for
    // it.
    static const std::optional<CryptoLibrary> library = load();
    return library ? &*library : nullptr;
}

}  // namespace qv
