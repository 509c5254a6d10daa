/*
 * Encrypts, decrypts, signs and verifies with RSA through OpenSSL's EVP interface. Messages longer
 * than one RSA operation are cut into pieces: encryption turns each piece into exactly one
 * key-sized block, and decryption relies on that fixed stride to find the blocks again. Signing
 * and verifying first run the data through the object's own digest and then hand only the digest
 * to RSA. Each operation builds a fresh OpenSSL context from the shared key, so no padding setting
 * carries over from one call to the next. The first failing step ends a call with an error, and
 * output gathered so far is dropped.
 */
#include "stack/uapolicy/rsa.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "stack/uapolicy/ossl.h"

namespace velmora::uapolicy {

std::expected<RsaKey, Error> RsaKey::FromEVP(EVP_PKEY* key) {
    if (!key) return std::unexpected(Error::Text("no RSA key"));
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::unexpected(Error::Text("not an RSA key"));
    // The extra reference is taken before the shared_ptr exists, so the deleter gives back this
    // record's own reference and the caller's stays untouched.
    if (EVP_PKEY_up_ref(key) != 1) return std::unexpected(ossl::Fail("rsa key: "));
    // Marked as not public-only because nothing here finds out whether the key has a private part;
    // PublicPart then takes the long way through the encoding.
    return RsaKey(std::shared_ptr<EVP_PKEY>(key, ossl::FreePkey{}), false);
}

std::expected<RsaKey, Error> RsaKey::FromCertificate(X509* cert) {
    if (!cert) return std::unexpected(Error::Text("no certificate"));
    // The certificate lends this pointer without a new reference, and FromEVP adds one. An
    // undecodable key comes back as null and ends as "no RSA key".
    auto key = FromEVP(X509_get0_pubkey(cert));
    // A failed key decode can leave entries in the thread's OpenSSL error queue. VerifyDigest
    // looks at that queue to choose its error, so leftovers must not stay behind.
    ERR_clear_error();
    if (!key) return key;
    key->publicOnly_ = true;
    return key;
}

std::expected<RsaKey, Error> RsaKey::PublicPart() const {
    if (!key_) return std::unexpected(Error::Text("no RSA key"));
    if (publicOnly_) return *this;
    // Through the public key's DER form, which cannot carry private parts.
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    int n = i2d_PUBKEY(key_.get(), &der);
    if (n <= 0) return std::unexpected(ossl::Fail("rsa public key: "));
    // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a copy and `der`
    // still holds the start for the free.
    const unsigned char* p = der;
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
    OPENSSL_free(der);
    if (!pub) return std::unexpected(ossl::Fail("rsa public key: "));
    return RsaKey(std::shared_ptr<EVP_PKEY>(pub, ossl::FreePkey{}), true);
}

int RsaKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }
// Rounds up to whole bytes: 2048 bits give 256, 1023 bits give 128, and an empty key gives 7 / 8 =
// 0, which the block functions treat as an error.
size_t RsaKey::Size() const { return static_cast<size_t>(std::max(Bits(), 0) + 7) / 8; }

namespace {

enum class Padding { PKCS1, OAEP };

// A fresh context of `key` with the padding (and, for OAEP, the hashes) set, prepared by
// `init` for one kind of operation.
std::expected<ossl::PkeyCtx, Error> Prepare(const RsaKey& key, int (*init)(EVP_PKEY_CTX*), Padding pad,
                                             CryptoHash h, const char* words) {
    if (key.Empty()) return std::unexpected(Error::Text(std::string(words) + "no RSA key"));
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Get(), nullptr));
    // The init call has to precede the padding calls, since OpenSSL refuses RSA parameters on a
    // context with no operation chosen.
    if (!ctx || init(ctx.get()) != 1) return std::unexpected(ossl::Fail(words));
    // `h` plays no part in PKCS#1 v1.5 encryption and is ignored on this branch.
    if (pad == Padding::PKCS1) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return std::unexpected(ossl::Fail(words));
    } else {
        // Label hash and MGF1 share the hash; the label stays empty.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), ossl::Md(h)) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), ossl::Md(h)) != 1)
            return std::unexpected(ossl::Fail(words));
    }
    return ctx;
}

