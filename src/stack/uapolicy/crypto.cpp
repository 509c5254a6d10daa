/*
 * Wraps OpenSSL hashing, HMAC and AES-CBC, and derives channel keys from them. Digest is the base
 * of the hashing side: PHash drives a keyed one through repeated write, sum and reset,
 * NewDerivingKeys cuts the PHash output into keys, and Hash turns one digest into Sign and Verify.
 * AESCBC keeps one keyed context per direction, each behind its own lock, and falls back to
 * RunCbc, which keys a new context per call, when such a context could not be made. Errors
 * reported from OpenSSL get their text from ossl::Fail, which also empties the thread's error
 * queue.
 */
#include "stack/uapolicy/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "stack/uapolicy/ossl.h"

namespace velmora::uapolicy {

namespace ossl {

Error Fail(std::string_view words) {
    unsigned long code = ERR_get_error();
    std::string reason = "unknown error";
    // Code 0 means the queue was empty, as can happen when a call succeeded but gave an unexpected
    // length; the text then stays "unknown error".
    if (code != 0) {
        if (const char* r = ERR_reason_error_string(code)) reason = r;
        else reason = "error " + std::to_string(ERR_GET_REASON(code));
    }
    ERR_clear_error();
    return Error::Text(std::string(words) + reason);
}

const EVP_MD* Md(CryptoHash h) { return h == CryptoHash::SHA1 ? EVP_sha1() : EVP_sha256(); }
const char* MdName(CryptoHash h) { return h == CryptoHash::SHA1 ? "SHA1" : "SHA256"; }

}  // namespace ossl

size_t HashSize(CryptoHash h) { return h == CryptoHash::SHA1 ? 20 : 32; }

// One of the two states is set: a plain digest or a keyed HMAC.
struct Digest::State {
    // Kept because Size needs it for both kinds and Reset needs it to start a plain digest again.
    CryptoHash hash;
    ossl::MdCtx md;
    ossl::MacCtx mac;
};

Digest::Digest(std::unique_ptr<State> s) : state_(std::move(s)) {}
Digest::~Digest() = default;

std::expected<std::unique_ptr<Digest>, Error> Digest::NewPlain(CryptoHash h) {
    auto s = std::make_unique<State>();
    s->hash = h;
    s->md.reset(EVP_MD_CTX_new());
    if (!s->md || EVP_DigestInit_ex(s->md.get(), ossl::Md(h), nullptr) != 1)
        return std::unexpected(ossl::Fail("digest: "));
    return std::unique_ptr<Digest>(new Digest(std::move(s)));
}

namespace {

// Fetched once: the HMAC implementation of the default provider.
EVP_MAC* HmacAlgorithm() {
    // A failed fetch is kept as null too, so each later NewHMAC call fails as well.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

std::expected<std::unique_ptr<Digest>, Error> Digest::NewHMAC(CryptoHash h, ByteView key) {
    EVP_MAC* alg = HmacAlgorithm();
    if (!alg) return std::unexpected(ossl::Fail("hmac: "));
    auto s = std::make_unique<State>();
    s->hash = h;
    s->mac.reset(EVP_MAC_CTX_new(alg));
    if (!s->mac) return std::unexpected(ossl::Fail("hmac: "));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(ossl::MdName(h)), 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key pointer would mean "keep the previous key"; an empty key is a real key.
    static const uint8_t emptyKey = 0;
    const uint8_t* k = key.empty() ? &emptyKey : key.data();
    if (EVP_MAC_init(s->mac.get(), k, key.size(), params) != 1) return std::unexpected(ossl::Fail("hmac: "));
    return std::unique_ptr<Digest>(new Digest(std::move(s)));
}

Error Digest::Write(ByteView data) {
    // An empty view may carry a null pointer, and no bytes leave the hash unchanged, so OpenSSL is
    // not called.
    if (data.empty()) return Error();
    int ok = state_->mac ? EVP_MAC_update(state_->mac.get(), data.data(), data.size())
                         : EVP_DigestUpdate(state_->md.get(), data.data(), data.size());
    return ok == 1 ? Error() : ossl::Fail("digest write: ");
}

std::expected<Bytes, Error> Digest::Sum() {
    Bytes out(Size());
    if (state_->mac) {
        size_t n = 0;
        // Both branches insist on the full length, so a short output is not returned with trailing
        // zeros.
        if (EVP_MAC_final(state_->mac.get(), out.data(), &n, out.size()) != 1 || n != out.size())
            return std::unexpected(ossl::Fail("digest sum: "));
    } else {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(state_->md.get(), out.data(), &n) != 1 || n != out.size())
            return std::unexpected(ossl::Fail("digest sum: "));
    }
    return out;
}

Error Digest::Reset() {
    // Without a key, EVP_MAC_init starts again from the key given at construction.
    int ok = state_->mac ? EVP_MAC_init(state_->mac.get(), nullptr, 0, nullptr)
                         : EVP_DigestInit_ex(state_->md.get(), ossl::Md(state_->hash), nullptr);
    return ok == 1 ? Error() : ossl::Fail("digest reset: ");
}

size_t Digest::Size() const { return HashSize(state_->hash); }
size_t Digest::BlockSize() const { return 64; }  // SHA-1 and SHA-256 alike

const std::shared_ptr<NoneCrypto>& None() {
    static const std::shared_ptr<NoneCrypto> none = std::make_shared<NoneCrypto>();
    return none;
}

// Fills the result block by block from one HMAC object that keeps its key across resets. For 80
// bytes with SHA-256, j runs 0, 32, 64 and the copies are 32, 32 and 16 bytes. An empty result
// computes A(1) and copies nothing.
Error PHash(std::span<uint8_t> result, ByteView secret, ByteView seed, CryptoHash hash) {
    auto mac = Digest::NewHMAC(hash, secret);
    if (!mac) return mac.error();
    Digest& h = **mac;
    // A(1) = HMAC(secret, seed); each output block is HMAC(secret, A(i) + seed), and
    // A(i+1) = HMAC(secret, A(i)).
    if (auto e = h.Write(seed)) return e;
    auto a = h.Sum();
    if (!a) return a.error();
    for (size_t j = 0; j < result.size();) {
        // Sum has finished the state, so a Reset must come before the next Write; this one follows
        // the Sum that made A(i).
        if (auto e = h.Reset()) return e;
        if (auto e = h.Write(*a)) return e;
        if (auto e = h.Write(seed)) return e;
        auto b = h.Sum();
        if (!b) return b.error();
        size_t n = std::min(b->size(), result.size() - j);
        std::copy_n(b->begin(), n, result.begin() + static_cast<ptrdiff_t>(j));
        // j moves by a whole block even when less was copied, which ends the loop after a cut
        // block.
        j += b->size();
        if (auto e = h.Reset()) return e;
        if (auto e = h.Write(*a)) return e;
        a = h.Sum();
        if (!a) return a.error();
    }
    return Error();
}

std::expected<DerivingKeys, Error> NewDerivingKeys(CryptoHash hash, ByteView secret, ByteView seed,
                                                   size_t signingKeyLength, size_t encryptingKeyLength,
                                                   size_t encryptingBlockSize) {
    // Both ends must slice the same output alike, so the order of the cuts is fixed. Lengths 32,
    // 32 and 16 give bytes 0-31, 32-63 and 64-79.
    Bytes all(signingKeyLength + encryptingKeyLength + encryptingBlockSize);
    if (auto e = PHash(all, secret, seed, hash)) return std::unexpected(e);
    auto at = [&](size_t off) { return all.begin() + static_cast<ptrdiff_t>(off); };
    DerivingKeys k;
    k.SigningKey.assign(at(0), at(signingKeyLength));
    k.EncryptingKey.assign(at(signingKeyLength), at(signingKeyLength + encryptingKeyLength));
    k.InitializationVector.assign(at(signingKeyLength + encryptingKeyLength), all.end());
    return k;
}

namespace {

constexpr size_t AESBlock = 16;

const EVP_CIPHER* AesCbcFor(size_t keyBytes) {
    switch (keyBytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

std::expected<Bytes, Error> RunCbc(ByteView key, ByteView iv, ByteView src, bool encrypt) {
    const EVP_CIPHER* cipher = AesCbcFor(key.size());
    if (!cipher) return std::unexpected(Error::Text("invalid AES key size " + std::to_string(key.size())));
    if (iv.size() != AESBlock) return std::unexpected(Error::Text("IV length must equal block size"));
    Bytes out(src.size());
    // The key and IV checks come first, so a bad key is reported even for empty input.
    if (src.empty()) return out;
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::unexpected(ossl::Fail("aes: "));
    int n = 0;
    // With padding off and whole blocks, the update call delivers the entire output, so no final
    // call is made; the length check rejects a partial block.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, src.data(), static_cast<int>(src.size())) != 1 ||
        static_cast<size_t>(n) != src.size())
        return std::unexpected(ossl::Fail("aes: "));
    return out;
}

// Fetched once: the default provider's AES-CBC of a key length (none for another length).
// A context keyed with the legacy EVP_aes_*_cbc() object looks its provider up again.
const EVP_CIPHER* FetchedAesCbc(size_t keyBytes) {
    // The first call fetches all three, whatever length was asked for. A failed fetch stays null,
    // and AESCBC then uses RunCbc for that key size.
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    switch (keyBytes) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
    }
}

// The encryption key: EncryptingKey cut or zero-filled to KeyLength / 8 bytes.
Bytes EncryptionKey(const Bytes& encryptingKey, int keyLength) {
    // A KeyLength of 128 takes the first 16 bytes of a 32-byte key; 256 with a 16-byte key appends
    // 16 zeros. A negative length gives an empty key, which is refused as an invalid size.
    Bytes key(static_cast<size_t>(std::max(keyLength, 0) / 8), 0);
    std::copy_n(encryptingKey.begin(), std::min(key.size(), encryptingKey.size()), key.begin());
    return key;
}

}  // namespace

struct AESCBC::Keyed {
    // One call at a time: the context holds the chain of the call in progress.
    std::mutex mu;
    ossl::CipherCtx ctx;

