#pragma once
// Internal helpers of the package around OpenSSL: owning pointers and error texts.
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "platform/error.h"
#include "stack/uapolicy/crypto.h"

namespace velmora::uapolicy::ossl {

struct FreeMdCtx { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct FreeMacCtx { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };
struct FreeCipherCtx { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct FreePkeyCtx { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct FreePkey { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };

using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeMdCtx>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, FreeMacCtx>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreePkeyCtx>;

// `words` followed by the reason of the oldest queued OpenSSL error (or "unknown error");
// empties this thread's error queue so that no stale entry colours a later report.
Error Fail(std::string_view words);

const EVP_MD* Md(CryptoHash h);
const char* MdName(CryptoHash h);

}  // namespace velmora::uapolicy::ossl