// Cuts `src` into pieces of at most `piece` bytes and encrypts each into k bytes.
std::expected<Bytes, Error> EncryptBlocks(ByteView src, const RsaKey& key, Padding pad, CryptoHash h,
                                          size_t overhead) {
    constexpr const char* words = "rsa encrypt: ";
    Bytes out;
    // Empty input gives empty output before the key is looked at, so it succeeds even with an
    // empty key.
    if (src.empty()) return out;
    size_t k = key.Size();
    // Keeps the unsigned subtraction below from wrapping, and `piece` from being 0, which would
    // divide by zero and stop the loop from advancing.
    if (k <= overhead) return std::unexpected(Error::Text(std::string(words) + "key too small for the padding"));
    size_t piece = k - overhead;
    auto ctx = Prepare(key, EVP_PKEY_encrypt_init, pad, h, words);
    if (!ctx) return std::unexpected(ctx.error());
    // Number of pieces rounded up, times k. With k = 256 and an overhead of 42, `piece` is 214, so
    // 500 bytes make 3 pieces and 768 bytes of output.
    out.reserve((src.size() + piece - 1) / piece * k);
    for (size_t off = 0; off < src.size(); off += piece) {
        size_t n = std::min(piece, src.size() - off);
        size_t at = out.size();
        out.resize(at + k);
        // Goes in as the room available and comes out as the length written. Any length but k
        // would shift the later blocks away from where DecryptBlocks cuts.
        size_t written = k;
        if (EVP_PKEY_encrypt(ctx->get(), out.data() + at, &written, src.data() + off, n) != 1 || written != k)
            return std::unexpected(ossl::Fail(words));
    }
    return out;
}

// Cuts `src` into pieces of k bytes and joins their plaintexts.
std::expected<Bytes, Error> DecryptBlocks(ByteView src, const RsaKey& key, Padding pad, CryptoHash h) {
    constexpr const char* words = "rsa decrypt: ";
    Bytes out;
    if (src.empty()) return out;
    size_t k = key.Size();
    if (k == 0) return std::unexpected(Error::Text(std::string(words) + "no RSA key"));
    auto ctx = Prepare(key, EVP_PKEY_decrypt_init, pad, h, words);
    if (!ctx) return std::unexpected(ctx.error());
    // One buffer serves all pieces, as a plaintext is never longer than the modulus.
    Bytes block(k);
    for (size_t off = 0; off < src.size(); off += k) {
        size_t n = std::min(k, src.size() - off);
        // A short piece could only fail its padding check, unless the platform answers bad
        // PKCS#1 v1.5 padding with random plaintext; refuse it before decrypting.
        if (n != k) return std::unexpected(Error::Text(std::string(words) + "ciphertext is not a whole number of blocks"));
        // Reset for each piece because the call overwrites it with the plaintext length; a short
        // piece would otherwise shrink the room declared for the next.
        size_t got = block.size();
        if (EVP_PKEY_decrypt(ctx->get(), block.data(), &got, src.data() + off, n) != 1)
            return std::unexpected(ossl::Fail(words));
        // Takes just the `got` bytes of this piece; the rest of `block` may hold bytes of an
        // earlier one.
        out.insert(out.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got));
    }
    return out;
}

// Signs `digest` (already the output of `h`) with PKCS#1 v1.5 or PSS padding.
std::expected<Bytes, Error> SignDigest(const RsaKey& key, ByteView digest, CryptoHash h, int padding,
                                       int saltLength) {
    constexpr const char* words = "rsa sign: ";
    if (key.Empty()) return std::unexpected(Error::Text(std::string(words) + "no RSA key"));
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Get(), nullptr));
    // EVP_PKEY_sign does not hash. Naming the digest type lets OpenSSL check the digest's length
    // and, under PKCS#1 v1.5, write the hash identifier into the signature.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), ossl::Md(h)) != 1)
        return std::unexpected(ossl::Fail(words));
    // OpenSSL rejects these two settings under PKCS#1 v1.5 padding, so they are made for PSS alone
    // and `saltLength` is not read otherwise.
    if (padding == RSA_PKCS1_PSS_PADDING &&
        (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), ossl::Md(h)) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength) != 1))
        return std::unexpected(ossl::Fail(words));
    Bytes sig(key.Size());
    size_t n = sig.size();
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1)
        return std::unexpected(ossl::Fail(words));
    sig.resize(n);
    return sig;
}