    // None when AES refuses the key or the IV; the caller then keys afresh per call, which
    // fails with the cipher's own error.
    static std::unique_ptr<Keyed> Make(ByteView key, ByteView iv, bool encrypt) {
        const EVP_CIPHER* cipher = FetchedAesCbc(key.size());
        if (!cipher || iv.size() != AESBlock) return nullptr;
        auto k = std::make_unique<Keyed>();
        k->ctx.reset(EVP_CIPHER_CTX_new());
        // Padding is switched off once here, and Run relies on that still holding after it
        // restarts the chain.
        if (!k->ctx || EVP_CipherInit_ex2(k->ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(k->ctx.get(), 0) != 1) {
            // This failure is not reported, so its queue entries are dropped before they can
            // appear in a later Fail text.
            ERR_clear_error();
            return nullptr;
        }
        return k;
    }

    std::expected<Bytes, Error> Run(ByteView iv, ByteView src, bool encrypt) {
        Bytes out(src.size());
        if (src.empty()) return out;
        // The lock spans the restart and the update, because another call in between would move
        // the chain. The IV size needs no check, as Make accepted the same constant IV.
        std::lock_guard lock(mu);
        // No key: the schedule made at construction stays, and the chain starts again
        // from the IV. The direction is the one the context was keyed for.
        int n = 0;
        if (EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CipherUpdate(ctx.get(), out.data(), &n, src.data(), static_cast<int>(src.size())) != 1 ||
            static_cast<size_t>(n) != src.size())
            return std::unexpected(ossl::Fail("aes: "));
        return out;
    }
};

// The key fields are declared before encrypt_ and decrypt_ and so are set first. Make has to read
// the fields, since the parameters have been moved from by then.
AESCBC::AESCBC(Bytes key, Bytes iv, int keyLength)
    : EncryptingKey(std::move(key)), InitializationVector(std::move(iv)), KeyLength(keyLength),
      encrypt_(Keyed::Make(EncryptionKey(EncryptingKey, KeyLength), InitializationVector, true)),
      decrypt_(Keyed::Make(EncryptingKey, InitializationVector, false)) {}

AESCBC::~AESCBC() = default;

std::expected<Bytes, Error> AESCBC::Encrypt(ByteView src) const {
    // Zero bytes pass this check and, with a usable key, encrypt to an empty result, while Decrypt
    // demands at least one block.
    if (src.size() % AESBlock != 0) return std::unexpected(Error::Text("plaintext is not a multiple of the block size"));
    if (encrypt_) return encrypt_->Run(InitializationVector, src, true);
    return RunCbc(EncryptionKey(EncryptingKey, KeyLength), InitializationVector, src, true);
}

std::expected<Bytes, Error> AESCBC::Decrypt(ByteView src) const {
    if (src.size() < AESBlock) return std::unexpected(Error::Text("ciphertext too short"));
    if (src.size() % AESBlock != 0)
        return std::unexpected(Error::Text("ciphertext is not r multiple of the block size"));
    if (decrypt_) return decrypt_->Run(InitializationVector, src, false);
    return RunCbc(EncryptingKey, InitializationVector, src, false);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    // Differences are gathered with OR, which does not clear a bit once set, so the loop needs no
    // early exit that would show where the bytes differ.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

std::expected<std::unique_ptr<Hash>, Error> Hash::New(CryptoHash h) {
    auto d = Digest::NewPlain(h);
    if (!d) return std::unexpected(d.error());
    return std::make_unique<Hash>(std::move(*d));
}

std::expected<Bytes, Error> Hash::Sign(ByteView data) {
    // Sign does not reset beforehand: anything given to Hash::Write since the last Reset becomes
    // part of this signature.
    Error e = digest_->Write(data);
    auto sum = e ? std::expected<Bytes, Error>(std::unexpected(e)) : digest_->Sum();
    // Back to the initial (for HMAC: keyed) state whatever happened.
    Error r = digest_->Reset();
    // A write or sum error takes precedence over a reset error. If only the reset failed, the
    // finished sum is discarded and the caller learns that the digest did not return to its
    // initial state.
    if (!sum) return sum;
    if (r) return std::unexpected(r);
    return sum;
}

Error Hash::Verify(ByteView data, ByteView signature) {
    // Recomputes the signature over the data, which also resets the digest for the next call. A
    // signature of another length fails in ConstantTimeEqual.
    auto want = Sign(data);
    if (!want) return want.error();
    if (!ConstantTimeEqual(*want, signature)) return Error::Text("signature validation failed");
    return Error();
}

std::expected<std::unique_ptr<HMAC>, Error> NewHMAC(CryptoHash h, ByteView signingKey) {
    auto d = Digest::NewHMAC(h, signingKey);
    if (!d) return std::unexpected(d.error());
    return std::make_unique<HMAC>(std::move(*d));
}

}  // namespace velmora::uapolicy
