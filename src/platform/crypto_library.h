#pragma once
// OpenSSL's libcrypto, loaded on its first use instead of with the program: a
// session that never hashes or verifies anything does not pay for its load
// (over a megabyte of resident pages for its symbol tables and relocations).
// The types and constants still come from OpenSSL's headers.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace qv {

// The entry points the client uses, resolved from the loaded library.
struct CryptoLibrary {
    decltype(&::EVP_Digest) digest = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::d2i_PUBKEY) readSubjectPublicKey = nullptr;
    decltype(&::d2i_PublicKey) readPublicKey = nullptr;
    decltype(&::EVP_PKEY_free) freeKey = nullptr;
    decltype(&::EVP_PKEY_get_base_id) keyBaseId = nullptr;
    decltype(&::EVP_PKEY_get_bits) keyBits = nullptr;
    decltype(&::EVP_PKEY_get_size) keySize = nullptr;
    decltype(&::EVP_MD_CTX_new) newDigestContext = nullptr;
    decltype(&::EVP_MD_CTX_free) freeDigestContext = nullptr;
    decltype(&::EVP_DigestVerifyInit) digestVerifyInit = nullptr;
    decltype(&::EVP_DigestVerify) digestVerify = nullptr;
    decltype(&::EVP_PKEY_CTX_set_rsa_padding) setRsaPadding = nullptr;
    decltype(&::EVP_PKEY_CTX_set_rsa_mgf1_md) setRsaMgf1Digest = nullptr;
    decltype(&::EVP_PKEY_CTX_set_rsa_pss_saltlen) setRsaPssSaltLength = nullptr;
};

// The library, loaded at the first call (from any thread); nullptr when it cannot
// be loaded or lacks one of the entry points.
const CryptoLibrary *cryptoLibrary();

}  // namespace qv