Error VerifyDigest(const RsaKey& key, ByteView digest, ByteView sig, CryptoHash h, int padding) {
    constexpr const char* words = "rsa verify: ";
    if (key.Empty()) return Error::Text(std::string(words) + "no RSA key");
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), ossl::Md(h)) != 1)
        return ossl::Fail(words);
    // The salt length is read from the signature itself, so any salt is accepted.
    if (padding == RSA_PKCS1_PSS_PADDING &&
        (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), ossl::Md(h)) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1))
        return ossl::Fail(words);
    // Returns 1 for a match, 0 for a mismatch and a negative value for other failures; everything
    // but 1 becomes an error.
    int r = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
    if (r == 1) return Error();
    // A mismatch may leave the error queue empty, and then there is no OpenSSL reason to report,
    // so a fixed text is used.
    if (ERR_peek_error() == 0) return Error::Text(std::string(words) + "verification error");
    return ossl::Fail(words);
}

}  // namespace

std::expected<Bytes, Error> RSAOAEPEncrypt(ByteView src, const RsaKey& pub, CryptoHash h, size_t minPadding) {
    // `minPadding` must be at least twice the hash length plus 2, or OpenSSL refuses a full piece
    // as too long.
    return EncryptBlocks(src, pub, Padding::OAEP, h, minPadding);
}

std::expected<Bytes, Error> RSAOAEPDecrypt(ByteView src, const RsaKey& priv, CryptoHash h) {
    return DecryptBlocks(src, priv, Padding::OAEP, h);
}

std::expected<std::unique_ptr<PKCS1v15>, Error> PKCS1v15::New(CryptoHash h, RsaKey key) {
    auto hash = Hash::New(h);
    if (!hash) return std::unexpected(hash.error());
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<PKCS1v15>(new PKCS1v15(std::move(*hash), h, std::move(key)));
}

std::expected<Bytes, Error> PKCS1v15::Encrypt(ByteView src) const {
    // 11 bytes is the least this padding adds: two leading bytes, eight or more random ones and a
    // zero separator. A 256-byte key therefore takes 245 bytes per block.
    return EncryptBlocks(src, key_, Padding::PKCS1, cryptoHash_, 11);
}

std::expected<Bytes, Error> PKCS1v15::Decrypt(ByteView src) const {
    return DecryptBlocks(src, key_, Padding::PKCS1, cryptoHash_);
}

std::expected<Bytes, Error> PKCS1v15::Sign(ByteView data) {
    auto digest = hash_->Sign(data);
    if (!digest) return digest;
    return SignDigest(key_, *digest, cryptoHash_, RSA_PKCS1_PADDING, 0);
}

Error PKCS1v15::Verify(ByteView data, ByteView signature) {
    auto digest = hash_->Sign(data);
    if (!digest) return digest.error();
    return VerifyDigest(key_, *digest, signature, cryptoHash_, RSA_PKCS1_PADDING);
}

std::expected<Bytes, Error> RsaOaepSha1::Encrypt(ByteView src) const {
    // 42 is 2 * 20 + 2 for SHA-1's 20-byte digest, the exact OAEP overhead.
    return RSAOAEPEncrypt(src, key_, CryptoHash::SHA1, 42);
}
std::expected<Bytes, Error> RsaOaepSha1::Decrypt(ByteView src) const {
    return RSAOAEPDecrypt(src, key_, CryptoHash::SHA1);
}
std::expected<Bytes, Error> RsaOaepSha256::Encrypt(ByteView src) const {
    // A 256-byte key gets pieces of 126 bytes here, though OAEP with SHA-256 would hold 190.
    return RSAOAEPEncrypt(src, key_, CryptoHash::SHA256, 130);
}
std::expected<Bytes, Error> RsaOaepSha256::Decrypt(ByteView src) const {
    // No margin is needed for decrypting: each block tells its own plaintext length, so fuller
    // blocks from a peer are read as well.
    return RSAOAEPDecrypt(src, key_, CryptoHash::SHA256);
}

std::expected<std::unique_ptr<RSAPSS>, Error> RSAPSS::New(CryptoHash h, RsaKey key) {
    auto hash = Hash::New(h);
    if (!hash) return std::unexpected(hash.error());
    return std::unique_ptr<RSAPSS>(new RSAPSS(std::move(*hash), h, std::move(key)));
}

std::expected<Bytes, Error> RSAPSS::Sign(ByteView data) {
    auto digest = hash_->Sign(data);
    if (!digest) return digest;
    // The salt is random, so signing the same data twice gives different signatures.
    return SignDigest(key_, *digest, cryptoHash_, RSA_PKCS1_PSS_PADDING, static_cast<int>(saltLength_));
}

Error RSAPSS::Verify(ByteView data, ByteView signature) {
    auto digest = hash_->Sign(data);
    if (!digest) return digest.error();
    return VerifyDigest(key_, *digest, signature, cryptoHash_, RSA_PKCS1_PSS_PADDING);
}

}  // namespace velmora::uapolicy
